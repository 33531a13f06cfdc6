// z::Pad and z::Pad_value: a rank-4 tensor enlarged by amounts before and
// after each dimension, the new cells holding the pad value (0 for Pad, the
// value operand's first element for Pad_value), every element requantised
// from the input's encoding to the output's. 8-bit croutons take the
// slice-pad block copies, their codes mapped on the way where the
// requantisation changes them; flat tensors take the block copies where it
// keeps every code the input can hold; otherwise, and for 16-bit croutons,
// runs of channels are converted or copied. The plain element loop stays as
// the reference (set_pad_reference_paths).
#include <immintrin.h>

#include <vector>

#include "intrinsic/column_pair_merge.h"
#include "pad_block_copy.h"
#include "pad_bodies.h"
#include "pad_code_map.h"
#include "pad_requant_avx2.h"
#include "util/logging.h"
#include "vector_form.h"

static constexpr char kLogUnit[] = "pad";

namespace kora::pad_ops {

namespace {

// Element conversions of one tensor type: copy(out element, in element) and
// the output element of a float pad value.
template <typename T>
struct PadCodec {
  using E = elem_t<T>;
  CT<T> const& out;
  CT<T> const& in;
  E encode(float v) const {
    if constexpr (std::is_same_v<E, float>) {
      return v;
    } else if constexpr (std::is_same_v<E, Float16>) {
      return Float16::from_bits(f16_saturating_narrow(ifc_detail::float_to_bits(v)));
    } else if constexpr (std::is_same_v<E, int32_t> || std::is_same_v<E, int>) {
      return qint32_from_float(v, out.interface_scale_recip(), out.interface_offset());
    } else {
      return quant_from_float<E>(v, out.interface_scale_recip(), out.interface_offset());
    }
  }
  void copy(E* o, E const* i) const {
    if constexpr (std::is_same_v<E, float>) {
      std::memcpy(o, i, 4);  // bit copy
    } else if constexpr (std::is_same_v<E, Float16>) {
      *o = Float16::from_bits(f16_saturating_narrow(i->to_float_bits()));
    } else if constexpr (std::is_same_v<E, int32_t> || std::is_same_v<E, int>) {
      const float x = in.interface_scale() * (float(*i) - float(in.interface_offset()));
      *o = qint32_from_float(x, out.interface_scale_recip(), out.interface_offset());
    } else {  // the code less a blob's zero point of any size, in 64 bits
      const float x = in.interface_scale() * float(int64_t(*i) - in.interface_offset());
      *o = quant_from_float<E>(x, out.interface_scale_recip(), out.interface_offset());
    }
  }
};

// The eight amounts of a pads operand and the padded sizes; false (with a
// message) when an amount is NaN, the operand is not at least [1, 1, 4, 2]
// or the padded sizes are not the output's dims.
bool read_pads(Tensor const& out, Tensor const& in, Tensor const& pads, uint32_t (&before)[4], uint32_t (&size)[4],
               bool set_dims) {
  if (pads.rank() != 4 || pads.dim(2) < 4 || pads.dim(3) < 2 || pads.dim(0) < 1 || pads.dim(1) < 1) {
    NN_LOG("%s:60:ERROR:pads operand is not a [1, 1, 4, 2] tensor\n");
    return false;
  }
  if (in.rank() != 4 || out.rank() != 4) {
    NN_LOG("%s:64:ERROR:pad of a tensor that is not rank 4\n");
    return false;
  }
  uint32_t after[4];
  for (unsigned i = 0; i < 4; ++i) {
    for (unsigned j = 0; j < 2; ++j) {
      void const* p = addr4(pads, 0, 0, long(i), long(j));
      const float v = p != nullptr ? pads.interface()->read_float(p) : 0.0f;
      if (v != v) {
        NN_LOG("%s:73:ERROR:pad amount %u.%u is NaN\n", i, j);
        return false;
      }
      (j == 0 ? before[i] : after[i]) = sat_trunc<uint32_t>(v);
    }
  }
  uint64_t want[4];
  for (unsigned i = 0; i < 4; ++i) want[i] = uint64_t(in.dim(i)) + before[i] + after[i];
  if (set_dims) {
    for (unsigned i = 0; i < 4; ++i)
      if (want[i] > 0xFFFFFFFFull) {
        NN_LOG("%s:84:ERROR:padded size %u does not fit 32 bits\n", i);
        return false;
      }
    const unsigned d[4] = {unsigned(want[0]), unsigned(want[1]), unsigned(want[2]), unsigned(want[3])};
    const_cast<Tensor&>(out).set_dims(d);
  }
  for (unsigned i = 0; i < 4; ++i) {
    if (want[i] != out.dim(i)) {
      NN_LOG("%s:92:ERROR:padded size %u is %llu, the output has %u\n", i, (unsigned long long)want[i], out.dim(i));
      return false;
    }
    size[i] = uint32_t(want[i]);
  }
  return true;
}

// True when none of count half values at p is an infinity or a NaN. Four
// halves a word: an exponent of all ones carries into the half's sign bit
// when one more exponent step is added.
bool halves_finite(uint8_t const* p, size_t count) {
  constexpr uint64_t exps = 0x7C007C007C007C00ull, step = 0x0400040004000400ull, tops = 0x8000800080008000ull;
  uint64_t hit = 0;
  uint8_t const* const end = p + 2 * count;
  for (; end - p >= 8; p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    hit |= (w & exps) + step;
  }
  for (; p != end; p += 2) {
    uint16_t h;
    std::memcpy(&h, p, 2);
    hit |= uint64_t((h & 0x7C00u) + 0x0400u);
  }
  return (hit & tops) == 0;
}
// The same sixteen halves at a time.
__attribute__((target("avx2"))) bool halves_finite_avx2(uint8_t const* p, size_t count) {
  const __m256i exps = _mm256_set1_epi16(0x7C00), step = _mm256_set1_epi16(0x0400);
  __m256i hit = _mm256_setzero_si256();
  uint8_t const* const end = p + 2 * count;
  for (; end - p >= 32; p += 32) {
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(p));
    hit = _mm256_or_si256(hit, _mm256_add_epi16(_mm256_and_si256(w, exps), step));
  }
  return _mm256_movemask_epi8(_mm256_srai_epi16(hit, 15)) == 0 && halves_finite(p, size_t(end - p) / 2);
}

// count half values copied from src to dst; true when none is an infinity
// or a NaN.
__attribute__((target("avx2"))) bool copy_halves_checked_avx2(uint8_t* dst, uint8_t const* src, size_t count) {
  const __m256i exps = _mm256_set1_epi16(0x7C00), step = _mm256_set1_epi16(0x0400);
  __m256i hit = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(src + 2 * i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 2 * i), w);
    hit = _mm256_or_si256(hit, _mm256_add_epi16(_mm256_and_si256(w, exps), step));
  }
  std::memcpy(dst + 2 * i, src + 2 * i, 2 * (count - i));
  return _mm256_movemask_epi8(_mm256_srai_epi16(hit, 15)) == 0 && halves_finite(src + 2 * i, count - i);
}
bool copy_halves_checked(uint8_t* dst, uint8_t const* src, size_t count) {
  if (use_avx2()) return copy_halves_checked_avx2(dst, src, count);
  std::memcpy(dst, src, 2 * count);
  return halves_finite(src, count);
}

