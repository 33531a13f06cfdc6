// z::Pad and z::Pad_value: the block-copy and channel-run forms against the
// element-by-element reference, byte for byte over the output's whole
// storage (cells past the output's dims included), for encodings that keep
// every code and for requantising ones.
#include <limits>

#include "pad_block_copy.h"
#include "pad_harness.h"

namespace {

using namespace padtest;
using namespace Tdefs;

struct Geometry {
  std::vector<uint32_t> in, out;
  std::array<unsigned, 4> in_pads, out_pads;
  std::array<float, 8> amounts;
};

// Odd sizes with leading pads on both sides (runs cut by both tensors'
// channel groups, rows shorter than a block); an output of whole blocks
// without leading pads; a depth of exactly 32 moved by 31 in the input's
// blocks.
const Geometry kGeometries[] = {
    {{2, 5, 6, 33}, {3, 8, 10, 35}, {0, 3, 2, 1}, {0, 1, 3, 0}, {0, 1, 2, 1, 1, 3, 0, 2}},
    {{1, 9, 5, 20}, {1, 16, 8, 64}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 3, 4, 2, 1, 31, 13}},
    {{1, 3, 7, 32}, {2, 4, 9, 96}, {0, 7, 1, 31}, {0, 2, 0, 0}, {1, 0, 0, 1, 1, 1, 32, 32}},
    // Whole channel groups in both tensors (the vector and column-pair
    // forms): 16-bit columns of the same parity in both, then of the other
    // parity with a last column alone in its pair.
    {{1, 4, 5, 64}, {2, 6, 9, 96}, {0, 1, 2, 0}, {0, 3, 1, 0}, {1, 0, 1, 1, 3, 1, 32, 0}},
    {{1, 3, 6, 32}, {1, 5, 9, 64}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 1, 1, 1, 2, 0, 32}},
    // The depth unchanged (flat rows of whole pixels), width padded after
    // only.
    {{2, 3, 5, 7}, {3, 6, 6, 7}, {0, 1, 1, 3}, {0, 0, 2, 0}, {1, 0, 2, 1, 0, 1, 0, 0}},
    // Depth pads inside a group on both sides, lined up in both tensors'
    // groups (the output's first and last groups hold cells past its dims).
    {{1, 3, 6, 20}, {2, 6, 9, 30}, {0, 1, 1, 10}, {0, 2, 1, 7}, {1, 0, 2, 1, 1, 2, 3, 7}},
    // Whole groups, an output block row read from two input block rows;
    // 16-bit columns moved by an odd and by an even count.
    {{1, 12, 6, 64}, {1, 15, 9, 64}, {0, 5, 1, 0}, {0, 0, 0, 0}, {0, 0, 2, 1, 2, 1, 0, 0}},
    {{1, 12, 6, 64}, {1, 15, 9, 64}, {0, 5, 0, 0}, {0, 0, 0, 0}, {0, 0, 2, 1, 2, 1, 0, 0}},
};

template <typename T>
std::vector<uint8_t> bytes_of(CT<T> const& t) {
  if constexpr (CT<T>::layout::chunked) {
    std::vector<uint8_t> v(size_t(t.blocktab_len()) * 2048);
    for (unsigned i = 0; i < t.blocktab_len(); ++i) std::memcpy(v.data() + 2048 * i, t.blocktab_ptr()[i], 2048);
    return v;
  } else {
    std::vector<uint8_t> v(t.total_storage_bytes());
    std::memcpy(v.data(), t.data_ptr(), v.size());
    return v;
  }
}

template <typename T>
void clear(CT<T> const& t) {
  if constexpr (CT<T>::layout::chunked) {
    fill_blocks(t, 0xEE);
  } else {
    std::memset(static_cast<void*>(t.data_ptr()), 0xEE, t.total_storage_bytes());
  }
}

