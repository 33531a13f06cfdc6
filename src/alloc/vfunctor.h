#pragma once
// kora::vfunctor_base: an abstract callable with one virtual operation;
// kora::vfunctor wraps any callable (a lambda) as one. Used where a callee
// streams results into a caller-supplied sink without templates crossing
// the interface.
#include <utility>

namespace kora {

template <class R, class... Args>
class vfunctor_base {
 public:
  virtual R operator()(Args... args) = 0;

 protected:
  ~vfunctor_base() = default;
};

template <class F, class R, class... Args>
class vfunctor final : public vfunctor_base<R, Args...> {
 public:
  explicit vfunctor(F f) : f_(std::move(f)) {}
  R operator()(Args... args) override { return f_(args...); }

 private:
  F f_;
};

// make_vfunctor<void, int const*, int>([&](int const* v, int n) { ... })
template <class R, class... Args, class F>
vfunctor<F, R, Args...> make_vfunctor(F f) {
  return vfunctor<F, R, Args...>(std::move(f));
}

}  // namespace kora