// A flat half-precision pad that leaves the depth as it is, row by row: a
// pad head, the input row's pixels (copied as stored, checked for
// infinities and NaNs on the way) and a pad tail. False when one was
// copied: the output must then be made by the conversion.
// A flat tensor whose rows lie at the strides of its dims.
template <typename T>
bool unpadded_flat(CT<T> const& t) {
  auto const& s = *t.shape();
  for (unsigned i = 0; i < 4; ++i)
    if (s.padded[i] != s.dims[i]) return false;
  return true;
}

template <typename T>
bool pad_flat_halves_checked(CT<T>& out, CT<T> const& in, uint32_t const* pb, uint32_t const* sz, Float16 pad) {
  uint16_t code;
  std::memcpy(&code, &pad, 2);
  uint16_t* o = reinterpret_cast<uint16_t*>(out.data_ptr());
  uint8_t const* x = reinterpret_cast<uint8_t const*>(in.data_ptr());
  const uint32_t n1 = in.dim(1), n2 = in.dim(2), d = sz[3];
  const size_t row = size_t(sz[2]) * d, head = size_t(pb[2]) * d, live = size_t(n2) * d;
  bool clean = true;
  for (uint32_t b = 0; b < sz[0]; ++b)
    for (uint32_t h = 0; h < sz[1]; ++h, o += row) {
      const bool row_in = b >= pb[0] && b - pb[0] < in.dim(0) && h >= pb[1] && h - pb[1] < n1;
      if (!row_in) {
        std::fill_n(o, row, code);
        continue;
      }
      std::fill_n(o, head, code);
      const size_t src_row = (size_t(b - pb[0]) * n1 + (h - pb[1])) * live;
      clean &= copy_halves_checked(reinterpret_cast<uint8_t*>(o + head), x + 2 * src_row, live);
      std::fill_n(o + head + live, row - head - live, code);
    }
  return clean;
}

