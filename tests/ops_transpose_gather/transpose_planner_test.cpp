// The generic transpose planner and executor: the records of known shapes,
// planning errors, every rank-4 permutation on 1-, 2- and 4-byte elements
// against an element-by-element model (reaching all six strategies), the
// tile transposer on partial tiles, and the record check.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <set>
#include <vector>

#include "kernels/transpose_nd.h"
#include "vector_form.h"

namespace {

using Rec = std::array<int32_t, 25>;

Rec plan(uint32_t eb, std::vector<uint32_t> dims, std::vector<int32_t> map, int* rc = nullptr) {
  Rec r{};
  r.fill(-7);
  const int res = setup_transpose(r.data(), eb, uint32_t(dims.size()), dims.data(), map.data(), nullptr);
  if (rc != nullptr) *rc = res;
  return r;
}

std::vector<int32_t> row(Rec const& r, int k) { return {r[6 + 3 * k], r[7 + 3 * k], r[8 + 3 * k]}; }

// Model: output element o (row-major over out dims) = input element c with
// c[map[k]] = o[k].
std::vector<uint8_t> model(std::vector<uint8_t> const& in, uint32_t eb, std::vector<uint32_t> const& d,
                           std::vector<int32_t> const& map) {
  const size_t n = d.size();
  std::vector<uint32_t> od(n);
  for (size_t i = 0; i < n; ++i) od[i] = d[map[i]];
  std::vector<uint8_t> out(in.size());
  std::vector<uint32_t> o(n, 0), c(n);
  const size_t total = in.size() / eb;
  for (size_t flat = 0; flat < total; ++flat) {
    size_t rem = flat;
    for (size_t k = n; k-- > 0;) o[k] = uint32_t(rem % od[k]), rem /= od[k];
    for (size_t k = 0; k < n; ++k) c[map[k]] = o[k];
    size_t src = 0;
    for (size_t k = 0; k < n; ++k) src = src * d[k] + c[k];
    std::memcpy(&out[flat * eb], &in[src * eb], eb);
  }
  return out;
}

TEST(TransposePlanner, KnownRecords) {
  Rec r = plan(1, {3, 4, 5, 6}, {0, 1, 2, 3});
  EXPECT_EQ(r[0], 1);
  EXPECT_EQ(r[1], 1);
  EXPECT_EQ(r[2], 1);
  EXPECT_EQ(r[3], 360);

  r = plan(1, {1, 5, 7, 64}, {0, 2, 1, 3});
  EXPECT_EQ(r[0], 3);
  EXPECT_EQ(r[1], 3);
  EXPECT_EQ(row(r, 0), (std::vector<int32_t>{64, 1, 1}));
  EXPECT_EQ(row(r, 1), (std::vector<int32_t>{5, 448, 64}));
  EXPECT_EQ(row(r, 2), (std::vector<int32_t>{7, 64, 320}));
  EXPECT_EQ(r[2], 1);

  uint32_t od[4] = {};
  const uint32_t d1[4] = {1, 1, 3, 5};
  const int32_t m1[4] = {0, 1, 3, 2};
  ASSERT_EQ(setup_transpose(r.data(), 4, 4, d1, m1, od), 0);
  EXPECT_EQ(r[0], 6);
  EXPECT_EQ(row(r, 0), (std::vector<int32_t>{4, 1, 1}));
  EXPECT_EQ(row(r, 1), (std::vector<int32_t>{3, 20, 4}));
  EXPECT_EQ(row(r, 2), (std::vector<int32_t>{5, 4, 12}));
  EXPECT_EQ(r[2], 1);
  EXPECT_EQ(r[3], 60);
  EXPECT_EQ((std::vector<uint32_t>(od, od + 4)), (std::vector<uint32_t>{1, 1, 5, 3}));

  r = plan(4, {1, 1, 64, 64}, {0, 1, 3, 2});
  EXPECT_EQ(r[0], 4);
  EXPECT_EQ(r[1], 4);
  EXPECT_EQ(row(r, 1), (std::vector<int32_t>{64, 256, 4}));
  EXPECT_EQ(row(r, 2), (std::vector<int32_t>{64, 4, 256}));
  EXPECT_EQ(row(r, 3), (std::vector<int32_t>{1, 0, 0}));

  EXPECT_EQ(plan(1, {2, 100}, {1, 0})[0], 6);
  EXPECT_EQ(plan(1, {100, 2}, {1, 0})[0], 5);
  // Size-1 dims change nothing.
  Rec a = plan(2, {7, 9, 40}, {2, 0, 1}), b = plan(2, {1, 7, 1, 9, 40}, {0, 4, 2, 1, 3});
  EXPECT_EQ(std::vector<int32_t>(a.begin(), a.begin() + 6 + 3 * a[1]),
            std::vector<int32_t>(b.begin(), b.begin() + 6 + 3 * b[1]));
}

TEST(TransposePlanner, Errors) {
  int rc = 0;
  Rec r = plan(1, {4, 5}, {0, 0}, &rc);
  EXPECT_EQ(rc, 255);
  EXPECT_EQ(r[0], 0);
  plan(1, {4, 5}, {0, 2}, &rc);
  EXPECT_EQ(rc, 255);
  plan(1, {4}, {0}, &rc);
  EXPECT_EQ(rc, 255);
  plan(1, {1, 1, 1, 1, 1, 1, 1}, {0, 1, 2, 3, 4, 5, 6}, &rc);
  EXPECT_EQ(rc, 255);
  plan(1, {4, 5}, {0, -1}, &rc);
  EXPECT_EQ(rc, 255);
}

// All 24 permutations of several rank-4 shapes on three element sizes:
// planned, checked, executed and compared; every strategy code is reached.
TEST(TransposePlanner, AllPermutationsAllCodes) {
  const std::vector<std::vector<uint32_t>> shapes = {
      {2, 3, 4, 5}, {1, 3, 40, 50}, {2, 64, 3, 40}, {3, 2, 33, 130},
      {1, 5, 7, 64}, {2, 9, 1, 140}, {2, 1, 50, 3}};
  std::set<int> codes;
  for (uint32_t eb : {1u, 2u, 4u})
    for (auto const& d : shapes) {
      std::vector<int32_t> p = {0, 1, 2, 3};
      do {
        Rec r = plan(eb, d, p);
        ASSERT_GE(r[0], 1);
        codes.insert(r[0]);
        const size_t bytes = size_t(d[0]) * d[1] * d[2] * d[3] * eb;
        std::vector<uint8_t> in(bytes), out(bytes + 64, 0xA5);
        for (size_t i = 0; i < bytes; ++i) in[i] = uint8_t(i * 131u + (i >> 7));
        char const* why = "";
        ASSERT_TRUE(kora::transpose_record_fits(r.data(), bytes, bytes, &why)) << why;
        ASSERT_EQ(execute_transpose(r.data(), out.data(), in.data()), 0);
        std::vector<uint8_t> want = model(in, eb, d, p);
        ASSERT_EQ(0, std::memcmp(out.data(), want.data(), bytes))
            << "eb " << eb << " dims " << d[0] << "," << d[1] << "," << d[2] << "," << d[3] << " perm " << p[0]
            << p[1] << p[2] << p[3] << " code " << r[0];
        for (size_t i = bytes; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << "written past the output";
      } while (std::next_permutation(p.begin(), p.end()));
    }
  EXPECT_EQ(codes, (std::set<int>{1, 2, 3, 4, 5, 6}));
}

TEST(TransposePlanner, TilesWithPartialEdges) {
  // 200 x 300 bytes: full 128 x 128 tiles inside, partial ones at the edges.
  const int32_t A = 200, B = 300;
  std::vector<uint8_t> in(size_t(A) * B), out(size_t(A) * B);
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i ^ (i >> 8));
  const int32_t params[8] = {1, A, B, 1, B, 0, A, 0};
  EXPECT_EQ(kora::transpose_2d_by_tiles(nullptr, nullptr, nullptr, params), 128 * 128);
  alignas(128) static uint8_t buf[16384];
  ASSERT_EQ(kora::transpose_2d_by_tiles(out.data(), in.data(), buf, params), 0);
  for (int32_t a = 0; a < A; ++a)
    for (int32_t b = 0; b < B; ++b) ASSERT_EQ(out[size_t(b) * A + a], in[size_t(a) * B + b]);
  // The buffered tile form (the reference), on every tile element size.
  for (int32_t E : {1, 2, 4, 8, 16}) {
    const int32_t a2 = 37, b2 = 150 / E + 3;
    std::vector<uint8_t> i2(size_t(a2) * b2 * E), o2(i2.size(), 0), o3(i2.size(), 1);
    for (size_t i = 0; i < i2.size(); ++i) i2[i] = uint8_t(i * 11 + 3);
    const int32_t p2[8] = {1, a2, b2, E, b2 * E, 0, a2 * E, 0};
    ASSERT_EQ(kora::transpose_2d_by_tiles_buffered(o2.data(), i2.data(), buf, p2), 0);
    ASSERT_EQ(kora::transpose_2d_by_tiles(o3.data(), i2.data(), buf, p2), 0);
    for (int32_t a = 0; a < a2; ++a)
      for (int32_t b = 0; b < b2; ++b)
        ASSERT_EQ(0, std::memcmp(&o2[(size_t(b) * a2 + a) * E], &i2[(size_t(a) * b2 + b) * E], size_t(E))) << E;
    ASSERT_EQ(o2, o3) << E;
  }
  const int32_t bad[8] = {1, 4, 4, 3, 12, 0, 12, 0};
  EXPECT_EQ(kora::transpose_2d_by_tiles(nullptr, nullptr, nullptr, bad), -1);
  const int32_t small[8] = {1, 5, 8, 4, 32, 0, 20, 0};
  EXPECT_EQ(kora::transpose_2d_by_tiles(nullptr, nullptr, nullptr, small), 1024);
}

// The vector tile transpose against the element-swap form, every element
// size and square size, with squares set by rows or by cols.
TEST(TransposePlanner, VectorTileMatchesPlain) {
  alignas(128) static uint8_t a[16384], b[16384];
  for (int32_t E : {1, 2, 4, 8, 16})
    for (int32_t rows : {1, 5, 8, 9, 16, 31, 64, 100, 128}) {
      if (rows * E > 128) continue;
      for (int32_t cols : {1, rows}) {
        for (int i = 0; i < 16384; ++i) a[i] = b[i] = uint8_t(i * 13 + (i >> 7) * 5 + E);
        kora::transpose_tile_cwu(a, E, rows, cols);
        kora::transpose_tile_plain(b, E, rows, cols);
        ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "E " << E << " rows " << rows << " cols " << cols;
      }
    }
}

TEST(TransposePlanner, RecordCheck) {
  const uint32_t d[4] = {1, 1, 3, 5};
  const int32_t m[4] = {0, 1, 3, 2};
  Rec r{};
  ASSERT_EQ(setup_transpose(r.data(), 4, 4, d, m, nullptr), 0);
  char const* why = "";
  EXPECT_TRUE(kora::transpose_record_fits(r.data(), 60, 60, &why));
  EXPECT_FALSE(kora::transpose_record_fits(r.data(), 59, 60, &why));  // one byte short
  EXPECT_FALSE(kora::transpose_record_fits(r.data(), 60, 59, &why));
  Rec bad = r;
  bad[6 + 3 * 2] = 5;  // code 6 with a plane side of 5
  bad[6 + 3 * 1] = 5;
  EXPECT_FALSE(kora::transpose_record_fits(bad.data(), 1000, 1000, &why));
  bad = r;
  bad[7 + 3] = -20;
  EXPECT_FALSE(kora::transpose_record_fits(bad.data(), 1000, 1000, &why));
  bad = r;
  bad[0] = 0;  // refused by the executor itself
  EXPECT_TRUE(kora::transpose_record_fits(bad.data(), 0, 0, &why));
  std::vector<uint8_t> out(60, 0x11), in(60, 0x22);
  EXPECT_EQ(execute_transpose(bad.data(), out.data(), in.data()), 255);
  EXPECT_EQ(out, std::vector<uint8_t>(60, 0x11));
}

}  // namespace

