#pragma once
// Float-to-integer conversions that never rely on an out-of-range cast.
//
// A bare static_cast from float to an integer type is undefined when the value
// does not fit (and on x86 silently yields the "integer indefinite" value), so
// every float-to-integer conversion in the runtime goes through these helpers:
//
//   kora::sat_trunc<I>(x)       rounds toward zero,
//   kora::sat_round_even<I>(x)  rounds to nearest, ties to even,
//
// and both saturate at the limits of the integer type I (any integer type up to
// 64 bits; x a float or a double). Infinities saturate like any other value
// beyond the range. A NaN has no nearest integer: it gives `nan_result`, which
// is 0 unless the caller's conversion rule names another value. Neither helper
// depends on the floating-point rounding mode, calls the math library or
// raises floating-point exceptions for in-range values.
#include <cstdint>
#include <limits>
#include <type_traits>

namespace kora {
namespace saturate_detail {

// 2^digits(I) as F: the first value above the range of I (exact in F).
template <typename I, typename F>
constexpr F upper_bound_exclusive() {
  F v = F(1);
  for (int i = 0; i < std::numeric_limits<I>::digits; ++i) v = v * F(2);
  return v;
}

// The smallest power of two from which every value of F is an integer.
template <typename F>
constexpr F integral_threshold() {
  F v = F(1);
  for (int i = 0; i < std::numeric_limits<F>::digits - 1; ++i) v = v * F(2);
  return v;
}

template <typename F>
constexpr F abs_value(F x) {
  return x < F(0) ? -x : x;
}

}  // namespace saturate_detail

// Rounds x toward zero and saturates at the limits of I; NaN gives nan_result.
template <typename I, typename F>
inline I sat_trunc(F x, I nan_result = I(0)) {
  static_assert(std::is_integral_v<I> && std::is_floating_point_v<F>);
  using L = std::numeric_limits<I>;
  constexpr F up = saturate_detail::upper_bound_exclusive<I, F>();
  if (x != x) return nan_result;
  if (x >= up) return L::max();
  if constexpr (L::is_signed) {
    if (x <= -up) return L::min();  // -up is exactly the minimum of I
  } else {
    if (x <= F(-1)) return I(0);
  }
  return static_cast<I>(x);  // |trunc(x)| now fits I
}

// Rounds x to the nearest integer, ties to even, and saturates at the limits
// of I; NaN gives nan_result.
template <typename I, typename F>
inline I sat_round_even(F x, I nan_result = I(0)) {
  static_assert(std::is_integral_v<I> && std::is_floating_point_v<F>);
  using L = std::numeric_limits<I>;
  // Wide enough for every integral value below the threshold of F.
  using W = std::conditional_t<(sizeof(F) <= 4), int32_t, int64_t>;
  constexpr F up = saturate_detail::upper_bound_exclusive<I, F>();
  constexpr F whole = saturate_detail::integral_threshold<F>();
  if (x != x) return nan_result;
  if (x >= up) return L::max();
  if constexpr (L::is_signed) {
    if (x <= -up) return L::min();
  } else {
    if (x <= F(-0.5)) return I(0);  // -0.5 itself rounds to (minus) zero
  }
  if (saturate_detail::abs_value(x) >= whole) {
    // Already an integer and inside (-up, up): a plain conversion is exact.
    return static_cast<I>(x);
  }
  W t = static_cast<W>(x);  // truncation; |x| < 2^(digits(F)-1) fits W
  F d = x - static_cast<F>(t);  // exact: both lie in the same binade or below
  if (d > F(0.5)) {
    ++t;
  } else if (d < F(-0.5)) {
    --t;
  } else if (d == F(0.5) || d == F(-0.5)) {
    if (t & 1) t += (d > F(0)) ? 1 : -1;
  }
  // Only a type narrower than W can be left by the rounding step.
  if constexpr (sizeof(I) < sizeof(W)) {
    if (t > static_cast<W>(L::max())) return L::max();
  }
  if constexpr (L::is_signed) {
    if constexpr (sizeof(I) < sizeof(W)) {
      if (t < static_cast<W>(L::min())) return L::min();
    }
  } else {
    if (t < 0) return I(0);
  }
  return static_cast<I>(t);
}

}  // namespace kora
