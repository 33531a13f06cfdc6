#pragma once
// Helpers of the resize and reduction op tests: value fills read at run time,
// refused loads and element access by coordinates.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "../ops_graph_io/io_test_util.h"

namespace rrtest {

using namespace iotest;
template <typename T>
using CT = ConcreteTensor<T>;

inline volatile uint32_t g_salt = 0;

// A value in [-8, 8) with a pattern, never folded.
inline float value_at(uint32_t i, uint32_t seed) {
  uint32_t k = (i + seed + g_salt) * 2654435761u;
  k ^= k >> 13;
  return float(int32_t(k % 4096u) - 2048) / 256.0f;
}

inline float read_at(Tensor const* t, long b, long h, long w, long d) {
  const long c[4] = {b, h, w, d};
  return t->interface()->read_float(t->element_addr(4, c));
}
inline void write_at(Tensor* t, long b, long h, long w, long d, float v) {
  const long c[4] = {b, h, w, d};
  t->interface()->write_float(t->element_addr(4, c), v);
}
inline void fill_values(Tensor* t, uint32_t seed) {
  uint32_t i = 0;
  for (long b = 0; b < long(t->dim(0)); ++b)
    for (long h = 0; h < long(t->dim(1)); ++h)
      for (long w = 0; w < long(t->dim(2)); ++w)
        for (long d = 0; d < long(t->dim(3)); ++d) write_at(t, b, h, w, d, value_at(i++, seed));
}

// Loads sig expecting the load to be refused; the log names text.
inline void expect_refused(OneOp& t, std::string const& sig, std::vector<Tensor const*> const& in,
                           std::vector<Tensor const*> const& out, char const* text) {
  testing::TestPartResultArray failures;
  Op* op;
  std::string log;
  {
    testing::ScopedFakeTestPartResultReporter rep(testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                                                  &failures);
    LogCapture cap;
    op = t.load(sig, in, out);
    log = cap.text();
  }
  EXPECT_EQ(op, nullptr) << sig;
  EXPECT_GE(failures.size(), 1) << sig;
  EXPECT_NE(log.find(text), std::string::npos) << log;
}

// Runs op and returns (status, log text).
inline std::pair<int, std::string> run_logged(OneOp& t, Op const* op) {
  LogCapture cap;
  const int st = t.run(op);
  return {st, cap.text()};
}

inline std::vector<unsigned char> snapshot(Tensor* t) {
  unsigned char* p = bytes_of(t);
  return std::vector<unsigned char>(p, p + t->total_storage_bytes());
}

}  // namespace rrtest