// The direct plane forms of 1-, 2- and 4-byte elements (no scratch square;
// the AVX-512 forms where the CPU has them, the AVX2 byte form, the AVX2 and
// SSE2 tiles) against the buffered reference
// and the element model: planes with whole 64-row pieces, runs of several
// pieces and a shorter last run, 16 x 16 blocks, column groups of fewer than
// four blocks (and of an odd count) and single-element edges, row pitches wider than the plane,
// several repetitions, outputs on and off a 64-byte boundary, and
// repetitions that continue one another (the H and W of an NHWC to NCHW
// transpose: out_rep = A, taken as one plane of P * A rows) or almost do
// (an input gap between repetitions). Guard bytes before the output and 16
// output rows after it keep their value. Row counts and widths are in
// elements; out_shift moves the output off its alignment by bytes (also off
// the element size). Input rows 1 KiB apart (16-bit rows staged by whole
// column groups, the last group short of one), then byte planes for the
// runs of 64 x 32 blocks: one whole run and nothing else, a run and a
// partial one with one column and three rows over and unaligned rows, and
// two runs with a 16-column strip and a 15-column edge.
class DirectPlanes : public ::testing::TestWithParam<kora::VectorForm> {
 protected:
  void SetUp() override { kora::force_vector_form(GetParam()); }
  void TearDown() override { kora::force_vector_form(kora::VectorForm::best); }
};

