#pragma once
// Helpers of the convolution-preparation tests: flat and weight tensors with
// their own storage, scalar and shape parameters, and raw word access.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "../tensor_layouts/tensor_test_util.h"
#include "conv_prep.h"

namespace preptest {

using kdu_test::odef;

class Tensors {
 public:
  template <typename T>
  ConcreteTensor<T>& make(std::array<uint32_t, 4> dims, int32_t offset = 0, float scale = 1.0f) {
    auto t = std::make_unique<ConcreteTensor<T>>(nullptr, odef(T::dtype, dims, offset, scale), tg_.g());
    t->set_raw_data_despite_danger(st_.get(t->total_storage_bytes() + 0, 128));
    auto& r = *t;
    owned_.push_back(std::move(t));
    return r;
  }
  // A float tensor [1, 1, 1, n] holding v (storage rounded up to 32).
  ConcreteTensor<Tdefs::PlainFloat>& floats(std::vector<float> const& v, uint32_t n = 0) {
    auto& t = make<Tdefs::PlainFloat>({1, 1, 1, n ? n : uint32_t(v.size())});
    for (size_t i = 0; i < v.size(); ++i) t.data_ptr()[i] = v[i];
    return t;
  }
  ConcreteTensor<Tdefs::QuantInt32>& qwords(std::vector<int32_t> const& v, uint32_t n = 0, float scale = 1.0f,
                                            int32_t offset = 0) {
    auto& t = make<Tdefs::QuantInt32>({1, 1, 1, n ? n : uint32_t(v.size())}, offset, scale);
    for (size_t i = 0; i < v.size(); ++i) t.data_ptr()[i] = v[i];
    return t;
  }
  // A float scalar parameter.
  Tensor& scalar(float v) { return floats({v}); }
  TensorSclrDT<DType::Int32>& int_scalar(int32_t v) {
    auto t = std::make_unique<TensorSclrDT<DType::Int32>>(v);
    auto& r = *t;
    owned_.push_back(std::move(t));
    return r;
  }
  TensorShape<4>& shape(std::array<unsigned, 4> d) {
    auto t = std::make_unique<TensorShape<4>>(d.data());
    auto& r = *t;
    owned_.push_back(std::move(t));
    return r;
  }

 private:
  kdu_test::TestGraph tg_;
  kdu_test::Storage st_;
  std::vector<std::unique_ptr<Tensor>> owned_;
};

inline uint32_t fbits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
inline float bfloat(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// Values the compiler cannot fold.
inline float opaque(float v) {
  volatile float x = v;
  return x;
}

}  // namespace preptest
