// Reference element-by-element copy and compare of tensors of any layout.
#include "tensor/tensor_utility.h"

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "tensor/element_runs.h"
#include "tensor/interface.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "tensor_utility";

namespace kora {

namespace {

constexpr unsigned kMaxIndices = 8;

// Elements move as the bits of a float: a float returned from a function
// passes through the x87 stack on this ABI and comes out with a signalling
// NaN quieted, so plain float and half elements are read and written as
// bits, and only other encodings go through read_float.
enum class Plain : uint8_t { kNo, kFloat, kHalf };

inline Plain plain_kind(Interface const* ifc) {
  if (dynamic_cast<PlainInterface<float> const*>(ifc) != nullptr) return Plain::kFloat;
  if (dynamic_cast<PlainInterface<Float16> const*>(ifc) != nullptr) return Plain::kHalf;
  return Plain::kNo;
}

struct ElementMover {
  Interface const* src_ifc;
  Interface const* dst_ifc;
  Plain src;
  Plain dst;
  ElementMover(Tensor const& d, Tensor const& s)
      : src_ifc(s.interface()), dst_ifc(d.interface()), src(plain_kind(src_ifc)), dst(plain_kind(dst_ifc)) {}

  void move(void* to, void const* from) const {
    uint32_t bits;
    if (src == Plain::kFloat) {
      std::memcpy(&bits, from, 4);
    } else if (src == Plain::kHalf) {
      uint16_t h;
      std::memcpy(&h, from, 2);
      bits = half_to_float_bits(h);  // a half NaN becomes a float NaN with bit 22 clear
    } else {
      bits = ifc_detail::float_to_bits(src_ifc->read_float(from));
    }
    if (dst == Plain::kFloat) {
      std::memcpy(to, &bits, 4);
    } else if (dst == Plain::kHalf) {
      const bool nan = (bits & 0x7F800000u) == 0x7F800000u && (bits & 0x7FFFFFu) != 0;
      const uint16_t h = nan ? float_bits_to_half(bits) : PlainInterface<Float16>::encode(ifc_detail::bits_to_float(bits));
      std::memcpy(to, &h, 2);
    } else {
      dst_ifc->write_float(to, ifc_detail::bits_to_float(bits));
    }
  }
};

// src's element at coords, read through its interface, written through dst's.
inline void transfer(Tensor& dst, Tensor const& src, ElementMover const& m, unsigned k, long const* coords) {
  m.move(dst.element_addr(k, coords), src.element_addr(k, coords));
}

// True when a dim the walk reaches first is 0: the walk then touches no
// element and ends with 0, and returns at once instead of walking the outer
// dims.
bool walk_is_empty(Tensor const& t, unsigned rank) {
  for (unsigned i = 0; i < rank && i <= kMaxIndices; ++i)
    if (t.dim(i) == 0) return true;
  return false;
}

int copy_level(Tensor& dst, Tensor const& src, ElementMover const& m, unsigned rank, unsigned level, long* coords) {
  // Still more dims than the walk can index.
  if (level == kMaxIndices) return src.dim(level) == 0 ? 0 : 7;
  const unsigned n = src.dim(level);
  if (n == 0) return 0;
  if (level + 1 == rank) {
    for (unsigned i = 0; i < n; ++i) {
      coords[level] = long(i);
      transfer(dst, src, m, level + 1, coords);
    }
    return 0;
  }
  for (unsigned i = 0; i < n; ++i) {
    coords[level] = long(i);
    const int r = copy_level(dst, src, m, rank, level + 1, coords);
    if ((r & 0xFF) != 0) return r;
  }
  return 0;
}

int compare_pair(Tensor const& a, Tensor const& b, unsigned k, long const* coords,
                 std::function<int(float, float)> const& pred) {
  const float vb = b.interface()->read_float(b.element_addr(k, coords));
  const float va = a.interface()->read_float(a.element_addr(k, coords));
  if (pred(vb, va) != 0) return 0;
  NN_LOG("%s:24:ERROR:lhs: %f, != rhs(.): %f\n", double(va), double(vb));
  return 255;
}

// The predicate travels by value, as every level holds its own copy.
int compare_level(Tensor const& a, Tensor const& b, unsigned rank, unsigned level, long* coords,
                  std::function<int(float, float)> pred) {
  if (level == kMaxIndices) return b.dim(level) == 0 ? 0 : 7;
  const unsigned n = b.dim(level);
  if (n == 0) return 0;
  if (level + 1 == rank) {
    for (unsigned i = 0; i < n; ++i) {
      coords[level] = long(i);
      const int r = compare_pair(a, b, level + 1, coords, pred);
      if (r != 0) return r;
    }
    return 0;
  }
  for (unsigned i = 0; i < n; ++i) {
    coords[level] = long(i);
    const int r = compare_level(a, b, rank, level + 1, coords, pred);
    if ((r & 0xFF) != 0) return r;
  }
  return 0;
}

// Flat tensors on both sides with covered encodings: whole runs converted at
// once; a flat src into a crouton dst of the same dims: channel groups of
// pixels; a crouton into a crouton of the same layout and shape: blocks. False when the element walk has to do the copy.
bool copy_by_runs(Tensor& dst, Tensor const& src) {
  element_runs::FlatView d, s;
  if (!element_runs::flat_view_of(src, s)) {
    // A crouton into a crouton of the same layout and shape: block by block.
    if (src.rank() != 4 || dst.rank() != 4 || element_runs::flat_view_of(dst, d)) return false;
    element_runs::RunConverter conv;
    return conv.choose(dst.interface(), src.interface()) && element_runs::copy_crouton_to_crouton(dst, src, conv);
  }
  const bool flat_dst = element_runs::flat_view_of(dst, d);
  if (flat_dst && element_runs::views_overlap(d, s)) return false;
  element_runs::RunConverter conv;
  if (!conv.choose(dst.interface(), src.interface())) return false;
  if (conv.src_bytes() != s.elem_bytes) return false;
  if (flat_dst) {
    if (conv.dst_bytes() != d.elem_bytes) return false;
    element_runs::copy_flat_runs(d, s, conv);
    return true;
  }
  if (dst.rank() != 4 || src.rank() != 4) return false;
  for (unsigned i = 0; i < 4; ++i)
    if (dst.dim(i) != src.dim(i)) return false;
  return element_runs::copy_flat_to_crouton(dst, s, conv);
}

}  // namespace

int check_dims(Tensor const& lhs, Tensor const& rhs) {
  const Tensor::dims_t l = lhs.get_dims();
  const Tensor::dims_t r = rhs.get_dims();
  if (l.second != r.second) {
    NN_LOG("%s:48:ERROR:rank don't match lhs=%zd rhs=%zd\n", ssize_t(l.second), ssize_t(r.second));
    return 1;
  }
  for (unsigned i = 0; i < l.second; ++i) {
    if (l.first[i] != r.first[i]) {
      NN_LOG("%s:54:ERROR:dim=%d lhs[dim]=%zd rhs[dim=%zd]\n", int(i), ssize_t(l.first[i]), ssize_t(r.first[i]));
      return 2;
    }
  }
  return 0;
}

int tensor_copy(Tensor& dst, Tensor const& src) {
  const int r = check_dims(src, dst);
  if ((r & 0xFF) != 0) return r;
  if (copy_by_runs(dst, src)) return 0;
  return tensor_copy_elements(dst, src);
}

int tensor_copy_elements(Tensor& dst, Tensor const& src) {
  const int r = check_dims(src, dst);
  if ((r & 0xFF) != 0) return r;
  long coords[kMaxIndices] = {};
  const unsigned rank = src.get_dims().second;
  if (walk_is_empty(src, rank)) return 0;
  if (rank == 0) {  // a scalar: its one element
    transfer(dst, src, ElementMover(dst, src), 0, coords);
    return 0;
  }
  return copy_level(dst, src, ElementMover(dst, src), rank, 0, coords);
}

void tensor_copy_4d(Tensor& dst, Tensor const& src) {
  const std::array<unsigned, 4> dd = dst.get_dims_4();
  const std::array<unsigned, 4> sd = src.get_dims_4();
  if (uint64_t(dd[0]) * dd[1] * dd[2] * dd[3] == uint64_t(sd[0]) * sd[1] * sd[2] * sd[3] && copy_by_runs(dst, src)) {
    return;
  }
  tensor_copy_4d_elements(dst, src);
}

void tensor_copy_4d_elements(Tensor& dst, Tensor const& src) {
  const std::array<unsigned, 4> dd = dst.get_dims_4();
  const std::array<unsigned, 4> sd = src.get_dims_4();
  const uint64_t dn = uint64_t(dd[0]) * dd[1] * dd[2] * dd[3];
  const uint64_t sn = uint64_t(sd[0]) * sd[1] * sd[2] * sd[3];
  if (dn != sn) {
    NN_LOG("%s:121:ERROR:tensor_copy_4d: dst holds %llu elements, src %llu\n", (unsigned long long)dn,
           (unsigned long long)sn);
    return;
  }
  if (sn == 0) return;
  const ElementMover mover(dst, src);
  long o[4] = {0, 0, 0, 0};
  long s[4];
  for (s[0] = 0; s[0] < long(sd[0]); ++s[0])
    for (s[1] = 0; s[1] < long(sd[1]); ++s[1])
      for (s[2] = 0; s[2] < long(sd[2]); ++s[2])
        for (s[3] = 0; s[3] < long(sd[3]); ++s[3]) {
          mover.move(dst.element_addr(4, o), src.element_addr(4, s));
          if (++o[3] == long(dd[3])) {
            o[3] = 0;
            if (++o[2] == long(dd[2])) {
              o[2] = 0;
              if (++o[1] == long(dd[1])) {
                o[1] = 0;
                ++o[0];
              }
            }
          }
        }
}

int tensor_compare(Tensor const& a, Tensor const& b, std::function<int(float, float)> pred) {
  const int r = check_dims(b, a);
  if ((r & 0xFF) != 0) return r;
  long coords[kMaxIndices] = {};
  const unsigned rank = b.get_dims().second;
  if (walk_is_empty(b, rank)) return 0;
  if (rank == 0) return compare_pair(a, b, 0, coords, pred);
  return compare_level(a, b, rank, 0, coords, std::move(pred));
}

}  // namespace kora
