// *OutputSlice: a box-shaped region of a graph output from flat 4-D and 5-D
// data (DMA transfer plans) and crouton data (tile path); every entry in every
// DMA engine mode, the transfer counts of each plan, and refused regions.
#include <gtest/gtest.h>

#include <functional>

#include "io_test_util.h"

namespace {

using namespace iotest;

// A flat slice geometry of rank N: data dims I (last = F's last), full dims
// F, origin O (last coordinate not used), and the transfers its plan queues.
struct FlatGeometry {
  std::vector<uint32_t> I, F, O;
  // Compared with the advance of the DMA manager's next_id over one run, so it counts queued
  // transfers, not bytes or rows.
  uint32_t transfers;
};

// Row-major offset of idx over dims.
uint64_t offset_of(std::vector<uint32_t> const& idx, std::vector<uint32_t> const& dims) {
  // Folds from the first dimension inwards: {0, 2, 3, 1} over {1, 10, 8, 32} gives 2, then 2 * 8 +
  // 3 = 19, then 19 * 32 + 1 = 609.
  uint64_t o = 0;
  for (size_t i = 0; i < dims.size(); ++i) o = o * dims[i] + idx[i];
  return o;
}

// Checks every element of the target: inside the region the data's, outside
// the prefilled pattern.
void expect_region(unsigned char const* target, unsigned char const* before, unsigned char const* data,
                   std::vector<uint32_t> const& I, std::vector<uint32_t> const& F, std::vector<uint32_t> O,
                   unsigned e) {
  const size_t N = F.size();
  // The region spans the full last dimension, so its origin there counts as 0. O is passed by
  // value, which leaves the caller's geometry unchanged.
  O[N - 1] = 0;
  std::vector<uint32_t> idx(N, 0);
  uint64_t total = 1;
  for (uint32_t f : F) total *= f;
  for (uint64_t n = 0; n < total; ++n) {
    uint64_t r = n;
    // Inverse of offset_of, peeling off the last dimension first: 609 over {1, 10, 8, 32} gives 1,
    // then 3, then 2, then 0. Testing before the decrement keeps the unsigned counter from
    // wrapping below zero.
    for (size_t i = N; i-- > 0;) {
      idx[i] = uint32_t(r % F[i]);
      r /= F[i];
    }
    bool inside = true;
    std::vector<uint32_t> rel(N);
    for (size_t i = 0; i < N; ++i) {
      // The comparison with O must come before the subtraction, because these are unsigned and
      // idx[i] - O[i] would wrap below the origin. The last dimension is bounded by F rather than
      // I.
      inside = inside && idx[i] >= O[i] && idx[i] - O[i] < (i + 1 < N ? I[i] : F[i]);
      // May wrap for an element outside the region; it is only used when inside is true.
      rel[i] = idx[i] - O[i];
    }
    unsigned char const* got = target + n * e;
    if (inside) {
      ASSERT_EQ(std::memcmp(got, data + offset_of(rel, I) * e, e), 0) << "element " << n;
    } else {
      ASSERT_EQ(std::memcmp(got, before + n * e, e), 0) << "outside element " << n;
    }
  }
}

// Loads one slice op on flat data, runs it against a patterned target and checks three things: how
// many transfers were queued, that deferred transfers were left pending, and the final bytes
// inside and outside the region. The op has no output tensor of its own, since it writes into the
// graph's output 0.
template <typename T>
void flat_slice_case(char const* sig, int mode, FlatGeometry const& g) {
  SCOPED_TRACE(std::string(sig) + " " + mode_name(mode));
  // Declared before the OneOp, so it is destroyed after it: the graph goes away while the tested
  // mode is still set. The old mode also comes back when an ASSERT leaves the function early.
  ModeGuard guard(mode);
  constexpr unsigned e = sizeof(typename ConcreteTensor<T>::element_type);
  const bool five = g.F.size() == 5;
  OneOp t;
  auto* data = t.flat<T>(g.I);
  // The target is filled with another seed, so that its old bytes can be told from the data's.
  fill_pattern(data, 8);
  std::vector<Tensor const*> ins{data};
  if (five) {
    ins.push_back(t.shape<5>({g.F[0], g.F[1], g.F[2], g.F[3], g.F[4]}));
    // 99 lies past the last dimension of all the geometries, so the case passes only if the op
    // ignores that coordinate.
    ins.push_back(t.shape<5>({g.O[0], g.O[1], g.O[2], g.O[3], 99}));
  } else {
    ins.push_back(t.shape<4>({g.F[0], g.F[1], g.F[2], g.F[3]}));
    ins.push_back(t.shape<4>({g.O[0], g.O[1], g.O[2], 99}));
  }
  // This parameter has rank four even for 5-D data, matching the s5*2.s4 ending of those
  // signatures.
  ins.push_back(t.shape<4>({0, 0, 0, 0}));
  Op* op = t.load(sig, ins, {});
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->get_flag_word(), 0x10u);
  EXPECT_EQ(op->num_inputs_outputs(), std::make_pair(4u, 0u));
  auto* target = t.caller<T>(g.F);
  fill_pattern(target, 9);
  std::vector<unsigned char> before(bytes_of(target), bytes_of(target) + target->total_storage_bytes());
  t.attach({}, {target});
  // Read just before the run, so the difference covers this op's transfers alone.
  const uint32_t id = t.graph().dma_manager().next_id;
  EXPECT_EQ(t.run(op), 0);
  EXPECT_EQ(t.graph().dma_manager().next_id - id, g.transfers);
  // Deferred transfers move no bytes until something waits for them. A target that has already
  // changed here means the op waited itself instead of leaving that to the end of the graph run.
  if (mode == DMA_ENGINE_DEFERRED) {
    EXPECT_EQ(std::memcmp(bytes_of(target), before.data(), before.size()), 0) << "a transfer was waited for";
  }
  // Must come before the region check: in deferred and threaded mode the bytes need not have
  // arrived until this wait returns.
  t.finish_run();
  expect_region(bytes_of(target), before.data(), bytes_of(data), g.I, g.F, g.O, e);
}

