// The vector forms of the elementwise kernels (the best the CPU has, and at
// most AVX2) against their plain forms, bit for bit: flat operands of every
// length around the vector widths at odd offsets (the bytes around the output
// compared too), block tables, and words at their saturation limits.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "kernels/elementwise_quant.h"

namespace {

// Lengths sit on and to either side of 16, 32, 64 and 128, so whole vectors, tails and runs too
// short for a vector are all met; 1037 is eight times 128 with 13 left over.
const uint32_t kLengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 1037};

template <typename T>
std::vector<T> data(size_t n, unsigned seed) {
  // A fixed seed makes the values the same on every run, so a reported mismatch can be reproduced.
  std::mt19937 g(seed);
  std::vector<T> v(n);
  for (auto& x : v) {
    const uint32_t r = g();
    // A sixteenth of the elements at the ends of the range.
    x = (r & 15) == 0 ? T((r >> 4) & 1 ? ~T(0) >> (sizeof(T) == 4 ? 1 : 0) : sizeof(T) == 4 ? T(1u << 31) : T(0))
                      : T(g());
  }
  return v;
}

// Runs f(vector) and f(plain) into two outputs for each forced form and
// compares them whole.
template <typename T, typename Vec, typename Plain>
void flat_equal(Vec vec, Plain plain, const char* what) {
  // The longest run, 1037, plus the largest offset, 5, ends at 1042, so 1100 elements leave a
  // margin to check behind the output. A longer length or offset needs a larger count here and in
  // the outputs.
  const auto a = data<T>(1100, 1), b = data<T>(1100, 2);
  // Level 0 picks the best form the CPU has and level 2 forces AVX2, so on a CPU with more than
  // AVX2 both forms are checked.
  for (int level : {0, 2}) {
    elementwise_kernels_use_plain(level);
    for (uint32_t n : kLengths) {
      // Both outputs start from the same fill for each length, so nothing left by an earlier
      // length can hide a missing write.
      std::vector<T> o1(1100, T(0x5a)), o2(1100, T(0x5a));
      // The three offsets differ, so output and operands do not share one alignment: for int32_t
      // they are 20, 4 and 12 bytes in.
      vec(o1.data() + 5, a.data() + 1, b.data() + 3, n);
      plain(o2.data() + 5, a.data() + 1, b.data() + 3, n);
      // All 1100 elements are compared, not just the n results, so a write by one form before
      // index 5 or from 5 + n on shows as a difference. A failure returns from this helper only,
      // and the calling test goes on.
      ASSERT_EQ(o1, o2) << what << " n " << n << " level " << level;
    }
  }
  elementwise_kernels_use_plain(0);
}

// Each table's blocks in one region, with a gap after the third, so that the
// kernels see both blocks that follow one another and a break.
struct Blocks {
  // Owns the bytes that the tables below point into. Growing the outer vector moves the inner ones
  // without moving their heap buffers, so pointers already taken stay valid; a copied Blocks would
  // still point into the original, which is why the helpers pass it by reference.
  std::vector<std::vector<uint8_t>> store;
  std::vector<void*> a, b, o1, o2;
  // The region holds n blocks, one for the gap and one to spare for aligning the base. same()
  // reads the gap at slot 3, so n must be at least 3.
  explicit Blocks(unsigned n, unsigned seed) {
    std::mt19937 g(seed);
    for (auto* t : {&a, &b, &o1, &o2}) {
      store.emplace_back(size_t(n + 2) * 2048);
      auto& r = store.back();
      // Outputs, gap included, get 0x33. Of the operand bytes about one in eight is forced to 0 or
      // 255 and the rest are random; their gap is random too, so a kernel that reads on across the
      // break picks up wrong data.
      for (auto& x : r) x = t == &o1 || t == &o2 ? 0x33 : uint8_t(g() & 7 ? g() : (g() & 1) * 255);
      // Rounds up to the next multiple of 2048. An address 16 past a boundary moves on by 2032;
      // the outer remainder turns 2048 into 0 when the address is already aligned.
      uint8_t* base = r.data() + (2048 - reinterpret_cast<uintptr_t>(r.data()) % 2048) % 2048;
      // Block i takes slot i up to 2 and slot i + 1 from 3 on: six blocks use slots 0, 1, 2, 4, 5
      // and 6.
      for (unsigned i = 0; i < n; ++i) t->push_back(base + size_t(i + (i >= 3)) * 2048);
    }
  }
  bool same() const {
    // Compares every block in the table, including any that a call leaves alone, which must still
    // hold the fill in both outputs.
    for (size_t i = 0; i < o1.size(); ++i)
      if (std::memcmp(o1[i], o2[i], 2048) != 0) return false;
    // Nothing written in the gap.
    const uint8_t* gap = static_cast<const uint8_t*>(o1[0]) + 3 * 2048;
    // The gap of the vector output is held against the fill itself, not against the plain output.
    for (unsigned i = 0; i < 2048; ++i)
      if (gap[i] != 0x33) return false;
    return true;
  }
};