// One op of type T run by the reference and by the fast forms: the two
// outputs agree in every byte. Encodings (offset, scale) of in and out; the
// input's codes are a pattern under mask.
template <typename T>
void same_as_reference(char const* sig, Geometry const& g, int32_t zi, float si, int32_t zo, float so,
                       uint32_t mask, float value) {
  using E = raw_t<T>;
  SCOPED_TRACE(sig);
  Chain c;
  CT<T>* in;
  CT<T>* out;
  if constexpr (CT<T>::layout::chunked) {
    in = c.crouton<T>(g.in, g.in_pads, zi, si);
    out = c.crouton<T>(g.out, g.out_pads, zo, so);
  } else {
    in = c.flat<T>(g.in, zi, si);
    out = c.flat<T>(g.out, zo, so);
  }
  fill_pattern<E>(*in, 5, mask);
  if constexpr (std::is_same_v<typename CT<T>::element_type, Float16>) {
    // Every half code: an infinity and quiet and signalling NaNs among them.
    if (mask == 0xFFFF) {
      el<E>(*in, 0, 0, 0, 0) = 0x7C00;
      el<E>(*in, 0, 1, 1, 1) = 0xFE01;
      el<E>(*in, long(g.in[0]) - 1, long(g.in[1]) - 1, long(g.in[2]) - 1, long(g.in[3]) - 1) = 0xFC00;
      el<E>(*in, 0, 0, long(g.in[2]) - 1, 3) = 0x7E55;
    }
  }
  using Elem = typename CT<T>::element_type;
  if constexpr (std::is_same_v<Elem, uint16_t> || std::is_same_v<Elem, int32_t> || std::is_same_v<Elem, int>) {
    // The end codes, and those next to them, at the corners.
    if (mask == std::numeric_limits<E>::max()) {
      const E top = E(mask), bottom = std::is_same_v<Elem, uint16_t> ? E(0) : E(0x80000000u);
      const long last[4] = {long(g.in[0]) - 1, long(g.in[1]) - 1, long(g.in[2]) - 1, long(g.in[3]) - 1};
      el<E>(*in, 0, 0, 0, 0) = bottom;
      el<E>(*in, 0, 0, 0, last[3]) = E(bottom + 1);
      el<E>(*in, last[0], last[1], last[2], last[3]) = top;
      el<E>(*in, last[0], last[1], last[2], 0) = E(top - 1);
    }
  }
  auto* pads = pads_f(c, g.amounts);
  OpSpec pad_op{sig, {in, pads}, {out}, {}};
  if (std::strncmp(sig, "Pad_value", 9) == 0) pad_op.inputs.push_back(scalar_f(c, value));
  auto ops = c.load({pad_op});
  ASSERT_EQ(ops.size(), 1u);
  clear(*out);
  kora::pad_ops::set_pad_reference_paths(true);
  const int rc_ref = c.run(ops);
  kora::pad_ops::set_pad_reference_paths(false);
  ASSERT_EQ(rc_ref, 0);
  const std::vector<uint8_t> want = bytes_of(*out);
  for (auto form : {kora::pad_ops::SlicePadForm::automatic, kora::pad_ops::SlicePadForm::rectangles}) {
    clear(*out);
    kora::pad_ops::set_slicepad_form(form);
    const int rc = c.run(ops);
    kora::pad_ops::set_slicepad_form(kora::pad_ops::SlicePadForm::automatic);
    ASSERT_EQ(rc, 0);
    const std::vector<uint8_t> got = bytes_of(*out);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(int(got[i]), int(want[i])) << "byte " << i;
  }
}

TEST(PadFastForms, CodesKeptCopyLikeTheReference) {
  for (Geometry const& g : kGeometries) {
    same_as_reference<QUint8Crouton>("Pad@cB*2.t", g, 7, 0.25f, 7, 0.25f, 0xFF, 0);
    same_as_reference<QUint8Crouton>("Pad_value@cB*2.t*2", g, 7, 0.25f, 7, 0.25f, 0xFF, 3.0f);
    same_as_reference<QUint16Crouton>("Pad@cH*2.t", g, 300, 0.5f, 300, 0.5f, 0xFFFF, 0);
    // Half values without infinities or NaNs (bit 14 clear).
    same_as_reference<F16Crouton>("Pad@ce*2.t", g, 0, 1.0f, 0, 1.0f, 0xBFFF, 0);
    same_as_reference<F16Crouton>("Pad_value@ce*2.t*2", g, 0, 1.0f, 0, 1.0f, 0xBFFF, 70000.0f);
    same_as_reference<PlainFloat16>("Pad@fe*2.t", g, 0, 1.0f, 0, 1.0f, 0xBFFF, 0);
    same_as_reference<PlainFloat>("Pad@ff*2.t", g, 0, 1.0f, 0, 1.0f, 0xFFFFFFFFu, 0);
    same_as_reference<PlainFloat>("Pad_value@ff*2.t*2", g, 0, 1.0f, 0, 1.0f, 0xFFFFFFFFu, -2.5f);
  }
}