// Sizes are in elements, and the transfer counts hold for all element widths used below. In the
// first row the 4 * 8 * 32 = 1024 elements are contiguous in the target. In the second, 4 pieces
// of 256 elements land 512 apart, which one 2-D transfer covers.
const std::vector<FlatGeometry> kFlat4 = {
    {{1, 4, 8, 32}, {1, 10, 8, 32}, {0, 2, 0, 0}, 1},   // whole output rows: one linear transfer
    {{1, 4, 8, 32}, {1, 10, 16, 32}, {0, 2, 4, 0}, 1},  // part of each row: one 2-D transfer
    {{2, 3, 5, 6}, {3, 7, 9, 6}, {1, 2, 3, 0}, 2},      // one per batch
    {{0, 3, 5, 6}, {3, 7, 9, 6}, {1, 2, 3, 0}, 0},      // no batch: nothing
};
// In the first row each first index is 120 contiguous elements, and the two neighbouring blocks
// still count as two transfers. In the last, each of the 3 planes takes 2 pieces of 10 elements,
// 20 apart in the target.
const std::vector<FlatGeometry> kFlat5 = {
    {{2, 2, 3, 4, 5}, {3, 2, 3, 4, 5}, {1, 0, 0, 0, 0}, 2},  // whole planes: one per first index
    {{1, 3, 2, 4, 5}, {2, 3, 5, 4, 5}, {1, 0, 2, 0, 0}, 3},  // whole rows: one per pair
    {{1, 3, 2, 2, 5}, {2, 4, 5, 4, 5}, {1, 1, 2, 1, 0}, 3},  // 2-D pieces, all three planes
};

// Binds the element type and signature behind one plain function type, so entries of different
// types fit in the same table. Only the pointer is captured, so sig must outlive the returned
// function; the string literals in rows() do.
template <typename T>
std::function<void(int)> flat4(char const* sig) {
  return [sig](int m) {
    for (auto const& g : kFlat4) flat_slice_case<T>(sig, m, g);
  };
}
template <typename T>
std::function<void(int)> flat5(char const* sig) {
  return [sig](int m) {
    for (auto const& g : kFlat5) flat_slice_case<T>(sig, m, g);
  };
}