// The callables get the whole Blocks and choose their own tables, so vec has to write o1 and plain
// o2, or same() compares the wrong things.
template <typename Vec, typename Plain>
void blocks_equal(Vec vec, Plain plain, const char* what) {
  for (int level : {0, 2}) {
    elementwise_kernels_use_plain(level);
    // Built anew for each level from the same seed, so both levels see equal operands and
    // untouched outputs.
    Blocks t(6, 9);
    vec(t);
    plain(t);
    ASSERT_TRUE(t.same()) << what << " level " << level;
  }
  elementwise_kernels_use_plain(0);
}

TEST(VectorKernels, EightBitAddAndMultiply) {
  // The split further down keeps the low 7 bits of a weight and, as a signed byte, the weight
  // shifted right by 7. That loses nothing only from -16384 to 16383, the widest weights here: 300
  // gives 44 and 2, and -2000 gives 48 and -16.
  struct A {
    int32_t wa, wb, s, o;
  } adds[] = {{4096, 4096, 4, 0},      {300, -2000, 7, 900},  {16383, -16384, 0, -32768}, {128, 128, 0, 0},
              {-77, 5000, 3, 32767},   {8191, -8192, 1, -100}, {6000, 6000, 15, 5},        {-8192, -8192, 1, 0},
              {4095, 4095, 0, 0},      {4095, 4159, 2, -3}};
  for (auto const& w : adds) {
    flat_equal<uint8_t>(
        [&](uint8_t* o, const uint8_t* a, const uint8_t* b, uint32_t n) {
          elementwise_addsub_flat_u8(o, a, b, n, w.wa, w.wb, w.s, w.o);
        },
        [&](uint8_t* o, const uint8_t* a, const uint8_t* b, uint32_t n) {
          elementwise_addsub_flat_u8_plain(o, a, b, n, w.wa, w.wb, w.s, w.o);
        },
        "addsub u8");
    // The split words of the broadcast and per-channel adds.
    const uint32_t lo = uint32_t(w.wa & 127) | uint32_t(w.wb & 127) << 8, hi = uint32_t(uint8_t(w.wa >> 7)) |
                                                                              uint32_t(uint8_t(w.wb >> 7)) << 8;
    // The multiply repeats the 16-bit pair in both halves: weights 300 and -2000 give 0x302c302c.
    // The second word sets bit 7 of the first low part, 0x30ac30ac, which takes the kernels off
    // the path that needs both low parts below 128.
    for (uint32_t lw : {lo * 0x10001u, (lo | 0x80u) * 0x10001u}) {
      blocks_equal([&](Blocks& t) { elementwise_add_crouton_bcast_u8(t.o1.data(), t.a.data(), t.b.data(), 6, 2, w.o, w.s, lw, hi, 11); },
                   [&](Blocks& t) { elementwise_add_crouton_bcast_u8_plain(t.o2.data(), t.a.data(), t.b.data(), 6, 2, w.o, w.s, lw, hi, 11); },
                   "add bcast u8");
      for (uint32_t width : {3u, 5u})
        blocks_equal([&](Blocks& t) {
          // The second operand is one flat run of bytes from the start of b's first block, not a
          // table of block pointers as in the broadcast form.
          elementwise_addflat111d_crouton_u8(t.o1.data(), t.a.data(), static_cast<uint8_t*>(t.b[0]), 3, 2, w.o, w.s, lw, hi, 6, width);
        },
        [&](Blocks& t) {
          elementwise_addflat111d_crouton_u8_plain(t.o2.data(), t.a.data(), static_cast<uint8_t*>(t.b[0]), 3, 2, w.o, w.s, lw, hi, 6, width);
        },
        "add per-channel u8");
    }
  }
  // kz is za * zb less an amount set per row, as in 15 - 30464 for 3 and 5. With both zero and
  // -32512, the largest product, 65025, comes to 32513 and still fits int16_t.
  struct M {
    int32_t m, za, zb, kz, o, s;
  } muls[] = {{20000, 0, 0, -32512, 100, 3},           {32767, 128, 128, 16384, -5, 7},
              {-32767, 10, 250, 2500 - 1024, 0, 0},    {12345, 3, 5, 15 - 30464, 7, 1},
              {30000, 200, 100, 20000 - 7936, -900, 2}, {-20000, 0, 0, -32512, 32767, 15},
              {16384, 0, 0, 0, 0, 8},                   {-32768, 7, 9, 63, 1, 1}};
  for (auto const& m : muls) {
    // zb goes in the low byte and za above it, the reverse of the add's split words, and the pair
    // fills both halves: 10 and 250 give 0x0afa0afa.
    const uint32_t pair = uint32_t(m.zb | m.za << 8) * 0x10001u;
    flat_equal<uint8_t>(
        [&](uint8_t* o, const uint8_t* a, const uint8_t* b, uint32_t n) {
          elementwise_mul_flat_u8(o, a, b, n, m.m, pair, m.kz, m.o, m.s);
        },
        [&](uint8_t* o, const uint8_t* a, const uint8_t* b, uint32_t n) {
          elementwise_mul_flat_u8_plain(o, a, b, n, m.m, pair, m.kz, m.o, m.s);
        },
        "mul u8");
    blocks_equal([&](Blocks& t) { elementwise_mul111d_crouton_u8(t.o1.data(), t.a.data(), t.b.data(), 3, m.m, pair, m.kz, m.o, m.s, 2, 9); },
                 [&](Blocks& t) { elementwise_mul111d_crouton_u8_plain(t.o2.data(), t.a.data(), t.b.data(), 3, m.m, pair, m.kz, m.o, m.s, 2, 9); },
                 "mul per-channel u8");
  }
}

