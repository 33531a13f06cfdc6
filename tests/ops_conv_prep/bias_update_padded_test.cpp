// The bias update on weights with padded dims, as prepared graphs hold
// them: the sums start at the weights' leading-pad origin, and the 16-bit
// mode reads a second weight group only below the weights' channel count.
#include <vector>

#include "prep_test_util.h"
#include "serialize/deserializer.h"
#include "serialize/deserializer_registry.h"
#include "serialize/serializer.h"

namespace {

using namespace preptest;
using namespace kdu_prep;

// A weight tensor read back from its record with dimension `dim` given the
// padded size `padded` and the leading pad `pad` (shape word d | (p - d) << 16
// | pad << 24), on zeroed storage of its own. The record leaves out
// dimensions of 1, so every dimension given here is above 1.
class PaddedWeights {
 public:
  PaddedWeights(std::array<uint32_t, 4> dims, unsigned dim, uint32_t padded, uint32_t pad) {
    kora::register_weight_tensor_types();
    ConcreteTensor<Tdefs::SWeights> plain(nullptr, kdu_test::odef(DType::QInt8, dims), tg_.g());
    std::vector<uint32_t> words(256);
    kora::Serializer s(words.data(), unsigned(words.size() * 4), &tg_.alloc());
    plain.serialize(s);
    words.resize(s.total_bytes() / 4);
    // The shape record holds the four dimension words in order.
    size_t at = 0;
    for (; at + 4 <= words.size(); ++at)
      if (words[at] == dims[0] && words[at + 1] == dims[1] && words[at + 2] == dims[2] && words[at + 3] == dims[3])
        break;
    EXPECT_LE(at + 4, words.size());

    words[at + dim] = dims[dim] | ((padded - dims[dim]) << 16) | (pad << 24);
    kora::Deserializer d(reinterpret_cast<char const*>(words.data()), unsigned(words.size() * 4), &tg_.g());
    d.allocator = &tg_.alloc();
    d.graph = &tg_.g();
    t_ = kora::deserialize_tensor(nullptr, d, tg_.g());
    w_ = static_cast<ConcreteTensor<Tdefs::SWeights>*>(t_.get());
    w_->set_raw_data_despite_danger(st_.get(w_->total_storage_bytes(), 128));
  }
  ConcreteTensor<Tdefs::SWeights>& w() { return *w_; }
  // Byte at padded position (h, x, i, o), leading pads not added.
  uint8_t& at(uint32_t h, uint32_t x, uint32_t i, uint32_t o) {
    auto const& s = *w_->shape();
    return reinterpret_cast<uint8_t*>(w_->data_ptr())[Ldefs::Weights_8::byte_offset(s, h, x, i, o)];
  }

 private:
  kdu_test::TestGraph tg_;
  kdu_test::Storage st_;
  tensor_uptr t_;
  ConcreteTensor<Tdefs::SWeights>* w_ = nullptr;
};

TEST(BiasWeightUpdatePadded, SumsStartAtTheLeadingPadOrigin) {
  // Filter rows padded to 3 with one leading pad row: rows 1 and 2 are the
  // filter's. Channel 0: -12 and 2 in the filter rows, 50 in the pad row.
  PaddedWeights pw({2, 2, 32, 32}, 0, 3, 1);
  ASSERT_EQ(pw.w().shape()->pad[0], 1u);
  pw.at(1, 0, 3, 0) = uint8_t(-12);
  pw.at(2, 1, 31, 0) = 2;
  pw.at(0, 0, 0, 0) = 50;
  pw.at(0, 0, 5, 7) = 9;  // channel 7: only the pad row
  Tensors ts;
  auto& bias = ts.qwords({100, 0, 0, 0, 0, 0, 0, 107}, 32);
  auto& out = ts.make<Tdefs::QuantInt32>({1, 1, 1, 32});
  ASSERT_EQ(sumweight_bias_update(out, pw.w(), ts.int_scalar(3), ts.int_scalar(0), ts.scalar(0.0f), bias), 0);
  EXPECT_EQ(out.data_ptr()[0], 100 + 30);  // (-12 + 2) x 3 subtracted
  EXPECT_EQ(out.data_ptr()[7], 107);
}

TEST(BiasWeightUpdatePadded, SecondGroupOnlyBelowTheChannelCount) {
  // 16-bit weights as byte pairs: output channel 16 takes weight channels 32
  // (low byte) and 33 (high byte), in the second weight group. With 32
  // weight channels padded to 64 that group lies past the channel count and
  // sums to 0; with 33 channels it is read.
  for (uint32_t channels : {32u, 33u}) {
    SCOPED_TRACE(channels);
    PaddedWeights pw({2, 2, 32, channels}, 3, 64, 0);
    for (uint32_t i = 0; i < 32; ++i) {
      pw.at(0, 0, i, 32) = 0x80;  // low bytes, unsigned: 32 x 128
      pw.at(0, 0, i, 33) = 127;   // high bytes: 32 x 127
    }
    Tensors ts;
    auto& bias = ts.qwords({}, 32);
    auto& out = ts.make<Tdefs::QuantInt32>({1, 1, 1, 32});
    ASSERT_EQ(sumweight_bias_update(out, pw.w(), ts.int_scalar(65535), ts.int_scalar(2), ts.scalar(0.0f), bias), 0);
    // S = 32 x 127 + ((32 x 128 + 128) >> 8) = 4064 + 16 = 4080;
    // 4080 x 65535 = 267382800, >> 23 = 31, (31 + 1) >> 1 = 16.
    EXPECT_EQ(out.data_ptr()[16], channels > 32 ? -16 : 0);
  }
}

}  // namespace