INSTANTIATE_TEST_SUITE_P(Forms, DirectPlanes,
                         ::testing::Values(kora::VectorForm::best, kora::VectorForm::avx2, kora::VectorForm::sse2));

TEST_P(DirectPlanes, MatchBufferedReference) {
  // follow: out_rep = A and out_row = P * A + out_pad (repetitions side by
  // side in each output row); in_gap, out_gap: elements between
  // repetitions in the input, in each output row (side by side only).
  struct Case {
    int32_t P, A, B, in_pad, out_pad, out_shift;
    bool follow;
    int32_t in_gap;
    int32_t out_gap = 0;
  };
  alignas(128) static uint8_t buf[16384];
  for (Case k : {Case{1, 4096, 256, 0, 0, 0, false, 0}, Case{2, 200, 77, 3, 5, 0, false, 0},
                 Case{1, 130, 300, 0, 0, 1, false, 0}, Case{3, 64, 64, 0, 0, 0, false, 0},
                 Case{1, 17, 16, 1, 0, 3, false, 0}, Case{1, 16, 15, 0, 0, 0, false, 0},
                 Case{2, 128, 96, 0, 32, 0, false, 0}, Case{1, 192, 48, 16, 0, 0, false, 0},
                 Case{2, 70, 200, 0, 0, 32, false, 0}, Case{1, 1088, 80, 0, 0, 0, false, 0},
                 Case{1, 700, 48, 5, 3, 0, false, 0}, Case{16, 64, 64, 0, 0, 0, true, 0},
                 Case{3, 100, 80, 0, 0, 0, true, 0}, Case{5, 128, 208, 0, 7, 1, true, 0},
                 Case{4, 64, 64, 0, 0, 0, true, 64}, Case{1, 300, 24, 0, 0, 0, false, 0},
                 Case{1, 64, 8, 0, 1, 0, false, 0}, Case{1, 48, 40, 2, 0, 4, false, 0},
                 Case{2, 33, 9, 0, 0, 0, true, 0}, Case{3, 64, 40, 0, 0, 0, true, 0, 5},
                 Case{2, 32, 512, 0, 0, 0, false, 0}, Case{1, 65, 504, 8, 0, 0, false, 0},
                 Case{1, 512, 32, 0, 0, 0, false, 0}, Case{1, 579, 33, 1, 0, 1, false, 0},
                 Case{1, 1027, 63, 0, 1, 0, false, 0}})
    for (int32_t E : {1, 2, 4}) {
      SCOPED_TRACE("E " + std::to_string(E) + ": " + std::to_string(k.P) + " x " + std::to_string(k.A) + " x " +
                   std::to_string(k.B) + (k.follow ? " side by side" : ""));
      const int32_t in_row = (k.B + k.in_pad) * E, in_rep = k.A * in_row + k.in_gap * E;
      const int32_t out_row = (k.follow ? k.P * (k.A + k.out_gap) + k.out_pad : k.A + k.out_pad) * E;
      const int32_t out_rep = k.follow ? (k.A + k.out_gap) * E : k.B * out_row;
      std::vector<uint8_t> in(size_t(k.P) * in_rep);
      for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 29 + (i >> 9) * 7 + 1);
      // Bytes the output spans, a guard of 64 bytes before it and one of 16
      // output rows after it (a whole block of columns too many).
      const size_t out_bytes = size_t(k.P - 1) * out_rep + size_t(k.B - 1) * out_row + size_t(k.A) * E;
      const size_t store = 128 + out_bytes + 16 * size_t(out_row) + 64;
      std::vector<uint8_t> ref_store(store, 0xA5), fast_store(store, 0xA5);
      // 64-byte aligned starts after the front guard, then shifted by out_shift.
      auto aligned_at = [&](std::vector<uint8_t>& v) {
        const uintptr_t u = reinterpret_cast<uintptr_t>(v.data()) + 64;
        return v.data() + 64 + ((64 - (u & 63)) & 63) + k.out_shift;
      };
      uint8_t* ref = aligned_at(ref_store);
      uint8_t* fast = aligned_at(fast_store);
      const int32_t params[8] = {k.P, k.A, k.B, E, in_row, in_rep, out_row, out_rep};
      ASSERT_EQ(kora::transpose_2d_by_tiles_buffered(ref, in.data(), buf, params), 0);
      ASSERT_EQ(kora::transpose_2d_by_tiles(fast, in.data(), buf, params), 0);
      // Same bytes in the output span, nothing written in the guards.
      ASSERT_EQ(0, std::memcmp(ref, fast, out_bytes));
      for (uint8_t* g = fast_store.data(); g < fast; ++g) ASSERT_EQ(*g, 0xA5) << "front guard";
      for (uint8_t* g = fast + out_bytes; g < fast_store.data() + fast_store.size(); ++g)
        ASSERT_EQ(*g, 0xA5) << "back guard";
      for (int32_t r = 0; r < k.P; ++r)
        for (int32_t a = 0; a < k.A; ++a)
          for (int32_t b = 0; b < k.B; ++b)
            ASSERT_EQ(0, std::memcmp(&fast[size_t(r) * out_rep + size_t(b) * out_row + size_t(a) * E],
                                     &in[size_t(r) * in_rep + size_t(a) * in_row + size_t(b) * E], size_t(E)))
                << r << " " << a << " " << b;
    }
}

