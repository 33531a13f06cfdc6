#pragma once
// Whole runs of elements converted from one element encoding to another with
// the arithmetic of the element-by-element copy (tensor_utility.cpp): plain
// floats and halves move as bits (a half written after clamping to +-65504, a
// NaN kept a NaN), scale-offset codes are read as (code - offset) * scale and
// written as fma(value, 1/scale, offset) rounded to nearest even, saturated,
// a NaN giving the offset's code. A converter is chosen once per copy from
// the two interfaces; converting a run then makes no virtual call and no
// address computation per element.
//
// Fast forms: encodings whose round trip is the identity copy bytes; an 8-bit
// scale-offset source goes through a 256-entry table of the destination's
// codes, which for 8-bit codes (a signed side's top bit flipped) an affine
// form fitted to the table computes in 16-bit lanes where one gives all
// 256; floats into 8-bit
// codes take an AVX2 form when the CPU has one. Each
// gives the bytes of the plain per-element form (`convert_plain`). Into a
// crouton, a converting copy converts pieces of a row into a buffer in the
// destination's encoding, whose channel groups then move as bytes; floats
// into whole groups of 8-bit codes are quantised straight into their blocks.
#include <cstdint>

#include "pad_code_map.h"
#include "tensor/interface.h"
#include "tensor/tensor.h"

namespace kora::element_runs {

// The encodings a converter handles.
enum class Codec : uint8_t { kU8, kI8, kU16, kI16, kQI32, kFloat, kHalf, kInt, kCount };

struct Encoding {
  Codec codec;
  int32_t offset;     // scale-offset codecs
  float scale;
  float scale_recip;
};

// The encoding of an interface; false for interfaces it does not cover.
bool encoding_of(Interface const* ifc, Encoding& e);

unsigned codec_bytes(Codec c);

struct GroupRow;

class RunConverter {
 public:
  // False when either interface is not covered.
  bool choose(Interface const* dst, Interface const* src);

  // n elements from src to dst (the runs do not overlap).
  void convert(void* dst, void const* src, uint32_t n) const;
  // The same by the per-element reference form.
  void convert_plain(void* dst, void const* src, uint32_t n) const;

  // Whether quantize_group_row serves this converter (floats into 8-bit
  // codes by the AVX2 form).
  bool quantizes_groups() const { return form_ == Form::kQuantize8; }
  // A row of float pixels' channel groups quantised straight into a crouton
  // of 8-bit codes (r.src_pixel_bytes in bytes of the floats, r.group_bytes
  // 32), with the codes of convert.
  void quantize_group_row(GroupRow const& r) const;

  unsigned src_bytes() const { return codec_bytes(src_.codec); }
  unsigned dst_bytes() const { return codec_bytes(dst_.codec); }
  bool is_byte_copy() const { return form_ == Form::kBytes; }
  // Whether 8-bit codes are computed by a map fitted to the 256-entry table
  // (and checked against it) rather than looked up in it.
  bool maps_codes() const { return form_ == Form::kCodeMap8; }
  // Whether 8-bit codes into 16-bit codes take the vector form of the
  // copy's arithmetic (checked against the table).
  bool widens_codes() const { return form_ == Form::kWiden8To16; }

