// Block-row copies between two block tables (see block_row_copy.h).
#include "block_row_copy.h"

#include <immintrin.h>

#include <cstring>

#include "asm/avx2_primitives.h"
#include "asm/movement_internal.h"

namespace kdu::movement::block_rows {

// Moves whole 256-byte rows, parts of rows, or parts of two sources set side by side, for n blocks
// per call. Entry i of each table is the base pointer of block i, and one byte offset per table,
// shared by the n blocks, picks the place inside it. The functions in the outer namespace fetch a
// form picked once per process from the CPU's features and call it through a pointer. The forms of
// one operation have to write the same bytes, so a change to one belongs in the others too.
void plain(void* const* dst_tab, uint32_t dst_off, void const* const* src_tab, uint32_t src_off, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    auto* d = static_cast<uint8_t*>(dst_tab[i]) + dst_off;
    auto const* s = static_cast<uint8_t const*>(src_tab[i]) + src_off;
    for (uint32_t k = 0; k < kBlockRowBytes; ++k) d[k] = s[k];
  }
}

// The length is fixed here as eight vectors of 32 bytes, 256 in all, and does not follow
// kBlockRowBytes, so the two must stay equal. Loads and stores are the unaligned kind, so the
// offsets need no alignment.
__attribute__((target("avx2"))) void avx2(void* const* dst_tab, uint32_t dst_off, void const* const* src_tab,
                                          uint32_t src_off, uint32_t n) {
  // Eight 32-byte vectors per row: one row in flight fills the eight
  // registers of this ABI.
  for (uint32_t i = 0; i < n; ++i) {
    auto* d = static_cast<uint8_t*>(dst_tab[i]) + dst_off;
    auto const* s = static_cast<uint8_t const*>(src_tab[i]) + src_off;
    // The test keeps the last round from reading src_tab[n], one entry past the table. Only the
    // first cache line of the next row is requested.
    if (i + 1 < n) __builtin_prefetch(static_cast<uint8_t const*>(src_tab[i + 1]) + src_off);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(s));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(s + 32));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(s + 64));
    const __m256i e = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(s + 96));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 32), b);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 64), c);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 96), e);
    const __m256i f = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(s + 128));
    const __m256i g = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(s + 160));
    const __m256i h = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(s + 192));
    const __m256i j = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(s + 224));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 128), f);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 160), g);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 192), h);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 224), j);
  }
}

// Four 64-byte vectors cover the same 256 bytes, and all four are loaded before the first store.
// The target attribute lets these instructions be emitted whatever the build flags, so the CPU
// must be checked before a call.
__attribute__((target("avx512f,avx512bw,avx512vl"))) void avx512(void* const* dst_tab, uint32_t dst_off,
                                                                  void const* const* src_tab, uint32_t src_off,
                                                                  uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    auto* d = static_cast<uint8_t*>(dst_tab[i]) + dst_off;
    auto const* s = static_cast<uint8_t const*>(src_tab[i]) + src_off;
    if (i + 1 < n) __builtin_prefetch(static_cast<uint8_t const*>(src_tab[i + 1]) + src_off);
    const __m512i a = _mm512_loadu_si512(s);
    const __m512i b = _mm512_loadu_si512(s + 64);
    const __m512i c = _mm512_loadu_si512(s + 128);
    const __m512i e = _mm512_loadu_si512(s + 192);
    _mm512_storeu_si512(d, a);
    _mm512_storeu_si512(d + 64, b);
    _mm512_storeu_si512(d + 128, c);
    _mm512_storeu_si512(d + 192, e);
  }
}

// Copies the first bytes of each row from the given offsets; the rest of the destination row keeps
// its contents, and a count of 0 writes nothing.
void parts_plain(void* const* dst_tab, uint32_t dst_off, void const* const* src_tab, uint32_t src_off, uint32_t n,
                 uint32_t bytes) {
  for (uint32_t i = 0; i < n; ++i) {
    auto* d = static_cast<uint8_t*>(dst_tab[i]) + dst_off;
    auto const* s = static_cast<uint8_t const*>(src_tab[i]) + src_off;
    for (uint32_t k = 0; k < bytes; ++k) d[k] = s[k];
  }
}

__attribute__((target("avx2"))) void parts_avx2(void* const* dst_tab, uint32_t dst_off, void const* const* src_tab,
                                                uint32_t src_off, uint32_t n, uint32_t bytes) {
  for (uint32_t i = 0; i < n; ++i) {
    auto* d = static_cast<uint8_t*>(dst_tab[i]) + dst_off;
    auto const* s = static_cast<uint8_t const*>(src_tab[i]) + src_off;
    if (i + 1 < n) __builtin_prefetch(static_cast<uint8_t const*>(src_tab[i + 1]) + src_off);
    // Sizes that are no multiple of 32 are met with overlapping vectors inside the run: 48 bytes
    // become two 32-byte copies at offsets 0 and 16, so nothing past byte 47 is read or written.
    avx2_detail::copy_bytes(d, s, bytes);
  }
}