// Codes 5 and 6 on the machine's best vector form and at most AVX2, each
// against the plain run loop: 2 to 4 planes, runs of 1 to 64 bytes, plane
// lengths with and without a tail (one run short of and one past two
// 16-byte groups, a lone group, a single run), and two repetitions, against
// the element model.
TEST(TransposePlanner, InterleavesMatchTheRunModel) {
  for (kora::VectorForm form : {kora::VectorForm::best, kora::VectorForm::avx2})
    for (int32_t code : {5, 6})
      for (int32_t m : {2, 3, 4})
        for (int32_t E : {1, 2, 4, 8, 16, 64})
          for (int32_t n : {1, 64 / std::min(E, 64) * 3, 64 / std::min(E, 64) * 2 + 5, std::max(32 / E - 1, 1),
                            32 / E + 1, 48 / E + 1}) {
            SCOPED_TRACE("form " + std::to_string(int(form)) + " code " + std::to_string(code) + " m " +
                         std::to_string(m) + " E " + std::to_string(E) + " n " + std::to_string(n));
            // Row 1 holds the A side, row 2 the B side: code 5 splits B = m
            // planes out of A = n rows, code 6 interleaves A = m planes of B = n.
            const int32_t n1 = code == 6 ? m : n, n2 = code == 6 ? n : m;
            const int32_t plane = n1 * n2 * E, P = 2;
            Rec r{};
            const int32_t words[] = {code, 3, P, plane, plane, plane, E, 1, 1, n1, n2 * E, E, n2, E, n1 * E};
            std::copy(std::begin(words), std::end(words), r.begin());
            char const* why = "";
            ASSERT_TRUE(kora::transpose_record_fits(r.data(), size_t(P) * plane, size_t(P) * plane, &why)) << why;
            std::vector<uint8_t> in(size_t(P) * plane), fast(in.size() + 64, 0xA5), plain(in.size() + 64, 0xA5);
            for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 37 + (i >> 8));
            kora::force_vector_form(form);
            ASSERT_EQ(execute_transpose(r.data(), fast.data(), in.data()), 0);
            kora::force_vector_form(kora::VectorForm::plain);
            ASSERT_EQ(execute_transpose(r.data(), plain.data(), in.data()), 0);
            kora::force_vector_form(kora::VectorForm::best);
            ASSERT_EQ(fast, plain);
            for (int32_t p = 0; p < P; ++p)
              for (int32_t i = 0; i < n1; ++i)
                for (int32_t j = 0; j < n2; ++j)
                  ASSERT_EQ(0, std::memcmp(&fast[size_t(p) * plane + (size_t(j) * n1 + i) * E],
                                           &in[size_t(p) * plane + (size_t(i) * n2 + j) * E], size_t(E)));
          }
}
