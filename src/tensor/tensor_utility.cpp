// Reference element-by-element copy and compare of tensors of any layout.
#include "tensor/tensor_utility.h"

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <utility>

#include "tensor/interface.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "tensor_utility";

namespace kora {

namespace {

constexpr unsigned kMaxIndices = 8;

// src's element at coords, read through its interface, written through dst's.
inline void transfer(Tensor& dst, Tensor const& src, unsigned k, long const* coords) {
  const float v = src.interface()->read_float(src.element_addr(k, coords));
  dst.interface()->write_float(dst.element_addr(k, coords), v);
}

int copy_level(Tensor& dst, Tensor const& src, unsigned rank, unsigned level, long* coords) {
  // Still more dims than the walk can index.
  if (level == kMaxIndices) return src.dim(level) == 0 ? 0 : 7;
  const unsigned n = src.dim(level);
  if (n == 0) return 0;
  if (level + 1 == rank) {
    for (unsigned i = 0; i < n; ++i) {
      coords[level] = long(i);
      transfer(dst, src, level + 1, coords);
    }
    return 0;
  }
  for (unsigned i = 0; i < n; ++i) {
    coords[level] = long(i);
    const int r = copy_level(dst, src, rank, level + 1, coords);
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
  long coords[kMaxIndices] = {};
  const unsigned rank = src.get_dims().second;
  if (rank == 0) {  // a scalar: its one element
    transfer(dst, src, 0, coords);
    return 0;
  }
  return copy_level(dst, src, rank, 0, coords);
}

void tensor_copy_4d(Tensor& dst, Tensor const& src) {
  const std::array<unsigned, 4> dd = dst.get_dims_4();
  const std::array<unsigned, 4> sd = src.get_dims_4();
  const uint64_t dn = uint64_t(dd[0]) * dd[1] * dd[2] * dd[3];
  const uint64_t sn = uint64_t(sd[0]) * sd[1] * sd[2] * sd[3];
  if (dn != sn) {
    NN_LOG("%s:121:ERROR:tensor_copy_4d: dst holds %llu elements, src %llu\n", (unsigned long long)dn,
           (unsigned long long)sn);
    return;
  }
  long o[4] = {0, 0, 0, 0};
  long s[4];
  for (s[0] = 0; s[0] < long(sd[0]); ++s[0])
    for (s[1] = 0; s[1] < long(sd[1]); ++s[1])
      for (s[2] = 0; s[2] < long(sd[2]); ++s[2])
        for (s[3] = 0; s[3] < long(sd[3]); ++s[3]) {
          const float v = src.interface()->read_float(src.element_addr(4, s));
          dst.interface()->write_float(dst.element_addr(4, o), v);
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
  if (rank == 0) return compare_pair(a, b, 0, coords, pred);
  return compare_level(a, b, rank, 0, coords, std::move(pred));
}

}  // namespace kora