 private:
  enum class Form : uint8_t { kBytes, kTable8, kCodeMap8, kDequantize8, kWiden8To16, kRequantize8, kQuantize8, kPlain };
  // kWiden8To16's vector form: the elements it wrote.
  uint32_t widen8_to16(void* dst, void const* src, uint32_t n) const;
  // kRequantize8's vector form: the elements it wrote.
  uint32_t requantize8(void* dst, void const* src, uint32_t n) const;
  void build_table8();
  // The codes a quantising pass clamps to and gives a NaN.
  void quantize8_bounds(int32_t& lo, int32_t& hi, int32_t& nan_code) const;
  Encoding dst_{};
  Encoding src_{};
  Form form_ = Form::kPlain;
  // kTable8: the destination's bits for every source code, 4 bytes a code.
  alignas(64) uint8_t table_[256 * 4] = {};
  // kCodeMap8: 8-bit codes into 8-bit codes by the map fitted to the table
  // of the unsigned codes, the signed side's codes flipped by 0x80.
  kora::pad_ops::ByteCodeMap code_map_;
  uint8_t in_flip_ = 0;
  uint8_t out_flip_ = 0;
};

// A flat tensor's storage as the run walker sees it.
struct FlatView {
  char* data = nullptr;
  unsigned rank = 0;
  unsigned elem_bytes = 0;
  uint32_t dims[6] = {};
  uint32_t padded[6] = {};
};

// The view of a flat tensor with storage; false for other layouts.
bool flat_view_of(Tensor const& t, FlatView& v);

// Copies the elements of src in row-major order of its dims into dst in
// row-major order of its own dims (the element counts are equal), run by run:
// a run ends where either side's storage stops being contiguous.
void copy_flat_runs(FlatView const& dst, FlatView const& src, RunConverter const& conv);

// A flat rank-4 src into a crouton dst of the same dims (Crouton_8, _16 or
// _32 with its leading pads), a pixel's channels in a block's group at a
// time; nothing outside the logical elements is written. False when dst is
// not such a crouton.
bool copy_flat_to_crouton(Tensor& dst, FlatView const& src, RunConverter const& conv);

// A crouton src into a crouton dst of the same layout (Crouton_8, _16 or
// _32) and shape (dims, pads
// and padded dims), converted block by block: a block whose elements are
// all logical in one run, others by their rows' channel runs; nothing
// outside the logical elements is written. False when the two are not
// such croutons, or their blocks overlap without being the same blocks.
bool copy_crouton_to_crouton(Tensor& dst, Tensor const& src, RunConverter const& conv);

// One image row's pixels into a crouton whose channel groups are whole and
// stored as P contiguous bytes per pixel (Crouton_8, Crouton_32): group k of
// pixel p (bytes k * P of the pixel in src) goes to depth block k of its
// block column, at row_offset + ((first_col + p) % cols) * P.
struct GroupRow {
  char* const* column = nullptr;  // the block pointers of the first pixel's block column
  uint32_t column_entries = 0;    // table entries from one block column to the next
  uint32_t depth_blocks = 0;
  uint32_t cols = 0;              // pixels in a block row
  uint32_t first_col = 0;         // the first pixel's column inside its block
  uint32_t row_offset = 0;        // bytes before the block row inside a block
  uint32_t pixels = 0;
  uint32_t group_bytes = 0;       // P: 32 or 128
  char const* src = nullptr;
  uint32_t src_pixel_bytes = 0;   // from one source pixel to the next
};
void move_group_row(GroupRow const& r);
// The same by the AVX2 form where the CPU has one.
void move_group_row_fast(GroupRow const& r);

// Image rows one after another into one crouton, the first as `first`
// describes it: each next row's pixels src_row_bytes further on in src, in
// the next row of the same blocks (row_step bytes further on inside them),
// or after a block's last row in the first row of the next block row
// (block_row_entries further on in the table).
struct GroupRows {
  GroupRow first;
  uint32_t rows = 0;
  uint32_t first_row = 0;          // the first row's row inside its blocks
  uint32_t block_rows = 0;         // rows in a block
  uint32_t row_step = 0;
  uint32_t block_row_entries = 0;
  uint32_t src_row_bytes = 0;
};

// row(r) for each row's GroupRow, in order.
template <typename F>
inline void for_each_group_row(GroupRows const& g, F&& row) {
  GroupRow r = g.first;
  for (uint32_t i = 0, in_block = g.first_row; i < g.rows; ++i) {
    row(r);
    r.src += g.src_row_bytes;
    if (++in_block == g.block_rows) {
      in_block = 0;
      r.row_offset -= (g.block_rows - 1) * g.row_step;
      r.column += g.block_row_entries;
    } else {
      r.row_offset += g.row_step;
    }
  }
}
// move_group_row over the rows, by the AVX2 form where the CPU has one.
void move_group_rows_fast(GroupRows const& g);

// Whether the storage both views address overlaps.
bool views_overlap(FlatView const& a, FlatView const& b);

}  // namespace kora::element_runs
