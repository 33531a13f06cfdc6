// Mirror pad in every form (reference, flat row copies, 8-bit crouton
// blocks, 16-bit croutons) against an independent mirror of the live
// elements, reflect and symmetric.
#include "mirror_pad_16_rows.h"
#include "mirror_pad_args.h"
#include "pad_block_copy.h"
#include "pad_harness.h"

namespace {

using namespace padtest;
using namespace Tdefs;

// Input coordinate of output coordinate o (p0 before, n input cells).
long mirror(long o, long p0, long n, long m) {
  if (o < p0) return p0 - 1 + m - o;
  if (o < p0 + n) return o - p0;
  return 2 * n + p0 - 1 - m - o;
}

struct Case {
  std::array<unsigned, 4> in;
  std::array<int32_t, 8> counts;
};

template <typename E>
void expect_mirror(Tensor const& in, Tensor const& out, Case const& k, long m, auto&& value_of) {
  std::array<long, 8> p;  // a negative count reads as 0
  for (unsigned i = 0; i < 8; ++i) p[i] = std::max(0, k.counts[i]);
  for (long b = 0; b < long(out.dim(0)); ++b)
    for (long h = 0; h < long(out.dim(1)); ++h)
      for (long w = 0; w < long(out.dim(2)); ++w)
        for (long d = 0; d < long(out.dim(3)); ++d) {
          const long v = el<E>(in, mirror(b, p[0], k.in[0], m), mirror(h, p[2], k.in[1], m),
                               mirror(w, p[4], k.in[2], m), mirror(d, p[6], k.in[3], m));
          ASSERT_EQ(long(el<E>(out, b, h, w, d)), value_of(v)) << b << " " << h << " " << w << " " << d;
        }
}

std::vector<uint32_t> out_dims(Case const& k) {
  std::vector<uint32_t> d(4);
  for (unsigned i = 0; i < 4; ++i) d[i] = k.in[i] + uint32_t(std::max(0, k.counts[2 * i])) + uint32_t(std::max(0, k.counts[2 * i + 1]));
  return d;
}

const Case kFlatCases[] = {
    {{2, 4, 5, 5}, {1, 1, 2, 3, 3, 1, 2, 2}},  // every dimension, batch 2
    {{1, 3, 4, 6}, {0, 0, 2, 0, 3, 0, 0, 0}},  // no depth pads (whole-line copies)
    {{2, 2, 2, 2}, {0, 0, -3, 1, 1, 0, 0, 1}}, // a negative count reads as 0
};

// Flat forms: the reference requantises each element into the output's
// encoding; MirrorPad_free and the flat .opt rows copy codes unchanged.
template <typename T>
void flat_forms(std::vector<char const*> ref_sigs, std::vector<char const*> copy_sigs) {
  using E = raw_t<T>;
  for (Case const& k : kFlatCases)
    for (float mode : {0.0f, 1.0f}) {
      const long m = mode == 0.0f ? 0 : 1;
      for (int form = 0; form < int(ref_sigs.size() + copy_sigs.size()); ++form) {
        const bool ref = form < int(ref_sigs.size());
        char const* sig = ref ? ref_sigs[size_t(form)] : copy_sigs[size_t(form) - ref_sigs.size()];
        SCOPED_TRACE(std::string(sig) + " mode " + std::to_string(m) + " in " + std::to_string(k.in[0]) + "x" +
                     std::to_string(k.in[3]));
        Chain c;
        auto* in = c.flat<T>({k.in[0], k.in[1], k.in[2], k.in[3]}, 6, 0.5f);
        const auto od = out_dims(k);
        auto* out = ref ? c.flat<T>(od, 20, 0.25f) : c.flat<T>(od, 6, 0.5f);
        fill_pattern<E>(*in, 8, std::is_same_v<E, uint32_t> ? 0xFFFFu : 0x3Fu);
        auto ops = c.load({{sig, {in, pads_i(c, k.counts), scalar_f(c, mode)}, {out}, {}}});
        ASSERT_EQ(c.run(ops), 0);
        if constexpr (std::is_same_v<T, PlainFloat>) {
          expect_mirror<E>(*in, *out, k, m, [](long v) { return v; });
        } else {
          constexpr long hi = sizeof(E) == 1 ? 255 : 65535;
          if (ref) {
            expect_mirror<E>(*in, *out, k, m, [](long v) { return requant(v, 6, 0.5f, 20, 0.25f, 0, hi); });
          } else {
            expect_mirror<E>(*in, *out, k, m, [](long v) { return v; });
          }
        }
      }
    }
}

// Every flat row: the reference rows requantise, MirrorPad_free and the flat
// .opt rows copy codes.
TEST(MirrorPadFlat, ReferenceAndRowCopiesEveryRow) {
  flat_forms<QuantUint8>({"MirrorPad_ref@fB*2.fi.t", "MirrorPad.ref@fB*2.fi.t"},
                         {"MirrorPad_free@fB*2.fi.t", "MirrorPad.opt@fB*2.fi.t"});
  flat_forms<QuantUint8_TCM>({"MirrorPad_ref@FB*2.fi.t", "MirrorPad.ref@FB*2.fi.t"},
                             {"MirrorPad_free@FB*2.fi.t", "MirrorPad.opt@FB*2.fi.t"});
  flat_forms<QuantUint16>({"MirrorPad_ref@fH*2.fi.t", "MirrorPad.ref@fH*2.fi.t"},
                          {"MirrorPad_free@fH*2.fi.t", "MirrorPad.opt@fH*2.fi.t"});
  flat_forms<QuantUint16_TCM>({"MirrorPad_ref@FH*2.fi.t", "MirrorPad.ref@FH*2.fi.t"},
                              {"MirrorPad_free@FH*2.fi.t", "MirrorPad.opt@FH*2.fi.t"});
  flat_forms<PlainFloat>({}, {"MirrorPad_ref@ff*2.fi.t", "MirrorPad.ref@ff*2.fi.t", "MirrorPad_free@ff*2.fi.t",
                              "MirrorPad_ref@t*2.fi.t", "MirrorPad.ref@t*2.fi.t"});
}

// The reference rows requantise every u8 code (and, mirrored, every code
// again in the pads) under encodings where one fused multiply-add and a
// separately rounded product and sum give different codes.
TEST(MirrorPadFlat, ReferenceRequantisesWithOneRounding) {
  const Case k{{1, 1, 8, 32}, {0, 0, 0, 0, 3, 2, 0, 0}};
  for (fused_rounding::Encodings const& e : fused_rounding::split_rounding_encodings(3))
    for (float mode : {0.0f, 1.0f}) {
      Chain c;
      auto* in = c.flat<QuantUint8>({1, 1, 8, 32}, e.o_in, e.s_in);
      auto* out = c.flat<QuantUint8>(out_dims(k), e.o_out, e.s_out);
      for (long w = 0; w < 8; ++w)
        for (long d = 0; d < 32; ++d) el<uint8_t>(*in, 0, 0, w, d) = uint8_t(w * 32 + d);
      auto ops = c.load({{"MirrorPad_ref@fB*2.fi.t", {in, pads_i(c, k.counts), scalar_f(c, mode)}, {out}, {}}});
      ASSERT_EQ(c.run(ops), 0);
      expect_mirror<uint8_t>(*in, *out, k, mode == 0.0f ? 0 : 1,
                             [&](long v) { return requant(v, e.o_in, e.s_in, e.o_out, e.s_out, 0, 255); });
    }
}

// A counts tensor too small for its four rows is refused (status 2).
TEST(MirrorPadArgs, CountsTensorTooSmallIsRefused) {
  Chain c;
  auto* in = c.flat<QuantUint8>({1, 2, 2, 2});
  auto* out = c.flat<QuantUint8>({1, 2, 2, 2});
  auto* counts = c.flat<Int32>({1, 1, 3, 2});
  iotest::LogCapture log;
  auto ops = c.load({{"MirrorPad_free@fB*2.fi.t", {in, counts, scalar_f(c, 0.0f)}, {out}, {}}});
  EXPECT_EQ(c.run(ops), 2);
  EXPECT_NE(log.text().find("counts tensor holds 6 elements"), std::string::npos);
}

// The bound of each mode (reflect: dim - 1; symmetric: dim); an empty
// dimension takes no count; wrong output dims. Status 2, nothing written.
TEST(MirrorPadArgs, CountsBeyondTheBoundAreRefused) {
  struct Bad {
    std::array<unsigned, 4> in;
    std::array<int32_t, 8> counts;
    float mode;
    int extra_w;  // output width off by this
  };
  const Bad cases[] = {
      {{1, 2, 4, 2}, {0, 0, 0, 0, 4, 0, 0, 0}, 1.0f, 0},  // reflect w0 = W
      {{1, 2, 4, 2}, {0, 0, 0, 0, 5, 0, 0, 0}, 0.0f, 0},  // symmetric w0 = W + 1
      {{1, 2, 4, 2}, {0, 0, 0, 0, 0, 0, 0, 3}, 2.0f, 0},  // mode 2 reflects: d1 = D + 1
      {{1, 0, 4, 2}, {0, 0, 1, 0, 0, 0, 0, 0}, 1.0f, 0},  // reflect over an empty height
      {{1, 2, 4, 2}, {0, 0, 0, 0, 1, 0, 0, 0}, 1.0f, 1},  // output one column too wide
  };
  for (Bad const& k : cases)
    for (char const* sig : {"MirrorPad_ref@fB*2.fi.t", "MirrorPad_free@fB*2.fi.t", "MirrorPad.opt@cB*2.fi.t"}) {
      Chain c;
      const bool crouton = std::string(sig).find("@cB") != std::string::npos;
      std::vector<uint32_t> od = out_dims(Case{k.in, k.counts});
      od[2] += uint32_t(k.extra_w);
      Tensor* in = crouton ? static_cast<Tensor*>(c.crouton<QUint8Crouton>({k.in[0], k.in[1], k.in[2], k.in[3]}))
                           : c.flat<QuantUint8>({k.in[0], k.in[1], k.in[2], k.in[3]});
      Tensor* out = crouton ? static_cast<Tensor*>(c.crouton<QUint8Crouton>(od)) : c.flat<QuantUint8>(od);
      if (!crouton) std::memset(out->raw_data(), 0xAB, out->total_storage_bytes());
      auto ops = c.load({{sig, {in, pads_i(c, k.counts), scalar_f(c, k.mode)}, {out}, {}}});
      EXPECT_EQ(c.run(ops), 2) << sig << " w0 " << k.counts[4];
      if (!crouton) {
        for (unsigned i = 0; i < out->total_storage_bytes(); ++i)
          ASSERT_EQ(static_cast<uint8_t*>(out->raw_data())[i], 0xAB);
      }
    }
}

// A mode of 0.9 truncates to 0 (symmetric); -1 reflects. Reflect over W = 4
// with w0 = 3: columns 0, 1, 2 take input columns 3, 2, 1.
TEST(MirrorPadArgs, ModeTruncatesTowardZero) {
  for (float mode : {0.9f, -1.0f}) {
    Chain c;
    auto* in = c.flat<PlainFloat>({1, 1, 4, 1});
    auto* out = c.flat<PlainFloat>({1, 1, 7, 1});
    for (int i = 0; i < 4; ++i) static_cast<float*>(in->raw_data())[i] = float(10 + i);
    auto ops = c.load({{"MirrorPad_ref@ff*2.fi.t", {in, pads_i(c, {0, 0, 0, 0, 3, 0, 0, 0}), scalar_f(c, mode)}, {out}, {}}});
    ASSERT_EQ(c.run(ops), 0);
    auto const* o = static_cast<float const*>(out->raw_data());
    if (mode > 0) {
      EXPECT_EQ(o[0], 12.0f);  // symmetric: input columns 2, 1, 0
      EXPECT_EQ(o[2], 10.0f);
    } else {
      EXPECT_EQ(o[0], 13.0f);
      EXPECT_EQ(o[1], 12.0f);
      EXPECT_EQ(o[2], 11.0f);
    }
  }
}

// 8-bit croutons. Aligned tensors with height and width pads take the block
// path (codes copied unchanged); an input or an output off block corners,
// or batch and depth counts, take the reference path (requantised, all
// counts).
template <typename T>
void crouton8_routing(char const* sig) {
  struct C8 {
    Case k;
    std::array<unsigned, 4> in_pads, out_pads;
    bool block_path;
  };
  const C8 cases[] = {
      {{{2, 12, 11, 40}, {0, 0, 9, 3, 2, 5, 0, 0}}, {0, 0, 0, 0}, {0, 0, 0, 0}, true},
      {{{1, 5, 6, 33}, {0, 0, 3, 1, 2, 3, 0, 0}}, {0, 8, 8, 0}, {0, 0, 0, 0}, true},
      {{{2, 5, 6, 33}, {1, 0, 2, 1, 2, 3, 1, 2}}, {0, 1, 0, 0}, {0, 0, 0, 0}, false},  // input height pad 1
      {{{1, 5, 6, 33}, {0, 0, 2, 1, 2, 3, 0, 0}}, {0, 0, 0, 0}, {0, 3, 1, 0}, false},  // output off corners
      {{{2, 5, 6, 33}, {0, 1, 2, 1, 0, 0, 2, 0}}, {0, 0, 0, 0}, {0, 0, 0, 0}, false},  // batch, depth counts
  };
  for (C8 const& t : cases)
    for (float mode : {0.0f, 1.0f}) {
      const long m = mode == 0.0f ? 0 : 1;
      Chain c;
      auto* in = c.crouton<T>({t.k.in[0], t.k.in[1], t.k.in[2], t.k.in[3]}, t.in_pads, 6, 0.5f);
      auto* out = c.crouton<T>(out_dims(t.k), t.out_pads, 20, 0.25f);
      fill_pattern<uint8_t>(*in, 2, 0x3F);
      auto ops = c.load({{sig, {in, pads_i(c, t.k.counts), scalar_f(c, mode)}, {out}, {}}});
      // The block rectangles and the pixel-by-pixel block path, each
      // against the model.
      for (const bool reference : {true, false}) {
        SCOPED_TRACE(reference ? "reference" : "rectangles");
        fill_blocks(*out, 0x77);
        kora::pad_ops::set_pad_reference_paths(reference);
        const int rc = c.run(ops);
        kora::pad_ops::set_pad_reference_paths(false);
        ASSERT_EQ(rc, 0);
        if (t.block_path) {
          expect_mirror<uint8_t>(*in, *out, t.k, m, [](long v) { return v; });
        } else {
          expect_mirror<uint8_t>(*in, *out, t.k, m, [](long v) { return requant(v, 6, 0.5f, 20, 0.25f, 0, 255); });
        }
      }
    }
}

TEST(MirrorPadCrouton8, BlockPathAndReferenceRouting) {
  crouton8_routing<QUint8Crouton>("MirrorPad.opt@cB*2.fi.t");
  crouton8_routing<QUint8Crouton_TCM>("MirrorPad.opt@CB*2.fi.t");
}

// Every byte of every block of a crouton tensor.
template <typename T>
std::vector<uint8_t> block_bytes(CT<T> const& t) {
  std::vector<uint8_t> v(size_t(t.blocktab_len()) * 2048);
  for (unsigned i = 0; i < t.blocktab_len(); ++i) std::memcpy(v.data() + size_t(i) * 2048, t.blocktab_ptr()[i], 2048);
  return v;
}

// 16-bit croutons: every form (the element-by-element reference, the row
// kernel in its plain, AVX2 and AVX-512 forms, typed row spans where the
// output has leading pads) against the model, and the fast forms against
// the reference byte for byte over whole blocks (so nothing past H', past
// D' or past the zero partner is written either). The table covers the
// aligned path (input height pad 0 or 8), the row-7 path (input height pad
// 7 or 15, with H mod 8 = 1 and 7: the case that ran past the block
// table), the general path (height pads, inputs off block corners, depth
// pad 32), odd output widths (the partner column is written 0) and the
// row-span form (output leading pads).
template <typename T>
void crouton16_cases(char const* sig) {
  using kora::mirror_pad::set_mirror16_level_cap;
  using kora::mirror_pad::VectorLevel;
  struct C16 {
    Case k;
    std::array<unsigned, 4> in_pads, out_pads;
  };
  const C16 cases[] = {
      {{{2, 9, 6, 40}, {0, 0, 0, 0, 1, 0, 0, 0}}, {0, 7, 0, 0}, {0, 0, 0, 0}},    // row 7, H mod 8 = 1, W' = 7
      {{{1, 7, 5, 20}, {0, 0, 0, 0, 2, 2, 0, 0}}, {0, 7, 0, 0}, {0, 0, 0, 0}},    // row 7, H mod 8 = 7
      {{{1, 17, 3, 32}, {0, 0, 0, 0, 0, 1, 0, 0}}, {0, 15, 4, 0}, {0, 0, 0, 0}},  // row 7 a block row down
      {{{1, 8, 8, 33}, {0, 0, 0, 0, 0, 0, 0, 0}}, {0, 0, 0, 0}, {0, 0, 0, 0}},    // aligned, no pads
      {{{2, 16, 6, 64}, {0, 0, 0, 0, 3, 2, 0, 0}}, {0, 0, 0, 0}, {0, 0, 0, 0}},   // aligned, W' = 11
      {{{1, 12, 4, 16}, {0, 0, 0, 0, 1, 0, 0, 0}}, {0, 8, 4, 0}, {0, 0, 0, 0}},   // aligned a block down
      {{{1, 5, 6, 32}, {0, 0, 2, 1, 1, 2, 0, 0}}, {0, 3, 1, 0}, {0, 0, 0, 0}},    // general, off corners
      {{{2, 9, 3, 8}, {0, 0, 1, 1, 0, 1, 0, 0}}, {0, 9, 5, 32}, {0, 0, 0, 0}},    // general, depth pad 32
      {{{1, 9, 7, 70}, {0, 0, 3, 2, 2, 3, 0, 0}}, {0, 1, 2, 0}, {0, 0, 0, 0}},    // general, 3 depth blocks
      {{{1, 9, 5, 32}, {0, 0, 2, 3, 2, 1, 0, 0}}, {0, 7, 3, 0}, {0, 2, 1, 0}},    // row spans
      {{{1, 4, 4, 8}, {0, 0, 1, 0, 0, 1, 0, 0}}, {0, 0, 0, 5}, {0, 0, 0, 0}},     // row spans (depth pad 5)
  };
  struct Form {
    char const* name;
    bool reference;
    VectorLevel cap;
  };
  const Form forms[] = {{"plain kernel", false, VectorLevel::plain},
                        {"AVX2 kernel", false, VectorLevel::avx2},
                        {"AVX-512 kernel", false, VectorLevel::avx512}};
  for (C16 const& t : cases)
    for (float mode : {0.0f, 1.0f}) {
      const long m = mode == 0.0f ? 0 : 1;
      SCOPED_TRACE(::testing::Message() << "case " << (&t - cases) << " mode " << m);
      Chain c;
      auto* in = c.crouton<T>({t.k.in[0], t.k.in[1], t.k.in[2], t.k.in[3]}, t.in_pads);
      auto* out = c.crouton<T>(out_dims(t.k), t.out_pads);
      fill_blocks(*in, 0x5A);  // the input's padding is not zero either
      fill_pattern<uint16_t>(*in, 3, 0xFFFF);
      auto ops = c.load({{sig, {in, pads_i(c, t.k.counts), scalar_f(c, mode)}, {out}, {}}});
      auto check_model = [&] {
        expect_mirror<uint16_t>(*in, *out, t.k, m, [](long v) { return v; });
        Shape<4> const& so = *out->shape();
        const unsigned W2 = out->dim(2);
        if ((so.pad[2] + W2) % 2 == 1 && so.pad[2] + W2 < so.padded[2]) {
          for (long b = 0; b < long(out->dim(0)); ++b)
            for (long h = 0; h < long(out->dim(1)); ++h)
              for (long d = 0; d < long(out->dim(3)); ++d) ASSERT_EQ(el<uint16_t>(*out, b, h, W2, d), 0u);
        }
      };
      fill_blocks(*out, 0x77);
      kora::pad_ops::set_pad_reference_paths(true);
      const int rc_ref = c.run(ops);
      kora::pad_ops::set_pad_reference_paths(false);
      ASSERT_EQ(rc_ref, 0);
      {
        SCOPED_TRACE("reference");
        check_model();
      }
      const std::vector<uint8_t> want = block_bytes(*out);
      for (Form const& f : forms) {
        SCOPED_TRACE(f.name);
        fill_blocks(*out, 0x77);
        set_mirror16_level_cap(f.cap);
        const int rc = c.run(ops);
        set_mirror16_level_cap(VectorLevel::avx512);
        ASSERT_EQ(rc, 0);
        check_model();
        ASSERT_TRUE(block_bytes(*out) == want);
      }
    }
}

TEST(MirrorPadCrouton16, MirrorsThroughFullAddressing) {
  crouton16_cases<QUint16Crouton>("MirrorPad.opt@cH*2.fi.t");
  crouton16_cases<QUint16Crouton_TCM>("MirrorPad.opt@CH*2.fi.t");
  // Batch or depth padding: status 7 with the message.
  Chain c;
  auto* in = c.crouton<QUint16Crouton_TCM>({1, 2, 2, 2});
  auto* out = c.crouton<QUint16Crouton_TCM>({2, 2, 2, 2});
  iotest::LogCapture log;
  auto ops = c.load({{"MirrorPad.opt@CH*2.fi.t", {in, pads_i(c, {1, 0, 0, 0, 0, 0, 0, 0}), scalar_f(c, 0.0f)},
                      {out}, {}}});
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(c.run(ops), 7);
  EXPECT_NE(log.text().find("mirror_pad_cwu_16b batch/depth padding not supported"), std::string::npos) << log.text();
}

TEST(MirrorPadExtents, BlockRoundedExtents) {
  using namespace kora::mirror_pad;
  EXPECT_EQ(mirror_src_extent_before(3, 1, 8), 5);
  EXPECT_EQ(mirror_src_extent_before(0, 1, 8), 0);
  EXPECT_EQ(mirror_src_extent_after(3, 2, 1, 10, 8), 5);
  EXPECT_EQ(mirror_src_extent_after(3, 6, 1, 10, 8), 13);
  EXPECT_EQ(mirror_src_extent_before(3, 2, 8), mirror_src_extent_before(3, 0, 8));  // mode 2 counts as m = 0
}

}  // namespace
