// Pad-zap: border blocks of crouton tensors against an independent model
// of the pad cells, the placement hook, the pad-fill job and its "@BlockZap"
// program.
#include "alloc/fancy_allocator.h"
#include "op/meta_ops_common.h"
#include "pad_bodies.h"
#include "pad_harness.h"

namespace {

using namespace padtest;
using namespace Tdefs;

// Whether physical cell (row P, column Q) of a crouton tensor with logical
// height H, width W and leading pads ph, pw is a pad cell of a border block,
// and whether block (i, j) is a border block.
struct ZapModel {
  unsigned H, W, ph, pw, bw, nb_h, nb_w;
  unsigned bp() const { return (8 - (H + ph) % 8) % 8; }
  unsigned rp() const { return (bw - (W + pw) % bw) % bw; }
  bool border(unsigned i, unsigned j) const {
    return (ph > 0 && i == 0) || (bp() > 0 && i == nb_h - 1) || (pw > 0 && j == 0) || (rp() > 0 && j == nb_w - 1);
  }
  bool pad_cell(unsigned P, unsigned Q) const {
    const unsigned i = P / 8, j = Q / bw;
    return (P < ph) || (bp() > 0 && i == nb_h - 1 && P % 8 >= 8 - bp()) || (Q < pw) ||
           (rp() > 0 && j == nb_w - 1 && Q % bw >= bw - rp());
  }
};

// Runs one pad-zap row on in (leading pads ph, pw) and out (the same block
// grid, every byte 0x5C), and checks every cell of every block.
template <typename T>
void zap_case(char const* sig, std::vector<uint32_t> dims, unsigned ph, unsigned pw, uint32_t fill,
              bool layout_operand = false) {
  using E = raw_t<T>;
  constexpr unsigned bw = CT<T>::layout::block_cols;
  Chain c;
  auto* in = c.crouton<T>(dims, {0, ph, pw, 0}, 77, 0.5f);
  auto* out = c.crouton<T>(dims, {0, ph, pw, 0}, 77, 0.5f);
  for (unsigned i = 0; i < in->blocktab_len(); ++i) layouttest::fill_bytes(in->blocktab_ptr()[i], 2048, i);
  fill_blocks(*out, 0x5C);
  std::vector<Tensor const*> inputs{in};
  if (layout_operand) {
    auto* y = c.crouton<T>({1, 1, 1, 1}, {0, 3, 1, 2});
    fill_blocks(*y, 0x22);
    el<E>(*y, 0, 0, 0, 0) = E(fill);
    inputs.push_back(y);
  }
  auto ops = c.load({{sig, inputs, {out}, {}}});
  ASSERT_EQ(ops.size(), 1u);
  ASSERT_EQ(c.run(ops), 0) << sig;
  Shape<4> const& s = *in->shape();
  const ZapModel m{dims[1], dims[2], ph, pw, bw, s.padded[1] / 8, s.padded[2] / bw};
  const unsigned nb_d = s.padded[3] / 32;
  for (unsigned b = 0; b < dims[0]; ++b)
    for (unsigned i = 0; i < m.nb_h; ++i)
      for (unsigned j = 0; j < m.nb_w; ++j)
        for (unsigned k = 0; k < nb_d; ++k) {
          const unsigned idx = ((b * m.nb_h + i) * m.nb_w + j) * nb_d + k;
          auto const* o = static_cast<uint8_t const*>(out->blocktab_ptr()[idx]);
          auto const* x = static_cast<uint8_t const*>(in->blocktab_ptr()[idx]);
          for (unsigned r = 0; r < 8; ++r)
            for (unsigned col = 0; col < bw; ++col)
              for (unsigned ch = 0; ch < 32; ++ch) {
                const uint32_t off = CT<T>::layout::block_offset(r, col, ch);
                E got, want;
                std::memcpy(&got, o + off, sizeof(E));
                if (!m.border(i, j)) {
                  std::memset(&want, 0x5C, sizeof(E));
                } else if (m.pad_cell(i * 8 + r, j * bw + col)) {
                  want = E(fill);
                } else {
                  std::memcpy(&want, x + off, sizeof(E));
                }
                ASSERT_EQ(got, want) << sig << " b" << b << " blk " << i << "," << j << "," << k << " r" << r
                                     << " c" << col << " ch" << ch;
              }
        }
}

TEST(Padzap, ZapsTheBorderBlocksOfEveryLayout) {
  // 8-bit: ph 3, pw 2, H 12, W 20 (bp 1, rp 2), batch 2, two depth blocks.
  zap_case<QUint8Crouton>("Padzap_inplace@cB*2", {2, 12, 20, 40}, 3, 2, 77);
  // A single row block holding top and bottom pads; a single column block
  // with left and right pads (W 3, pw 2, rp 3).
  zap_case<QUint8Crouton_TCM>("Padzap.tcm_inplace@CB*2", {1, 3, 3, 32}, 2, 2, 77);
  // pw 4 and 5 (a whole vector, then one more column).
  zap_case<QUint8Crouton>("MaxPool_ZapPad_inplace@cB*2", {1, 9, 12, 32}, 0, 5, 0);
  zap_case<QUint8Crouton>("Padzap_inplace@cB*2", {1, 16, 4, 32}, 0, 4, 77);
  // 16-bit: pw 1 (even lanes), rp 3.
  zap_case<QUint16Crouton>("Padzap_inplace@cH*2", {2, 10, 4, 33}, 1, 1, 77);
  zap_case<F16Crouton>("MaxPool_fp16_ZapPad_inplace@ce*2", {1, 5, 6, 32}, 0, 3, 0xFC00);
  zap_case<F16Crouton_TCM>("Padzap.tcm_inplace@Ce*2", {1, 5, 6, 32}, 1, 2, 0);
  // 32-bit: pw 1.
  zap_case<QInt32Crouton>("Padzap_inplace@cs*2", {2, 7, 4, 32}, 1, 1, 77);
  zap_case<Int32Crouton_TCM>("Padzap.tcm_inplace@Ci*2", {1, 9, 3, 32}, 0, 0, 0);
  // No pads at all: nothing written.
  zap_case<QUint8Crouton>("Padzap_inplace@cB*2", {1, 8, 8, 32}, 0, 0, 77);
}

// With a layout operand the fill is its logical first element (it has
// leading pads of its own).
TEST(Padzap, LayoutOperandGivesTheFill) {
  zap_case<QUint8Crouton>("Padzap_inplace@cB*2.ycB", {2, 12, 20, 40}, 3, 2, 0x9A, true);
  zap_case<QUint16Crouton_TCM>("Padzap.tcm_inplace@CH*2.ycH", {1, 10, 6, 32}, 2, 1, 0x1234, true);
  zap_case<Int32Crouton>("Padzap_inplace@ci*2.ycI", {1, 10, 3, 32}, 2, 1, 0x12345678u, true);
}

// Leading pads of a whole block are refused when the record is read.
TEST(Padzap, LeadingPadsOfAWholeBlockAreRefused) {
  for (std::array<unsigned, 4> pads : {std::array<unsigned, 4>{0, 8, 0, 0}, std::array<unsigned, 4>{0, 0, 8, 0}}) {
    Chain c;
    auto* in = c.crouton<QUint8Crouton>({1, 4, 4, 32}, pads);
    auto* out = c.crouton<QUint8Crouton>({1, 4, 4, 32}, pads);
    iotest::LogCapture log;
    EXPECT_TRUE(c.load({{"Padzap_inplace@cB*2", {in}, {out}, {}}}, true).empty());
    EXPECT_NE(log.text().find("reach a whole block"), std::string::npos);
  }
}

// An output whose blocks do not cover the input's grid, and a generic copy
// into a smaller output, are refused when the record is read.
TEST(Padzap, OutputsThatCannotHoldTheInputAreRefused) {
  {
    Chain c;
    auto* in = c.crouton<QUint8Crouton>({1, 12, 20, 32}, {0, 3, 2, 0});
    auto* out = c.crouton<QUint8Crouton>({1, 8, 8, 32});
    iotest::LogCapture log;
    EXPECT_TRUE(c.load({{"Padzap_inplace@cB*2", {in}, {out}, {}}}, true).empty());
    EXPECT_NE(log.text().find("pad-zap output has 1 blocks for an input of 6"), std::string::npos);
  }
  {
    Chain c;
    auto* in = c.flat<PlainFloat>({1, 2, 3, 3});
    auto* out = c.flat<PlainFloat>({1, 2, 2, 3});
    iotest::LogCapture log;
    EXPECT_TRUE(c.load({{"Padzap@t*2", {in}, {out}, {}}}, true).empty());
    EXPECT_NE(log.text().find("pad-zap copy output dim 2 is 2, the input's 3"), std::string::npos);
  }
}

TEST(Padzap, FlagWordsAndRunList) {
  Chain c;
  auto* in = c.crouton<QUint8Crouton>({1, 4, 4, 32});
  auto* out = c.crouton<QUint8Crouton>({1, 4, 4, 32});
  auto* out2 = c.crouton<QUint8Crouton>({1, 4, 4, 32});
  auto* out3 = c.crouton<QUint8Crouton>({1, 4, 4, 32});
  auto ops = c.load({{"Padzap_inplace@cB*2.ycB", {in, in}, {out}, {}},
                     {"Padzap_free@cB*2.ycB", {in, in}, {out2}, {}},
                     {"MaxPool_ZapPad_free@cB*2", {in}, {out3}, {}}});
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0]->get_flag_word(), 0x20004u);
  EXPECT_NE(ops[0]->compile().first, &kora::Executable::no_op_function);
  EXPECT_EQ(ops[1]->get_flag_word(), 0x1200u);
  EXPECT_EQ(ops[1]->compile().first, &kora::Executable::no_op_function);
  EXPECT_EQ(ops[2]->get_flag_word(), 0x0u);
}