// Crouton data (I) at an origin of a flat target of the full dims.
uint32_t element_value(unsigned b, unsigned h, unsigned w, unsigned d) {
  // Each coordinate has its own odd multiplier, so swapped coordinates or a shifted tile show up
  // as wrong values. Narrow types keep only part of the word: the low byte is 0x93 at the origin
  // and 0x93 ^ 0x2F = 0xBC one step deeper.
  return (b * 0x9E3779B1u) ^ (h * 0x85EBCA77u) ^ (w * 0xC2B2AE3Du) ^ (d * 0x27D4EB2Fu) ^ 0x1b873593u;
}

// T is the crouton type of the data and Target the flat type of the graph output. Both need the
// same element size, because e is taken from T and also used to step through the target.
template <typename T, typename Target>
void tile_slice_case(char const* sig, int mode, std::array<unsigned, 4> pads) {
  SCOPED_TRACE(std::string(sig) + " " + mode_name(mode) + " pads " + std::to_string(pads[1]) + "," +
               std::to_string(pads[2]) + "," + std::to_string(pads[3]));
  ModeGuard guard(mode);
  constexpr unsigned e = sizeof(typename ConcreteTensor<T>::element_type);
  // The region covers batch 1, heights 3 to 6, widths 2 to 6 and the full depth. 77 is past the
  // depth of 40, so it must be ignored.
  const std::array<uint32_t, 4> I{1, 4, 5, 40}, F{2, 9, 11, 40}, O{1, 3, 2, 77};
  OneOp t;
  auto* data = t.crouton<T>({I.begin(), I.end()}, pads);
  for (unsigned b = 0; b < I[0]; ++b)
    for (unsigned h = 0; h < I[1]; ++h)
      for (unsigned w = 0; w < I[2]; ++w)
        for (unsigned d = 0; d < I[3]; ++d) {
          // Crouton data is not stored in row-major order, so each element is placed by its
          // logical coordinates; the same values then hold under all pad layouts.
          const long idx[4] = {long(b), long(h), long(w), long(d)};
          const uint32_t v = element_value(b, h, w, d);
          std::memcpy(data->element_addr(4, idx), &v, e);
        }
  Op* op = t.load(sig, {data, t.shape<4>(F), t.shape<4>(O), t.shape<4>({0, 0, 0, 0})}, {});
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->get_flag_word(), 0x4u);
  auto* target = t.caller<Target>({F.begin(), F.end()});
  fill_pattern(target, 10);
  std::vector<unsigned char> before(bytes_of(target), bytes_of(target) + target->total_storage_bytes());
  t.attach({}, {target});
  // No finish_run follows: the target is checked at once in all three engine modes, so the tile
  // path must have written everything by the time it returns.
  EXPECT_EQ(t.run(op), 0);
  for (unsigned b = 0; b < F[0]; ++b)
    for (unsigned h = 0; h < F[1]; ++h)
      for (unsigned w = 0; w < F[2]; ++w)
        for (unsigned d = 0; d < F[3]; ++d) {
          const unsigned n = ((b * F[1] + h) * F[2] + w) * F[3] + d;
          // No test on d, since the slice spans the whole depth. As in expect_region, each origin
          // comparison guards the unsigned subtraction after it.
          const bool inside = b >= O[0] && b - O[0] < I[0] && h >= O[1] && h - O[1] < I[1] && w >= O[2] &&
                              w - O[2] < I[2];
          uint32_t want = 0;
          if (inside) {
            want = element_value(b - O[0], h - O[1], w - O[2], d);
          } else {
            std::memcpy(&want, before.data() + n * e, e);
          }
          // Compares only the first e bytes of want, the same bytes that were copied into the
          // data, so the check does not depend on byte order.
          ASSERT_EQ(std::memcmp(bytes_of(target) + n * e, &want, e), 0) << b << "," << h << "," << w << "," << d;
        }
}