// A 16-bit crouton pixel's 32 channels (two halfwords apart, the pointers'
// halfword parity their columns in their pairs) requantised into the other
// pixel's; the other column of the destination pair kept.
__attribute__((target("avx2,fma"))) void requantise_u16_column_avx2(uint16_t* o, uint16_t const* x,
                                                                    Requant const& q) {
  const bool px = (reinterpret_cast<uintptr_t>(x) & 2) != 0, po = (reinterpret_cast<uintptr_t>(o) & 2) != 0;
  auto const* s = reinterpret_cast<__m256i const*>(x - (px ? 1 : 0));
  auto* d = reinterpret_cast<__m256i*>(o - (po ? 1 : 0));
  const __m256i low = _mm256_set1_epi32(0xFFFF);
  for (int k = 0; k < 4; ++k) {
    const __m256i v = _mm256_loadu_si256(s + k);
    const __m256i e = px ? _mm256_srli_epi32(v, 16) : _mm256_and_si256(v, low);
    const __m256i codes = requantised_unsigned(e, q, 65535.0f);
    const __m256i old = _mm256_loadu_si256(d + k);
    const __m256i merged = po ? _mm256_or_si256(_mm256_and_si256(old, low), _mm256_slli_epi32(codes, 16))
                              : _mm256_or_si256(_mm256_andnot_si256(low, old), codes);
    _mm256_storeu_si256(d + k, merged);
  }
}

// The encodings a conversion of codes depends on.
struct EncodingKey {
  float scale, recip;
  int32_t in_off, out_off;
};
template <typename T>
EncodingKey encoding_key(PadCodec<T> const& c) {
  return EncodingKey{c.in.interface_scale(), c.out.interface_scale_recip(), c.in.interface_offset(),
                     c.out.interface_offset()};
}

// The encodings asked about most recently, per thread, with what was worked
// out for each: a graph whose pads take a few encodings in turn works each
// out once, not at every execute.
template <typename V, unsigned N = 8>
struct RecentEncodings {
  struct Entry {
    EncodingKey key{};
    bool known = false;
    V value{};
  };
  Entry entries[N];
  unsigned next = 0;
  // The entry of k, and whether it was already known (else it is a new one,
  // taking the place of the oldest).
  std::pair<V*, bool> find(EncodingKey const& k) {
    for (Entry& e : entries)
      if (e.known && std::memcmp(&k, &e.key, sizeof k) == 0) return {&e.value, true};
    Entry& e = entries[next];
    next = (next + 1) % N;
    e.key = k;
    e.known = true;
    return {&e.value, false};
  }
};

