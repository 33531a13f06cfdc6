// Row scatters (rank 4 and 5, the TCM-index lane path), the reference
// scatters with their reductions.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "op/op.h"
#include "rs_util.h"

namespace {

using namespace rstest;
using namespace Tdefs;

// Parameter block of a rank-4 row scatter.
std::vector<int32_t> params4(int k0, int n, int row_bytes, int T, int sw, std::array<int, 3> loops,
                             std::array<int, 4> ext, std::array<int, 4> origin) {
  // The words lie in this order: first indexed dimension, components per tuple, row length, two
  // more words, three loop counts whose product is the number of tuples, four extents and four
  // origins, 16 in all.
  return {k0, n, row_bytes, T, sw, loops[0], loops[1], loops[2], ext[0], ext[1], ext[2], ext[3],
          origin[0], origin[1], origin[2], origin[3]};
}

// Copies the words bit for bit into a flat tensor, shaped 1x1x1xn when no dims are given. The
// elements must be 4 bytes wide and dims must have room for the whole vector, because the copy
// goes by the vector's length.
template <typename T>
CT<T>* words(Chain& c, std::vector<int32_t> const& v, std::vector<uint32_t> dims = {}) {
  if (dims.empty()) dims = {1, 1, 1, uint32_t(v.size())};
  auto* t = c.flat<T>(dims);
  std::memcpy(t->raw_data(), v.data(), v.size() * 4);
  return t;
}

// Independent model: out = data, then each tuple inside the window writes its
// row (row-major over the output's dims), later tuples winning.
std::vector<uint8_t> model_rows(std::vector<uint8_t> out, std::vector<unsigned> const& dims, unsigned E,
                                std::vector<int32_t> const& idx, std::vector<uint8_t> const& upd, int k0, int n,
                                int row, std::array<int, 4> origin, uint64_t tuples) {
  for (uint64_t t = 0; t < tuples; ++t) {
    // The offset counts elements, and each component adds its value times the product of the dims
    // after it. For dims 1x4x4x8 with k0 = 1, the tuple (1, 2) gives 1 * 32 + 2 * 8 = 48.
    int64_t off = 0;
    bool inside = true;
    for (int c = 0; c < n; ++c) {
      const unsigned k = unsigned(k0 + c);
      int64_t stride = 1;
      for (unsigned j = k + 1; j < dims.size(); ++j) stride *= dims[j];
      // Subtracting the origin turns an index of the whole space into one of the output, which is
      // then held against the output's own dims.
      const int64_t v = idx[t * unsigned(n) + unsigned(c)] - origin[k];
      if (v < 0 || v >= int64_t(dims[k])) inside = false;
      off += v * stride;
    }
    // The offset is scaled by the element size, while row is already in bytes. An offset that took
    // in an outside component is dropped here unused.
    if (inside) std::memcpy(out.data() + off * E, upd.data() + t * unsigned(row), size_t(row));
  }
  return out;
}

// Tuples before or past the window are skipped without failing the op, and when two tuples name
// one row the later update stays.
TEST(ScatterNdRows, Rank4RowsWindowSkipsAndLaterTuplesWin) {
  struct Case {
    std::array<int, 4> origin;
    std::vector<int32_t> idx;  // pairs (h, w)
  };
  // In the first case (-1, 0) and (4, 1) fall outside and the fifth tuple overwrites the first at
  // (1, 2). In the second the window covers heights 8 to 15, so 7 and 16 are skipped and the sixth
  // row wins at (9, 0).
  for (Case const& k : {Case{{0, 0, 0, 0}, {1, 2, 3, 0, -1, 0, 4, 1, 1, 2, 0, 3}},
                        Case{{0, 8, 0, 0}, {8, 1, 15, 3, 7, 0, 16, 2, 9, 0, 9, 0}}}) {
    Chain c;
    const unsigned H = k.origin[1] ? 8 : 4;
    auto* out = c.flat<QuantUint8>({1, H, 4, 8});
    auto* data = c.flat<QuantUint8>({1, H, 4, 8}, 9, 0.5f);
    auto* upd = c.flat<QuantUint8>({1, 1, 6, 8}, 1, 2.0f);  // codes copied whatever the encoding
    layouttest::fill_bytes(data->raw_data(), H * 32, 1);
    layouttest::fill_bytes(upd->raw_data(), 48, 2);
    auto* idx = words<Int32>(c, k.idx, {1, 1, 6, 2});
    // The windowed case passes a height extent of 8 + 8 = 16 with origin 8, although the output
    // itself has 8 rows.
    auto* prm = words<Int32>(c, params4(1, 2, 8, 1, 0, {1, 1, 6}, {1, int(H) + k.origin[1], 4, 8}, k.origin));
    auto ops = c.load({{"ScatterNd@fB*2.fi.fB.fi", {data, idx, upd, prm}, {out}, {}}});
    ASSERT_EQ(c.run(ops), 0);
    std::vector<uint8_t> d(data->data_ptr(), data->data_ptr() + H * 32), u(upd->data_ptr(), upd->data_ptr() + 48);
    const auto want = model_rows(d, {1, H, 4, 8}, 1, k.idx, u, 1, 2, 8, k.origin, 6);
    EXPECT_EQ(std::vector<uint8_t>(out->data_ptr(), out->data_ptr() + H * 32), want);
  }
}

// Fault mended: the parameter block, the index and update sizes and the row
// ends were not checked.
TEST(ScatterNdRows, MalformedBlocksAndRowsFailWith255) {
  struct Case {
    std::vector<int32_t> prm;
    unsigned idx_words, upd_bytes;
    char const* msg;
  };
  // With this block three tuples need 3 * 2 = 6 index words and 3 * 8 = 24 update bytes. The cases
  // of 5 words and 23 bytes are each one short.
  const auto good = params4(1, 2, 8, 1, 0, {1, 1, 3}, {1, 4, 4, 8}, {0, 0, 0, 0});
  auto short_block = good;
  short_block.pop_back();
  // The updates for this case are 3 * 16 = 48 bytes, enough for its longer rows, so the failure
  // comes from the row end: 3 * 32 + 3 * 8 + 16 = 136 in an output of 128.
  auto row_past = params4(1, 2, 16, 1, 0, {1, 1, 3}, {1, 4, 4, 8}, {0, 0, 0, 0});  // (3, 3) runs 8 bytes past the end
  // Two components from dimension 3 on would reach dimension 4, and the last dimension of rank 4
  // is 3.
  auto deep = params4(3, 2, 8, 0, 0, {1, 1, 3}, {1, 4, 4, 8}, {0, 0, 0, 0});
  for (Case const& k : {Case{short_block, 6, 24, "parameter block of 15 words"},
                        Case{good, 5, 24, "cannot hold 3 tuples"},
                        Case{good, 6, 23, "cannot supply 3 rows"},
                        Case{row_past, 6, 48, "ends beyond the output"},
                        Case{deep, 6, 24, "does not fit rank 4"}}) {
    Chain c;
    auto* out = c.flat<QuantUint8>({1, 4, 4, 8});
    auto* data = c.flat<QuantUint8>({1, 4, 4, 8});
    auto* upd = c.flat<QuantUint8>({1, 1, 1, k.upd_bytes});
    std::vector<int32_t> iv = {0, 1, 2, 3, 3, 3};
    iv.resize(k.idx_words);
    auto* idx = words<Int32>(c, iv, {1, 1, 1, k.idx_words});
    auto* prm = words<Int32>(c, k.prm);
    // The parameter block is a tensor whose contents count when the op runs, so the faults are
    // expected from run and not from load.
    auto ops = c.load({{"ScatterNd@fB*2.fi.fB.fi", {data, idx, upd, prm}, {out}, {}}});
    GraphStatus r;
    std::string text;
    {
      // The capture ends with this scope, so its text is copied out before the expectations below
      // are evaluated.
      iotest::LogCapture log;
      r = c.run(ops);
      text = log.text();
    }
    EXPECT_EQ(r, 255) << k.msg;
    EXPECT_NE(text.find(k.msg), std::string::npos) << text;
  }
}

// The lane path of the TCM-index entries gives the scalar path's rows, tuple
// for tuple, with full and partial groups, skips and a window.
TEST(ScatterNdRows, TcmIndexLanePathEqualsTheScalarPath) {
  std::mt19937 rng(25);
  // 5 tuples fill part of one 32-lane group, 40 make a full group and 8 more, and 97 make three
  // full groups and a single tuple.
  for (unsigned N : {5u, 40u, 97u}) {
    for (bool windowed : {false, true}) {
      std::vector<std::vector<uint16_t>> results;
      std::vector<int32_t> iv(N * 2);
      // Components run from -2 to 11 and the output takes 0 to 7. With the window both ranges move
      // up by 4, so skips happen on either side in both settings.
      for (auto& v : iv) v = int32_t(rng() % 14) - 2 + (windowed ? 4 : 0);
      // Both settings get the same indices and fill patterns and are held against the same model,
      // which makes them equal to each other too.
      for (int sw : {0, 1}) {
        Chain c;
        auto* out = c.flat<QuantUint16_TCM>({1, 8, 8, 4});
        auto* data = c.flat<QuantUint16_TCM>({1, 8, 8, 4});
        auto* upd = c.flat<QuantUint16_TCM>({1, 1, N, 4});
        layouttest::fill_bytes(data->raw_data(), 512, 3);
        // Each of the N rows is four 16-bit elements, 8 bytes, matching the row length in the
        // parameter block.
        layouttest::fill_bytes(upd->raw_data(), N * 8, 4);
        auto* idx = words<Int32_TCM>(c, iv, {1, 1, N, 2});
        const std::array<int, 4> org = windowed ? std::array<int, 4>{0, 4, 4, 0} : std::array<int, 4>{0, 0, 0, 0};
        const std::array<int, 4> ext = windowed ? std::array<int, 4>{1, 16, 16, 4} : std::array<int, 4>{1, 8, 8, 4};
        auto* prm = words<Int32>(c, params4(1, 2, 8, 1, sw, {1, 1, int(N)}, ext, org));
        auto ops = c.load({{"ScatterNd@FH*2.Fi.FH.fi", {data, idx, upd, prm}, {out}, {}}});
        ASSERT_EQ(c.run(ops), 0);
        std::vector<uint8_t> d(512), u(N * 8);
        std::memcpy(d.data(), data->raw_data(), 512);
        std::memcpy(u.data(), upd->raw_data(), N * 8);
        const auto want = model_rows(d, {1, 8, 8, 4}, 2, iv, u, 1, 2, 8, org, N);
        ASSERT_EQ(std::memcmp(out->raw_data(), want.data(), 512), 0) << N << " " << windowed << " " << sw;
      }
    }
  }
  // 8-bit entry with the data in main memory.
  Chain c;
  auto* out = c.flat<QuantUint8_TCM>({1, 2, 3, 16});
  auto* data = c.flat<QuantUint8>({1, 2, 3, 16});
  auto* upd = c.flat<QuantUint8_TCM>({1, 1, 3, 16});
  layouttest::fill_bytes(data->raw_data(), 96, 5);
  layouttest::fill_bytes(upd->raw_data(), 48, 6);
  // The tuples are (1, 2), (0, 0) and (2, 0). The first writes at byte (1 * 3 + 2) * 16 = 80, the
  // last row of the output; the third is past the height of 2 and is skipped.
  const std::vector<int32_t> iv = {1, 2, 0, 0, 2, 0};
  auto ops = c.load({{"ScatterNd@FB.fB.Fi.FB.fi",
                      {data, words<Int32_TCM>(c, iv, {1, 1, 3, 2}), upd,
                       words<Int32>(c, params4(1, 2, 16, 1, 0, {1, 1, 3}, {1, 2, 3, 16}, {0, 0, 0, 0}))},
                      {out},
                      {}}});
  ASSERT_EQ(c.run(ops), 0);
  std::vector<uint8_t> d(data->data_ptr(), data->data_ptr() + 96), u(upd->data_ptr(), upd->data_ptr() + 48);
  EXPECT_EQ(std::vector<uint8_t>(out->data_ptr(), out->data_ptr() + 96),
            model_rows(d, {1, 2, 3, 16}, 1, iv, u, 1, 2, 16, {0, 0, 0, 0}, 3));
}

TEST(ScatterNdRows, QuantisedIndicesTruncateTowardZero) {
  Chain c;
  auto* out = c.flat<QuantUint8>({1, 1, 4, 4});
  auto* data = c.flat<QuantUint8>({1, 1, 4, 4});
  auto* upd = c.flat<QuantUint8>({1, 1, 3, 4});
  // An index code stands for (code - 128) * 0.5, so half steps occur and the conversion to an
  // integer matters.
  auto* idx = c.flat<QuantUint8>({1, 1, 3, 1}, 128, 0.5f);
  layouttest::fill_bytes(data->raw_data(), 16, 7);
  for (int i = 0; i < 12; ++i) upd->data_ptr()[i] = uint8_t(200 + i);
  idx->data_ptr()[0] = 131;  // 1.5 -> 1
  idx->data_ptr()[1] = 125;  // -1.5 -> -1, outside
  idx->data_ptr()[2] = 134;  // 3
  // One component starting at dimension 2 selects the column, and each update row fills its 4
  // bytes.
  auto* prm = words<Int32>(c, params4(2, 1, 4, 1, 0, {1, 1, 3}, {1, 1, 4, 4}, {0, 0, 0, 0}));
  std::vector<uint8_t> want(data->data_ptr(), data->data_ptr() + 16);
  auto ops = c.load({{"ScatterNd@fB*4.fi", {data, idx, upd, prm}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  // Update row 0 goes to column 1, byte 4. Row 2 starts at byte 8 of the updates and goes to
  // column 3, byte 12. Row 1 is dropped.
  std::memcpy(&want[4], upd->data_ptr(), 4);
  std::memcpy(&want[12], upd->data_ptr() + 8, 4);
  EXPECT_EQ(std::vector<uint8_t>(out->data_ptr(), out->data_ptr() + 16), want);
}

// Fault mended: rank-5 components were not checked.
TEST(ScatterNdRows, Rank5RowsAndComponentsOutsideTheOutputFail) {
  for (bool bad : {false, true}) {
    Chain c;
    auto* out = c.flat<Int32_5D>({2, 3, 1, 2, 4});
    auto* data = c.flat<Int32_5D>({2, 3, 1, 2, 4});
    auto* upd = c.flat<Int32_5D>({1, 1, 1, 2, 4});
    // These values need more than a float's 24 significant bits, so they survive only if the
    // elements are moved as integers.
    for (int i = 0; i < 48; ++i) static_cast<int32_t*>(data->raw_data())[i] = (1 << 30) + i;
    for (int i = 0; i < 8; ++i) static_cast<int32_t*>(upd->raw_data())[i] = -1000 - i;
    // The second tuple is (0, 1), or (0, 3) in the failing run, where dimension 1 has just the
    // indices 0 to 2.
    const std::vector<int32_t> iv = {1, 2, 0, bad ? 3 : 1};
    auto* idx = words<Int32_5D>(c, iv, {1, 1, 1, 2, 2});
    // The rank-5 block has 8 words: four loop counts and no extents or origins. Without a window,
    // an index outside the output is an error and not a skip.
    auto* prm = words<Int32>(c, {0, 2, 16, 0, 1, 1, 1, 2});
    auto ops = c.load({{"ScatterNd@f5i*4.fi", {data, idx, upd, prm}, {out}, {}}});
    iotest::LogCapture log;
    const GraphStatus r = c.run(ops);
    if (bad) {
      EXPECT_EQ(r, 255);
      EXPECT_NE(log.text().find("index 3 outside dim 1 of 3"), std::string::npos);
      continue;
    }
    ASSERT_EQ(r, 0);
    std::vector<int32_t> want(48);
    for (int i = 0; i < 48; ++i) want[size_t(i)] = (1 << 30) + i;
    // A tuple names a part of 1 * 2 * 4 = 8 elements and its row of 16 bytes covers the first 4,
    // so the other 4 keep the data's values. Tuple (1, 2) starts at element 40.
    for (int i = 0; i < 4; ++i) want[size_t((1 * 3 + 2) * 8 + i)] = -1000 - i;
    for (int i = 0; i < 4; ++i) want[size_t((0 * 3 + 1) * 8 + i)] = -1004 - i;
    EXPECT_EQ(std::memcmp(out->raw_data(), want.data(), 192), 0);
  }
}

// ---- reference scatter ----

struct RefRun {
  Chain c;
  CT<PlainFloat>* out;
  CT<PlainFloat>* data;
};

// The data and updates are floats and the output is 8-bit, so the reference form has to encode
// while it scatters. Offset 0 and scale 1 keep the whole numbers exact.
TEST(ScatterNdReference, SlicesLandWhereTheTuplesSay) {
  Chain c;
  auto* out = c.flat<QuantUint8>({1, 4, 4, 8}, 0, 1.0f);
  auto* data = c.flat<PlainFloat>({1, 4, 4, 8});
  auto* idx = c.flat<PlainFloat>({1, 1, 2, 2});
  auto* upd = c.flat<PlainFloat>({1, 1, 2, 8});
  for (int i = 0; i < 128; ++i) static_cast<float*>(data->raw_data())[i] = float(i % 50);
  for (int i = 0; i < 16; ++i) static_cast<float*>(upd->raw_data())[i] = float(200 + i);
  // Float indices are cut toward zero: 2.7 becomes 2, and -0.5 becomes 0 and so stays inside the
  // output.
  const float iv[4] = {1.0f, 2.7f, 3.0f, -0.5f};  // (1, 2) and (3, 0)
  std::memcpy(idx->raw_data(), iv, 16);
  // The row length counts elements here, 8 floats per row, where the row scatters count bytes. The
  // extents are left at zero and the tuples must still land.
  auto* prm = words<Int32>(c, params4(1, 2, 8, 1, 0, {1, 1, 2}, {0, 0, 0, 0}, {0, 0, 0, 0}));
  auto ops = c.load({{"ScatterNd@t*4.fi", {data, idx, upd, prm}, {out}, {}}});
  EXPECT_EQ(ops[0]->get_flag_word(), 0x0u);
  ASSERT_EQ(c.run(ops), 0);
  for (long h = 0; h < 4; ++h)
    for (long w = 0; w < 4; ++w)
      for (long d = 0; d < 8; ++d) {
        int want = int(((h * 4 + w) * 8 + d) % 50);
        if (h == 1 && w == 2) want = 200 + int(d);
        if (h == 3 && w == 0) want = 208 + int(d);
        ASSERT_EQ(int(el<uint8_t>(*out, {0, h, w, d})), want) << h << w << d;
      }
}

// Fault mended: add and multiply combined the data value, so duplicate
// tuples did not accumulate.
TEST(ScatterNdReference, AddAccumulatesDuplicatesMultiplyZeroesAndWindowsSkip) {
  struct Case {
    char const* sig;
    std::vector<float> idx, upd;
    int origin;
    std::vector<std::pair<long, float>> changed;  // (h, value) at (0, h, 0, 0)
  };
  // Adding gives 10 + 0.5 + 0.25 = 10.75 at height 1, and multiplying gives 20 * 3 * 0 = 0 at
  // height 2. With origin 2 the indices 1, 6 and 5 become -1, 4 and 3, so just the last one
  // writes.
  for (Case const& k : {Case{"ScatterNd_add@t*4.fi", {1, 1, 3}, {0.5f, 0.25f, 4.0f}, 0, {{1, 10.75f}, {3, 34.0f}}},
                        Case{"ScatterNd_mul@t*4.fi", {2, 2, 0}, {3.0f, 0.0f, -2.0f}, 0, {{2, 0.0f}, {0, -0.0f}}},
                        Case{"ScatterNd@t*4.fi", {1, 6, 5}, {7.0f, 8.0f, 9.0f}, 2, {{3, 9.0f}}}}) {
    Chain c;
    auto* out = c.flat<PlainFloat>({1, 4, 1, 1});
    auto* data = c.flat<PlainFloat>({1, 4, 1, 1});
    auto* idx = c.flat<PlainFloat>({1, 1, 3, 1});
    auto* upd = c.flat<PlainFloat>({1, 1, 3, 1});
    for (int i = 0; i < 4; ++i) static_cast<float*>(data->raw_data())[i] = float(i * 10);
    std::memcpy(idx->raw_data(), k.idx.data(), 12);
    std::memcpy(upd->raw_data(), k.upd.data(), 12);
    auto* prm = words<Int32>(c, params4(1, 1, 1, 1, 0, {1, 1, 3}, {0, 0, 0, 0}, {0, k.origin, 0, 0}));
    auto ops = c.load({{k.sig, {data, idx, upd, prm}, {out}, {}}});
    ASSERT_EQ(c.run(ops), 0);
    std::vector<float> want = {0, 10, 20, 30};
    // Heights that a case does not list must keep the data's value.
    for (auto [h, v] : k.changed) want[size_t(h)] = v;
    for (long h = 0; h < 4; ++h) EXPECT_EQ(el<float>(*out, {0, h, 0, 0}), want[size_t(h)]) << k.sig << " " << h;
  }
}

// Data, updates and output in three different u8 encodings: each targeted
// element is the data's value combined with every update that names it, in
// tuple order, encoded once. The model decodes (code - z) s in float and
// encodes round-to-even of fma(v, 1 / s, z), clamped.
TEST(ScatterNdReference, CombinedInTheDataValueDomainAcrossEncodings) {
  // The output's codes reach up to (255 - 120) * 0.3 = 40.5 while the data reaches 122.5, so the
  // upper clamp comes into play as well as rounding.
  const int zd = 10, zu = 100, zo = 120;
  const float sd = 0.5f, su = 0.05f, so = 0.3f;
  auto decode = [](int code, int z, float s) { return float(code - z) * s; };
  auto encode = [&](float v) {
    const float t = std::fma(v, 1.0f / so, float(zo));
    return int(std::clamp(std::nearbyint(double(t)), 0.0, 255.0));
  };
  struct Case {
    char const* sig;
    int kind;  // 0 replace, 1 add, 2 multiply
    std::vector<int> hw;  // tuples (h, w)
  };
  const Case cases[] = {
      {"ScatterNd_add@t*4.fi", 1, {0, 0, 1, 2, 3, 3, 2, 1}},                // distinct tuples
      {"ScatterNd_add@t*4.fi", 1, {1, 2, 0, 0, 1, 2, 3, 3, 1, 2, 0, 0}},    // (1, 2) three times, (0, 0) twice
      {"ScatterNd_mul@t*4.fi", 2, {0, 0, 1, 2, 3, 3, 2, 1}},
      {"ScatterNd_mul@t*4.fi", 2, {2, 2, 2, 2, 0, 1, 2, 2}},                // (2, 2) three times
      {"ScatterNd@t*4.fi", 0, {1, 1, 3, 0, 1, 1}},                          // the later tuple wins
  };
  int discrepancies_with_output_rereads = 0;
  for (Case const& k : cases) {
    SCOPED_TRACE(std::string(k.sig) + " tuples " + std::to_string(k.hw.size() / 2));
    const unsigned L = unsigned(k.hw.size() / 2), D = 2;
    Chain c;
    auto* out = c.flat<QuantUint8>({1, 4, 4, D}, zo, so);
    auto* data = c.flat<QuantUint8>({1, 4, 4, D}, zd, sd);
    auto* idx = c.flat<PlainFloat>({1, 1, L, 2});
    auto* upd = c.flat<QuantUint8>({1, 1, L, D}, zu, su);
    // The seed depends on the tuple count and the kind of combination, so a failing case gives the
    // same codes when run again.
    std::mt19937 g(unsigned(L * 7 + unsigned(k.kind)));
    fill4<uint8_t>(*data, [&](unsigned, unsigned, unsigned, unsigned) { return g() % 256; });
    fill4<uint8_t>(*upd, [&](unsigned, unsigned, unsigned, unsigned) { return g() % 256; });
    for (unsigned i = 0; i < 2 * L; ++i) static_cast<float*>(idx->raw_data())[i] = float(k.hw[i]);
    auto* prm = words<Int32>(c, params4(1, 2, int(D), 1, 0, {1, 1, int(L)}, {0, 0, 0, 0}, {0, 0, 0, 0}));
    auto ops = c.load({{k.sig, {data, idx, upd, prm}, {out}, {}}});
    ASSERT_EQ(c.run(ops), 0);
    for (long h = 0; h < 4; ++h)
      for (long w = 0; w < 4; ++w)
        for (long d = 0; d < long(D); ++d) {
          const int dc = el<uint8_t>(*data, {0, h, w, d});
          float v = decode(dc, zd, sd);
          // Data code 30 and update code 102 show the difference when added: 10 + 0.1 encodes to
          // 154, but 10 encoded first is 153, which reads back as 9.9, and 9.9 + 0.1 encodes to
          // 153 again.
          int reread = encode(v);  // what combining on the output's codes gives
          for (unsigned t = 0; t < L; ++t) {
            // Scanning the tuples in order for each element applies duplicates one after another,
            // and for replacement leaves the last match.
            if (k.hw[2 * t] != h || k.hw[2 * t + 1] != w) continue;
            const float u = decode(el<uint8_t>(*upd, {0, 0, long(t), d}), zu, su);
            const float prev = decode(reread, zo, so);
            v = k.kind == 0 ? u : k.kind == 1 ? v + u : v * u;
            reread = encode(k.kind == 0 ? u : k.kind == 1 ? prev + u : prev * u);
          }
          const int want = encode(v);
          discrepancies_with_output_rereads += want != reread;
          ASSERT_EQ(int(el<uint8_t>(*out, {0, h, w, d})), want) << h << "," << w << "," << d;
        }
  }
  EXPECT_GT(discrepancies_with_output_rereads, 0);  // the cases tell the two apart
}

TEST(ScatterNdReference, Rank5SkipsOutOfRangeAndBadGeometryFails) {
  Chain c;
  auto* out = c.flat<PlainFloat5D>({1, 2, 1, 1, 2});
  auto* data = c.flat<PlainFloat5D>({1, 2, 1, 1, 2});
  auto* idx = c.flat<PlainFloat5D>({1, 1, 1, 2, 1});
  auto* upd = c.flat<PlainFloat5D>({1, 1, 1, 2, 2});
  // Index 5 is past dimension 1 of 2, so the updates 3 and 4 are dropped without an error, and 1
  // and 2 land in the second half.
  const float iv[2] = {1.0f, 5.0f}, uv[4] = {1, 2, 3, 4};
  std::memcpy(idx->raw_data(), iv, 8);
  std::memcpy(upd->raw_data(), uv, 16);
  std::memset(data->raw_data(), 0, 16);
  auto* prm = words<Int32>(c, {1, 1, 2, 1, 1, 1, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0});
  auto ops = c.load({{"ScatterNd_add@t*4.fi", {data, idx, upd, prm}, {out}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  const float want[4] = {0, 0, 1, 2};
  EXPECT_EQ(std::memcmp(out->raw_data(), want, 16), 0);
  // loop counts reaching past the indices
  Chain e;
  auto* o2 = e.flat<PlainFloat>({1, 4, 1, 1});
  auto* d2 = e.flat<PlainFloat>({1, 4, 1, 1});
  // The loop counts ask for three tuples and this tensor holds two. The updates do have three
  // rows, so the indices are what falls short.
  auto* i2 = e.flat<PlainFloat>({1, 1, 2, 1});
  auto* u2 = e.flat<PlainFloat>({1, 1, 3, 1});
  auto ops2 = e.load({{"ScatterNd@t*4.fi", {d2, i2, u2, words<Int32>(e, params4(1, 1, 1, 1, 0, {1, 1, 3}, {}, {}))}, {o2}, {}}});
  iotest::LogCapture log;
  EXPECT_EQ(e.run(ops2), 255);
}

}  // namespace
