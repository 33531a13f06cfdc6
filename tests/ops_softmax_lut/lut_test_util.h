#pragma once
// Shared helpers of the lookup-table, softmax and activation tests: one-op
// blobs through iotest::OneOp, element access over any rank-4 tensor, and
// value sources the compiler cannot fold.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../ops_graph_io/io_test_util.h"

namespace luttest {

using namespace iotest;
template <typename T>
using CT = ConcreteTensor<T>;

inline std::vector<long> idx4(long b, long h, long w, long d) { return {b, h, w, d}; }

// Calls fn(b, h, w, d) for every index of dims.
inline void for_each_index(std::vector<uint32_t> const& dims, std::function<void(long, long, long, long)> const& fn) {
  for (long b = 0; b < long(dims[0]); ++b)
    for (long h = 0; h < long(dims[1]); ++h)
      for (long w = 0; w < long(dims[2]); ++w)
        for (long d = 0; d < long(dims[3]); ++d) fn(b, h, w, d);
}

template <typename T>
typename CT<T>::element_type& at(CT<T>* t, long b, long h, long w, long d) {
  const long i[4] = {b, h, w, d};
  return *t->element_ptr(4, i);
}

// A pseudo-random code sequence (xorshift), the same on every run.
class Codes {
 public:
  explicit Codes(uint32_t seed) : s_(seed * 2654435761u + 1u) {}
  uint32_t next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 17;
    s_ ^= s_ << 5;
    return s_;
  }

 private:
  uint32_t s_;
};

// The value v as the compiler cannot see it.
template <typename V>
V opaque(V v) {
  volatile V x = v;
  return x;
}

// Loads and runs one op; the status, or -999 when it did not load.
inline int run_op(OneOp& t, std::string const& sig, std::vector<Tensor const*> const& in,
                  std::vector<Tensor const*> const& out, std::string* log = nullptr) {
  Op* op = t.load(sig, in, out);
  if (op == nullptr) return -999;
  LogCapture cap;
  const int st = t.run(op);
  if (log != nullptr) *log = cap.text();
  return st;
}

// rne(fma(v, 1/scale, off)) clamped to [0, qmax], NaN giving 0: the
// quantisation every op applies.
inline int64_t quantise(double v, int32_t off, float scale, int64_t qmax) {
  const float y = std::fma(float(v), 1.0f / scale, float(off));
  if (std::isnan(y)) return 0;
  const double r = std::nearbyint(double(y));
  return r < 0 ? 0 : r > double(qmax) ? qmax : int64_t(r);
}

}  // namespace luttest
