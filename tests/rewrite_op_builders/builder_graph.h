#pragma once
// Synthetic OpDef graphs for the rule-time builders of the op files, and
// running a strategy or parameter constant through the op that reads it.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../ops_transpose_gather/tg_util.h"
#include "../rewrite/rewrite_test_util.h"
#include "rewrite/rule_apply.h"

namespace obtest {

using rw_test::odef;
using rw_test::tag;

class BuilderGraph : public ::testing::Test, public rw_test::GraphFixture {
 protected:
  static void SetUpTestSuite() { rw_test::reset_process(); }

  // A plain node (no tensor) "t::name", or the name as it stands with "::".
  OpRef plain(char const* name, OutputDef const& o, std::vector<OpRef> ins = {}) {
    return node(name, next_id(), std::move(ins), o)->id;
  }
  template <typename E>
  OpRef constant(DType t, std::vector<unsigned> dims, std::vector<E> const& v) {
    const OutputDef o = odef(t, std::move(dims));
    const unsigned long long id = next_id();
    EXPECT_EQ(defs.internal_const_node(id, &o, reinterpret_cast<unsigned char const*>(v.data()),
                                       unsigned(v.size() * sizeof(E))),
              0);
    return id;
  }
  OpDef const& at(OpRef r) const { return *defs.find(r.id); }
  template <typename E>
  std::vector<E> values(OpRef r) const {
    OpDef const& d = at(r);
    std::vector<E> v(d.const_data_len() / sizeof(E));
    if (!v.empty()) std::memcpy(v.data(), d.const_data_ptr(), v.size() * sizeof(E));
    return v;
  }
  std::vector<unsigned> dims_of(OpRef r) const {
    OutputDef const& o = at(r).output_def;
    return std::vector<unsigned>(o.dims, o.dims + o.rank);
  }
  size_t node_count() const { return defs.opdefs().size(); }

  kora::GraphOptContext rp{g};

 private:
  unsigned long long next_id() { return (1ull << 32) | ++serial_; }
  unsigned serial_ = 0;
};

// Random bytes of a fixed seed.
inline void random_fill(void* p, size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  auto* b = static_cast<uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(gen() >> 13);
}

// Captures standard output around f; returns what was written.
template <typename F>
std::string captured(F&& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

}  // namespace obtest
