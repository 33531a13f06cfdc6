// Run converters between element encodings and the flat run walker.
#include "tensor/element_runs.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <tuple>
#include <vector>

#include "byte_lookup.h"
#include "kernels/data_movement.h"
#include "tensor/element_runs_avx2.h"
#include "tensor/layout_crouton.h"
#include "tensor/layout_flat.h"

namespace kora::element_runs {

namespace {

using ifc_detail::bits_to_float;
using ifc_detail::float_to_bits;

// The stored type of each codec, in the order of Codec.
using CodeTypes = std::tuple<unsigned char, signed char, unsigned short, short, int, uint32_t, uint16_t, int32_t>;
template <Codec C>
using code_of = std::tuple_element_t<unsigned(C), CodeTypes>;

// Relies on the scale-offset codecs coming first in Codec, with kQI32 the last of them.
constexpr bool scale_offset(Codec c) { return c <= Codec::kQI32; }

// One codec's read (stored element to float bits) and write (float bits to
// stored element), as the element copy does them.
template <Codec C>
struct Element {
  using code = code_of<C>;
  // Scale-offset codecs keep an interface of their own with the same three
  // fields, whose inline conversions are those of the tensor's interface.
  struct Dummy {
    // Gives codecs without scale and offset a constructor of the same form, so make compiles for
    // both kinds.
    Dummy(Encoding const&) {}
  };
  using Ifc = std::conditional_t<scale_offset(C), ScaleOffsetInterface<code>, Dummy>;
  Ifc ifc;
  explicit Element(Encoding const& e) : ifc(make(e)) {}
  static Ifc make(Encoding const& e) {
    if constexpr (scale_offset(C)) {
      return Ifc(e.offset, e.scale, e.scale_recip);
    } else {
      return Ifc(e);
    }
  }

