#pragma once
// Reading the depthwise convolutions' weight and bias blocks, one layout for
// every form of the kernels.
#include <cstdint>
#include <cstring>

namespace kdu::poolk {

// Tap (i, j) of channel c of slice `group` in the weight block of a k x k
// window (k 3 or 5): 3 x 3 taps sit in 128-byte rows of four per channel,
// 5 x 5 taps in 256-byte rows, the fifth column in the row's second half.
inline int8_t depthwise_weight(const int8_t* w, uint32_t group, uint32_t k, uint32_t i, uint32_t j, uint32_t c) {
  if (k == 3) return w[384 * group + 128 * i + 4 * c + j];
  return j < 4 ? w[1280 * group + 256 * i + 4 * c + j] : w[1280 * group + 256 * i + 128 + 4 * c];
}

// Channel c of slice g of a bias block: its requantisation word (shift in
// the low halfword, multiplier in the high one) and its bias.
struct DepthwiseChannel {
  uint32_t word;
  int32_t bias;
};
inline DepthwiseChannel depthwise_channel(const uint8_t* bias_block, uint32_t g, uint32_t c) {
  DepthwiseChannel ch;
  std::memcpy(&ch.word, bias_block + 256 * g + 4 * c, 4);
  std::memcpy(&ch.bias, bias_block + 256 * g + 128 + 4 * c, 4);
  return ch;
}

}  // namespace kdu::poolk