// Runs one entry under three pad layouts. block_w is 8, 4 or 2 for elements of 1, 2 or 4 bytes, so
// the second layout is {1, 8, 4, 32} for a 2-byte type and {1, 8, 2, 0} for a 4-byte one.
template <typename T, typename Target>
std::function<void(int)> tiles(char const* sig, unsigned block_w) {
  return [sig, block_w](int m) {
    tile_slice_case<T, Target>(sig, m, {0, 0, 0, 0});
    tile_slice_case<T, Target>(sig, m, {1, 8, block_w, block_w == 2 ? 0u : 32u});
    tile_slice_case<T, Target>(sig, m, {0, 3, 2, 0});
  };
}

// The name becomes part of the test name, so it must be unique and hold only letters, digits or
// underscores.
struct Row {
  char const* name;
  std::function<void(int)> run;
};

// Built anew on each call, by the test body and by the name generator. The parameter is a position
// in this list, so adding or removing a row means changing the range in the instantiation as well.
std::vector<Row> rows() {
  using namespace Tdefs;
  return {
      {"fB", flat4<QuantUint8>("*OutputSlice@fB.s4*3.")},
      {"f5B", flat5<QuantUint8_5D>("*OutputSlice@f5B.s5*2.s4.")},
      {"FB", flat4<QuantUint8_TCM>("*OutputSlice@FB.s4*3.")},
      {"F5B", flat5<QuantUint8_5D_TCM>("*OutputSlice@F5B.s5*2.s4.")},
      {"fH", flat4<QuantUint16>("*OutputSlice@fH.s4*3.")},
      {"f5H", flat5<QuantUint16_5D>("*OutputSlice@f5H.s5*2.s4.")},
      {"FH", flat4<QuantUint16_TCM>("*OutputSlice@FH.s4*3.")},
      {"F5H", flat5<QuantUint16_5D_TCM>("*OutputSlice@F5H.s5*2.s4.")},
      {"fb", flat4<QuantInt8>("*OutputSlice@fb.s4*3.")},
      {"Fb", flat4<QuantInt8_TCM>("*OutputSlice@Fb.s4*3.")},
      {"fh", flat4<QuantInt16>("*OutputSlice@fh.s4*3.")},
      {"Fh", flat4<QuantInt16_TCM>("*OutputSlice@Fh.s4*3.")},
      {"fs", flat4<QuantInt32>("*OutputSlice@fs.s4*3.")},
      {"Fs", flat4<QuantInt32_TCM>("*OutputSlice@Fs.s4*3.")},
      {"fi", flat4<Int32>("*OutputSlice@fi.s4*3.")},
      {"Fi", flat4<Int32_TCM>("*OutputSlice@Fi.s4*3.")},
      {"ff", flat4<PlainFloat>("*OutputSlice@ff.s4*3.")},
      {"Ff", flat4<PlainFloat_TCM>("*OutputSlice@Ff.s4*3.")},
      {"fe", flat4<PlainFloat16>("*OutputSlice@fe.s4*3.")},
      {"f5e", flat5<PlainFloat16_5D>("*OutputSlice@f5e.s5*2.s4.")},
      {"Fe", flat4<PlainFloat16_TCM>("*OutputSlice@Fe.s4*3.")},
      {"F5e", flat5<PlainFloat16_5D_TCM>("*OutputSlice@F5e.s5*2.s4.")},
      {"cB", tiles<QUint8Crouton, QuantUint8>("*OutputSlice@cB.s4*3.", 8)},
      {"CB", tiles<QUint8Crouton_TCM, QuantUint8>("*OutputSlice@CB.s4*3.", 8)},
      {"cb", tiles<QInt8Crouton, QuantInt8>("*OutputSlice@cb.s4*3.", 8)},
      {"Cb", tiles<QInt8Crouton_TCM, QuantInt8>("*OutputSlice@Cb.s4*3.", 8)},
      {"cH", tiles<QUint16Crouton, QuantUint16>("*OutputSlice@cH.s4*3.", 4)},
      {"CH", tiles<QUint16Crouton_TCM, QuantUint16>("*OutputSlice@CH.s4*3.", 4)},
      {"ch", tiles<QInt16Crouton, QuantInt16>("*OutputSlice@ch.s4*3.", 4)},
      {"Ch", tiles<QInt16Crouton_TCM, QuantInt16>("*OutputSlice@Ch.s4*3.", 4)},
      {"cs", tiles<QInt32Crouton, QuantInt32>("*OutputSlice@cs.s4*3.", 2)},
      {"Cs", tiles<QInt32Crouton_TCM, QuantInt32>("*OutputSlice@Cs.s4*3.", 2)},
      {"ce", tiles<F16Crouton, PlainFloat16>("*OutputSlice@ce.s4*3.", 4)},
      {"Ce", tiles<F16Crouton_TCM, PlainFloat16>("*OutputSlice@Ce.s4*3.", 4)},
      {"ci", tiles<Int32Crouton, Int32>("*OutputSlice@ci.s4*3.", 2)},
      {"Ci", tiles<Int32Crouton_TCM, Int32>("*OutputSlice@Ci.s4*3.", 2)},
  };
}

