// Depth-to-space in both orders (reference, optimised CRD, short depth, flat
// output) and batch-to-space (reference and the optimised op in both modes),
// each against an independent rearrangement of the live elements, with
// leading pads and batch 2, on every path the ops choose between.
#include "kernels/depth_to_space_kernels.h"
#include "sd_harness.h"

namespace {

using namespace sdtest;
using namespace Tdefs;

// The two encodings differ in both fields, so a case that passes requant as true can tell a
// requantised code from one that was merely copied.
const Enc kIn{3, 0.1f}, kOut{7, 1.0f / 3.0f};

// ---- reference DepthToSpace, both orders ----

template <typename T>
void reference_case(std::string const& sig, bool crd, Dims in_d, Pads ip, Dims out_d, Pads op, uint32_t bh,
                    uint32_t bw, bool requant) {
  Chain c;
  // The requant flag does two jobs here: it gives the tensors different encodings, and it tells
  // check which result to expect. When it is false, both tensors keep the default encoding, so the
  // codes must arrive unchanged.
  auto* in = make<T>(c, in_d, ip, requant ? kIn : Enc{});
  auto* out = make<T>(c, out_d, op, requant ? kOut : Enc{});
  auto* blk = words(c, {int32_t(bh), int32_t(bw)});
  // Only the default order needs the output depth, because there the block position is the outer
  // part of the channel index. With a 2 x 2 block and output depth 3, output row 1, column 0,
  // channel 2 reads input channel (1 * 2 + 0) * 3 + 2 = 8. In CRD order the channel is the outer
  // part, and the same element reads 2 * 4 + 1 * 2 + 0 = 10.
  check<T, T>(c, sig, out, in, {blk}, crd ? d2s_crd(bh, bw) : d2s_dcr(bh, bw, out_d[3]), requant);
}

// In each case the input depth is bh * bw times the output depth, and the output height and width
// are the input's times bh and bw. Shapes, pads and types are the same for both orders, so only
// the signature prefix and the model change between the two passes.
TEST(DepthToSpaceReference, BothOrdersEveryTypeWithPadsAndBatch2) {
  for (bool crd : {false, true}) {
    const std::string v = crd ? "DepthToSpace_crd@" : "DepthToSpace@";
    reference_case<QuantUint8>(v + "fB*2.t", crd, {2, 3, 5, 12}, {}, {2, 6, 10, 3}, {}, 2, 2, true);
    // A block that is not square shows up any swap of height and width: 2 rows become 4, 3 columns
    // become 9, and 12 channels become 12 / (2 * 3) = 2.
    reference_case<QuantUint8_TCM>(v + "FB*2.t", crd, {2, 2, 3, 12}, {}, {2, 4, 9, 2}, {}, 2, 3, true);
    // These pads start the elements inside a block. With a leading width pad of 5, the five input
    // columns sit at 5 to 9 and so cross the boundary between two eight-column blocks.
    reference_case<QUint8Crouton>(v + "cB*2.t", crd, {2, 3, 5, 12}, {1, 3, 5, 2}, {2, 6, 10, 3}, {0, 1, 2, 0}, 2,
                                  2, true);
    // Here the input pads are whole blocks: 8 rows and 32 channels. The 36 channels sit at 32 to
    // 67 and so take up two depth blocks, the second only partly filled.
    reference_case<QUint8Crouton_TCM>(v + "CB*2.t", crd, {2, 3, 3, 36}, {0, 8, 0, 32}, {2, 9, 9, 4}, {}, 3, 3,
                                      true);
    reference_case<QuantUint16>(v + "fH*2.t", crd, {2, 3, 5, 8}, {}, {2, 6, 10, 2}, {}, 2, 2, true);
    reference_case<QUint16Crouton>(v + "cH*2.t", crd, {2, 3, 5, 8}, {0, 2, 1, 0}, {2, 6, 10, 2}, {0, 0, 3, 0}, 2,
                                   2, true);
    reference_case<QUint16Crouton_TCM>(v + "CH*2.t", crd, {2, 2, 2, 64}, {}, {2, 4, 4, 16}, {}, 2, 2, true);
    reference_case<F16Crouton>(v + "ce*2.t", crd, {2, 3, 5, 12}, {0, 1, 1, 0}, {2, 6, 10, 3}, {}, 2, 2, false);
    reference_case<F16Crouton_TCM>(v + "Ce*2.t", crd, {2, 3, 5, 12}, {}, {2, 6, 10, 3}, {}, 2, 2, false);
    reference_case<PlainFloat16>(v + "fe*2.t", crd, {2, 3, 5, 12}, {}, {2, 6, 10, 3}, {}, 2, 2, false);
    reference_case<PlainFloat16_TCM>(v + "Fe*2.t", crd, {2, 3, 5, 12}, {}, {2, 6, 10, 3}, {}, 2, 2, false);
    reference_case<PlainFloat>(v + "ff*2.t", crd, {2, 3, 5, 12}, {}, {2, 6, 10, 3}, {}, 2, 2, false);
    // The generic instance copies float values.
    reference_case<PlainFloat>(v + "t*3", crd, {2, 2, 2, 24}, {}, {2, 4, 6, 4}, {}, 2, 3, false);
  }
}

TEST(DepthToSpaceReference, OneByOneBlockCopiesAndSmallerOutputCrops) {
  // With a 1 x 1 block every element keeps its coordinates. The encodings still differ, so the
  // values have to be requantised even though nothing moves.
  reference_case<QuantUint8>("DepthToSpace@fB*2.t", false, {2, 3, 4, 5}, {}, {2, 3, 4, 5}, {}, 1, 1, true);
  // A 2 x 2 block would turn 3 x 4 into 6 x 8, but the output is 5 x 7. The last row and column
  // are dropped, while output row 4 still reads input row 2.
  reference_case<QuantUint8>("DepthToSpace_crd@fB*2.t", true, {2, 3, 4, 12}, {}, {2, 5, 7, 3}, {}, 2, 2, true);
}

// Block values through a float block tensor truncate (2.9 acts as 2), and a
// block tensor of one element gives a square block.
TEST(DepthToSpaceReference, BlockValuesTruncateAndOneElementIsSquare) {
  for (std::vector<float> b : {std::vector<float>{2.9f, 2.9f}, std::vector<float>{2.0f}}) {
    Chain c;
    auto* in = make<QuantUint8>(c, {1, 2, 2, 8});
    auto* out = make<QuantUint8>(c, {1, 4, 4, 2});
    // The model is fixed at 2 x 2 for both block tensors. Reading 2.9 as 3, or taking a missing
    // second value as 1, would therefore fail the comparison.
    check<QuantUint8, QuantUint8>(c, "DepthToSpace@fB*2.t", out, in, {floats(c, b)}, d2s_dcr(2, 2, 2), false);
  }
}

// ---- optimised CRD ----

template <typename T>
void crd_opt_case(std::string const& sig, Dims in_d, Pads ip, Dims out_d, Pads op, std::vector<int32_t> blk,
                  bool requant) {
  Chain c;
  auto* in = make<T>(c, in_d, ip, requant ? kIn : Enc{});
  auto* out = make<T>(c, out_d, op, requant ? kOut : Enc{});
  // The model reads both blk[0] and blk[1], so callers must pass height and width, even for a
  // square block.
  check<T, T>(c, sig, out, in, {words(c, blk)}, d2s_crd(uint32_t(blk[0]), uint32_t(blk[1])), requant);
}

TEST(DepthToSpaceCrdOpt, KernelPathCopiesCodes) {
  // Equal encodings: the codes move unchanged; different encodings on the
  // kernel path are copied too (the kernel does not requantise).
  crd_opt_case<QUint8Crouton>("d2s_crd_opt@cB*2.fi", {2, 4, 4, 256}, {}, {2, 8, 8, 64}, {}, {2, 2}, false);
  // Each leading pad in height, width and depth is a whole number of blocks (8, 8 and 32 on the
  // input), so the first element still sits at a block origin and the kernel path stays open.
  crd_opt_case<QUint8Crouton_TCM>("d2s_crd_opt@CB*2.fi", {2, 3, 5, 128}, {1, 8, 8, 32}, {2, 5, 9, 32},
                                  {0, 0, 8, 0}, {2, 2}, false);
  crd_opt_case<QUint16Crouton>("d2s_crd_opt@cH*2.fi", {2, 3, 5, 128}, {}, {2, 6, 10, 32}, {}, {2, 2}, false);
  // Sixteen-bit croutons are four columns wide, so a width pad of 4 is a whole block here. The
  // same pad on an 8-bit crouton is half a block and leads to the reference, as the next test
  // shows.
  crd_opt_case<QUint16Crouton_TCM>("d2s_crd_opt@CH*2.fi", {2, 5, 3, 256}, {0, 8, 4, 0}, {2, 10, 6, 64}, {},
                                   {2, 2}, false);
  crd_opt_case<F16Crouton>("d2s_crd_opt@ce*2.fi", {2, 3, 5, 128}, {}, {2, 6, 10, 32}, {}, {2, 2}, false);
  crd_opt_case<F16Crouton_TCM>("d2s_crd_opt@Ce*2.fi", {1, 3, 2, 128}, {}, {1, 6, 4, 32}, {}, {2, 2}, false);
}

// The crouton cases each break one condition of the kernel path and keep the others. Requantised
// values are the evidence that the reference ran, since the kernel would have copied the codes.
TEST(DepthToSpaceCrdOpt, OtherCasesRunTheRequantisingReference) {
  // Output depth 48, block (2, 3), a width pad of 4 (8-bit) or 2 (16-bit),
  // and every flat instance.
  crd_opt_case<QUint8Crouton>("d2s_crd_opt@cB*2.fi", {2, 4, 4, 192}, {}, {2, 8, 8, 48}, {}, {2, 2}, true);
  // The output depth is 192 / (2 * 3) = 32, a whole depth block, so the block shape alone rules
  // out the kernel.
  crd_opt_case<QUint8Crouton>("d2s_crd_opt@cB*2.fi", {2, 2, 2, 192}, {}, {2, 4, 6, 32}, {}, {2, 3}, true);
  crd_opt_case<QUint8Crouton>("d2s_crd_opt@cB*2.fi", {2, 4, 4, 128}, {0, 0, 4, 0}, {2, 8, 8, 32}, {}, {2, 2},
                              true);
  // A pad of 2 is half of a four-column block, so the input starts off a block origin although its
  // shape and block would suit the kernel.
  crd_opt_case<QUint16Crouton>("d2s_crd_opt@cH*2.fi", {2, 4, 4, 128}, {0, 0, 2, 0}, {2, 8, 8, 32}, {}, {2, 2},
                               true);
  crd_opt_case<QuantUint8>("d2s_crd_opt@fB*2.fi", {2, 3, 5, 12}, {}, {2, 6, 10, 3}, {}, {2, 2}, true);
  crd_opt_case<QuantUint16_TCM>("d2s_crd_opt@FH*2.fi", {2, 3, 5, 12}, {}, {2, 6, 10, 3}, {}, {2, 2}, true);
  crd_opt_case<PlainFloat16>("d2s_crd_opt@fe*2.fi", {2, 3, 5, 12}, {}, {2, 6, 10, 3}, {}, {2, 2}, false);
  crd_opt_case<PlainFloat>("d2s_crd_opt@t*2.fi", {2, 3, 5, 12}, {}, {2, 6, 10, 3}, {}, {2, 2}, false);
}

// Both forms are called directly on the same input, without going through the op, so a difference
// between them cannot be hidden by the op's choice of path.
TEST(DepthToSpaceCrdKernel, FastFormEqualsPlainForm) {
  Chain c;
  auto* in = make<QUint8Crouton>(c, {1, 7, 9, 256});
  auto* a = make<QUint8Crouton>(c, {1, 14, 18, 64});
  auto* b = make<QUint8Crouton>(c, {1, 14, 18, 64});
  fill<QUint8Crouton>(in, 5);
  // The numbers after the base are block-table steps and then the extent. 256 channels make 8
  // depth blocks, and 9 columns need 2 width blocks, so one row of blocks is 2 * 8 entries. These
  // steps must match the layout of the tensor made above, so change the two together.
  const CroutonView iv{kdu::kernels::view_word(in->blocktab_ptr()), 8, 2 * 8, 9, 7, 256};
  // The output has 18 columns, hence 3 width blocks of 2 depth blocks each. The height is given as
  // 13 where the tensor has 14 rows, so the seventh input row has to yield only one output row.
  const CroutonView av{kdu::kernels::view_word(a->blocktab_ptr()), 2, 3 * 2, 18, 13, 64};
  // Copying the view and replacing only the base keeps the geometry of the two outputs identical.
  CroutonView bv = av;
  bv.base = kdu::kernels::view_word(b->blocktab_ptr());
  d2s_crd_block2_crouton_b(&av, &iv);
  kdu::kernels::d2s_crd_block2_crouton_b_plain(&bv, &iv);
  // An 8-bit block is 8 * 8 * 32 = 2048 bytes. Comparing whole blocks also takes in the bytes
  // outside the view, such as the row beyond height 13 and the unused columns, so both forms must
  // leave those alike.
  for (unsigned i = 0; i < a->blocktab_len(); ++i)
    ASSERT_EQ(std::memcmp(a->blocktab_ptr()[i], b->blocktab_ptr()[i], 2048), 0) << "block " << i;
}

TEST(DepthToSpaceCrdKernel, SixteenBitFastFormEqualsPlainForm) {
  Chain c;
  auto* in = make<QUint16Crouton>(c, {1, 7, 5, 256});
  auto* a = make<QUint16Crouton>(c, {1, 14, 10, 64});
  auto* b = make<QUint16Crouton>(c, {1, 14, 10, 64});
  fill<QUint16Crouton>(in, 5);
  // With four columns to a block, 5 input columns need 2 width blocks and 10 output columns need
  // 3. The table steps therefore equal those of the 8-bit test, although the widths differ.
  const CroutonView iv{kdu::kernels::view_word(in->blocktab_ptr()), 8, 2 * 8, 5, 7, 256};
  const CroutonView av{kdu::kernels::view_word(a->blocktab_ptr()), 2, 3 * 2, 10, 13, 64};
  CroutonView bv = av;
  bv.base = kdu::kernels::view_word(b->blocktab_ptr());
  d2s_crd_block2_crouton_h(&av, &iv);
  kdu::kernels::d2s_crd_block2_crouton_h_plain(&bv, &iv);
  // The block size in bytes is the same as for 8-bit data: 8 rows * 4 columns * 32 channels * 2
  // bytes = 2048.
  for (unsigned i = 0; i < a->blocktab_len(); ++i)
    ASSERT_EQ(std::memcmp(a->blocktab_ptr()[i], b->blocktab_ptr()[i], 2048), 0) << "block " << i;
}

// ---- flat-output short depth, both orders ----

template <typename TO, typename TI>
void flatout_case(std::string const& sig, bool crd, Dims in_d, Pads ip, Dims out_d, uint32_t blk, bool requant) {
  // The element layouts of input and output differ here, so the two tensors take separate type
  // parameters. One block value serves for both height and width, and the flat output has no pads.
  Chain c;
  auto* in = make<TI>(c, in_d, ip, requant ? kIn : Enc{});
  auto* out = make<TO>(c, out_d, {}, requant ? kOut : Enc{});
  check<TO, TI>(c, sig, out, in, {words(c, {int32_t(blk), int32_t(blk)})},
                crd ? d2s_crd(blk, blk) : d2s_dcr(blk, blk, out_d[3]), requant);
}

TEST(DepthToSpaceFlatOut, CrdKernelForEveryOutputDepth) {
  // The input depth is 4 * od, from 4 up to 32 channels, so the input stays within one depth block
  // and fills it exactly at od 8.
  for (uint32_t od = 1; od <= 8; ++od) {
    flatout_case<QuantUint8, QUint8Crouton>("d2s_crd.shortD.flatout@fB.cB.fi", true, {2, 3, 5, 4 * od}, {}, {2, 6, 10, od}, 2, false);
    flatout_case<QuantUint16_TCM, QUint16Crouton_TCM>("d2s_crd.shortD.flatout@FH.CH.fi", true, {2, 3, 5, 4 * od},
                                                      {}, {2, 6, 10, od}, 2, false);
    // Nine input columns span three four-column blocks, the last of which holds a single column,
    // so the end of a row is covered as well.
    flatout_case<PlainFloat16, F16Crouton>("d2s_crd.shortD.flatout@fe.ce.fi", true, {2, 3, 9, 4 * od}, {},
                                           {2, 6, 18, od}, 2, false);
  }
  // Block 3: the requantising loop; a padded input takes it too.
  flatout_case<QuantUint8, QUint8Crouton>("d2s_crd.shortD.flatout@fB.cB.fi", true, {2, 2, 3, 18}, {}, {2, 6, 9, 2},
                                          3, true);
  // The block is 2 x 2, as in the kernel cases above, so the pads alone send this case to the
  // loop. The differing encodings make that visible.
  flatout_case<QuantUint8_TCM, QUint8Crouton_TCM>("d2s_crd.shortD.flatout@FB.CB.fi", true, {2, 3, 5, 12},
                                                  {0, 3, 1, 0}, {2, 6, 10, 3}, 2, true);
  flatout_case<PlainFloat, PlainFloat>("d2s_crd.shortD.flatout@t*2.fi", true, {2, 3, 5, 12}, {}, {2, 6, 10, 3}, 2,
                                       false);
}

TEST(DepthToSpaceFlatOut, DefaultOrderKernelsAndLoop) {
  // The input depth is blk * blk * od. It reaches 4 * 4 * 3 = 48 channels, so the largest case
  // reads from two depth blocks and the smaller ones from one.
  for (uint32_t blk : {2u, 3u, 4u})
    for (uint32_t od : {1u, 2u, 3u}) {
      flatout_case<QuantUint8, QUint8Crouton>("d2s.shortD.flatout@fB.cB.fi", false, {2, 3, 5, blk * blk * od}, {},
                                              {2, 3 * blk, 5 * blk, od}, blk, false);
    }
  // Output depth 4 needs 4 * 4 * 4 = 64 channels, two full depth blocks. The expected result is
  // copied codes, in contrast to depth 5 below.
  flatout_case<QuantUint8_TCM, QUint8Crouton_TCM>("d2s.shortD.flatout@FB.CB.fi", false, {2, 2, 3, 64}, {},
                                                  {2, 8, 12, 4}, 4, false);
  // 8-bit block 4 with depth 5: the loop (requantising).
  flatout_case<QuantUint8, QUint8Crouton>("d2s.shortD.flatout@fB.cB.fi", false, {2, 2, 3, 80}, {}, {2, 8, 12, 5},
                                          4, true);
  // 16-bit: block 2; block 4 with depth 4 (kernel), 1 on a wide row, 5 (loop).
  flatout_case<QuantUint16, QUint16Crouton>("d2s.shortD.flatout@fH.cH.fi", false, {2, 3, 5, 12}, {}, {2, 6, 10, 3},
                                            2, false);
  flatout_case<PlainFloat16_TCM, F16Crouton_TCM>("d2s.shortD.flatout@Fe.Ce.fi", false, {2, 2, 3, 64}, {},
                                                 {2, 8, 12, 4}, 4, false);
  flatout_case<QuantUint16, QUint16Crouton>("d2s.shortD.flatout@fH.cH.fi", false, {2, 2, 3, 32}, {}, {2, 8, 12, 2},
                                            4, false);
  // Seventeen input columns are four whole blocks and one column more, and they give 17 * 4 = 68
  // output columns.
  flatout_case<QuantUint16_TCM, QUint16Crouton_TCM>("d2s.shortD.flatout@FH.CH.fi", false, {1, 2, 17, 16}, {},
                                                    {1, 8, 68, 1}, 4, false);
  flatout_case<QuantUint16, QUint16Crouton>("d2s.shortD.flatout@fH.cH.fi", false, {2, 2, 3, 80}, {},
                                            {2, 8, 12, 5}, 4, true);
  flatout_case<PlainFloat16, F16Crouton>("d2s.shortD.flatout@fe.ce.fi", false, {2, 2, 3, 27}, {}, {2, 6, 9, 3}, 3,
                                         false);
  flatout_case<PlainFloat, PlainFloat>("d2s.shortD.flatout@t*2.fi", false, {2, 3, 5, 12}, {}, {2, 6, 10, 3}, 2,
                                       false);
}

// ---- crouton short depth, default order ----

template <typename T>
void shortd_case(std::string const& sig, Dims in_d, Pads ip, Dims out_d, uint32_t bh, uint32_t bw, bool requant) {
  Chain c;
  auto* in = make<T>(c, in_d, ip, requant ? kIn : Enc{});
  auto* out = make<T>(c, out_d, {}, requant ? kOut : Enc{});
  check<T, T>(c, sig, out, in, {words(c, {int32_t(bh), int32_t(bw)})}, d2s_dcr(bh, bw, out_d[3]), requant);
}

// The requant argument records which path each quantised case is expected to take: false for the
// kernels and the in-op path, which copy codes, and true for the reference. If the op's choice of
// path changes, these flags must change with it.
TEST(DepthToSpaceShortD, KernelsAndReferenceFallbacks) {
  // Nine columns run one past an eight-column block, and the 18 output columns spread over three
  // blocks, so the partly filled blocks at the row end are exercised.
  shortd_case<QUint8Crouton>("d2s.shortD@cB*2.fi", {2, 5, 9, 12}, {}, {2, 10, 18, 3}, 2, 2, false);
  shortd_case<QUint8Crouton_TCM>("d2s.shortD@CB*2.fi", {2, 3, 5, 27}, {}, {2, 9, 15, 3}, 3, 3, false);
  shortd_case<QUint8Crouton>("d2s.shortD@cB*2.fi", {2, 3, 3, 32}, {}, {2, 12, 12, 2}, 4, 4, false);
  // Block 3 with output depth 4, block 2 x 4, block 4 over 64 channels, and
  // a padded input: the reference (requantising).
  shortd_case<QUint8Crouton>("d2s.shortD@cB*2.fi", {2, 3, 3, 36}, {}, {2, 9, 9, 4}, 3, 3, true);
  // Height and width scale differently here: 3 rows become 6, 3 columns become 12, and 16 channels
  // become 16 / (2 * 4) = 2.
  shortd_case<QUint8Crouton>("d2s.shortD@cB*2.fi", {2, 3, 3, 16}, {}, {2, 6, 12, 2}, 2, 4, true);
  shortd_case<QUint8Crouton>("d2s.shortD@cB*2.fi", {2, 2, 2, 64}, {}, {2, 8, 8, 4}, 4, 4, true);
  shortd_case<QUint8Crouton>("d2s.shortD@cB*2.fi", {2, 3, 5, 12}, {0, 1, 2, 0}, {2, 6, 10, 3}, 2, 2, true);
  // 16-bit: 2 x 2 in-op path; 4 x 4 reference.
  shortd_case<QUint16Crouton>("d2s.shortD@cH*2.fi", {2, 5, 9, 12}, {}, {2, 10, 18, 3}, 2, 2, false);
  shortd_case<F16Crouton_TCM>("d2s.shortD@Ce*2.fi", {2, 3, 5, 32}, {}, {2, 6, 10, 8}, 2, 2, false);
  shortd_case<QUint16Crouton_TCM>("d2s.shortD@CH*2.fi", {2, 2, 2, 32}, {}, {2, 8, 8, 2}, 4, 4, true);
  shortd_case<QuantUint8>("d2s.shortD@fB*2.fi", {2, 3, 5, 12}, {}, {2, 6, 10, 3}, 2, 2, true);
  shortd_case<PlainFloat>("d2s.shortD@t*2.fi", {2, 3, 5, 12}, {}, {2, 6, 10, 3}, 2, 2, false);
}

// The 16-bit 2 x 2 path writes channels from the output depth to 31 as zero.
TEST(DepthToSpaceShortD, SixteenBitPathZeroesTheSlotTail) {
  Chain c;
  auto* in = make<QUint16Crouton>(c, {1, 2, 2, 12});
  auto* out = make<QUint16Crouton>(c, {1, 4, 4, 3});
  // This call has to come first because it runs the op. It compares live elements only, so the
  // unused channels need the separate loop below.
  check<QUint16Crouton, QUint16Crouton>(c, "d2s.shortD@cH*2.fi", out, in, {words(c, {2, 2})}, d2s_dcr(2, 2, 3),
                                        false);
  // The index is batch 0, row 1, column 3, channel 0.
  const long idx[4] = {0, 1, 3, 0};
  auto const* p = static_cast<uint16_t const*>(out->element_addr(4, idx));
  // Sixteen-bit croutons interleave the columns in pairs, so neighbouring channels of one column
  // lie two elements apart. Channel 3 is at p[6] and channel 31 at p[62].
  for (int d = 3; d < 32; ++d) EXPECT_EQ(p[2 * d], 0u) << d;
}

// ---- batch-to-space ----

template <typename T>
void b2s_case(std::string const& sig, Dims in_d, Pads ip, Dims out_d, Pads op, Tensor const* (*blk)(Chain&),
              uint32_t bh, uint32_t bw, bool requant, std::vector<Tensor const*> (*more)(Chain&) = nullptr) {
  Chain c;
  auto* in = make<T>(c, in_d, ip, requant ? kIn : Enc{});
  auto* out = make<T>(c, out_d, op, requant ? kOut : Enc{});
  // The block and any further parameters come from functions rather than ready-made tensors,
  // because each tensor has to be created in the chain of this case.
  std::vector<Tensor const*> params{blk(c)};
  if (more != nullptr)
    for (auto* t : more(c)) params.push_back(t);
  const uint32_t ob = out_d[0];
  const Dims id = in_d;
  // An output may be larger than the rearranged input, and its surplus elements have no source.
  // Returning no coordinate marks them as elements that must keep what they held. With a 3 x 4
  // input and a 2 x 2 block, output row 6 maps to input row 3, which is outside, so it is left
  // out.
  Model m = [=](Coord p) -> std::optional<Coord> {
    auto s = b2s(bh, bw, ob)(p);
    if (s->h >= id[1] || s->w >= id[2]) return std::nullopt;
    return s;
  };
  check<T, T>(c, sig, out, in, params, m, requant);
}

Tensor const* blk22(Chain& c) { return words(c, {2, 2}); }
Tensor const* blk23(Chain& c) { return words(c, {2, 3}); }
// Both values must truncate to 2, so the case using this block is modelled as 2 x 2.
Tensor const* blk29(Chain& c) { return floats(c, {2.9f, 2.9f}); }
// This is the mode parameter of x2s_opt: the cases here pass -1 for batch-to-space and 0 for
// depth-to-space.
std::vector<Tensor const*> mode_b2s(Chain& c) { return {floats(c, {-1.0f})}; }

// The input batch is bh * bw times the output batch. With a 2 x 2 block and output batch 2, output
// batch 1, row 3, column 2 reads input batch (1 * 2 + 0) * 2 + 1 = 5 at row 1, column 1.
TEST(BatchToSpaceReference, EveryTypeCropsAndTruncates) {
  b2s_case<QuantUint8>("BatchToSpace@fB*2.t", {8, 3, 4, 5}, {}, {2, 6, 8, 5}, {}, blk22, 2, 2, true);
  b2s_case<QuantUint8_TCM>("BatchToSpace@FB*2.t", {12, 2, 2, 3}, {}, {2, 4, 6, 3}, {}, blk23, 2, 3, true);
  b2s_case<QuantUint16>("BatchToSpace@fH*2.t", {8, 3, 4, 5}, {}, {2, 5, 7, 5}, {}, blk22, 2, 2, true);
  b2s_case<QuantUint16_TCM>("BatchToSpace@FH*2.t", {8, 3, 4, 5}, {}, {2, 6, 8, 5}, {}, blk29, 2, 2, true);
  b2s_case<PlainFloat16>("BatchToSpace@fe*2.t", {8, 3, 4, 5}, {}, {2, 6, 8, 5}, {}, blk22, 2, 2, false);
  b2s_case<PlainFloat16_TCM>("BatchToSpace@Fe*2.t", {8, 3, 4, 5}, {}, {2, 6, 8, 5}, {}, blk22, 2, 2, false);
  // The output is one row and one column larger than the 6 x 8 that the input can fill, so row 6
  // and column 8 must stay untouched.
  b2s_case<PlainFloat>("BatchToSpace@ff*2.t", {8, 3, 4, 5}, {}, {2, 7, 9, 5}, {}, blk22, 2, 2, false);
  b2s_case<PlainFloat>("BatchToSpace_ref@t*3", {12, 2, 2, 3}, {}, {2, 4, 6, 3}, {}, blk23, 2, 3, false);
}

// x2s_opt in batch-to-space mode: every block-width path of the crouton
// types copies codes; the flat types run the requantising reference.
TEST(X2sOptBatchToSpace, EveryBlockWidthPath) {
  struct B {
    uint32_t bh, bw;
  };
  for (B b : {B{2, 2}, B{1, 1}, B{3, 1}, B{2, 3}, B{1, 4}, B{2, 8}, B{2, 5}, B{3, 2}}) {
    SCOPED_TRACE(std::to_string(b.bh) + "x" + std::to_string(b.bw));
    const uint32_t n = b.bh * b.bw;
    // The tag argument only carries the tensor type into the lambda, and its value is not used.
    auto run = [&](auto tag, std::string const& sig, Pads ip) {
      using T = decltype(tag);
      Chain c;
      // Forty channels fill one depth block of 32 and leave 8 in a second, so each path has to
      // handle a partial depth block.
      auto* in = make<T>(c, {2 * n, 5, 3, 40}, ip);
      auto* out = make<T>(c, {2, 5 * b.bh, 3 * b.bw, 40});
      // The output is exactly the input height times bh by the input width times bw, so every
      // output element has a source and the plain model is enough.
      check<T, T>(c, sig, out, in, {words(c, {int32_t(b.bh), int32_t(b.bw)}), floats(c, {-1.0f})},
                  b2s(b.bh, b.bw, 2), false);
    };
    run(QUint8Crouton{}, "x2s_opt@cB*2.fi.t", {0, 0, 0, 0});
    run(QUint8Crouton_TCM{}, "x2s_opt@CB*2.fi.t", {0, 2, 4, 0});
    run(QUint16Crouton{}, "x2s_opt@cH*2.fi.t", {0, 0, 0, 0});
    // A height pad of 3 and a width pad of 2 both start the input inside a block, so the paths are
    // also run from an unaligned origin.
    run(F16Crouton_TCM{}, "x2s_opt@Ce*2.fi.t", {1, 3, 2, 0});
  }
  b2s_case<QuantUint8>("x2s_opt@fB*2.fi.t", {8, 3, 4, 5}, {}, {2, 6, 8, 5}, {}, blk22, 2, 2, true, mode_b2s);
  b2s_case<PlainFloat>("x2s_opt@t*2.fi.t", {8, 3, 4, 5}, {}, {2, 6, 8, 5}, {}, blk22, 2, 2, false, mode_b2s);
}

// An output smaller than input height x bh by input width x bw gets only its
// own elements (the writes stay inside it); a larger one keeps the rest.
TEST(X2sOptBatchToSpace, WritesBoundedByTheOutput) {
  // A 5 x 3 input with a 2 x 2 block fills 10 x 6. The 7 x 5 output cuts that short, while the 12
  // x 9 output leaves rows 10 and 11 and columns 6 to 8 unwritten.
  for (Dims od : {Dims{2, 7, 5, 40}, Dims{2, 12, 9, 40}}) {
    b2s_case<QUint8Crouton>("x2s_opt@cB*2.fi.t", {8, 5, 3, 40}, {}, od, {}, blk22, 2, 2, false, mode_b2s);
    // With block width 3 the filled area is 10 x 9, so the larger output exceeds it in height
    // only.
    b2s_case<QUint16Crouton>("x2s_opt@cH*2.fi.t", {12, 5, 3, 40}, {}, od, {}, blk23, 2, 3, false, mode_b2s);
  }
}

TEST(X2sOptDepthToSpace, CroutonPathsAndReference) {
  auto run = [&](auto tag, std::string const& sig, Dims in_d, Dims out_d, uint32_t bh, uint32_t bw, bool requant,
                 float mode) {
    using T = decltype(tag);
    Chain c;
    auto* in = make<T>(c, in_d, {}, requant ? kIn : Enc{});
    auto* out = make<T>(c, out_d, {}, requant ? kOut : Enc{});
    check<T, T>(c, sig, out, in, {words(c, {int32_t(bh), int32_t(bw)}), floats(c, {mode})},
                d2s_dcr(bh, bw, out_d[3]), requant);
  };
  run(QUint8Crouton{}, "x2s_opt@cB*2.fi.t", {2, 3, 5, 256}, {2, 6, 10, 64}, 2, 2, false, 0.0f);
  // Block height 1 leaves the rows alone: 5 columns become 15, and 192 channels become 64, which
  // is two whole depth blocks.
  run(QUint8Crouton{}, "x2s_opt@cB*2.fi.t", {2, 3, 5, 192}, {2, 3, 15, 64}, 1, 3, false, 0.0f);
  run(QUint16Crouton_TCM{}, "x2s_opt@CH*2.fi.t", {2, 3, 5, 128}, {2, 6, 10, 32}, 2, 2, false, 0.0f);
  run(F16Crouton{}, "x2s_opt@ce*2.fi.t", {2, 2, 3, 160}, {2, 2, 15, 32}, 1, 5, false, 0.0f);
  // Output depth 48: the requantising reference.
  run(QUint8Crouton{}, "x2s_opt@cB*2.fi.t", {2, 3, 5, 192}, {2, 6, 10, 48}, 2, 2, true, 0.0f);
  run(QuantUint16{}, "x2s_opt@fH*2.fi.t", {2, 3, 5, 12}, {2, 6, 10, 3}, 2, 2, true, 0.0f);
}

}  // namespace