// Columns are 32 bytes wide and rows lie kBlockRowBytes apart in all three blocks. With a_cols 3
// and b_cols 2, bytes 0 to 95 of a destination row come from a and 96 to 159 from b, and the rest
// stays as it was. Together the columns must fit in one row, or b's part runs into the next.
void joined_plain(void* const* dst_tab, uint32_t dst_off, void const* const* a_tab, uint32_t a_off, uint32_t a_cols,
                  void const* const* b_tab, uint32_t b_off, uint32_t b_cols, uint32_t n, uint32_t rows) {
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t r = 0; r < rows; ++r) {
      const uint32_t row = r * kBlockRowBytes;
      auto* d = static_cast<uint8_t*>(dst_tab[i]) + dst_off + row;
      auto const* a = static_cast<uint8_t const*>(a_tab[i]) + a_off + row;
      auto const* b = static_cast<uint8_t const*>(b_tab[i]) + b_off + row;
      for (uint32_t k = 0; k < 32 * a_cols; ++k) d[k] = a[k];
      for (uint32_t k = 0; k < 32 * b_cols; ++k) d[32 * a_cols + k] = b[k];
    }
}

__attribute__((target("avx2"))) void joined_avx2(void* const* dst_tab, uint32_t dst_off, void const* const* a_tab,
                                                 uint32_t a_off, uint32_t a_cols, void const* const* b_tab,
                                                 uint32_t b_off, uint32_t b_cols, uint32_t n, uint32_t rows) {
  // Column by column; the next blocks' rows fetched ahead, every block being
  // a stream of its own.
  const uint32_t span = rows * kBlockRowBytes, a_span = 32 * a_cols, b_span = 32 * b_cols;
  for (uint32_t i = 0; i < n; ++i) {
    auto* d = static_cast<uint8_t*>(dst_tab[i]) + dst_off;
    auto const* a = static_cast<uint8_t const*>(a_tab[i]) + a_off;
    auto const* b = static_cast<uint8_t const*>(b_tab[i]) + b_off;
    // The last block has no successor, so it points back at itself; this avoids reading a_tab[n]
    // and spares the inner loop a branch.
    auto const* a_next = i + 1 < n ? static_cast<uint8_t const*>(a_tab[i + 1]) + a_off : a;
    for (uint32_t row = 0; row < span; row += kBlockRowBytes) {
      __builtin_prefetch(a_next + row);
      // a_span is a multiple of 32, so whole vectors end exactly at the last column and no tail
      // step is needed.
      for (uint32_t k = 0; k < a_span; k += 32) avx2_detail::store32(d + row + k, avx2_detail::load32(a + row + k));
      uint8_t* db = d + row + a_span;
      for (uint32_t k = 0; k < b_span; k += 32) avx2_detail::store32(db + k, avx2_detail::load32(b + row + k));
    }
  }
}

// The static is initialised on the first call, thread-safely, and later calls only read the
// pointer.
JoinedPartsCopyFn joined_chosen() {
  static const JoinedPartsCopyFn fn = cpu_has_avx2() ? &joined_avx2 : &joined_plain;
  return fn;
}

// There is no AVX-512 form for parts, so a CPU with AVX-512 takes the AVX2 one here.
BlockRowPartsCopyFn parts_chosen() {
  static const BlockRowPartsCopyFn fn = cpu_has_avx2() ? &parts_avx2 : &parts_plain;
  return fn;
}

// The widest form is tested first; with the order reversed, a CPU that has both would never reach
// the AVX-512 form.
BlockRowsCopyFn chosen() {
  static const BlockRowsCopyFn fn = cpu_has_avx512() ? &avx512 : cpu_has_avx2() ? &avx2 : &plain;
  return fn;
}

}  // namespace kdu::movement::block_rows

namespace kdu::movement {

void copy_block_rows(void* const* dst_tab, uint32_t dst_off, void const* const* src_tab, uint32_t src_off,
                     uint32_t n) {
  block_rows::chosen()(dst_tab, dst_off, src_tab, src_off, n);
}

void copy_block_row_parts(void* const* dst_tab, uint32_t dst_off, void const* const* src_tab, uint32_t src_off,
                          uint32_t n, uint32_t bytes) {
  // A full row takes the fixed-length path, which has an AVX-512 form and does not branch on the
  // size for every block.
  if (bytes == kBlockRowBytes) return copy_block_rows(dst_tab, dst_off, src_tab, src_off, n);
  block_rows::parts_chosen()(dst_tab, dst_off, src_tab, src_off, n, bytes);
}

void copy_block_row_parts_joined(void* const* dst_tab, uint32_t dst_off, void const* const* a_tab, uint32_t a_off,
                                 uint32_t a_cols, void const* const* b_tab, uint32_t b_off, uint32_t b_cols,
                                 uint32_t n, uint32_t rows) {
  block_rows::joined_chosen()(dst_tab, dst_off, a_tab, a_off, a_cols, b_tab, b_off, b_cols, n, rows);
}

}  // namespace kdu::movement
