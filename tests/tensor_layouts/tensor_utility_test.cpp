// Element-by-element copy and compare utilities: dimension checks, copies
// through the interfaces (requantising), reshaping copies and predicates.
#include "tensor/tensor_utility.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tensor_test_util.h"

namespace {

using kdu_test::odef;
using kdu_test::Storage;
using kdu_test::TestGraph;

// Needs a TestGraph named tg and a Storage named st in the calling scope. The trailing arguments
// are variadic because the commas inside a braced dims list would otherwise split it into several
// macro arguments. The storage starts zero-filled, which later checks for untouched elements rely
// on.
#define FLAT(T, name, ...)                                                         \
  ConcreteTensor<Tdefs::T> name(nullptr, odef(Tdefs::T::dtype, __VA_ARGS__), tg.g()); \
  st.attach_flat(name)

// Goes through the tensor's interface, so a quantised element comes back as a real value after its
// offset and scale. kdu_test::get_raw is the one to use for stored bits.
float get_f(Tensor const& t, long b, long h, long w, long d) {
  const long idx[4] = {b, h, w, d};
  return t.interface()->read_float(t.element_addr(4, idx));
}
void set_f(Tensor& t, long b, long h, long w, long d, float v) {
  const long idx[4] = {b, h, w, d};
  t.interface()->write_float(t.element_addr(4, idx), v);
}

TEST(TensorUtility, CheckDimsReportsRankThenFirstDim) {
  TestGraph tg;
  Storage st;
  FLAT(PlainFloat, a, {1, 2, 3, 4});
  FLAT(PlainFloat, b, {1, 2, 5, 4});
  // Gets no storage, since the dimension check reads only rank and dims.
  ConcreteTensor<Tdefs::PlainFloat5D> five(nullptr, OutputDef{5, DType::Float32, {1, 2, 3, 4, 5}, 0, 1.0f}, tg.g());
  EXPECT_EQ(kora::check_dims(a, a), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(kora::check_dims(a, five), 1);
  // Dims 0 and 1 agree, so the first mismatch is dim 2 (3 against 5). The result 2 is the code for
  // a dimension mismatch, not the index of the dim; a rank mismatch gives 1.
  EXPECT_EQ(kora::check_dims(a, b), 2);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("tensor_utility:48:ERROR:rank don't match lhs=4 rhs=5\n"), std::string::npos) << out;
  EXPECT_NE(out.find("tensor_utility:54:ERROR:dim=2 lhs[dim]=3 rhs[dim=5]\n"), std::string::npos) << out;
}

TEST(TensorUtility, CopyRequantisesThroughTheInterfaces) {
  TestGraph tg;
  Storage st;
  FLAT(PlainFloat, src, {1, 1, 1, 2});
  FLAT(QuantUint8, dst, {1, 1, 1, 2}, 0, 1.0f);
  set_f(src, 0, 0, 0, 0, 1.5f);
  set_f(src, 0, 0, 0, 1, 2.5f);
  EXPECT_EQ(kora::tensor_copy(dst, src), 0);
  EXPECT_EQ(kdu_test::get_raw(dst, 1, 0, 0, 0, 0), 2u);  // ties to even
  EXPECT_EQ(kdu_test::get_raw(dst, 1, 0, 0, 0, 1), 2u);

  // Clamped to the element range, through the destination's offset and scale.
  FLAT(QuantUint8, q, {1, 1, 1, 2}, 10, 0.5f);
  // 1000 / 0.5 + 10 = 2010, which clamps to 255, while -3 / 0.5 + 10 = 4 is in range and shows the
  // offset being added after the division.
  set_f(src, 0, 0, 0, 0, 1000.0f);
  set_f(src, 0, 0, 0, 1, -3.0f);
  EXPECT_EQ(kora::tensor_copy(q, src), 0);
  EXPECT_EQ(kdu_test::get_raw(q, 1, 0, 0, 0, 0), 255u);
  EXPECT_EQ(kdu_test::get_raw(q, 1, 0, 0, 0, 1), 4u);
}

TEST(TensorUtility, CopyBetweenLayoutsKeepsCoordinates) {
  TestGraph tg;
  Storage st;
  FLAT(QuantUint8, src, {2, 5, 9, 40}, 0, 1.0f);
  ConcreteTensor<Tdefs::QUint8Crouton> dst(nullptr, odef(DType::QUInt8, {2, 5, 9, 40}, 0, 1.0f), tg.g());
  // The pad has to be set before attach_blocks, which takes the number of blocks from the block
  // table as it stands at that moment.
  dst.change_pad({0, 3, 1, 0}, tg.alloc());
  st.attach_blocks(dst);
  kdu_test::fill_pattern(src, 1);
  EXPECT_EQ(kora::tensor_copy(dst, src), 0);
  // Raw bytes can be compared directly because both sides use offset 0 and scale 1, so
  // requantising maps each value 0 to 255 onto itself.
  EXPECT_EQ(kdu_test::count_differences(dst, src, 1), 0u);
  EXPECT_EQ(dst.get_checksum(), src.get_checksum());
}

TEST(TensorUtility, MismatchesAndEmptyTensorsCopyNothing) {
  TestGraph tg;
  Storage st;
  FLAT(PlainFloat, src, {1, 2, 3, 4});
  FLAT(PlainFloat, dst, {1, 2, 3, 5});
  set_f(src, 0, 0, 0, 0, 9.0f);
  testing::internal::CaptureStdout();
  EXPECT_EQ(kora::tensor_copy(dst, src), 2);
  testing::internal::GetCapturedStdout();
  // The source holds 9 here and the destination began as zeros, so a zero shows that the refused
  // copy did not write this element.
  EXPECT_EQ(get_f(dst, 0, 0, 0, 0), 0.0f);

  FLAT(PlainFloat, e1, {1, 0, 3, 4});
  FLAT(PlainFloat, e2, {1, 0, 3, 4});
  EXPECT_EQ(kora::tensor_copy(e2, e1), 0);
}

// Elements pair up by row-major position, not by coordinates. Source (0,1,2,3) is number 1*12 +
// 2*4 + 3 = 23 and lands at (0,5,0,3), which is 5*4 + 3 = 23 in the destination.
TEST(TensorUtility, Copy4dIsAReshapingCopy) {
  TestGraph tg;
  Storage st;
  FLAT(PlainFloat, src, {1, 2, 3, 4});
  FLAT(PlainFloat, dst, {1, 6, 1, 4});
  for (unsigned i = 0; i < 24; ++i) static_cast<float*>(src.raw_data())[i] = float(i);
  kora::tensor_copy_4d(dst, src);
  for (unsigned i = 0; i < 24; ++i) EXPECT_EQ(static_cast<float*>(dst.raw_data())[i], float(i));

  // Into a crouton destination of another shape: row-major order again.
  ConcreteTensor<Tdefs::FloatCrouton> c(nullptr, odef(DType::Float32, {1, 3, 2, 4}), tg.g());
  st.attach_blocks(c);
  kora::tensor_copy_4d(c, src);
  // Counts in step with for_each_element, whose innermost loop is depth, so i is the row-major
  // position whatever order the blocks have in memory.
  unsigned i = 0;
  kdu_test::for_each_element(c, [&](long b, long h, long w, long d) { EXPECT_EQ(get_f(c, b, h, w, d), float(i++)); });
}

TEST(TensorUtility, Copy4dRefusesAnotherElementCount) {
  TestGraph tg;
  Storage st;
  FLAT(PlainFloat, src, {1, 2, 3, 4});
  FLAT(PlainFloat, small, {1, 2, 3, 3});
  set_f(src, 0, 1, 2, 3, 5.0f);
  testing::internal::CaptureStdout();
  kora::tensor_copy_4d(small, src);
  const std::string out = testing::internal::GetCapturedStdout();
  // The 24 source elements cannot fill 18, and the refusal is observed through the message on
  // stdout.
  EXPECT_NE(out.find("ERROR:tensor_copy_4d"), std::string::npos) << out;
  for (unsigned i = 0; i < 18; ++i) EXPECT_EQ(static_cast<float*>(small.raw_data())[i], 0.0f);
}

TEST(TensorUtility, EmptyCopiesAndComparesReturnAtOnce) {
  // An innermost dim of 0 under outer dims of 2^31 - 1: a walk of the outer
  // dims would not end.
  TestGraph tg;
  Storage st;
  // The zero dim makes the element count 0, and Storage::get still hands out one 128-byte unit for
  // a request of 0 bytes.
  FLAT(PlainFloat, src, {0x7FFFFFFFu, 0x7FFFFFFFu, 1, 0});
  FLAT(PlainFloat, dst, {0x7FFFFFFFu, 0x7FFFFFFFu, 1, 0});
  kora::tensor_copy_4d(dst, src);
  EXPECT_EQ(kora::tensor_copy(dst, src), 0);
  // This predicate rejects whatever it is given, so a result of 0 also shows that it was not
  // called.
  EXPECT_EQ(kora::tensor_compare(dst, src, [](float, float) { return 0; }), 0);
}

TEST(TensorUtility, CompareStopsAtTheFirstRejectedPair) {
  TestGraph tg;
  Storage st;
  FLAT(PlainFloat, a, {1, 1, 1, 6});
  FLAT(QuantUint8, b, {1, 1, 1, 6}, 0, 1.0f);
  for (long i = 0; i < 6; ++i) {
    set_f(a, 0, 0, 0, i, float(i));
    set_f(b, 0, 0, 0, i, float(10 + i));
  }
  int calls = 0;
  float seen_first = 0, seen_second = 0;
  // Captures by reference, so the count and the first pair stay visible even if the callee works
  // on a copy of the predicate. The fourth call returns 0, which rejects index 3, where a holds 3
  // and b holds 13.
  auto pred = [&](float x, float y) {
    if (calls == 0) {
      seen_first = x;
      seen_second = y;
    }
    return ++calls == 4 ? 0 : 1;
  };
  testing::internal::CaptureStdout();
  // 255 means a pair was rejected, distinct from the codes 1 and 2 for mismatched dims.
  EXPECT_EQ(kora::tensor_compare(a, b, pred), 255);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(seen_first, 10.0f);  // b's element first
  EXPECT_EQ(seen_second, 0.0f);
  EXPECT_EQ(out, "tensor_utility:24:ERROR:lhs: 3.000000, != rhs(.): 13.000000\n");

  EXPECT_EQ(kora::tensor_compare(a, a, [](float x, float y) { return x == y ? 1 : 0; }), 0);
  EXPECT_THROW(kora::tensor_compare(a, a, std::function<int(float, float)>()), std::bad_function_call);
  testing::internal::CaptureStdout();
  // Dim 2 is 2 here against 1 in a, so the comparison ends with the dimension code before any
  // element matters.
  FLAT(PlainFloat, c, {1, 1, 2, 6});
  EXPECT_EQ(kora::tensor_compare(a, c, pred), 2);
  testing::internal::GetCapturedStdout();
}

}  // namespace