  // Elements are copied out with memcpy, so p needs no alignment. Values travel as float bits,
  // which lets a float pass from read to write with its NaN pattern unchanged.
  uint32_t read(void const* p) const {
    code c;
    std::memcpy(&c, p, sizeof c);
    if constexpr (scale_offset(C)) {
      return float_to_bits(ifc.convert_to_float(c));
    } else if constexpr (C == Codec::kFloat) {
      return c;
    } else if constexpr (C == Codec::kHalf) {
      return half_to_float_bits(c);  // a half NaN becomes a float NaN with bit 22 clear
    } else {
      return float_to_bits(float(c));
    }
  }
  void write(void* p, uint32_t bits) const {
    code c;
    if constexpr (scale_offset(C)) {
      c = ifc.convert_from_float(bits_to_float(bits));
    } else if constexpr (C == Codec::kFloat) {
      c = bits;
    } else if constexpr (C == Codec::kHalf) {
      // NaN means all exponent bits set and a nonzero fraction. Such values are converted from
      // their bits; the others, infinities included, go through the interface's encoder.
      const bool nan = (bits & 0x7F800000u) == 0x7F800000u && (bits & 0x7FFFFFu) != 0;
      c = nan ? float_bits_to_half(bits) : PlainInterface<Float16>::encode(bits_to_float(bits));
    } else {
      c = kora::sat_round_even<int32_t>(bits_to_float(bits));
    }
    std::memcpy(p, &c, sizeof c);
  }
};

// The reference conversion, one element at a time through float. Each element is read before it is
// written, so converting in place works when both codecs have the same size.
template <Codec D, Codec S>
void plain_loop(Encoding const& de, Encoding const& se, void* dst, void const* src, uint32_t n) {
  const Element<D> out(de);
  const Element<S> in(se);
  char* d = static_cast<char*>(dst);
  char const* s = static_cast<char const*>(src);
  constexpr unsigned db = sizeof(typename Element<D>::code), sb = sizeof(typename Element<S>::code);
  for (uint32_t i = 0; i < n; ++i) out.write(d + size_t(i) * db, in.read(s + size_t(i) * sb));
}

using PlainFn = void (*)(Encoding const&, Encoding const&, void*, void const*, uint32_t);
constexpr unsigned kCodecs = unsigned(Codec::kCount);

template <unsigned D, unsigned... S>
constexpr std::array<PlainFn, kCodecs> row_of(std::integer_sequence<unsigned, S...>) {
  return {&plain_loop<Codec(D), Codec(S)>...};
}
template <unsigned... D>
constexpr std::array<std::array<PlainFn, kCodecs>, kCodecs> table_of(std::integer_sequence<unsigned, D...>) {
  return {row_of<D>(std::make_integer_sequence<unsigned, kCodecs>{})...};
}
// One loop for every pair of codecs, indexed by destination first and source second, as
// convert_plain does.
constexpr auto kPlain = table_of(std::make_integer_sequence<unsigned, kCodecs>{});

// Also rules out zero and infinity, so a scale that passes has a usable reciprocal.
bool normal_and_moderate(float v) {
  const float a = std::fabs(v);
  return a > 0x1p-100f && a < 0x1p100f;  // false for NaN
}

// Whether reading a code and writing it back through the same scale-offset
// encoding gives the code back for every 8- and 16-bit code: (c - o) is exact in float,
// the product and the reciprocal carry a relative error below 2^-23 each, so
// the fused sum lies within 2^17 * 2^-22 of c and rounds back to it.
bool round_trips(Encoding const& e) {
  // Codes up to 65535 and offsets up to 65536 in size keep c - o below 2^17 in magnitude, well
  // inside the 24 bits a float holds exactly.
  return e.scale_recip == 1.0f / e.scale && normal_and_moderate(e.scale) && normal_and_moderate(e.scale_recip) &&
         e.offset >= -65536 && e.offset <= 65536;
}

// Compares the scales by their bits, so equal NaN patterns match while 0.0 and -0.0 differ.
bool same_encoding(Encoding const& a, Encoding const& b) {
  return a.codec == b.codec && a.offset == b.offset && float_to_bits(a.scale) == float_to_bits(b.scale) &&
         float_to_bits(a.scale_recip) == float_to_bits(b.scale_recip);
}

template <typename L>
bool view_if(Tensor const& t, FlatView& v) {
  // The rank first: a layout of another rank is told apart without the cast.
  if (t.rank() != L::rank) return false;
  // The cast confirms the layout. Up to here v has not been touched, so a failed attempt leaves it
  // as it was.
  auto const* lt = dynamic_cast<LayoutTensor<L> const*>(&t);
  if (lt == nullptr) return false;
  auto const& s = *lt->shape();
  v.data = static_cast<char*>(lt->data_ptr());
  v.rank = L::rank;
  v.elem_bytes = L::elem_bytes;
  for (unsigned i = 0; i < L::rank; ++i) {
    v.dims[i] = s.dims[i];
    v.padded[i] = s.padded[i];
  }
  return true;
}

uint64_t element_count(FlatView const& v) {
  uint64_t n = 1;
  for (unsigned i = 0; i < v.rank; ++i) n *= v.dims[i];
  return n;
}

// Elements from a run's start to where the storage stops being contiguous.
uint64_t run_length(FlatView const& v) {
  // Goes outward from the last dimension for as long as it has no padding. Dims 2, 3, 4 with
  // padded sizes 2, 5, 4 give runs of 12: the last dimension is dense, the middle one is not.
  uint64_t len = v.dims[v.rank - 1];
  for (unsigned k = v.rank - 1; k >= 1 && v.padded[k] == v.dims[k]; --k) len *= v.dims[k - 1];
  return len;
}

// Splits the row-major index i into coordinates by the logical sizes, then weights them by the
// padded ones. With dims 2, 4 padded to 2, 8, element 5 is row 1, column 1, at storage element 9.
// The sizes must not be zero.
char* element_address(FlatView const& v, uint64_t i) {
  uint64_t off = 0, stride = 1;
  for (unsigned k = v.rank; k-- > 0;) {
    off += (i % v.dims[k]) * stride;
    i /= v.dims[k];
    stride *= v.padded[k];
  }
  return v.data + off * v.elem_bytes;
}

// Bytes of the whole storage, padding included.
uint64_t storage_span(FlatView const& v) {
  uint64_t n = v.elem_bytes;
  for (unsigned i = 0; i < v.rank; ++i) n *= v.padded[i];
  return n;
}

}  // namespace

unsigned codec_bytes(Codec c) {
  switch (c) {
    case Codec::kU8:
    case Codec::kI8:
      return 1;
    case Codec::kU16:
    case Codec::kI16:
    case Codec::kHalf:
      return 2;
    default:
      return 4;
  }
}

// Tells the codec by the interface's dynamic type. A null or unknown interface matches none of the
// casts and gives false, though e has been reset by then. Plain codecs keep offset 0 and scale 1.
bool encoding_of(Interface const* ifc, Encoding& e) {
  e = Encoding{Codec::kFloat, 0, 1.0f, 1.0f};
  auto scale_off = [&](auto const* so, Codec c) {
    if (so == nullptr) return false;
    e = Encoding{c, so->offset(), so->scale(), so->scale_recip()};
    return true;
  };
  if (dynamic_cast<PlainInterface<float> const*>(ifc) != nullptr) return true;
  if (dynamic_cast<PlainInterface<Float16> const*>(ifc) != nullptr) {
    e.codec = Codec::kHalf;
    return true;
  }
  if (dynamic_cast<PlainInterface<int> const*>(ifc) != nullptr) {
    e.codec = Codec::kInt;
    return true;
  }
  // The first cast that succeeds fills e and ends the chain; the others pass null and yield false.
  return scale_off(dynamic_cast<ScaleOffsetInterface<unsigned char> const*>(ifc), Codec::kU8) ||
         scale_off(dynamic_cast<ScaleOffsetInterface<signed char> const*>(ifc), Codec::kI8) ||
         scale_off(dynamic_cast<ScaleOffsetInterface<unsigned short> const*>(ifc), Codec::kU16) ||
         scale_off(dynamic_cast<ScaleOffsetInterface<short> const*>(ifc), Codec::kI16) ||
         scale_off(dynamic_cast<ScaleOffsetInterface<int> const*>(ifc), Codec::kQI32);
}

// Picks the form that convert will use, so it must succeed before convert is called. A faster form
// is taken only where its output equals the slower one's. False means that one of the interfaces
// has no codec here.
bool RunConverter::choose(Interface const* dst, Interface const* src) {
  if (!encoding_of(dst, dst_) || !encoding_of(src, src_)) return false;
  const bool codes_8 = src_.codec == Codec::kU8 || src_.codec == Codec::kI8;
  const bool codes_16 = src_.codec == Codec::kU16 || src_.codec == Codec::kI16;
  const bool quantize_8 = src_.codec == Codec::kFloat && (dst_.codec == Codec::kU8 || dst_.codec == Codec::kI8) &&
                          avx2_fma_available();
  // Equal encodings allow a byte copy only if going through float would return the same element.
  // Plain integers are left out for that reason: 16777217 reads as the float 16777216.
  if (same_encoding(dst_, src_) && (src_.codec == Codec::kFloat || ((codes_8 || codes_16) && round_trips(src_)))) {
    form_ = Form::kBytes;
  } else if (codes_8) {
    // An 8-bit source has just 256 inputs, so the table holds every possible result and serves as
    // the yardstick for the forms tried below.
    build_table8();
    bool identity = dst_bytes() == 1;
    // A table that maps every code to itself is a byte copy, even when the encodings differ.
    for (unsigned c = 0; identity && c < 256; ++c) identity = table_[c] == c;
    form_ = identity ? Form::kBytes : Form::kTable8;
    if (form_ == Form::kTable8 && dst_bytes() == 1 && avx2_fma_available()) {
      // Signed codes taken as the unsigned codes 128 above them, whose
      // values are near ratio * c + bias.
      in_flip_ = src_.codec == Codec::kI8 ? 0x80 : 0;
      out_flip_ = dst_.codec == Codec::kI8 ? 0x80 : 0;
      // The conversion written as one line, ratio * c + bias, in the shifted codes. Unsigned
      // source with offset 128 and scale 0.5, signed destination with offset 0 and reciprocal 4:
      // ratio is 2 and bias -128. Code 130 then gives 132, which is 4 after taking off the 128.
      const double ratio = double(src_.scale) * double(dst_.scale_recip);
      const double bias = double(dst_.offset) + (out_flip_ != 0 ? 128.0 : 0.0) -
                          (double(src_.offset) + (in_flip_ != 0 ? 128.0 : 0.0)) * ratio;
      uint8_t codes[256];
      // Moves each table entry to its shifted input code and shifts its result. The signed code
      // -1, byte 0xFF, lands at index 0x7F.
      for (unsigned c = 0; c < 256; ++c) codes[c ^ in_flip_] = uint8_t(table_[c] ^ out_flip_);
      if (kora::pad_ops::fit_code_map(codes, ratio, bias, code_map_)) form_ = Form::kCodeMap8;
    }
    // The vector forms over every code, each kept where it gives the table.
    const bool vector_forms = form_ == Form::kTable8 && src_.offset >= INT32_MIN + 256 && avx2_fma_available();
    uint8_t codes[256];
    for (unsigned c = 0; vector_forms && c < 256; ++c) codes[c] = uint8_t(c);
    if (vector_forms && dst_.codec == Codec::kFloat) {
      alignas(32) uint32_t bits[256];
      dequantize8_avx2(bits, codes, 256, src_.offset, src_.scale, src_.codec == Codec::kI8);
      // Compared bit for bit, so a single value that rounds differently keeps the table form.
      if (std::memcmp(bits, table_, sizeof bits) == 0) form_ = Form::kDequantize8;
    }
    if (vector_forms && (dst_.codec == Codec::kU16 || dst_.codec == Codec::kI16)) {
      uint16_t results[256];
      widen8_to16(results, codes, 256);
      if (std::memcmp(results, table_, sizeof results) == 0) form_ = Form::kWiden8To16;
    }
    if (vector_forms && dst_bytes() == 1) {
      uint8_t results[256];
      requantize8(results, codes, 256);
      if (std::memcmp(results, table_, sizeof results) == 0) form_ = Form::kRequantize8;
    }
  } else {
    // Sources that are not 8 bits wide have no table. Floats going to 8-bit codes use the vector
    // quantiser if the processor has it; the remaining pairs use the element loop.
    form_ = quantize_8 ? Form::kQuantize8 : Form::kPlain;
  }
  return true;
}

// Fills table_ with the destination element for each source byte, packed at the destination's
// element size. Signed sources are indexed by their raw byte too.
void RunConverter::build_table8() {
  uint8_t codes[256];
  for (unsigned c = 0; c < 256; ++c) codes[c] = uint8_t(c);
  if ((dst_.codec == Codec::kU8 || dst_.codec == Codec::kI8) && avx2_fma_available()) {
    // The codes' values as floats, then quantised as a float run is.
    alignas(32) float values[256];
    // This helper calls only convert_plain, which does not look at the form, so none is set.
    RunConverter to_float;
    to_float.dst_ = Encoding{Codec::kFloat, 0, 1.0f, 1.0f};
    to_float.src_ = src_;
    to_float.convert_plain(values, codes, 256);
    RunConverter quantise;
    quantise.dst_ = dst_;
    quantise.src_ = to_float.dst_;
    // Set by hand as choose is not called here. Going through the quantiser gives the table the
    // same codes as converting a float run with these values would.
    quantise.form_ = Form::kQuantize8;
    quantise.convert(table_, values, 256);
  } else {
    convert_plain(table_, codes, 256);
  }
}

void RunConverter::convert_plain(void* dst, void const* src, uint32_t n) const {
  kPlain[unsigned(dst_.codec)][unsigned(src_.codec)](dst_, src_, dst, src, n);
}

// n counts elements, not bytes. The vector forms report how many elements they did, and the rest
// is finished from the table or by the element loop.
void RunConverter::convert(void* dst, void const* src, uint32_t n) const {
  switch (form_) {
    case Form::kBytes:
      // The byte count must fit a signed 32-bit integer; pieces of 2^28 elements of 4 bytes, the
      // largest from copy_flat_runs, still do.
      vmemcpy_h(dst, src, int32_t(n * dst_bytes()));
      return;
    case Form::kTable8: {
      uint8_t const* in = static_cast<uint8_t const*>(src);
      if (dst_bytes() == 1) {
        kora::ops::lookup_bytes(static_cast<uint8_t*>(dst), in, table_, n);
      } else if (dst_bytes() == 2) {
        // table_ is a byte array, so the 16-bit entries are copied into a typed array that the
        // loop can index by code.
        uint16_t tab[256];
        std::memcpy(tab, table_, sizeof tab);
        char* out = static_cast<char*>(dst);
        for (uint32_t i = 0; i < n; ++i) std::memcpy(out + 2 * size_t(i), &tab[in[i]], 2);
      } else {
        uint32_t tab[256];
        std::memcpy(tab, table_, sizeof tab);
        char* out = static_cast<char*>(dst);
        for (uint32_t i = 0; i < n; ++i) std::memcpy(out + 4 * size_t(i), &tab[in[i]], 4);
      }
      return;
    }
    case Form::kCodeMap8:
      kora::pad_ops::map_codes_flipped(static_cast<uint8_t*>(dst), static_cast<uint8_t const*>(src), n, code_map_,
                                       in_flip_, out_flip_);
      return;
    case Form::kDequantize8: {
      auto* out = static_cast<uint32_t*>(dst);
      uint8_t const* in = static_cast<uint8_t const*>(src);
      const uint32_t done = dequantize8_avx2(out, in, n, src_.offset, src_.scale, src_.codec == Codec::kI8);
      // The table entry equals what the vector code would give, as choose compared all 256 codes
      // before taking this form.
      for (uint32_t i = done; i < n; ++i) std::memcpy(out + i, table_ + 4 * size_t(in[i]), 4);
      return;
    }
    case Form::kWiden8To16: {
      const uint32_t done = widen8_to16(dst, src, n);
      char* out = static_cast<char*>(dst);
      uint8_t const* in = static_cast<uint8_t const*>(src);
      for (uint32_t i = done; i < n; ++i) std::memcpy(out + 2 * size_t(i), table_ + 2 * size_t(in[i]), 2);
      return;
    }
    case Form::kRequantize8: {
      const uint32_t done = requantize8(dst, src, n);
      kora::ops::lookup_bytes(static_cast<uint8_t*>(dst) + done, static_cast<uint8_t const*>(src) + done, table_,
                              n - done);
      return;
    }
    case Form::kQuantize8: {
      int32_t lo, hi, nan_code;
      quantize8_bounds(lo, hi, nan_code);
      const uint32_t done = quantize8_avx2(static_cast<uint8_t*>(dst), static_cast<float const*>(src), n,
                                           dst_.scale_recip, float(dst_.offset), lo, hi, nan_code);
      // The tail starts done bytes into the destination but 4 * done bytes into the source, whose
      // elements are floats.
      convert_plain(static_cast<char*>(dst) + done, static_cast<char const*>(src) + size_t(done) * 4, n - done);
      return;
    }
    case Form::kPlain:
      convert_plain(dst, src, n);
      return;
  }
}

// Returns how many elements were written, counted from the start; the caller must supply the
// others.
uint32_t RunConverter::widen8_to16(void* dst, void const* src, uint32_t n) const {
  const bool out_signed = dst_.codec == Codec::kI16;
  return requantize8_to16_avx2(static_cast<uint16_t*>(dst), static_cast<uint8_t const*>(src), n, src_.offset,
                               src_.scale, src_.codec == Codec::kI8, dst_.scale_recip, float(dst_.offset), out_signed);
}

uint32_t RunConverter::requantize8(void* dst, void const* src, uint32_t n) const {
  return requantize8_avx2(static_cast<uint8_t*>(dst), static_cast<uint8_t const*>(src), n, src_.offset, src_.scale,
                          src_.codec == Codec::kI8, dst_.scale_recip, float(dst_.offset), dst_.codec == Codec::kI8);
}

// nan_code is the destination offset brought into the code range: an offset of 300 gives 255 for
// unsigned codes and 127 for signed ones.
void RunConverter::quantize8_bounds(int32_t& lo, int32_t& hi, int32_t& nan_code) const {
  lo = dst_.codec == Codec::kU8 ? 0 : -128;
  hi = dst_.codec == Codec::kU8 ? 255 : 127;
  nan_code = std::clamp(dst_.offset, lo, hi);
}

// Meant for a float source and an 8-bit destination only, as the bounds assume; flat_to_crouton_as
// asks quantizes_groups() first.
void RunConverter::quantize_group_row(GroupRow const& r) const {
  int32_t lo, hi, nan_code;
  quantize8_bounds(lo, hi, nan_code);
  quantize8_group_row_avx2(r, dst_.scale_recip, float(dst_.offset), lo, hi, nan_code);
}

// The layouts are tried in turn until one matches. A matching tensor without storage also gives
// false, so a true result means v.data can be used.
bool flat_view_of(Tensor const& t, FlatView& v) {
  const bool flat = view_if<Ldefs::Flat_8>(t, v) || view_if<Ldefs::Flat_16>(t, v) || view_if<Ldefs::Flat_32>(t, v) ||
                    view_if<Ldefs::Flat5D_8>(t, v) || view_if<Ldefs::Flat5D_16>(t, v) ||
                    view_if<Ldefs::Flat5D_32>(t, v) || view_if<Ldefs::Flat6D_32>(t, v);
  return flat && v.data != nullptr;
}

// Compares whole storage spans, padding included. Views that only interleave within each other's
// padding count as overlapping; buffers that merely touch do not.
bool views_overlap(FlatView const& a, FlatView const& b) {
  const uintptr_t a0 = reinterpret_cast<uintptr_t>(a.data), b0 = reinterpret_cast<uintptr_t>(b.data);
  return a0 < b0 + storage_span(b) && b0 < a0 + storage_span(a);
}

// Walks both views by the same row-major index, so their padding may differ, but dst must have as
// many logical elements as src.
void copy_flat_runs(FlatView const& dst, FlatView const& src, RunConverter const& conv) {
  const uint64_t total = element_count(src);
  if (total == 0) return;
  const uint64_t src_run = run_length(src), dst_run = run_length(dst);
  // Pieces small enough for the kernels' 32-bit byte counts.
  constexpr uint64_t kPiece = uint64_t(1) << 28;
  for (uint64_t i = 0; i < total;) {
    // A piece ends where either side's run ends. With source runs of 12 and destination runs of 8,
    // 24 elements move as 8, 4, 4 and 8.
    const uint64_t n = std::min({src_run - i % src_run, dst_run - i % dst_run, kPiece});
    conv.convert(element_address(dst, i), element_address(src, i), uint32_t(n));
    i += n;
  }
}

// Copies one row of pixels, splitting each into depth_blocks groups that go to the same offset in
// successive blocks. With 8 columns per block, first column 6 and 4 pixels, the columns are 6 and
// 7, then 0 and 1 of the next block.
void move_group_row(GroupRow const& r) {
  char* const* column = r.column;
  for (uint32_t p = 0, c = r.first_col; p < r.pixels; ++p, ++c) {
    if (c == r.cols) {
      c = 0;
      // The table lists all depth blocks of one block column together, so the next column is
      // column_entries further on.
      column += r.column_entries;
    }
    char const* from = r.src + size_t(p) * r.src_pixel_bytes;
    const uint32_t at = r.row_offset + c * r.group_bytes;
    for (uint32_t k = 0; k < r.depth_blocks; ++k) {
      std::memcpy(column[k] + at, from + size_t(k) * r.group_bytes, r.group_bytes);
    }
  }
}

void move_group_row_fast(GroupRow const& r) {
  if (avx2_fma_available()) {
    move_group_row_avx2(r);
  } else {
    move_group_row(r);
  }
}

void move_group_rows_fast(GroupRows const& g) {
  if (avx2_fma_available()) {
    move_group_rows_avx2(g);
  } else {
    for_each_group_row(g, move_group_row);
  }
}

namespace {

// Source pixels converted at a time into a crouton: a buffer of 16 KiB or one
// pixel.
constexpr uint32_t kConvertedBytes = 16384;

// Returns false, with nothing written, if dst is not of layout L or the element size differs, so
// the caller can try another layout. The extents are taken from dst; src must have the same dims.
template <typename L>
bool flat_to_crouton_as(Tensor& dst_t, FlatView const& src, RunConverter const& conv) {
  auto* dst = dynamic_cast<LayoutTensor<L>*>(&dst_t);
  if (dst == nullptr || conv.dst_bytes() != L::elem_bytes) return false;
  Shape<4> const& s = *dst->shape();
  const uint32_t B = s.dims[0], H = s.dims[1], W = s.dims[2], D = s.dims[3];
  if (B == 0 || H == 0 || W == 0 || D == 0) return true;
  constexpr unsigned eb = L::elem_bytes;
  constexpr uint32_t cols = L::block_cols;
  // Byte distance between neighbouring channels in a block. When it equals the element size, a
  // channel group can move with one memcpy.
  const uint32_t step = L::block_offset(0, 0, 1) - L::block_offset(0, 0, 0);
  char* const* const table = static_cast<char* const*>(static_cast<void*>(dst->blocktab_ptr()));
  // Whole groups at the start of their pixels' channel runs, a pixel's run
  // right after the previous pixel's in a block row.
  const bool whole_groups = step == eb && L::block_offset(0, 1, 0) - L::block_offset(0, 0, 0) == 32 * eb &&
                            s.pad[3] % 32 == 0 && D % 32 == 0;
  // Pixels whose groups move as they are: bytes, or floats quantised into
  // their blocks.
  const bool quantize_groups = whole_groups && eb == 1 && conv.quantizes_groups();
  // Quantising straight into the blocks also needs no intermediate buffer, so it shares the path
  // of the byte copy.
  const bool byte_copy = conv.is_byte_copy() || quantize_groups;
  // Offsets inside src's storage, which 32 bits count.
  const uint32_t src_pixel = src.padded[3] * src.elem_bytes;
  // Without padding between source pixels, a whole chunk converts as one run.
  const bool dense_pixels = src.padded[3] == D;
  // A converting copy converts `chunk` pixels at a time into `converted`, in
  // the destination's encoding with pixels D elements apart.
  const uint32_t converted_pixel = D * eb;
  // With 64 channels of 2 bytes a pixel takes 128 bytes, so 128 pixels are converted at a time.
  // The lower limit of 1 covers pixels larger than the buffer size. A byte copy takes the row in
  // one go.
  const uint32_t chunk = byte_copy ? W : std::max<uint32_t>(1, kConvertedBytes / converted_pixel);
  std::vector<uint8_t> converted(byte_copy ? 0 : size_t(std::min(chunk, W)) * converted_pixel);
  // Converted pixels lie close together in the buffer, while direct copies step over the source's
  // padding.
  const uint32_t pixel_bytes = byte_copy ? src_pixel : converted_pixel;
  const uint32_t column_entries = s.padded[3] / 32;
  // Whole groups that move as bytes: all rows of a batch in one pass, where
  // a row's place inside a block is its row times one step. (Floats
  // quantised into their groups keep a pass per row, which runs faster.)
  const uint32_t row_step = L::block_offset(1, 0, 0) - L::block_offset(0, 0, 0);
  bool rows_in_steps = true;
  // GroupRows describes rows by a single step, so the offset of every row in a block is checked to
  // be a multiple of it.
  for (uint32_t i = 0; i < L::block_rows; ++i) {
    rows_in_steps = rows_in_steps && L::block_offset(i, 0, 0) == i * row_step;
  }
  if (whole_groups && conv.is_byte_copy() && rows_in_steps) {
    for (uint32_t b = 0; b < B; ++b) {
      const uint32_t bp = b + s.pad[0], hp = s.pad[1], wp = s.pad[2];
      GroupRows g;
      g.first.column = table + L::block_index(s, bp, hp, wp, s.pad[3]);
      g.first.column_entries = column_entries;
      g.first.depth_blocks = D / 32;
      g.first.cols = cols;
      // Padding on the left may place the first pixel in the middle of a block.
      g.first.first_col = wp % cols;
      g.first.row_offset = L::block_offset(hp, 0, 0);
      g.first.pixels = W;
      g.first.group_bytes = 32 * eb;
      g.first.src = src.data + size_t(b) * src.padded[1] * src.padded[2] * src_pixel;
      g.first.src_pixel_bytes = src_pixel;
      g.rows = H;
      g.first_row = hp % L::block_rows;
      g.block_rows = L::block_rows;
      g.row_step = row_step;
      // Table entries from one row of blocks to the next. A padded width of 32 with 8 columns per
      // block and a padded depth of 64 gives 4 * 2 = 8.
      g.block_row_entries = (s.padded[2] / cols) * column_entries;
      g.src_row_bytes = src.padded[2] * src_pixel;
      move_group_rows_fast(g);
    }
    return true;
  }
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t h = 0; h < H; ++h) {
      char const* row = src.data + (b * src.padded[1] + h) * src.padded[2] * src_pixel;
      const uint32_t bp = b + s.pad[0], hp = h + s.pad[1], dp = s.pad[3];
      for (uint32_t w = 0; w < W;) {
        const uint32_t n = std::min(W - w, chunk);
        char const* pixels = row + size_t(w) * src_pixel;
        if (!byte_copy) {
          char* to = reinterpret_cast<char*>(converted.data());
          if (dense_pixels) {
            conv.convert(to, pixels, n * D);
          } else {
            // Converts pixel by pixel to leave out the source's channel padding; the buffer gets
            // the pixels without gaps.
            for (uint32_t k = 0; k < n; ++k) {
              conv.convert(to + size_t(k) * converted_pixel, pixels + size_t(k) * src_pixel, D);
            }
          }
          pixels = to;
        }
        const uint32_t wp = w + s.pad[2];
        char* const* column = table + L::block_index(s, bp, hp, wp, dp);
        if (whole_groups) {
          GroupRow r;
          r.column = column;
          r.column_entries = column_entries;
          r.depth_blocks = D / 32;
          r.cols = cols;
          r.first_col = wp % cols;
          r.row_offset = L::block_offset(hp, 0, 0);
          r.pixels = n;
          r.group_bytes = 32 * eb;
          r.src = pixels;
          r.src_pixel_bytes = pixel_bytes;
          // Here pixels still points at the source floats, as nothing was converted into the
          // buffer.
          if (quantize_groups) {
            conv.quantize_group_row(r);
          } else {
            move_group_row_fast(r);
          }
          w += n;
          continue;
        }
        // A pixel's first channel group, then one group per following depth
        // block at the start of the block's channel run.
        for (uint32_t k = 0; k < n; ++k, pixels += pixel_bytes) {
          // block_index already chose the column of the first pixel, so only a boundary crossed
          // after it moves to the next block column.
          if (k != 0 && (wp + k) % cols == 0) column += column_entries;
          char* const* blocks = column;
          const uint32_t run_start = L::block_offset(hp, wp + k, 0);
          char* first = blocks[0] + L::block_offset(hp, wp + k, dp);
          for (uint32_t d = 0; d < D;) {
            // The depth padding shortens the first group. With 40 channels and a pad of 8 the
            // groups are 24 and 16; after the first, each begins at a block's channel 0.
            const uint32_t m = std::min(D - d, 32 - (d + dp) % 32);
            char const* from = pixels + size_t(d) * eb;
            if (step == eb) {
              std::memcpy(first, from, size_t(m) * eb);
            } else {
              for (uint32_t i = 0; i < m; ++i) std::memcpy(first + size_t(i) * step, from + size_t(i) * eb, eb);
            }
            d += m;
            // The test keeps the table from being read past the pixel's last block.
            if (d < D) first = *++blocks + run_start;
          }
        }
        w += n;
      }
    }
  return true;
}

}  // namespace