// The generic copy writes the input's elements only; FillCrouton_w fills
// every element of every block with the truncated value.
TEST(Padzap, GenericCopyAndWholeTensorFill) {
  for (bool three : {true, false}) {
    Chain c;
    auto* in = c.flat<PlainFloat>({1, 2, 2, 3});
    auto* out = c.crouton<F16Crouton>({1, 2, 2, 3}, {0, 1, 1, 0});
    for (int i = 0; i < 12; ++i) static_cast<float*>(in->raw_data())[i] = float(i) - 4.5f;
    auto ops = three ? c.load({{"Padzap@t*3", {in, in}, {out}, {}}}) : c.load({{"Padzap@t*2", {in}, {out}, {}}});
    ASSERT_EQ(c.run(ops), 0);
    for (long h = 0; h < 2; ++h)
      for (long w = 0; w < 2; ++w)
        for (long d = 0; d < 3; ++d)
          EXPECT_EQ(el<uint16_t>(*out, 0, h, w, d), Float16(el<float>(*in, 0, h, w, d)).bits());
  }
  for (float v : {-3.5f, 7.9f}) {
    Chain c;
    auto* out = c.crouton<Int32Crouton>({1, 9, 3, 33});
    auto ops = c.load({{"FillCrouton_w@ci.t", {scalar_f(c, v)}, {out}, {}}});
    ASSERT_EQ(c.run(ops), 0);
    for (unsigned i = 0; i < out->blocktab_len(); ++i)
      for (unsigned k = 0; k < 512; ++k) ASSERT_EQ(static_cast<uint32_t*>(out->blocktab_ptr()[i])[k], v < 0 ? 0u : 7u);
  }
}