// The conversion of every 8-bit code (kept: each maps to itself) and its
// map.
struct ByteConversion {
  bool kept = false;
  ByteCodeMap map;
};
template <typename T>
ByteConversion const& byte_conversion(PadCodec<T> const& c) {
  using E = elem_t<T>;
  static_assert(sizeof(E) == 1);
  thread_local RecentEncodings<ByteConversion> recent;
  const auto [conv, known] = recent.find(encoding_key(c));
  if (known) return *conv;
  uint8_t table[256];
  conv->kept = true;
  for (unsigned v = 0; v < 256; ++v) {
    E o;
    const E i = E(v);
    c.copy(&o, &i);
    table[v] = uint8_t(o);
    conv->kept = conv->kept && o == i;
  }
  conv->map = byte_code_map(table);
  return *conv;
}

// True when the conversion gives back every code the input holds, so the
// output's cells are the input's bytes: floats always; half values when no
// stored code of the input is an infinity or a NaN (those two are changed);
// 16-bit codes when every code maps to itself (the answer kept per thread
// for the recent encodings); 32-bit codes never (a float does
// not hold them all).
template <typename T>
bool codes_kept(PadCodec<T> const& c, CT<T> const& in) {
  using E = elem_t<T>;
  if constexpr (std::is_same_v<E, float>) {
    return true;
  } else if constexpr (std::is_same_v<E, Float16>) {
    using L = typename CT<T>::layout;
    auto clean = [](uint8_t const* p, size_t count) {
      return use_avx2() ? halves_finite_avx2(p, count) : halves_finite(p, count);
    };
    if constexpr (L::chunked) {
      uint8_t const* const* tab = reinterpret_cast<uint8_t const* const*>(in.blocktab_ptr());
      for (unsigned i = 0, nb = in.blocktab_len(); i < nb; ++i)
        if (!clean(tab[i], L::block_bytes / 2)) return false;
      return true;
    } else {
      Shape<4> const& s = *in.shape();
      const uint64_t count = uint64_t(s.padded[0]) * s.padded[1] * s.padded[2] * s.padded[3];
      return clean(reinterpret_cast<uint8_t const*>(in.data_ptr()), size_t(count));
    }
  } else if constexpr (sizeof(E) == 2) {
    thread_local RecentEncodings<bool> recent;
    const auto [kept, known] = recent.find(encoding_key(c));
    if (known) return *kept;
    *kept = true;
    for (unsigned v = 0; v < (1u << 8 * sizeof(E)) && *kept; ++v) {
      E o;
      const E i = E(v);
      c.copy(&o, &i);
      *kept = o == i;
    }
    return *kept;
  } else {
    return false;
  }
}