namespace {

// The logical extent of one block: rows, columns and channels (padded
// positions) [r0, r1), [c0, c1), [e0, e1).
struct BlockPart {
  uint32_t r0, r1, c0, c1, e0, e1;
};

// fn(k, part) for every block k holding logical elements, in table order.
template <typename L, typename F>
void for_each_logical_block(Shape<4> const& s, F&& fn) {
  constexpr uint32_t BH = L::block_rows, BW = L::block_cols;
  // Ends are padded positions, and each loop starts at the block containing the first logical
  // element. With 8 rows per block, a top pad of 3 and 10 rows, the blocks at 0 and 8 are visited
  // with rows 3 to 8 and 8 to 13. Blocks of pure padding are not visited.
  const uint32_t h_end = s.pad[1] + s.dims[1], w_end = s.pad[2] + s.dims[2], d_end = s.pad[3] + s.dims[3];
  for (uint32_t b = s.pad[0]; b < s.pad[0] + s.dims[0]; ++b)
    for (uint32_t h0 = s.pad[1] / BH * BH; h0 < h_end; h0 += BH)
      for (uint32_t w0 = s.pad[2] / BW * BW; w0 < w_end; w0 += BW)
        for (uint32_t d0 = s.pad[3] / 32 * 32; d0 < d_end; d0 += 32) {
          const BlockPart p{std::max(h0, uint32_t(s.pad[1])), std::min(h0 + BH, h_end),
                            std::max(w0, uint32_t(s.pad[2])), std::min(w0 + BW, w_end),
                            std::max(d0, uint32_t(s.pad[3])), std::min(d0 + 32, d_end)};
          fn(L::block_index(s, b, h0, w0, d0), p);
        }
}

// Converts between two tensors of the same layout and identical shape, where block k holds the
// same elements on both sides. False means that nothing has been written and the caller needs
// another way.
template <typename L>
bool crouton_to_crouton_as(Tensor& dst_t, Tensor const& src_t, RunConverter const& conv) {
  auto* dst = dynamic_cast<LayoutTensor<L>*>(&dst_t);
  auto const* src = dynamic_cast<LayoutTensor<L> const*>(&src_t);
  if (dst == nullptr || src == nullptr) return false;
  if (conv.dst_bytes() != L::elem_bytes || conv.src_bytes() != L::elem_bytes) return false;
  Shape<4> const& s = *dst->shape();
  Shape<4> const& t = *src->shape();
  for (unsigned i = 0; i < 4; ++i)
    if (s.dims[i] != t.dims[i] || s.pad[i] != t.pad[i] || s.padded[i] != t.padded[i]) return false;
  const uint32_t n_blocks = L::nblocks(s);
  // Both tables must cover every block of the shape before an entry is read.
  if (dst->blocktab_len() < n_blocks || src->blocktab_len() < n_blocks) return false;
  char* const* out = static_cast<char* const*>(static_cast<void*>(dst->blocktab_ptr()));
  char* const* in = static_cast<char* const*>(static_cast<void*>(src->blocktab_ptr()));
  // The blocks with logical elements: each side's byte span, and whether
  // every one is the same block on both sides (a copy in place).
  uintptr_t out_lo = UINTPTR_MAX, out_hi = 0, in_lo = UINTPTR_MAX, in_hi = 0;
  bool in_place = true;
  // A first pass that only looks at addresses, so a refusal can still come before the first write.
  for_each_logical_block<L>(s, [&](uint32_t k, BlockPart const&) {
    const uintptr_t o = reinterpret_cast<uintptr_t>(out[k]), i = reinterpret_cast<uintptr_t>(in[k]);
    out_lo = std::min(out_lo, o);
    out_hi = std::max(out_hi, o + L::block_bytes);
    in_lo = std::min(in_lo, i);
    in_hi = std::max(in_hi, i + L::block_bytes);
    in_place = in_place && o == i;
  });
  if (in_place) {
    // With a conversion, an in-place copy goes on: each element is then replaced by its own
    // converted value.
    if (conv.is_byte_copy()) return true;  // every element is already its own copy
  } else if (out_lo < in_hi && in_lo < out_hi) {
    // Writing one block could destroy a source block not read yet. The test uses the overall
    // spans, so blocks that interleave without sharing memory are refused too.
    return false;
  }
  constexpr unsigned eb = L::elem_bytes;
  const uint32_t step = L::block_offset(0, 0, 1) - L::block_offset(0, 0, 0);
  // Whole blocks that follow each other in memory on both sides convert as
  // one run.
  char* run_out = nullptr;
  char const* run_in = nullptr;
  uint32_t run_blocks = 0;
  // Converts the collected run, if there is one, and starts afresh. It must run before a new run
  // begins and once after the last block.
  auto flush = [&] {
    if (run_blocks != 0) conv.convert(run_out, run_in, run_blocks * (L::block_bytes / eb));
    run_blocks = 0;
  };
  for_each_logical_block<L>(s, [&](uint32_t k, BlockPart const& p) {
    // A block is full when all its rows, columns and 32 channels are logical. The order of
    // elements inside does not matter then, as it is the same on both sides.
    if (p.r1 - p.r0 == L::block_rows && p.c1 - p.c0 == L::block_cols && p.e1 - p.e0 == 32) {
      const uint32_t ahead = run_blocks * L::block_bytes;
      // The block joins the run only if it follows directly in memory on both sides. The cap
      // bounds the run's length, since convert takes a 32-bit element count.
      if (run_blocks != 0 && run_blocks < (1u << 16) && out[k] == run_out + ahead && in[k] == run_in + ahead) {
        ++run_blocks;
        return;
      }
      flush();
      run_out = out[k];
      run_in = in[k];
      run_blocks = 1;
      return;
    }
    // A partly filled block converts only its logical elements, so the destination's padding is
    // left as it was. Channels that are not adjacent in memory go one at a time.
    for (uint32_t h = p.r0; h < p.r1; ++h)
      for (uint32_t w = p.c0; w < p.c1; ++w) {
        if (step == eb) {
          const uint32_t at = L::block_offset(h, w, p.e0);
          conv.convert(out[k] + at, in[k] + at, p.e1 - p.e0);
          continue;
        }
        for (uint32_t d = p.e0; d < p.e1; ++d) {
          const uint32_t at = L::block_offset(h, w, d);
          conv.convert(out[k] + at, in[k] + at, 1);
        }
      }
  });
  // The last run is still waiting when the walk ends.
  flush();
  return true;
}

}  // namespace

// Tries the three element sizes in turn. False covers both a tensor of another layout and a pair
// that was refused for its shape or overlap.
bool copy_crouton_to_crouton(Tensor& dst, Tensor const& src, RunConverter const& conv) {
  if (dst.rank() != 4 || src.rank() != 4) return false;
  return crouton_to_crouton_as<Ldefs::Crouton_8>(dst, src, conv) ||
         crouton_to_crouton_as<Ldefs::Crouton_16>(dst, src, conv) ||
         crouton_to_crouton_as<Ldefs::Crouton_32>(dst, src, conv);
}

// Only rank 4 can match a crouton layout. On false, dst has not been changed.
bool copy_flat_to_crouton(Tensor& dst, FlatView const& src, RunConverter const& conv) {
  if (src.rank != 4) return false;

  return flat_to_crouton_as<Ldefs::Crouton_8>(dst, src, conv) || flat_to_crouton_as<Ldefs::Crouton_16>(dst, src, conv) ||
         flat_to_crouton_as<Ldefs::Crouton_32>(dst, src, conv);
}

}  // namespace kora::element_runs