// The implementation of the row without a factory, called directly.
TEST(Padzap, ConvertFp16PaddingStoresTheHalfBits) {
  Chain c;
  auto* out = c.flat<Int32>({1, 1, 1, 1});
  static_cast<int32_t*>(out->raw_data())[0] = -1;
  EXPECT_EQ(kora::pad_ops::convert_fp16_padding_impl(*out, *scalar_f(c, -2.0f)), 0);
  EXPECT_EQ(static_cast<int32_t*>(out->raw_data())[0], 0xC000);
}

TEST(PadzapPlacement, DescriptorWords) {
  using kora::pad_ops::padzap_descriptor;
  auto shape = [](unsigned H, unsigned W, unsigned ph, unsigned pw) {
    Shape<4> s{};
    s.dims[0] = 1;
    s.dims[1] = H;
    s.dims[2] = W;
    s.dims[3] = 32;
    s.pad[1] = uint8_t(ph);
    s.pad[2] = uint8_t(pw);
    return s;
  };
  EXPECT_EQ(padzap_descriptor<Ldefs::Crouton_8>(shape(12, 20, 3, 2)), 0x83C10A4Au);
  EXPECT_EQ(padzap_descriptor<Ldefs::Crouton_8>(shape(13, 20, 3, 2)), 0x83000A4Au);
  EXPECT_EQ(padzap_descriptor<Ldefs::Crouton_16>(shape(8, 6, 0, 1)), 0x00001050u);
  EXPECT_EQ(padzap_descriptor<Ldefs::Crouton_16>(shape(8, 5, 0, 2)), 0x00000C50u);
  EXPECT_EQ(padzap_descriptor<Ldefs::Crouton_16>(shape(8, 5, 0, 3)), 0x00001400u);
  EXPECT_EQ(padzap_descriptor<Ldefs::Crouton_16>(shape(8, 5, 0, 0)), 0x00000054u);
  EXPECT_EQ(padzap_descriptor<Ldefs::Crouton_32>(shape(8, 4, 0, 1)), 0x00000C4Cu);
  EXPECT_EQ(padzap_descriptor<Ldefs::Crouton_32>(shape(8, 4, 0, 0)), 0u);
}