// The parameters are a position in rows() and a DMA engine mode.
class OutputSliceRows : public testing::TestWithParam<std::tuple<size_t, int>> {};

TEST_P(OutputSliceRows, WritesTheRegionOnly) {
  auto [row, mode] = GetParam();
  rows()[row].run(mode);
}

// 36 is the number of rows: a smaller bound would leave rows untested, a larger one would index
// past the end of the vector. With three modes this gives 108 tests.
INSTANTIATE_TEST_SUITE_P(EveryEntryEveryMode, OutputSliceRows,
                         testing::Combine(testing::Range<size_t>(0, 36),
                                          testing::Values(DMA_ENGINE_IMMEDIATE, DMA_ENGINE_DEFERRED,
                                                          DMA_ENGINE_THREADED)),
                         [](auto const& info) {
                           // Yields names such as fB_deferred.
                           return std::string(rows()[std::get<0>(info.param)].name) + "_" +
                                  mode_name(std::get<1>(info.param));
                         });

TEST(OutputSlice, DestinationStrideAboveSixteenBitsTakesTheSlowPath) {
  for (int mode : {DMA_ENGINE_IMMEDIATE, DMA_ENGINE_DEFERRED, DMA_ENGINE_THREADED}) {
    // Destination stride 80000 bytes: the same bytes through the slow path.
    SCOPED_TRACE(mode_name(mode));
    ModeGuard guard(mode);
    // A target row is 2 * 40000 one-byte elements, so the stride of 80000 exceeds the 65535 that
    // fits in sixteen bits. The transfer count of 0 is a filler that this test does not check.
    const FlatGeometry g{{1, 2, 1, 40000}, {1, 4, 2, 40000}, {0, 1, 1, 0}, 0};
    OneOp t;
    auto* data = t.flat<Tdefs::QuantUint8>(g.I);
    fill_pattern(data, 11);
    Op* op = t.load("*OutputSlice@fB.s4*3.",
                    {data, t.shape<4>({1, 4, 2, 40000}), t.shape<4>({0, 1, 1, 0}), t.shape<4>({0, 0, 0, 0})}, {});
    ASSERT_NE(op, nullptr);
    auto* target = t.caller<Tdefs::QuantUint8>(g.F);
    // Caller buffers start zeroed and the target is not patterned here, so zeros stand for its
    // earlier contents.
    std::vector<unsigned char> before(target->total_storage_bytes(), 0);
    t.attach({}, {target});
    EXPECT_EQ(t.run(op), 0);
    t.finish_run();
    expect_region(bytes_of(target), before.data(), bytes_of(data), g.I, g.F, g.O, 1);
  }
}

// A slice whose region does not fit: (signature, data dims, full, origin, target dims).
struct Refused {
  // The target has its own dims because some cases attach a buffer that differs from the full
  // shape the op was given.
  char const* sig;
  std::vector<uint32_t> I, F, O, target;
  char const* log;
};

