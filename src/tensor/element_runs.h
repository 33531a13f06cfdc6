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
// codes; floats into 8-bit codes take an AVX2 form when the CPU has one. Each
// gives the bytes of the plain per-element form (`convert_plain`).
#include <cstdint>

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

class RunConverter {
 public:
  // False when either interface is not covered.
  bool choose(Interface const* dst, Interface const* src);

  // n elements from src to dst (the runs do not overlap).
  void convert(void* dst, void const* src, uint32_t n) const;
  // The same by the per-element reference form.
  void convert_plain(void* dst, void const* src, uint32_t n) const;

  unsigned src_bytes() const { return codec_bytes(src_.codec); }
  unsigned dst_bytes() const { return codec_bytes(dst_.codec); }
  bool is_byte_copy() const { return form_ == Form::kBytes; }

 private:
  enum class Form : uint8_t { kBytes, kTable8, kQuantize8, kPlain };
  void build_table8();
  Encoding dst_{};
  Encoding src_{};
  Form form_ = Form::kPlain;
  // kTable8: the destination's bits for every source code, 4 bytes a code.
  alignas(64) uint8_t table_[256 * 4] = {};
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

// Whether the storage both views address overlaps.
bool views_overlap(FlatView const& a, FlatView const& b);

}  // namespace kora::element_runs