// A loaded graph (mode 4) keeps its output's block table; mode 1 allocates;
// the planning modes give the output the input's height and width pads.
TEST(PadzapPlacement, HookByAllocatorMode) {
  for (auto mode : {kora::Allocator::AllocComplete, kora::Allocator::Mode1, kora::Allocator::Mode2}) {
    Chain c;
    auto* in = c.crouton<QUint8Crouton>({1, 12, 20, 32}, {0, 3, 2, 0});
    auto* out = c.own(std::make_unique<CT<QUint8Crouton>>(nullptr, layouttest::odef(DType::QUInt8, {1, 12, 20, 32}),
                                                          c.writer()));
    out->change_pad({0, 3, 2, 0}, *c.writer().allocator());
    out->allocate_func(*c.writer().allocator(), 0);
    auto ops = c.load({{"Padzap_inplace@cB*2.ycB", {in, in}, {out}, {}}});
    ASSERT_EQ(ops.size(), 1u);
    auto const& lout = static_cast<CT<QUint8Crouton> const&>(*ops[0]->get_input_output(0, false));
    std::vector<void*> before(lout.blocktab_ptr(), lout.blocktab_ptr() + lout.blocktab_len());
    c.set_alloc_mode(mode);
    c.allocate(ops);
    std::vector<void*> after(lout.blocktab_ptr(), lout.blocktab_ptr() + lout.blocktab_len());
    if (mode == kora::Allocator::AllocComplete) {
      EXPECT_EQ(after, before);
    }
    if (mode == kora::Allocator::Mode1) {
      for (void* p : after) EXPECT_NE(p, nullptr);
    }
    if (mode == kora::Allocator::Mode2) {
      EXPECT_EQ(lout.shape()->pad[1], 3);
      EXPECT_EQ(lout.shape()->pad[2], 2);
    }
  }
}