// The padded output by runs of channels: each output pixel's depth in runs
// that stay inside one 32-channel group of the output and, where they read,
// of the input; addresses from the layouts directly. kept: the conversion
// keeps every code, so runs are copied as stored (a 16-bit crouton's whole
// groups by the column merge); otherwise converted, eight or 32 codes at a
// time where the CPU has AVX2 and FMA, else element by element.
template <typename T>
void pad_by_runs(CT<T>& out, CT<T> const& in, PadCodec<T> const& c, elem_t<T> pad, uint32_t const* pb,
                 uint32_t const* sz, bool kept) {
  using E = elem_t<T>;
  using L = typename CT<T>::layout;
  // Elements from one channel to the next (16-bit croutons interleave two
  // columns).
  constexpr uint32_t step = L::chunked && sizeof(E) == 2 ? 2 : 1;
  auto cell = [](CT<T> const& t, uint32_t b, uint32_t h, uint32_t w, uint32_t d) {
    const long idx[4] = {long(b), long(h), long(w), long(d)};
    // The layout's storage: the data of a flat tensor, the block table of a crouton.
    return static_cast<E*>(L::address(t.LayoutTensor<L>::data_ptr(), *t.shape(), idx));
  };
  // Channels from d on that lie in d's 32-channel group.
  auto group_left = [](CT<T> const& t, uint32_t d) -> uint32_t {
    if constexpr (L::chunked) {
      return 32u - (d + t.shape()->pad[3]) % 32u;
    } else {
      return ~0u;
    }
  };
  // A pixel's 32 pad channels as the column merge reads them.
  alignas(16) E pad_pixel[64];
  std::fill(std::begin(pad_pixel), std::end(pad_pixel), pad);
  auto fill_run = [&](E* o, uint32_t len) {
    if constexpr (step == 2) {
      if (len == 32) {
        kdu::kernels::merge_column_h(reinterpret_cast<uint16_t*>(o), reinterpret_cast<uint16_t const*>(pad_pixel));
        return;
      }
    }
    for (uint32_t k = 0; k < len; ++k) o[k * step] = pad;
  };
  auto copy = [](E* o, E const* x, uint32_t len) {
    if constexpr (step == 2) {
      if (len == 32) {
        kdu::kernels::merge_column_h(reinterpret_cast<uint16_t*>(o), reinterpret_cast<uint16_t const*>(x));
      } else {
        for (uint32_t k = 0; k < len; ++k) o[2 * k] = x[2 * k];
      }
    } else {
      std::memcpy(static_cast<void*>(o), x, size_t(len) * sizeof(E));
    }
  };
  const Requant q{c.in.interface_scale(), c.in.interface_offset(), c.out.interface_scale_recip(),
                  c.out.interface_offset()};
  const bool vector_codes = use_avx2() && cpu_runs_fma();
  const Requant32 q32(q);
  uint32_t n[4];
  for (unsigned i = 0; i < 4; ++i) n[i] = in.dim(i);
  // The depth in runs, the same for every pixel: each inside one channel
  // group of the output and, where it reads, of the input.
  struct Run {
    uint32_t d, len;
    bool live;
  };
  std::vector<Run> runs;
  for (uint32_t d = 0; d < sz[3];) {
    const bool live = d >= pb[3] && d - pb[3] < n[3];
    uint32_t len = std::min(sz[3] - d, group_left(out, d));
    if (live) {
      len = std::min({len, pb[3] + n[3] - d, group_left(in, d - pb[3])});
    } else if (d < pb[3]) {
      len = std::min(len, pb[3] - d);
    }
    runs.push_back({d, len, live});
    d += len;
  }
  // Elements from a pixel to the next one in the same block along width
  // (its padded column given): the next pixel of a flat row, the next slot
  // of a crouton block row (16-bit croutons: the other column of a pair, or
  // the next pair).
  // (Shapes read once: the stores below may alias them.)
  const uint32_t opw = out.shape()->pad[2], ipw = in.shape()->pad[2];
  const uint32_t opix = out.shape()->padded[3], ipix = in.shape()->padded[3];
  auto next_column = [](uint32_t pixel, uint32_t padded_w) -> uint32_t {
    if constexpr (!L::chunked) {
      return pixel;
    } else if constexpr (step == 2) {
      return padded_w % 2 == 0 ? 63 : 1;
    } else {
      (void)pixel;
      return L::block_offset(0, 1, 0) / sizeof(E);
    }
  };
  auto new_block = [](uint32_t padded_w) {
    if constexpr (L::chunked) {
      return padded_w % L::block_cols == 0;
    } else {
      return false;
    }
  };
  for (uint32_t b = 0; b < sz[0]; ++b)
    for (uint32_t h = 0; h < sz[1]; ++h) {
      const bool row_in = b >= pb[0] && b - pb[0] < n[0] && h >= pb[1] && h - pb[1] < n[1];
      for (Run const& r : runs) {
        E* o = cell(out, b, h, 0, r.d);
        E const* x = nullptr;
        E const* pair_first = nullptr;  // the first column's source of a pending column pair
        auto live_at = [&](uint32_t w) { return row_in && r.live && w >= pb[2] && w - pb[2] < n[2]; };
        for (uint32_t w = 0; w < sz[2]; ++w) {
          if (w != 0) o = new_block(w + opw) ? cell(out, b, h, w, r.d) : o + next_column(opix, w + opw);
          const bool live = live_at(w);
          if (live) {
            const uint32_t iw = w - pb[2];
            x = x == nullptr || new_block(iw + ipw) ? cell(in, b - pb[0], h - pb[1], iw, r.d - pb[3])
                                                     : x + next_column(ipix, iw + ipw);
          }
          if constexpr (step == 2) {
            // Kept codes of whole groups, a column pair at a time: both
            // columns' sources taken together, the pair written whole.
            if (kept && r.len == 32) {
              E const* src = live ? x : pad_pixel;
              if (pair_first != nullptr) {
                kdu::kernels::pair_from_columns_h(reinterpret_cast<uint16_t*>(o - 1),
                                                  reinterpret_cast<uint16_t const*>(pair_first),
                                                  reinterpret_cast<uint16_t const*>(src));
                pair_first = nullptr;
                continue;
              }
              if ((w + opw) % 2 == 0 && w + 1 < sz[2]) {
                pair_first = src;
                continue;
              }
            }
          }
          if (!live) {
            fill_run(o, r.len);
            continue;
          }
          if (kept) {
            copy(o, x, r.len);
          } else {
            uint32_t done = 0;
            if constexpr (std::is_same_v<E, uint16_t>) {
              if (vector_codes && r.len == 32 && q.u16_lanes_exact()) {
                requantise_u16_column_avx2(o, x, q);
                done = 32;
              }
            } else if constexpr (std::is_same_v<E, int32_t> || std::is_same_v<E, int>) {
              if (vector_codes) {
                done = r.len & ~7u;
                requantise_i32_avx2(reinterpret_cast<int32_t*>(o), reinterpret_cast<int32_t const*>(x), done, q32);
              }
            }
            for (uint32_t k = done; k < r.len; ++k) c.copy(o + k * step, x + k * step);
          }
        }
      }
    }
}

