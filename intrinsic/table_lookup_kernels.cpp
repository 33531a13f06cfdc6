// 256-entry byte table lookup over flat arrays and crouton views.
#include "intrinsic/quantize_kernels_internal.h"
#include "kernels/quantize_kernels.h"

using kdu::kernels::table_position;

// Resolves table_position once for each of the 256 byte values, so that afterwards map[v] is the
// result for byte v and the lookup loops need a single load per byte. The source entry for v may
// sit elsewhere than table[v], so table must not be used as a map directly.
void kdu::qkernels::table_map(uint8_t map[256], uint8_t const* table) {
  for (uint32_t i = 0; i < 256; ++i) map[i] = table[table_position(i)];
}

void kdu::qkernels::plain::table_lookup_flat_b(uint8_t* out, uint8_t const* in, uint8_t const* table, uint32_t n) {
  uint8_t map[256];
  table_map(map, table);
  for (uint32_t i = 0; i < n; ++i) out[i] = map[in[i]];
}

// Expects a map already indexed by byte value, as table_map builds it, whereas table_lookup_flat_b
// takes the table itself. A raw table passed here would skip the table_position step.
void kdu::kernels::map_bytes_u8(uint8_t* out, uint8_t const* in, uint8_t const* map, uint32_t n) {
  if (n == 0) return;
  if (kdu::qkernels::cpu_has_fast()) {
    kdu::qkernels::fast::map_bytes(out, in, map, n);
  } else if (kdu::qkernels::cpu_has_avx2()) {
    kdu::qkernels::avx2::map_bytes(out, in, map, n);
  } else {
    for (uint32_t i = 0; i < n; ++i) out[i] = map[in[i]];
  }
}

bool kdu::kernels::byte_map_is_fast() { return kdu::qkernels::cpu_has_fast(); }

extern "C" {

void table_lookup_flat_b(uint8_t* out, uint8_t const* in, uint8_t const* table, uint32_t n) {
  if (n == 0) return;  // nothing to store
  if (kdu::qkernels::cpu_has_fast()) {
    kdu::qkernels::fast::table_lookup_flat_b(out, in, table, n);
  } else if (kdu::qkernels::cpu_has_avx2()) {
    kdu::qkernels::avx2::table_lookup_flat_b(out, in, table, n);
  } else {
    kdu::qkernels::plain::table_lookup_flat_b(out, in, table, n);
  }
}

void table_lookup_crouton_b(CroutonView const* out, CroutonView const* in, uint8_t const* table, uint32_t row_offset,
                            uint32_t element_bits) {
  if (element_bits != 8) return;
  uint8_t map[256];
  kdu::qkernels::table_map(map, table);
  uint8_t* const* otab = kdu::kernels::view_table(*out);
  uint8_t* const* itab = kdu::kernels::view_table(*in);
  // Only the low three bits count, so an offset of 13 starts at row 5 of the first input block
  // row.
  const uint32_t r0 = row_offset & 7u;
  for (uint32_t y0 = 0; y0 < out->height; y0 += 8) {
    // The last block row may be partial: height 20 gives 4 rows at y0 = 16, and the output rows
    // below them stay untouched.
    const uint32_t rows = out->height - y0 < 8 ? out->height - y0 : 8;
    for (uint32_t x0 = 0; x0 < out->width; x0 += 8) {
      for (uint32_t d0 = 0; d0 < out->depth; d0 += 32) {
        const uint32_t col = (x0 / 8) * out->stride_w + d0 / 32;
        uint8_t* ob = otab[(y0 / 8) * out->stride_h + col];
        for (uint32_t i = 0; i < rows; ++i) {
          // With r0 = 5, output row 4 reads source row 9, which is row 1 of input block row 1. One
          // output block can thus draw on two input blocks, and the input view must have a block
          // for each source row reached.
          const uint32_t src_row = r0 + y0 + i;
          uint8_t const* ib = itab[(src_row / 8) * in->stride_h + (x0 / 8) * in->stride_w + d0 / 32];
          uint8_t const* src = ib + (src_row % 8) * 256;
          // Width and depth are not clipped as the height is: the full 256-byte block row is
          // mapped, padding included.
          kdu::kernels::map_bytes_u8(ob + i * 256, src, map, 256);
        }
      }
    }
  }
}

}  // extern "C"