TEST(OutputSlice, RegionsOutsideTheBufferOrTheDataAreRefused) {
  // The whole line is compared, including the number after "output:", so these strings must follow
  // any change in what the op prints.
  const char* dma = "output:215:ERROR:output_slice_via_dma_layout: region does not fit graph output 0\n";
  const char* tile = "output:76:ERROR:out_via_tiles: region does not fit graph output 0\n";
  // The first case ends at height 7 + 4 = 11 of 10, the fourth at batch 1 + 2 = 3 of 2, and the
  // first crouton case at width 7 + 5 = 12 of 11. In the third the region itself would fit, but
  // the buffer has height 9 where the op was told 10.
  const Refused cases[] = {
      {"*OutputSlice@fB.s4*3.", {1, 4, 8, 32}, {1, 10, 8, 32}, {0, 7, 0, 0}, {1, 10, 8, 32}, dma},  // past the height
      {"*OutputSlice@fB.s4*3.", {1, 4, 8, 32}, {1, 10, 8, 33}, {0, 0, 0, 0}, {1, 10, 8, 33}, dma},  // deeper than the data
      {"*OutputSlice@fB.s4*3.", {1, 4, 8, 32}, {1, 10, 8, 32}, {0, 0, 0, 0}, {1, 9, 8, 32}, dma},   // buffer too small
      {"*OutputSlice@fB.s4*3.", {2, 4, 8, 32}, {2, 10, 8, 32}, {1, 0, 0, 0}, {2, 10, 8, 32}, dma},  // past the batches
      {"*OutputSlice@f5B.s5*2.s4.", {1, 2, 3, 4, 5}, {1, 2, 3, 5, 5}, {0, 0, 0, 2, 0}, {1, 2, 3, 5, 5}, dma},
      {"*OutputSlice@f5B.s5*2.s4.", {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, {0, 0, 0, 0, 0}, {1, 2, 3, 4, 4}, dma},
      {"*OutputSlice@cB.s4*3.", {1, 4, 5, 40}, {2, 9, 11, 40}, {1, 3, 7, 0}, {2, 9, 11, 40}, tile},
      {"*OutputSlice@cB.s4*3.", {1, 4, 5, 40}, {2, 9, 11, 41}, {1, 3, 2, 0}, {2, 9, 11, 41}, tile},
      {"*OutputSlice@cB.s4*3.", {1, 4, 5, 40}, {2, 9, 11, 40}, {1, 3, 2, 0}, {2, 9, 11, 39}, tile},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.sig);
    OneOp t;
    const bool five = c.F.size() == 5;
    Tensor const* data;
    // The signature alone decides the data's layout: "@c" marks the crouton entries, and the rest
    // are told apart by rank.
    if (std::string(c.sig).find("@c") != std::string::npos) {
      data = t.crouton<Tdefs::QUint8Crouton>(c.I);
    } else if (five) {
      data = t.flat<Tdefs::QuantUint8_5D>(c.I);
    } else {
      data = t.flat<Tdefs::QuantUint8>(c.I);
    }
    std::vector<Tensor const*> ins{data};
    if (five) {
      ins.push_back(t.shape<5>({c.F[0], c.F[1], c.F[2], c.F[3], c.F[4]}));
      ins.push_back(t.shape<5>({c.O[0], c.O[1], c.O[2], c.O[3], c.O[4]}));
    } else {
      ins.push_back(t.shape<4>({c.F[0], c.F[1], c.F[2], c.F[3]}));
      ins.push_back(t.shape<4>({c.O[0], c.O[1], c.O[2], c.O[3]}));
    }
    ins.push_back(t.shape<4>({0, 0, 0, 0}));
    Op* op = t.load(c.sig, ins, {});
    ASSERT_NE(op, nullptr);
    // The two caller calls return different pointer types, so both are cast to the base for the
    // conditional to compile.
    Tensor* target = five ? static_cast<Tensor*>(t.caller<Tdefs::QuantUint8_5D>(c.target))
                          : static_cast<Tensor*>(t.caller<Tdefs::QuantUint8>(c.target));
    t.attach({}, {target});
    // A refused slice must queue nothing at all, so next_id has to stay put, not merely the
    // target's bytes.
    const uint32_t id = t.graph().dma_manager().next_id;
    LogCapture log;
    EXPECT_EQ(t.run(op), -1);
    EXPECT_EQ(log.text(), c.log);
    EXPECT_EQ(t.graph().dma_manager().next_id, id);
    for (unsigned i = 0; i < target->total_storage_bytes(); ++i) ASSERT_EQ(bytes_of(target)[i], 0);
  }
}

}  // namespace
