// z::StridedSlice through prepared blobs: every one of the 19 rows against an
// independent slicing model (negative, zero and non-unit innermost strides,
// rank 5, the generic row over croutons), and begins and strides that leave
// the input refused at load.
#include <gtest/gtest.h>

#include <string>

#include "tg_util.h"

namespace {

using namespace tgtest;
using namespace Tdefs;

// On each axis, output position o reads input position begin + o * stride. The number of positions
// comes from the output dims, so there is no end here.
struct SliceCase {
  std::vector<uint32_t> in, out;
  std::vector<int32_t> begin, stride;
};

// Element offset of coordinates in a dense row-major array.
size_t flat_index(std::vector<uint32_t> const& d, std::vector<long> const& c) {
  // Folds the coordinates from the outermost axis in. For dims {2, 5, 6, 7} and (1, 4, 0, 2) this
  // is ((1 * 5 + 4) * 6 + 0) * 7 + 2 = 380.
  size_t i = 0;
  for (size_t k = 0; k < d.size(); ++k) i = i * d[k] + size_t(c[k]);
  return i;
}

template <typename T>
void flat_slice(std::string const& sig, SliceCase const& k) {
  SCOPED_TRACE(sig);
  Chain c;
  auto* in = c.flat<T>(k.in);
  auto* out = c.flat<T>(k.out);
  const unsigned eb = sizeof(typename CT<T>::element_type);
  auto* ib = static_cast<uint8_t*>(in->raw_data());
  // Since 29 is odd, any 256 bytes within one i >> 8 block are all different, and the i >> 8 term
  // shifts the pattern from one block to the next.
  for (unsigned i = 0; i < in->total_storage_bytes(); ++i) ib[i] = uint8_t(i * 29u + (i >> 8) + 1);
  poison(out, 0xEE);
  std::vector<int32_t> end(k.begin.size(), 12345);  // never read
  std::vector<Op*> ops = c.load({{sig, {in, ints(c, k.begin), ints(c, end), ints(c, k.stride)}, {out}, {}}});
  ASSERT_EQ(ops.size(), 1u);
  ASSERT_EQ(c.run(ops), 0);
  const size_t n = k.out.size();
  size_t total = 1;
  for (uint32_t d : k.out) total *= d;
  auto* ob = static_cast<uint8_t*>(out->raw_data());
  std::vector<long> o(n), p(n);
  for (size_t f = 0; f < total; ++f) {
    size_t rem = f;
    // Peels coordinates off the flat index from the innermost axis. The test a-- > 0 compares
    // before decrementing, so the unsigned counter stops cleanly at axis 0.
    for (size_t a = n; a-- > 0;) o[a] = long(rem % k.out[a]), rem /= k.out[a];
    // In k4a, output (2, 2, 2, 3) reads input (1 + 0, 4 - 2, 0 + 4, 2 + 3) = (1, 2, 4, 5).
    for (size_t a = 0; a < n; ++a) p[a] = k.begin[a] + o[a] * k.stride[a];
    ASSERT_EQ(0, std::memcmp(ob + f * eb, ib + flat_index(k.in, p) * eb, eb)) << "element " << f;
  }
  EXPECT_TRUE(guard_intact(out, 0xEE));
}

const SliceCase k4a = {{2, 5, 6, 7}, {3, 3, 3, 4}, {1, 4, 0, 2}, {0, -1, 2, 1}};    // zero, negative, row copies
// The negative strides end exactly on zero: 5 - 5 * 1 in width and 6 - 3 * 2 in depth.
const SliceCase k4b = {{2, 5, 6, 7}, {2, 3, 6, 4}, {0, 0, 5, 6}, {1, 2, -1, -2}};   // element path
// Width has a single position, so its stride of 9 is never stepped and must not be refused.
const SliceCase k4c = {{2, 5, 6, 7}, {2, 2, 1, 3}, {1, 1, 3, 0}, {-1, 3, 9, 3}};    // one-element copies
// Begin 99 is far past the height of 5, but that axis has no output positions, so nothing is read
// and the load must accept it.
const SliceCase k4d = {{2, 5, 6, 7}, {2, 0, 3, 3}, {0, 99, 0, 0}, {1, 1, 1, 1}};    // empty output
const SliceCase k5a = {{2, 3, 4, 5, 6}, {2, 3, 2, 3, 3}, {1, 2, 3, 0, 5}, {-1, -1, 0, 2, -2}};
// The outermost stride of 7 is harmless with one position, and axis 3 steps from 4 to 1.
const SliceCase k5b = {{2, 3, 4, 5, 6}, {1, 2, 4, 2, 6}, {1, 0, 3, 4, 0}, {7, 2, -1, -3, 1}};

template <typename T>
void four(std::string const& sig) {
  for (SliceCase const* k : {&k4a, &k4b, &k4c, &k4d}) flat_slice<T>(sig, *k);
}
template <typename T>
void five(std::string const& sig) {
  for (SliceCase const* k : {&k5a, &k5b}) flat_slice<T>(sig, *k);
}

TEST(StridedSlice, FlatRowsAgainstModel) {
  four<PlainFloat16_TCM>("StridedSlice@Fe*2.fi*3");
  four<PlainFloat16>("StridedSlice@fe*2.fi*3");
  four<QuantUint8_TCM>("StridedSlice@FB*2.fi*3");
  four<QuantUint8>("StridedSlice@fB*2.fi*3");
  four<QuantUint16_TCM>("StridedSlice@FH*2.fi*3");
  four<QuantUint16>("StridedSlice@fH*2.fi*3");
  four<PlainFloat_TCM>("StridedSlice@Ff*2.fi*3");
  four<PlainFloat>("StridedSlice@ff*2.fi*3");
  four<Int32_TCM>("StridedSlice@Fi*2.fi*3");
  // With Int32 data in main memory, the output, the input and the three parameters share one type
  // code, so the signature collapses to fi*5 instead of fi*2.fi*3.
  four<Int32>("StridedSlice@fi*5");
  five<PlainFloat16_5D_TCM>("StridedSlice@F5e*2.fi*3");
  five<PlainFloat16_5D>("StridedSlice@f5e*2.fi*3");
  five<QuantUint8_5D_TCM>("StridedSlice@F5B*2.fi*3");
  five<QuantUint8_5D>("StridedSlice@f5B*2.fi*3");
  five<QuantUint16_5D_TCM>("StridedSlice@F5H*2.fi*3");
  five<QuantUint16_5D>("StridedSlice@f5H*2.fi*3");
  five<PlainFloat5D>("StridedSlice@f5f*2.fi*3");
  five<Int32_5D>("StridedSlice@f5i*2.fi*3");
}

TEST(StridedSlice, GenericRowOverCroutons) {
  Chain c;
  // The leading pads differ on each axis, so an offset computed without them, or with two swapped,
  // reads the wrong elements.
  auto* in = c.crouton<QUint8Crouton>({2, 9, 11, 40}, {0, 3, 5, 7}, 4, 0.5f);
  auto* out = c.crouton<QUint8Crouton>({2, 3, 4, 20}, {0, 1, 0, 0}, 4, 0.5f);
  auto* fout = c.flat<QuantUint16>({2, 3, 4, 20}, 1000, 0.25f);
  fill4<QUint8Crouton>(in, pat8);
  // The slice visits heights 8, 5, 2, widths 1, 4, 7, 10 and depths 39 down to 1. It starts or
  // ends on the last index of all four axes without leaving the input.
  const std::vector<int32_t> b = {1, 8, 1, 39}, s = {-1, -3, 3, -2}, e = {0, 0, 0, 0};
  std::vector<Op*> ops = c.load({{"StridedSlice@t*2.fi*3", {in, ints(c, b), ints(c, e), ints(c, s)}, {out}, {}},
                                 {"StridedSlice@t*2.fi*3", {in, ints(c, b), ints(c, e), ints(c, s)}, {fout}, {}}});
  ASSERT_EQ(c.run(ops), 0);
  for (long n = 0; n < 2; ++n)
    for (long h = 0; h < 3; ++h)
      for (long w = 0; w < 4; ++w)
        for (long d = 0; d < 20; ++d) {
          const uint8_t src = pat8(b[0] + n * s[0], b[1] + h * s[1], b[2] + w * s[2], b[3] + d * s[3]);
          ASSERT_EQ(at(out, {n, h, w, d}), src);
          // (q - 4) * 0.5 written at scale 0.25 and offset 1000: exact.
          ASSERT_EQ(at(fout, {n, h, w, d}), uint16_t((int32_t(src) - 4) * 2 + 1000));
        }
}

// Parameters that would read outside the input: the blob is refused.
TEST(StridedSlice, OutOfRangeRefusedAtLoad) {
  struct Bad {
    char const* what;
    std::vector<int32_t> begin, stride;
  };
  // The output is 1x2x3x4 on a 2x3x4x7 input. Depth 4 + 3 = 7 is one past the last index 6, widths
  // 1, 0, -1 drop below zero, and heights 0, 3 pass the last index 2. The batch case shows that
  // begin is checked even when its stride is not used.
  const Bad bad[] = {
      {"last element one past the end", {0, 0, 0, 4}, {1, 1, 1, 1}},
      {"negative begin", {0, -1, 0, 0}, {1, 1, 1, 1}},
      {"negative stride below zero", {0, 0, 1, 0}, {1, 1, -1, 1}},
      {"stride past the end", {0, 0, 0, 0}, {1, 3, 1, 1}},
      {"begin past the end on a single position", {2, 0, 0, 0}, {1, 1, 1, 1}},
      {"three words only", {0, 0, 0}, {1, 1, 1}},
  };
  for (Bad const& k : bad) {
    SCOPED_TRACE(k.what);
    // The same limits must hold for the typed flat row and for the generic one.
    for (std::string sig : {"StridedSlice@fB*2.fi*3", "StridedSlice@t*2.fi*3"}) {
      Chain c;
      auto* in = c.flat<QuantUint8>({2, 3, 4, 7});
      auto* out = c.flat<QuantUint8>({1, 2, 3, 4});
      std::string err;
      c.load({{sig, {in, ints(c, k.begin), ints(c, k.begin), ints(c, k.stride)}, {out}, {}}}, true, &err);
      EXPECT_FALSE(err.empty()) << sig;
    }
  }
  Chain c;
  auto* in = c.flat<QuantUint8_5D>({2, 3, 4, 5, 6});
  auto* out = c.flat<QuantUint8_5D>({2, 3, 2, 3, 3});
  std::string err;
  // This is k5a with the innermost stride changed from -2 to -3: depths 5, 2, -1 leave the input,
  // where 5, 3, 1 did not.
  c.load({{"StridedSlice@f5B*2.fi*3",
           {in, ints(c, {1, 2, 3, 0, 5}), ints(c, {0, 0, 0, 0, 0}), ints(c, {-1, -1, 0, 2, -3})}, {out}, {}}},
         true, &err);
  EXPECT_FALSE(err.empty());
}

}  // namespace
