#pragma once
// The callable type of rule constraints and replacement builders: two words,
// an invoker and its target. Calling it calls the invoker with the target
// first, then the arguments. An OptFunction owns nothing: its target is a
// closure record in the lambda crate or a plain value.
#include <utility>

namespace kora {

template <typename Sig>
class OptFunction;

template <typename R, typename... Args>
class OptFunction<R(Args...)> {
 public:
  using invoker_t = R (*)(void*, Args...);
  using plain_fn = R (*)(Args...);

  OptFunction() = default;
  OptFunction(invoker_t inv, void* target) : invoker_(inv), target_(target) {}

  // The plain-function invoker over fn.
  static OptFunction from_plain(plain_fn fn) {
    return OptFunction(&plain_invoke, reinterpret_cast<void*>(fn));
  }
  static R plain_invoke(void* t, Args... a) { return reinterpret_cast<plain_fn>(t)(std::forward<Args>(a)...); }

  R operator()(Args... a) const { return invoker_(target_, std::forward<Args>(a)...); }

  invoker_t invoker() const { return invoker_; }
  void* target() const { return target_; }
  bool is_null() const { return invoker_ == nullptr && target_ == nullptr; }
  // Callable: an invoker is present.
  bool callable() const { return invoker_ != nullptr; }
  void clear() {
    invoker_ = nullptr;
    target_ = nullptr;
  }

 private:
  invoker_t invoker_ = nullptr;
  void* target_ = nullptr;
};

}  // namespace kora