// The planner's side: in mode 2 the output shares the input's pad-free
// blocks and gets fresh border blocks; in mode 0 with the output in TCM the
// border blocks become a pad-fill job, whose "@BlockZap" program, once the
// blocks lie in the TCM, gives the border blocks the pad-zap kernel's
// content.
TEST(PadzapPlacement, PadFillJobThroughBlockZap) {
  Chain c;
  const std::vector<uint32_t> dims{2, 12, 20, 40};
  auto* in = c.crouton<QUint8Crouton_TCM>(dims, {0, 3, 2, 0});
  auto* y = c.crouton<QUint8Crouton_TCM>({1, 1, 1, 1});
  el<uint8_t>(*y, 0, 0, 0, 0) = 0x9D;
  Shape<4> const& s = *in->shape();
  const unsigned nb_h = s.padded[1] / 8, nb_w = s.padded[2] / 8, nb_d = s.padded[3] / 32, n = in->blocktab_len();
  ASSERT_EQ(n, 2u * nb_h * nb_w * nb_d);
  // Mode 2: table sharing.
  {
    fa::FancyAllocator a(kora::Allocator::Mode2, &c.writer());
    auto out = std::make_unique<CT<QUint8Crouton_TCM>>(nullptr, layouttest::odef(DType::QUInt8, dims), c.writer());
    kora::pad_ops::padzap_place<Ldefs::Crouton_8>(a, 5, *out, *in, *y);
    EXPECT_EQ(out->shape()->pad[1], 3);
    EXPECT_EQ(out->blocktab_len(), n);
    const ZapModel m{12, 20, 3, 2, 8, nb_h, nb_w};
    for (unsigned b = 0; b < 2; ++b)
      for (unsigned i = 0; i < nb_h; ++i)
        for (unsigned j = 0; j < nb_w; ++j)
          for (unsigned k = 0; k < nb_d; ++k) {
            const unsigned x = ((b * nb_h + i) * nb_w + j) * nb_d + k;
            EXPECT_NE(out->blocktab_ptr()[x], nullptr);
            EXPECT_EQ(out->blocktab_ptr()[x] == in->blocktab_ptr()[x], !m.border(i, j)) << x;
          }
    EXPECT_EQ(a.find_pad_fill(5), nullptr);  // only mode 0 keeps jobs
  }
  // Mode 0: the job's entries, in batch, row block, column block, depth
  // block order, with the descriptor bytes of each block.
  fa::FancyAllocator a(kora::Allocator::Mode0, &c.writer());
  auto out = std::make_unique<CT<QUint8Crouton_TCM>>(nullptr, layouttest::odef(DType::QUInt8, dims), c.writer());
  // A layout operand that is not a persistent constant gives no fill and
  // no job; its persistent clone does.
  kora::pad_ops::padzap_place<Ldefs::Crouton_8>(a, 9, *out, *in, *y);
  EXPECT_EQ(a.find_pad_fill(9), nullptr);
  auto* yp = c.own(y->persistent_clone(c.writer().allocator(), false));
  ASSERT_TRUE(kora::pad_ops::padzap_fill_value(*yp, DType::QUInt8).found);
  EXPECT_FALSE(kora::pad_ops::padzap_fill_value(*yp, DType::QUInt16).found);
  out = std::make_unique<CT<QUint8Crouton_TCM>>(nullptr, layouttest::odef(DType::QUInt8, dims), c.writer());
  kora::pad_ops::padzap_place<Ldefs::Crouton_8>(a, 9, *out, *in, *yp);
  auto const* job = a.find_pad_fill(9);
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->flags, 0x09u);
  EXPECT_EQ(job->pattern, 0x9D9D9D9Du);
  const uint32_t desc = 0x83C10A4Au;
  std::vector<uint32_t> masks;
  for (unsigned b = 0; b < 2; ++b)
    for (unsigned i = 0; i < nb_h; ++i)
      for (unsigned j = 0; j < nb_w; ++j) {
        uint32_t mk = 0;
        if (i == 0) mk |= desc & 0xFF000000u;
        if (i == nb_h - 1) mk |= desc & 0xFF0000u;
        if (j == 0) mk |= desc & 0xFF00u;
        if (j == nb_w - 1) mk |= desc & 0xFFu;
        if (mk != 0)
          for (unsigned k = 0; k < nb_d; ++k) masks.push_back(mk);
      }
  ASSERT_EQ(job->entries.size(), masks.size());
  for (size_t e = 0; e < masks.size(); ++e) EXPECT_EQ(job->entries[e].descriptor, masks[e]) << e;

  // The plan resolved: input and output blocks in a TCM image. The program
  // is checked as a loaded "@BlockZap" record is, then run.
  std::vector<uint8_t> tcm(2048 * 2 * masks.size() + 4096);
  uint8_t* base = tcm.data() + (2048 - reinterpret_cast<uintptr_t>(tcm.data()) % 2048) % 2048;
  fa::FancyAllocator::pad_fill_job resolved = *job;
  std::vector<uint8_t*> srcs, dsts;
  for (size_t e = 0; e < masks.size(); ++e) {
    uint8_t* sblk = base + 4096 * e;
    uint8_t* dblk = sblk + 2048;
    layouttest::fill_bytes(sblk, 2048, unsigned(e));
    std::memset(dblk, 0x5C, 2048);
    resolved.entries[e].in_block8 = uint32_t(reinterpret_cast<uintptr_t>(sblk) / 8);
    resolved.entries[e].out_block8 = uint32_t(reinterpret_cast<uintptr_t>(dblk) / 8);
    srcs.push_back(sblk);
    dsts.push_back(dblk);
  }
  std::vector<uint32_t> rec = fa::FancyAllocator::pad_fill_blockzap_record(resolved, base);
  ASSERT_FALSE(rec.empty());
  ASSERT_EQ(kora::BlockZapOp::check(rec.data(), uint32_t(tcm.size() - (base - tcm.data()))), nullptr);
  kora::BlockZapOp::run_program(rec.data() + 1, base);
  // Each output block against the model of its block position.
  const ZapModel m{12, 20, 3, 2, 8, nb_h, nb_w};
  size_t e = 0;
  for (unsigned b = 0; b < 2; ++b)
    for (unsigned i = 0; i < nb_h; ++i)
      for (unsigned j = 0; j < nb_w; ++j) {
        if (!m.border(i, j)) continue;
        for (unsigned k = 0; k < nb_d; ++k, ++e)
          for (unsigned r = 0; r < 8; ++r)
            for (unsigned col = 0; col < 8; ++col)
              for (unsigned ch = 0; ch < 32; ++ch) {
                const unsigned off = r * 256 + col * 32 + ch;
                const uint8_t want = m.pad_cell(i * 8 + r, j * 8 + col) ? 0x9D : srcs[e][off];
                ASSERT_EQ(dsts[e][off], want) << "entry " << e << " r" << r << " c" << col << " ch" << ch;
              }
      }
}

}  // namespace