TEST(PadFastForms, RequantisingRunsLikeTheReference) {
  for (Geometry const& g : kGeometries) {
    same_as_reference<QUint8Crouton>("Pad@cB*2.t", g, 10, 0.5f, 128, 1.0f / 3.0f, 0xFF, 0);
    // Same scale, other offset: codes near the ends clamp.
    same_as_reference<QUint8Crouton>("Pad_value@cB*2.t*2", g, 7, 0.25f, 9, 0.25f, 0xFF, 1000.0f);
    // Twice the scale (every other code a tie, to even); a negative output
    // scale (codes falling).
    same_as_reference<QUint8Crouton>("Pad@cB*2.t", g, 10, 0.25f, 128, 0.5f, 0xFF, 0);
    same_as_reference<QUint8Crouton>("Pad@cB*2.t", g, 7, 0.25f, 200, -0.5f, 0xFF, 0);
    same_as_reference<QUint16Crouton>("Pad@cH*2.t", g, 300, 0.5f, 1000, 0.75f, 0xFFFF, 0);
    // 16-bit codes: one and a half times the scale (every other code a
    // tie, to even) with both ends clamped; half the scale (ties) inside
    // the range; results far past the int32 range at both ends; zero
    // points at the edges of what the vector lanes take, and one past.
    same_as_reference<QUint16Crouton>("Pad@cH*2.t", g, 32768, 0.75f, 32768, 0.5f, 0xFFFF, 0);
    same_as_reference<QUint16Crouton>("Pad@cH*2.t", g, 32000, 0.25f, 32767, 0.5f, 0xFFFF, 0);
    same_as_reference<QUint16Crouton>("Pad@cH*2.t", g, 30000, 1.0f, 100, 1e-5f, 0xFFFF, 0);
    same_as_reference<QUint16Crouton>("Pad@cH*2.t", g, 1 << 23, 0.5f, 0, 1e-4f, 0xFFFF, 0);
    same_as_reference<QUint16Crouton>("Pad@cH*2.t", g, -(1 << 23), 1e-6f, 9, 1.0f, 0xFFFF, 0);
    same_as_reference<QUint16Crouton>("Pad@cH*2.t", g, (1 << 23) + 1, 0.5f, 0, 1.0f, 0xFFFF, 0);
    same_as_reference<F16Crouton>("Pad@ce*2.t", g, 0, 1.0f, 0, 1.0f, 0xFFFF, 0);
    same_as_reference<PlainFloat16>("Pad@fe*2.t", g, 0, 1.0f, 0, 1.0f, 0xFFFF, 0);
    same_as_reference<QInt32Crouton>("Pad@cs*2.t", g, 3, 0.5f, 3, 0.5f, 0xFFFFFFFFu, 0);
    // 32-bit codes: results inside the int32 range for every code (half
    // the scale: ties, to even), up to both ends exactly; the top reached.
    same_as_reference<QInt32Crouton>("Pad@cs*2.t", g, 3, 0.5f, 5, 1.0f, 0xFFFFFFFFu, 0);
    same_as_reference<QInt32Crouton>("Pad@cs*2.t", g, 0, 1.0f, -128, 1.0f, 0xFFFFFFFFu, 0);
    same_as_reference<QInt32Crouton>("Pad@cs*2.t", g, 0, 1.0f, 0, 1.0f, 0xFFFFFFFFu, 0);
    same_as_reference<QuantInt32>("Pad@fs*2.t", g, 3, 0.5f, 5, 1.0f, 0xFFFFFFFFu, 0);
    same_as_reference<QuantInt32>("Pad@fs*2.t", g, -5, 2.0f, 11, 0.125f, 0x00FFFFFFu, 0);
    // An infinite input scale: codes above and below the offset saturate,
    // the offset itself gives NaN (-1 for 32-bit codes, 0 for 16-bit ones).
    constexpr float inf = std::numeric_limits<float>::infinity();
    same_as_reference<QuantInt32>("Pad@fs*2.t", g, 5, inf, 0, 1.0f, 0xF, 0);
    same_as_reference<QInt32Crouton>("Pad@cs*2.t", g, 5, inf, 0, 1.0f, 0xF, 0);
    same_as_reference<QUint16Crouton>("Pad@cH*2.t", g, 5, inf, 0, 1.0f, 0xF, 0);
  }
}

}  // namespace