TEST(VectorKernels, SixteenBitAddSubtractAndMultiply) {
  // The two rows with shift 5 lie on either side of an overflow: half a step is 16, which added to
  // INT32_MAX - 16 just fits and added to INT32_MAX - 10 does not.
  struct A {
    uint32_t wa, wb;
    int32_t s, o;
    uint32_t xa, xb;
  } adds[] = {{65535, 65535, 0, INT32_MAX, 0, 0x8000}, {65535, 65535, 31, INT32_MIN, 0x8000, 0},
              {12345, 321, 15, -1000000, 0x8000, 0x8000}, {1, 0, 1, 7, 0, 0},
              {40000, 50000, 16, 1 << 30, 0, 0x8000},    {3, 65535, 3, -(1 << 30), 0x8000, 0},
              {20000, 30000, 20, 12345, 0x8000, 0},      {100, 200, 5, INT32_MAX - 10, 0, 0},
              {100, 200, 5, INT32_MAX - 16, 0, 0x8000},  {32767, 32767, 2, INT32_MIN, 0x8000, 0x8000}};
  for (auto const& w : adds) {
    flat_equal<uint16_t>(
        [&](uint16_t* o, const uint16_t* a, const uint16_t* b, uint32_t n) {
          elementwise_add_flat_u16(o, a, b, n, w.wa, w.wb, w.s, w.o);
        },
        [&](uint16_t* o, const uint16_t* a, const uint16_t* b, uint32_t n) {
          elementwise_add_flat_u16_plain(o, a, b, n, w.wa, w.wb, w.s, w.o);
        },
        "add u16");
    flat_equal<uint16_t>(
        [&](uint16_t* o, const uint16_t* a, const uint16_t* b, uint32_t n) {
          elementwise_sub_flat_u16(o, a, b, n, w.wa, w.wb, w.s, w.o);
        },
        [&](uint16_t* o, const uint16_t* a, const uint16_t* b, uint32_t n) {
          elementwise_sub_flat_u16_plain(o, a, b, n, w.wa, w.wb, w.s, w.o);
        },
        "sub u16");
    blocks_equal([&](Blocks& t) { elementwise_add_crouton_whole_u16(t.o1.data(), t.a.data(), t.b.data(), 6, w.wa, w.wb, w.s, w.o, w.xb); },
                 [&](Blocks& t) { elementwise_add_crouton_whole_u16_plain(t.o2.data(), t.a.data(), t.b.data(), 6, w.wa, w.wb, w.s, w.o, w.xb); },
                 "add whole u16");
    // The count of 5 is no multiple of the 2 after it, so the last round over b's blocks is cut
    // short.
    blocks_equal([&](Blocks& t) { elementwise_add_crouton_bcast_u16(t.o1.data(), t.a.data(), t.b.data(), 5, 2, w.o, w.s, w.wa, w.wb, w.xa, w.xb); },
                 [&](Blocks& t) { elementwise_add_crouton_bcast_u16_plain(t.o2.data(), t.a.data(), t.b.data(), 5, 2, w.o, w.s, w.wa, w.wb, w.xa, w.xb); },
                 "add bcast u16");
    // One value made from wb stands in for the table b; with wb 321 it is 0x1375.
    blocks_equal([&](Blocks& t) { elementwise_add_crouton_bconst_u16(t.o1.data(), t.a.data(), 0x1234u + w.wb, 6, w.wa, w.wb, w.s, w.o, w.xb); },
                 [&](Blocks& t) { elementwise_add_crouton_bconst_u16_plain(t.o2.data(), t.a.data(), 0x1234u + w.wb, 6, w.wa, w.wb, w.s, w.o, w.xb); },
                 "add bconst u16");
  }
  // The last two offsets straddle the point where the rounding half of the final 3-bit shift, 4,
  // can still be added: INT32_MAX - 4 takes it, INT32_MAX - 3 would overflow.
  struct M {
    uint32_t m, za, zb;
    int32_t kz, o;
  } muls[] = {{0x7fffffffu, 0, 0, 0, 0},         {0xffffffffu, 65535, 0, 12345678, INT32_MAX},
              {0x80000000u, 32768, 32768, INT32_MIN, INT32_MIN}, {12345, 1000, 60000, -5, -77},
              {0x40000000u, 32768, 32768, 1 << 30, 1 << 20},     {1, 65535, 65535, INT32_MAX, -1},
              {0x7fffffffu, 5, 6, 100, INT32_MAX - 3},           {0x9abcdef0u, 40000, 2, -3, INT32_MAX - 4}};
  for (auto const& m : muls) {
    // Each value is repeated in both halves of its own word, so 32768 becomes 0x80008000; 65535
    // gives 0xffffffff without overflow.
    const uint32_t za = m.za * 0x10001u, zb = m.zb * 0x10001u;
    flat_equal<uint16_t>(
        [&](uint16_t* o, const uint16_t* a, const uint16_t* b, uint32_t n) {
          elementwise_mul_flat_u16(o, a, b, n, m.m, za, zb, m.kz, m.o);
        },
        [&](uint16_t* o, const uint16_t* a, const uint16_t* b, uint32_t n) {
          elementwise_mul_flat_u16_plain(o, a, b, n, m.m, za, zb, m.kz, m.o);
        },
        "mul u16");
    blocks_equal([&](Blocks& t) { elementwise_mul_crouton_whole_u16(t.o1.data(), t.a.data(), t.b.data(), 6, m.m, za, zb, m.kz, m.o); },
                 [&](Blocks& t) { elementwise_mul_crouton_whole_u16_plain(t.o2.data(), t.a.data(), t.b.data(), 6, m.m, za, zb, m.kz, m.o); },
                 "mul whole u16");
    blocks_equal([&](Blocks& t) { elementwise_mul_crouton_bcast_u16(t.o1.data(), t.a.data(), t.b.data(), 3, m.m, za, zb, m.kz, m.o, 2, 16); },
                 [&](Blocks& t) { elementwise_mul_crouton_bcast_u16_plain(t.o2.data(), t.a.data(), t.b.data(), 3, m.m, za, zb, m.kz, m.o, 2, 16); },
                 "mul bcast u16");
    // The subtraction is unsigned, so a za of 65535 wraps to 0xfffffedd; both forms are given the
    // same word.
    blocks_equal([&](Blocks& t) { elementwise_mul_crouton_bconst_u16(t.o1.data(), t.a.data(), 0xfedcu - m.za, 6, m.m, za, zb, m.kz, m.o); },
                 [&](Blocks& t) { elementwise_mul_crouton_bconst_u16_plain(t.o2.data(), t.a.data(), 0xfedcu - m.za, 6, m.m, za, zb, m.kz, m.o); },
                 "mul bconst u16");
  }
}

