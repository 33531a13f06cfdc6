// Constant builders of replacements.
#include "rewrite/constant_builders.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "graph/graph.h"

namespace kora {

namespace {

// Largest element count of a constant: its byte length must fit 32 bits.
constexpr unsigned kMaxCount = 0x3FFFFFFFu;

// A closure in the lambda crate, under the registry mutex (packages may
// register from several threads). Closures owning a vector get their
// destructor registered by the crate.
template <typename T, typename... A>
T* closure(A&&... a) {
  // The mutex is recursive, so a thread that already holds it while registering a package can
  // still build closures.
  std::lock_guard<std::recursive_mutex> l(optimization_registry_mutex());
  return get_lambda_crate().emplace<T>(std::forward<A>(a)...);
}

template <typename T>
T const& self(void* t) {
  // The cast is unchecked: T must be the type the closure was created with. Each builder therefore
  // names the same struct in its lambda and in its closure call.
  return *static_cast<T const*>(t);
}

template <typename F>
void require_callable(F const& f, char const* what) {
  // Run while the rule is being built, so a function without an invoker fails at registration and
  // not when the rule fires.
  if (!f.callable()) throw std::invalid_argument(what);
}

void require_count(unsigned n) {
  // At 4 bytes an element, 0x3FFFFFFF elements take 0xFFFFFFFC bytes, while one more would wrap a
  // 32-bit length to 0. A count of 0 is accepted.
  if (n > kMaxCount) throw std::invalid_argument("constant array count");
}

// A count computed when the rule fires.
unsigned fired_count(int n) {
  // 0 passes, -1 throws, and 0x40000000 throws although it fits an int.
  if (n < 0 || unsigned(n) > kMaxCount) throw std::invalid_argument("constant array count");
  return unsigned(n);
}

GraphOpDefs& defs_of(Replacement& rp) { return graph_opdefs(rp.graph()); }

struct F32C {
  float v;
};
struct I32C {
  int v;
};
struct F32FuncC {
  float_value_fn f;
};
struct I32FuncC {
  int_value_fn f;
};
struct F32ArrC {
  float v;
  unsigned n;
};
struct I32ArrC {
  int v;
  unsigned n;
};
struct F32ArrFuncC {
  float_value_fn f;
  int_value_fn n;
};
struct I32ArrFuncC {
  int_value_fn f;
  int_value_fn n;
};
// Element 0 is the row count and the cells follow it, the layout that make_const_matrix_i32 reads.
struct MatC {
  std::vector<int> v;
};
struct MatFuncC {
  std::vector<int_value_fn> v;
};

}  // namespace

// The lambda captures nothing; its value reaches it through t, which points at the closure kept in
// the crate. The other builders follow the same pattern.
replacement_fn gen_ConstScalar_f32(float v) {
  return replacement_fn(
      [](void* t, Replacement& rp, OpDef const& d) { return rp.gen_Const_scalar_float(d, self<F32C>(t).v); },
      closure<F32C>(F32C{v}));
}

// The value is not known at registration: f runs each time the replacement is generated and sees
// the Replacement being built.
replacement_fn gen_ConstScalar_f32_func(float_value_fn f) {
  require_callable(f, "constant value function without invoker");
  return replacement_fn(
      [](void* t, Replacement& rp, OpDef const& d) { return rp.gen_Const_scalar_float(d, self<F32FuncC>(t).f(rp)); },
      closure<F32FuncC>(F32FuncC{f}));
}

replacement_fn gen_ConstScalar_i32(int v) {
  return replacement_fn(
      [](void* t, Replacement& rp, OpDef const& d) { return rp.gen_Const_scalar_int32(d, self<I32C>(t).v); },
      closure<I32C>(I32C{v}));
}

replacement_fn gen_ConstScalar_i32_func(int_value_fn f) {
  require_callable(f, "constant value function without invoker");
  return replacement_fn(
      [](void* t, Replacement& rp, OpDef const& d) { return rp.gen_Const_scalar_int32(d, self<I32FuncC>(t).f(rp)); },
      closure<I32FuncC>(I32FuncC{f}));
}

replacement_fn gen_ConstArr_f32(float v, unsigned n) {
  require_count(n);
  return replacement_fn(
      [](void* t, Replacement& rp, OpDef const& d) {
        F32ArrC const& c = self<F32ArrC>(t);
        return defs_of(rp).gen_Const_1D_array_float(d, c.v, c.n);
      },
      closure<F32ArrC>(F32ArrC{v, n}));
}

replacement_fn gen_ConstArr_f32_func(float_value_fn f, int_value_fn n) {
  require_callable(f, "constant value function without invoker");
  require_callable(n, "constant count function without invoker");
  return replacement_fn(
      [](void* t, Replacement& rp, OpDef const& d) {
        F32ArrFuncC const& c = self<F32ArrFuncC>(t);
        const float v = c.f(rp);
        // Range-checked before anything is generated, so a bad count throws without leaving a
        // constant behind.
        const unsigned n = fired_count(c.n(rp));
        return defs_of(rp).gen_Const_1D_array_float(d, v, n);
      },
      closure<F32ArrFuncC>(F32ArrFuncC{f, n}));
}

replacement_fn gen_ConstArr_i32(int v, unsigned n) {
  require_count(n);
  return replacement_fn(
      [](void* t, Replacement& rp, OpDef const& d) {
        I32ArrC const& c = self<I32ArrC>(t);
        return defs_of(rp).gen_Const_1D_array_int32(d, c.v, c.n);
      },
      closure<I32ArrC>(I32ArrC{v, n}));
}

replacement_fn gen_ConstArr_i32_func(int_value_fn f, int_value_fn n) {
  require_callable(f, "constant value function without invoker");
  require_callable(n, "constant count function without invoker");
  return replacement_fn(
      [](void* t, Replacement& rp, OpDef const& d) {
        I32ArrFuncC const& c = self<I32ArrFuncC>(t);
        const int v = c.f(rp);
        const unsigned n = fired_count(c.n(rp));
        return defs_of(rp).gen_Const_1D_array_int32(d, v, n);
      },
      closure<I32ArrFuncC>(I32ArrFuncC{f, n}));
}

OpRef make_const_matrix_i32(Replacement& rp, OpDef const& d, int const* v, unsigned k) {
  // An empty array must be caught before the subtraction below, where k - 1 would wrap to
  // 4294967295.
  if (v == nullptr || k == 0) throw std::invalid_argument("matrix constant without a row count");
  const unsigned n = k - 1;
  require_count(n);
  unsigned rows = 1;
  unsigned cols = n;
  // A leading value of 1 or less, including 0 and negatives, gives a single row holding every
  // cell. For {2, 1, 2, 3, 4, 5, 6}, k is 7 and n is 6, so rows is 2, cols is 3 and the shape is
  // 1x1x2x3 with 24 bytes of data.
  if (v[0] > 1) {
    rows = unsigned(v[0]);
    cols = n / rows;
  }
  OutputDef o{};
  o.rank = 4;
  o.dtype = DType::Int32;
  o.dims[0] = 1;
  o.dims[1] = 1;
  o.dims[2] = rows;
  o.dims[3] = cols;
  o.zero_offset = 0;
  o.stepsize = 1.0f;
  // v + 1 skips the row count. The byte length 4 * n can't overflow, because require_count has
  // limited n.
  return rp.gen_Const_int32_common(d, o, v + 1, 4 * n);
}

replacement_fn gen_ConstMat_i32__func(std::vector<int> v) {
  // Tested first, since size() - 1 on an empty vector would wrap around. The same checks run again
  // in make_const_matrix_i32 when the rule fires, as that function can also be called directly.
  if (v.empty()) throw std::invalid_argument("matrix constant without a row count");
  require_count(unsigned(v.size() - 1));
  return replacement_fn(
      [](void* t, Replacement& rp, OpDef const& d) {
        std::vector<int> const& m = self<MatC>(t).v;
        return make_const_matrix_i32(rp, d, m.data(), unsigned(m.size()));
      },
      closure<MatC>(MatC{std::move(v)}));
}

replacement_fn gen_ConstMat_i32__func(std::vector<int_value_fn> v) {
  if (v.empty()) throw std::invalid_argument("matrix constant without a row count");
  require_count(unsigned(v.size() - 1));
  // Covers the first function too, which computes the row count and not a cell.
  for (int_value_fn const& f : v) require_callable(f, "constant value function without invoker");
  return replacement_fn(
      [](void* t, Replacement& rp, OpDef const& d) {
        std::vector<int_value_fn> const& fs = self<MatFuncC>(t).v;
        std::vector<int> m;
        m.reserve(fs.size());
        // The functions run in vector order at each firing, so both the row count and the cells
        // can depend on the match. The results live in m only until this lambda returns.
        for (int_value_fn const& f : fs) m.push_back(f(rp));
        return make_const_matrix_i32(rp, d, m.data(), unsigned(m.size()));
      },
      closure<MatFuncC>(MatFuncC{std::move(v)}));
}

}  // namespace kora