template <typename T>
int pad_body(CT<T>& out, CT<T> const& in, Tensor const& pads, float value) {
  uint32_t pb[4], sz[4];
  if (!read_pads(out, in, pads, pb, sz, false)) return kBadPadOperands;
  if (sz[0] == 0) return 0;
  const PadCodec<T> c{out, in};
  const elem_t<T> pad = c.encode(value);
  if (!pad_reference_paths()) {
    using E = elem_t<T>;
    if constexpr (!CT<T>::layout::chunked && std::is_same_v<E, Float16>) {
      if (pb[3] == 0 && sz[3] == in.dim(3) && unpadded_flat(in) && unpadded_flat(out) &&
          pad_flat_halves_checked<T>(out, in, pb, sz, pad))
        return 0;
    }
    if constexpr (sizeof(E) == 1) {
      static_assert(CT<T>::layout::chunked);
      ByteConversion const& bc = byte_conversion(c);
      pad_crouton_copy<T>(out, in, pb, pad, bc.kept ? nullptr : &bc.map);
    } else {
      const bool kept = codes_kept(c, in);
      if constexpr (CT<T>::layout::chunked && sizeof(E) == 2) {
        uint16_t code;
        std::memcpy(&code, &pad, 2);
        if (kept && pad_crouton16_pairs<T>(out, in, pb, code, nullptr)) return 0;
        if constexpr (std::is_same_v<E, uint16_t>) {
          const Requant q{c.in.interface_scale(), c.in.interface_offset(), c.out.interface_scale_recip(),
                          c.out.interface_offset()};
          if (!kept && pad_crouton16_pairs<T>(out, in, pb, code, &q)) return 0;
        }
      } else if constexpr (CT<T>::layout::chunked && sizeof(E) == 4) {
        if (use_avx2() && cpu_runs_fma()) {
          const Requant q{c.in.interface_scale(), c.in.interface_offset(), c.out.interface_scale_recip(),
                          c.out.interface_offset()};
          return pad_crouton_requant<T>(out, in, pb, pad, q), 0;
        }
      } else if constexpr (!CT<T>::layout::chunked && !std::is_same_v<E, int32_t> && !std::is_same_v<E, int>) {
        if (kept) return pad_flat_copy<T>(out, in, pb, pad), 0;
      }
      pad_by_runs<T>(out, in, c, pad, pb, sz, kept);
    }
    return 0;
  }
  uint32_t n[4];
  for (unsigned i = 0; i < 4; ++i) n[i] = in.dim(i);
  for (uint32_t b = 0; b < sz[0]; ++b)
    for (uint32_t h = 0; h < sz[1]; ++h) {
      const bool row_in = b >= pb[0] && b - pb[0] < n[0] && h >= pb[1] && h - pb[1] < n[1];
      for (uint32_t w = 0; w < sz[2]; ++w)
        for (uint32_t d = 0; d < sz[3]; ++d) {
          elem_t<T>* o = at(out, b, h, w, d);
          if (row_in && w >= pb[2] && w - pb[2] < n[2] && d >= pb[3] && d - pb[3] < n[3]) {
            c.copy(o, at(in, b - pb[0], h - pb[1], w - pb[2], d - pb[3]));
          } else {
            *o = pad;
          }
        }
    }
  return 0;
}

