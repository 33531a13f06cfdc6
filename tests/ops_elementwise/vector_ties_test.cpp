// The vector forms of the 8-bit add and multiply against their plain forms
// on every pair of input bytes, so that every lane value the words can make
// is met: each rounding tie and each saturation limit. The words are chosen
// to reach each form the vector code picks (the AVX-512 shift counts with the
// bias folded into the shift and without it, the short and the long halving
// of the add, the AVX2 direct sums and their limits, the AVX2 form, and words
// that fall back to AVX2); each runs with the best form the CPU has and with
// AVX2 forced, on blocks in memory order and in the opposite order.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/elementwise_quant.h"

namespace {

constexpr uint32_t kBlock = 2048;

// n blocks of 2048 bytes, 2048-aligned, one after another, inside a store
// filled with `fill`.
struct BlockRegion {
  std::vector<uint8_t> store;
  std::vector<void*> table;
  uint8_t* base;
  uint8_t fill;
  explicit BlockRegion(uint32_t n, uint8_t fill_byte = 0) : store(size_t(n + 1) * kBlock, fill_byte), fill(fill_byte) {
    base = store.data() + (kBlock - reinterpret_cast<uintptr_t>(store.data()) % kBlock) % kBlock;
    for (uint32_t i = 0; i < n; ++i) table.push_back(base + size_t(i) * kBlock);
  }
  uint8_t* at(uint32_t i) { return static_cast<uint8_t*>(table[i]); }
  // The same blocks, and the fill untouched around them in both.
  bool same(BlockRegion const& o) const {
    const size_t bytes = table.size() * kBlock;
    if (o.table.size() != table.size() || std::memcmp(base, o.base, bytes) != 0) return false;
    for (BlockRegion const* r : {this, &o})
      for (size_t i = 0; i < r->store.size(); ++i) {
        const uint8_t* q = r->store.data() + i;
        if ((q < r->base || q >= r->base + bytes) && *q != r->fill) return false;
      }
    return true;
  }
};

// Every (a, b) byte pair once: a = i mod 256, b = i / 256 over 65536 bytes
// (32 blocks).
struct AllPairs {
  BlockRegion a{32}, b{32};
  AllPairs() {
    for (uint32_t i = 0; i < 65536; ++i) {
      a.at(i / kBlock)[i % kBlock] = uint8_t(i);
      b.at(i / kBlock)[i % kBlock] = uint8_t(i >> 8);
    }
  }
};

// Every pair for the forms whose second operand repeats every 32 bytes:
// 8 patterns (pattern c holds the bytes 32c .. 32c + 31), each used by 4
// blocks (block c + 8j) whose byte i is (i / 32) + 64 j.
struct PatternPairs {
  BlockRegion full{32}, patterns{8};
  std::vector<uint8_t> flat_patterns = std::vector<uint8_t>(256);
  PatternPairs() {
    for (uint32_t c = 0; c < 8; ++c)
      for (uint32_t k = 0; k < 32; ++k) patterns.at(c)[k] = flat_patterns[32 * c + k] = uint8_t(32 * c + k);
    for (uint32_t bi = 0; bi < 32; ++bi)
      for (uint32_t i = 0; i < kBlock; ++i) full.at(bi)[i] = uint8_t(i / 32 + 64 * (bi / 8));
  }
};

// The table in the opposite order: blocks that do not follow one another.
std::vector<void*> reversed(std::vector<void*> const& t) { return {t.rbegin(), t.rend()}; }

// Runs f for the best form the CPU has (0) and with AVX2 forced (2).
template <typename F>
void each_vector_level(F&& f) {
  for (int level : {0, 2}) {
    elementwise_kernels_use_plain(level);
    f(level);
  }
  elementwise_kernels_use_plain(0);
}

struct AddWords {
  int32_t wa, wb, s, o;
};
// k below is 2 o + 2^s, the bias folded into the AVX-512 shift when it fits
// 16 bits and s <= 6; the halving is long when 255 (wa/64 + wb/64) > 32265.
const AddWords kAdds[] = {
    {100, 37, 1, 16383},     // k = 32768: shift 1 without the fold
    {100, 37, 0, -16385},    // k = -32770: shift 0 without the fold
    {-300, 901, 2, 20000},   // shift 2 without the fold
    {-300, 901, 5, 16370},   // shift 5 without the fold (k = 32772)
    {77, -45, 1, 3},         // shift 1 folded, short halving
    {4096, 4096, 1, -5000},  // shift 1 folded, long halving
    {333, 257, 6, 100},      // the largest folded shift
    {333, 257, 7, 100},      // the smallest shift never folded
    {8191, -8192, 3, 0},     // long halving, both weights at the split limits
    {64, 64, 2, -2},         // ties on every other sum
    {-8193, 100, 2, 0},      // a weight past the split: AVX2
    {2000, 3000, 4, -32768}, // the bias at the low limit
    {3, 5, 0, 32767},        // the bias at the high limit
    {16383, -16384, 1, 1},   // the widest weights
    {4096, 4096, 5, 8175},   // 4 o + 2^(s+1) = 32764: the AVX2 direct sum, saturating upward
    {4095, -4033, 5, 8175},  // the same with sums of both signs
    {4096, 4096, 5, 8176},   // 32768: past the direct sum
    {-4096, -4096, 0, -8192}, // -32768: the direct sum, saturating downward
    {-4096, -4096, 0, -8193}, // past it
};

struct MulWords {
  int32_t m, za, zb, kz, o, s;
};
// k is o + 2^(s-1), folded into the AVX-512 shift when it fits and s <= 7.
const MulWords kMuls[] = {
    {20000, 128, 128, 16384, 32767, 1},  // k = 32768: shift 1 without the fold
    {20000, 128, 128, 16384, 32767, 0},  // shift 0 at the offset limit
    {30000, 128, 128, 16384, 32765, 3},  // shift 3 without the fold
    {16384, 128, 128, 16384, 0, 1},      // shift 1 folded
    {12345, 100, 150, 15000, -300, 7},   // the largest folded shift
    {12345, 100, 150, 15000, -300, 8},   // the smallest shift never folded
    {32767, 128, 128, 16384, -32768, 2}, // the offset at the low limit
    {32767, 0, 0, -32512, 100, 5},       // the product range at the low limit
    {-100, 128, 128, 16384, 0, 1},       // a negative multiplier: AVX2
    {0, 3, 4, 12, 7, 0},                 // a zero multiplier
    // c = o - m + 2^(s-1), added unsigned (or -c subtracted) in the AVX2
    // form for shifts up to 7:
    {32767, 0, 0, -32512, -32768, 0},    // c = -65535, no shift
    {0, 128, 128, 16384, 32767, 0},      // c = 32767, no shift
    {32767, 128, 128, 16384, 32767, 7},  // c = 64 at the largest shift
    {20000, 128, 128, 16384, 19999, 1},  // c = 0
    {20000, 128, 128, 16384, 19999, 0},  // c = -1
    {20000, 128, 128, 16384, 19999, 8},  // the smallest shift past that form
};

TEST(VectorTies, EightBitFlatAndBlockAddsOnEveryPair) {
  AllPairs p;
  for (AddWords const& w : kAdds) {
    each_vector_level([&](int level) {
      SCOPED_TRACE(testing::Message() << "wa " << w.wa << " wb " << w.wb << " s " << w.s << " o " << w.o
                                      << " level " << level);
      BlockRegion o1(33, 0x5a), o2(33, 0x5a);
      // Flat: all 65536 pairs and a tail past the vector width.
      elementwise_addsub_flat_u8(o1.at(0), p.a.at(0), p.b.at(0), 65536 - 7, w.wa, w.wb, w.s, w.o);
      elementwise_addsub_flat_u8_plain(o2.at(0), p.a.at(0), p.b.at(0), 65536 - 7, w.wa, w.wb, w.s, w.o);
      EXPECT_TRUE(o1.same(o2)) << "flat";
      for (uint32_t mode : {0u, 1u}) {
        BlockRegion b1(32, 0x33), b2(32, 0x33);
        elementwise_add_crouton_u8(b1.table.data(), p.a.table.data(), p.b.table.data(), 32, w.wa, w.wb, w.s, w.o,
                                   mode);
        elementwise_add_crouton_u8_plain(b2.table.data(), p.a.table.data(),
                                         p.b.table.data(), 32, w.wa, w.wb, w.s, w.o, mode);
        EXPECT_TRUE(b1.same(b2)) << "blocks, mode " << mode;
      }
      BlockRegion r1(32, 0x33), r2(32, 0x33);
      elementwise_add_crouton_u8(reversed(r1.table).data(), reversed(p.a.table).data(), reversed(p.b.table).data(), 32,
                                 w.wa, w.wb, w.s, w.o, 0);
      elementwise_add_crouton_u8_plain(reversed(r2.table).data(), reversed(p.a.table).data(),
                                       reversed(p.b.table).data(), 32, w.wa, w.wb, w.s, w.o, 0);
      EXPECT_TRUE(r1.same(r2)) << "blocks in the opposite order";
    });
  }
}

TEST(VectorTies, EightBitRepeatedOperandAddsOnEveryPair) {
  PatternPairs p;
  for (AddWords const& w : kAdds) {
    // The split words (byte 0 the full operand's part, byte 1 the other's);
    // the broadcast and per-channel forms take the vector path only when
    // both low parts are below 128, as here.
    const uint32_t lo = (uint32_t(w.wa & 127) | uint32_t(w.wb & 127) << 8) * 0x10001u;
    const uint32_t hi = uint32_t(uint8_t(w.wa >> 7)) | uint32_t(uint8_t(w.wb >> 7)) << 8;
    each_vector_level([&](int level) {
      SCOPED_TRACE(testing::Message() << "wa " << w.wa << " wb " << w.wb << " s " << w.s << " o " << w.o
                                      << " level " << level);
      BlockRegion o1(32, 0x33), o2(32, 0x33);
      elementwise_add_crouton_bcast_u8(o1.table.data(), p.full.table.data(), p.patterns.table.data(), 32, 8, w.o,
                                       w.s, lo, hi, 16);
      elementwise_add_crouton_bcast_u8_plain(o2.table.data(), p.full.table.data(), p.patterns.table.data(), 32, 8,
                                             w.o, w.s, lo, hi, 16);
      EXPECT_TRUE(o1.same(o2)) << "broadcast";
      BlockRegion c1(32, 0x33), c2(32, 0x33);
      elementwise_addflat111d_crouton_u8(c1.table.data(), p.full.table.data(), p.flat_patterns.data(), 4, 8, w.o, w.s,
                                         lo, hi, 8, 8);
      elementwise_addflat111d_crouton_u8_plain(c2.table.data(), p.full.table.data(), p.flat_patterns.data(), 4, 8,
                                               w.o, w.s, lo, hi, 8, 8);
      EXPECT_TRUE(c1.same(c2)) << "per channel";
    });
  }
}

TEST(VectorTies, EightBitMultipliesOnEveryPair) {
  AllPairs p;
  PatternPairs q;
  for (MulWords const& w : kMuls) {
    const uint32_t pair = uint32_t(w.zb | w.za << 8) * 0x10001u;
    each_vector_level([&](int level) {
      SCOPED_TRACE(testing::Message() << "m " << w.m << " za " << w.za << " zb " << w.zb << " kz " << w.kz << " o "
                                      << w.o << " s " << w.s << " level " << level);
      BlockRegion o1(33, 0x5a), o2(33, 0x5a);
      elementwise_mul_flat_u8(o1.at(0), p.a.at(0), p.b.at(0), 65536 - 9, w.m, pair, w.kz, w.o, w.s);
      elementwise_mul_flat_u8_plain(o2.at(0), p.a.at(0), p.b.at(0), 65536 - 9, w.m, pair, w.kz, w.o, w.s);
      EXPECT_TRUE(o1.same(o2)) << "flat";
      BlockRegion b1(32, 0x33), b2(32, 0x33);
      elementwise_mul_crouton_u8(b1.table.data(), p.a.table.data(), p.b.table.data(), 32, w.m, pair, w.kz, w.o, w.s);
      elementwise_mul_crouton_u8_plain(b2.table.data(), p.a.table.data(), p.b.table.data(), 32, w.m, pair, w.kz, w.o,
                                       w.s);
      EXPECT_TRUE(b1.same(b2)) << "blocks";
      BlockRegion r1(32, 0x33), r2(32, 0x33);
      elementwise_mul_crouton_u8(reversed(r1.table).data(), reversed(p.a.table).data(), reversed(p.b.table).data(), 32,
                                 w.m, pair, w.kz, w.o, w.s);
      elementwise_mul_crouton_u8_plain(reversed(r2.table).data(), reversed(p.a.table).data(),
                                       reversed(p.b.table).data(), 32, w.m, pair, w.kz, w.o, w.s);
      EXPECT_TRUE(r1.same(r2)) << "blocks in the opposite order";
      BlockRegion c1(32, 0x33), c2(32, 0x33);
      elementwise_mul111d_crouton_u8(c1.table.data(), q.full.table.data(), q.patterns.table.data(), 4, w.m, pair,
                                     w.kz, w.o, w.s, 8, 16);
      elementwise_mul111d_crouton_u8_plain(c2.table.data(), q.full.table.data(), q.patterns.table.data(), 4, w.m,
                                           pair, w.kz, w.o, w.s, 8, 16);
      EXPECT_TRUE(c1.same(c2)) << "per channel";
    });
  }
}

// PReLU: every input code in every channel of two slices (block c + 2 j of
// slice c holds pixels 64 j .. 64 j + 63, channel k of pixel p the code
// (p + 7 k) mod 256), with alphas on both sides of and at their zero point;
// the multipliers put rounding ties on every other product (2^30), sit at
// the int32 limits, and the shifts take 0, 1 and the clamp at 31.
TEST(VectorTies, EightBitPreluOnEveryCode) {
  BlockRegion in(8);
  for (uint32_t bi = 0; bi < 8; ++bi)
    for (uint32_t i = 0; i < kBlock; ++i) in.at(bi)[i] = uint8_t((bi / 2) * 64 + i / 32 + 7 * (i % 32));
  std::vector<uint8_t> alpha(64);
  for (uint32_t k = 0; k < 64; ++k) alpha[k] = uint8_t(k * 4 + (k & 3));
  struct P {
    uint32_t zp, za;
    int32_t offset, pos, neg;
    uint32_t sp, sn;
  } params[] = {
      {128, 128, 0, 1 << 30, 1 << 30, 0, 0},              // ties at every odd product, no shift
      {100, 130, 10, 1 << 30, 1 << 29, 2, 0},             // the bench's words
      {0, 0, -32768, INT32_MAX, INT32_MIN, 31, 1},        // the limits
      {255, 255, 32767, INT32_MIN, INT32_MAX, 1, 31},
      {37, 200, 5, 123456789, -987654321, 3, 40},          // a shift past the clamp
      {200, 17, -3, -(1 << 30), 1 << 30, 8, 2},
  };
  for (P const& p : params) {
    const uint32_t zw = p.zp | p.za << 8 | uint32_t(uint16_t(p.offset)) << 16, sw = p.sp | p.sn << 16;
    each_vector_level([&](int level) {
      SCOPED_TRACE(testing::Message() << "zp " << p.zp << " za " << p.za << " offset " << p.offset << " pos " << p.pos
                                      << " neg " << p.neg << " sp " << p.sp << " sn " << p.sn << " level " << level);
      BlockRegion o1(8, 0x33), o2(8, 0x33);
      cwu_prelu_u8(o1.table.data(), in.table.data(), alpha.data(), 2, 4, zw, p.pos, p.neg, sw);
      cwu_prelu_u8_plain(o2.table.data(), in.table.data(), alpha.data(), 2, 4, zw, p.pos, p.neg, sw);
      EXPECT_TRUE(o1.same(o2));
    });
  }
}

// ---- 16-bit ----

// Two runs of 65536 halfwords: a takes every value with b = 0, then b every
// value with a = 0; with a weight of 2 (or 65534, odd times 2) the sum before
// the shift meets every residue of the shift, so every tie.
struct EveryHalfword {
  std::vector<uint16_t> a = std::vector<uint16_t>(131072 + 5), b = std::vector<uint16_t>(131072 + 5);
  EveryHalfword() {
    for (uint32_t i = 0; i < 65536; ++i) a[i] = uint16_t(i), b[65536 + i] = uint16_t(i);
  }
};

template <typename Vec, typename Plain>
void halfwords_equal(Vec vec, Plain plain, const uint16_t* a, const uint16_t* b, uint32_t n, const char* what) {
  std::vector<uint16_t> o1(n + 8, 0x5a5a), o2(n + 8, 0x5a5a);
  vec(o1.data() + 3, a, b, n);
  plain(o2.data() + 3, a, b, n);
  EXPECT_EQ(o1, o2) << what;
}

TEST(VectorTies, SixteenBitAddAndSubtractAtEveryResidue) {
  struct W {
    uint32_t wa, wb;
    int32_t s, o;
  } words[] = {
      {2, 2, 1, 0},           {2, 2, 4, -7},        {2, 2, 15, 12345},              // the rounding folded into the bias
      {2, 2, 16, 0},          {2, 2, 20, (1 << 19) - 40000}, {2, 2, 31, (1 << 30) - 30000},  // not folded
      {65534, 65534, 1, 0},   {65534, 65534, 16, 5}, {65534, 65534, 20, -1},     // weights past 2^15
      {2, 2, 0, 65535 - 40000}, {2, 2, 2, INT32_MAX - 1},                         // the limits
      {2, 2, 3, INT32_MIN},   {40000, 2, 17, 1 << 20},
  };
  EveryHalfword x;
  const uint32_t n = uint32_t(x.a.size());
  for (W const& w : words) {
    each_vector_level([&](int level) {
      SCOPED_TRACE(testing::Message() << "wa " << w.wa << " wb " << w.wb << " s " << w.s << " o " << w.o
                                      << " level " << level);
      halfwords_equal([&](uint16_t* o, const uint16_t* a, const uint16_t* b, uint32_t k) {
                        elementwise_add_flat_u16(o, a, b, k, w.wa, w.wb, w.s, w.o);
                      },
                      [&](uint16_t* o, const uint16_t* a, const uint16_t* b, uint32_t k) {
                        elementwise_add_flat_u16_plain(o, a, b, k, w.wa, w.wb, w.s, w.o);
                      },
                      x.a.data(), x.b.data(), n, "add");
      // The subtract from a bias above every difference, so that b's run
      // lands inside the output range too.
      const int32_t so = w.o > INT32_MAX - 140000 ? w.o : w.o + 140000;
      halfwords_equal([&](uint16_t* o, const uint16_t* a, const uint16_t* b, uint32_t k) {
                        elementwise_sub_flat_u16(o, a, b, k, w.wa, w.wb, w.s, so);
                      },
                      [&](uint16_t* o, const uint16_t* a, const uint16_t* b, uint32_t k) {
                        elementwise_sub_flat_u16_plain(o, a, b, k, w.wa, w.wb, w.s, so);
                      },
                      x.a.data(), x.b.data(), n, "subtract");
    });
  }
}

// The multiply's last step rounds z = F + O by 3 bits. Small operands
// (a < 256, b < 1024) keep z = a b + c inside the output range and meet
// every residue modulo 8; the offsets next to INT32_MAX - 4 take the form
// with the rounding folded into O and the one without it.
TEST(VectorTies, SixteenBitMultiplyAtEveryResidue) {
  struct W {
    uint32_t m, za, zb;
    int32_t kz, o;
  } words[] = {
      {0x7fffffffu, 0, 0, INT32_MIN + 3, INT32_MAX - 3},  // not folded, multiplier below 2^31
      {0x7fffffffu, 0, 0, INT32_MIN + 4, INT32_MAX - 4},  // folded
      {0x80000000u, 0, 0, INT32_MIN + 3, INT32_MAX - 3},  // not folded, multiplier 2^31
      {0x80000000u, 0, 0, INT32_MIN + 4, INT32_MAX - 4},  // folded
      {0x40000000u, 0, 0, 0, 0},                          // F = P / 2
      {0x40000000u, 100, 200, 0, -5000},                  // below zero at the low end
      {0xC0000000u, 3, 5, -7, 11},                        // a multiplier above 2^31
  };
  const uint32_t n = 256 * 1024;
  std::vector<uint16_t> a(n), b(n);
  for (uint32_t i = 0; i < n; ++i) a[i] = uint16_t(i & 255), b[i] = uint16_t(i >> 8);
  BlockRegion ba(n / 1024), bb(n / 1024);
  std::memcpy(ba.base, a.data(), n * 2);
  std::memcpy(bb.base, b.data(), n * 2);
  for (W const& w : words) {
    const uint32_t za = w.za * 0x10001u, zb = w.zb * 0x10001u;
    each_vector_level([&](int level) {
      SCOPED_TRACE(testing::Message() << "m " << w.m << " za " << w.za << " zb " << w.zb << " kz " << w.kz << " o "
                                      << w.o << " level " << level);
      halfwords_equal([&](uint16_t* o, const uint16_t* x, const uint16_t* y, uint32_t k) {
                        elementwise_mul_flat_u16(o, x, y, k, w.m, za, zb, w.kz, w.o);
                      },
                      [&](uint16_t* o, const uint16_t* x, const uint16_t* y, uint32_t k) {
                        elementwise_mul_flat_u16_plain(o, x, y, k, w.m, za, zb, w.kz, w.o);
                      },
                      a.data(), b.data(), n - 3, "flat");
      BlockRegion o1(n / 1024, 0x33), o2(n / 1024, 0x33);
      elementwise_mul_crouton_whole_u16(o1.table.data(), ba.table.data(), bb.table.data(), n / 1024, w.m, za, zb,
                                        w.kz, w.o);
      elementwise_mul_crouton_whole_u16_plain(o2.table.data(), ba.table.data(), bb.table.data(), n / 1024, w.m, za,
                                              zb, w.kz, w.o);
      EXPECT_TRUE(o1.same(o2)) << "blocks";
    });
  }
}

}  // namespace