TEST(VectorKernels, Int32SaturatingArithmetic) {
  // These kernels take no weights, shifts or offsets, so their addresses match flat_equal's call
  // without a lambda.
  flat_equal<int32_t>(elementwise_add_flat_i32, elementwise_add_flat_i32_plain, "add i32");
  flat_equal<int32_t>(elementwise_sub_flat_i32, elementwise_sub_flat_i32_plain, "sub i32");
  flat_equal<int32_t>(elementwise_mul_flat_i32, elementwise_mul_flat_i32_plain, "mul i32");
  // Small operands, so that most products fit and the low words are compared.
  std::vector<int32_t> a(40), b(40), o1(40), o2(40);
  for (int i = 0; i < 40; ++i) a[i] = (i - 20) * 4099, b[i] = (17 - i) * 60013;
  elementwise_mul_flat_i32(o1.data(), a.data(), b.data(), 40);
  elementwise_mul_flat_i32_plain(o2.data(), a.data(), b.data(), 40);
  EXPECT_EQ(o1, o2);
}

TEST(VectorKernels, Prelu) {
  std::vector<uint8_t> alpha(64);
  std::vector<int16_t> coef(128);
  std::mt19937 g(4);
  for (auto& x : alpha) x = uint8_t(g());
  for (auto& x : coef) x = int16_t(g());
  // Pins the int16_t limits side by side, since random draws need not hit them; it must follow the
  // fill, which would overwrite them.
  coef[3] = -32768, coef[4] = 32767, coef[5] = -32768;
  struct P8 {
    uint32_t zp, za;
    int32_t offset, pos, neg;
    uint32_t sp, sn;
  } p8[] = {{100, 128, 10, 1 << 30, 1 << 29, 0, 0},       {0, 255, -32768, INT32_MAX, INT32_MIN, 31, 1},
            {255, 0, 32767, INT32_MIN, INT32_MAX, 7, 15},   {37, 200, 0, 123456789, -987654321, 3, 0}};
  for (auto const& p : p8) {
    // zw holds zp in byte 0, za in byte 1 and the offset in the upper half: 100, 128 and 10 give
    // 0x000a8064. sw holds sp low and sn high, so 31 and 1 give 0x0001001f.
    const uint32_t zw = p.zp | p.za << 8 | uint32_t(uint16_t(p.offset)) << 16, sw = p.sp | p.sn << 16;
    blocks_equal([&](Blocks& t) { cwu_prelu_u8(t.o1.data(), t.a.data(), alpha.data(), 2, 3, zw, p.pos, p.neg, sw); },
                 [&](Blocks& t) { cwu_prelu_u8_plain(t.o2.data(), t.a.data(), alpha.data(), 2, 3, zw, p.pos, p.neg, sw); },
                 "prelu u8");
  }
  // Here shift, zp and offset are passed separately, not packed, so the offsets can span all of
  // int32_t.
  struct P16 {
    uint32_t shift, zp;
    int32_t offset;
  } p16[] = {{0, 30000, 3}, {31, 0, INT32_MAX}, {15, 65535, INT32_MIN}, {2, 32768, -40000}, {8, 100, 1 << 20}};
  for (auto const& p : p16) {
    blocks_equal([&](Blocks& t) { prelu_h_111d(t.o1.data(), t.a.data(), coef.data(), p.shift, 0, 2, p.zp, p.offset, 3, 2); },
                 [&](Blocks& t) { prelu_h_111d_plain(t.o2.data(), t.a.data(), coef.data(), p.shift, 0, 2, p.zp, p.offset, 3, 2); },
                 "prelu u16");
  }
}

}  // namespace