int pad_body_generic(Tensor& out, Tensor const& in, Tensor const& pads, float value) {
  uint32_t pb[4], sz[4];
  if (!read_pads(out, in, pads, pb, sz, true)) return kBadPadOperands;
  if (sz[0] == 0) return 0;
  Interface const* oi = out.interface();
  Interface const* ii = in.interface();
  for (uint32_t b = 0; b < sz[0]; ++b)
    for (uint32_t h = 0; h < sz[1]; ++h) {
      const bool row_in = b >= pb[0] && b - pb[0] < in.dim(0) && h >= pb[1] && h - pb[1] < in.dim(1);
      for (uint32_t w = 0; w < sz[2]; ++w)
        for (uint32_t d = 0; d < sz[3]; ++d) {
          float v = value;
          if (row_in && w >= pb[2] && w - pb[2] < in.dim(2) && d >= pb[3] && d - pb[3] < in.dim(3))
            v = ii->read_float(addr4(in, b - pb[0], h - pb[1], w - pb[2], d - pb[3]));
          oi->write_float(addr4(out, b, h, w, d), v);
        }
    }
  return 0;
}

}  // namespace

template <typename T>
int pad_impl(CT<T>& out, CT<T> const& in, Tensor const& pads) {
  return pad_body<T>(out, in, pads, 0.0f);
}
template <typename T>
int pad_value_impl(CT<T>& out, CT<T> const& in, Tensor const& pads, Tensor const& value) {
  return pad_body<T>(out, in, pads, first_value(value));
}
int pad_impl_generic(Tensor& out, Tensor const& in, Tensor const& pads) {
  return pad_body_generic(out, in, pads, 0.0f);
}
int pad_value_impl_generic(Tensor& out, Tensor const& in, Tensor const& pads, Tensor const& value) {
  return pad_body_generic(out, in, pads, first_value(value));
}

#define KDU_PAD_TYPE(T)                                                            \
  template int pad_impl<Tdefs::T>(CT<Tdefs::T>&, CT<Tdefs::T> const&, Tensor const&); \
  template int pad_value_impl<Tdefs::T>(CT<Tdefs::T>&, CT<Tdefs::T> const&, Tensor const&, Tensor const&);
KDU_PAD_TYPES(KDU_PAD_TYPE)
#undef KDU_PAD_TYPE

}  // namespace kora::pad_ops
