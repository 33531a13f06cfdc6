// The crouton bodies of SpaceToDepth (short depth), SpaceToBatch.opt and
// x2s_opt run the rearrangement kernels where the block, start code and
// alignment allow: each case states the path it must take (through the one
// chooser the ops call), then runs the op and compares every output element
// against the independent rearrangement.
#include "rearrange_paths.h"
#include "sd_harness.h"

namespace {

using namespace sdtest;
using namespace Tdefs;
using kdu_sd::S2bPath;
using kdu_sd::S2dPath;
using kdu_sd::X2sPath;

bool at_origin(Pads p, uint32_t cols) { return p[1] % 8 == 0 && p[2] % cols == 0 && p[3] % 32 == 0; }

uint32_t code_of(Pads p, bool eight) {
  return eight ? ((p[1] % 8) << 3) | (p[2] % 8) : ((p[1] % 8) << 2) | (p[2] % 4);
}

// ---- SpaceToDepth, short depth: flat in, crouton out ----

template <typename TO, typename TI>
void s2d_path(std::string const& sig, Dims in_d, Pads op, uint32_t bh, uint32_t bw, S2dPath want) {
  SCOPED_TRACE(sig + " " + std::to_string(bh) + "x" + std::to_string(bw) + " d" + std::to_string(in_d[3]));
  constexpr uint32_t cols = CT<TO>::layout::block_cols;
  EXPECT_EQ(kdu_sd::s2d_shortd_path(bh, bw, in_d[3], true, at_origin(op, cols)), want);
  Chain c;
  auto* in = make<TI>(c, in_d, {}, Enc{3, 0.1f});
  auto* out = make<TO>(c, {in_d[0], in_d[1] / bh, in_d[2] / bw, bh * bw * in_d[3]}, op, Enc{7, 1.0f / 3.0f});
  // Codes pass unchanged on both 4 x 4 paths, even between encodings.
  check<TO, TI>(c, sig, out, in, {words(c, {int32_t(bh), int32_t(bw)})}, s2d(bh, bw, in_d[3]),
                want == S2dPath::requant_loop);
}

TEST(RearrangeKernelPaths, SpaceToDepthShortDepth) {
  // Depth 3 (two 32-channel output blocks) and 1, 2, 4 through the kernels.
  s2d_path<QUint8Crouton, QuantUint8>("s2d.shortd.crtout@cB.fB.fi", {2, 8, 12, 3}, {}, 4, 4, S2dPath::kernel_4x4);
  s2d_path<QUint8Crouton_TCM, QuantUint8_TCM>("s2d.shortd.crtout@CB.FB.fi", {2, 12, 8, 1}, {0, 8, 8, 0}, 4, 4,
                                              S2dPath::kernel_4x4);
  s2d_path<QUint8Crouton, QuantUint8>("s2d.shortd.crtout@cB.fB.fi", {1, 4, 36, 4}, {}, 4, 4, S2dPath::kernel_4x4);
  s2d_path<QUint16Crouton, QuantUint16>("s2d.shortd.crtout@cH.fH.fi", {2, 8, 20, 2}, {}, 4, 4, S2dPath::kernel_4x4);
  s2d_path<F16Crouton_TCM, PlainFloat16_TCM>("s2d.shortd.crtout@Ce.Fe.fi", {2, 8, 8, 3}, {0, 0, 4, 0}, 4, 4,
                                             S2dPath::kernel_4x4);
  // An output with pads inside a block: the code-copying loop.
  s2d_path<QUint8Crouton, QuantUint8>("s2d.shortd.crtout@cB.fB.fi", {2, 8, 8, 2}, {0, 2, 3, 0}, 4, 4,
                                      S2dPath::copy_loop);
  // Depth 5 and a 2 x 2 block: the requantising loop.
  s2d_path<QUint8Crouton, QuantUint8>("s2d.shortd.crtout@cB.fB.fi", {2, 8, 8, 5}, {}, 4, 4, S2dPath::requant_loop);
  s2d_path<QUint16Crouton, QuantUint16>("s2d.shortd.crtout@cH.fH.fi", {2, 4, 4, 2}, {}, 2, 2,
                                        S2dPath::requant_loop);
}

// ---- SpaceToBatch.opt on croutons ----

template <typename T>
void s2b_path(std::string const& sig, Dims in_d, Pads ip, Pads op, uint32_t bh, uint32_t bw, S2bPath want) {
  SCOPED_TRACE(sig + " " + std::to_string(bh) + "x" + std::to_string(bw));
  constexpr uint32_t cols = CT<T>::layout::block_cols;
  constexpr bool eight = cols == 8;
  EXPECT_EQ(kdu_sd::s2b_crouton_path(eight, bh, bw, code_of(ip, eight), ip[2], at_origin(op, cols) && ip[3] % 32 == 0),
            want);
  Chain c;
  auto* in = make<T>(c, in_d, ip);
  auto* out = make<T>(c, {in_d[0] * bh * bw, in_d[1] / bh, in_d[2] / bw, in_d[3]}, op);
  check<T, T>(c, sig, out, in, {words(c, {int32_t(bh), int32_t(bw)}), floats(c, {0.0f})}, s2b(bh, bw, in_d[0]),
              false);
}

TEST(RearrangeKernelPaths, SpaceToBatchCrouton) {
  const char* b8 = "SpaceToBatch.opt@cB*2.fi.t";
  const char* h16 = "SpaceToBatch.opt@cH*2.fi.t";
  const char* e16 = "SpaceToBatch.opt@Ce*2.fi.t";
  // 8-bit: 2 x 2 at column 4 takes the 2 x 2 kernel, at column 2 the general one.
  s2b_path<QUint8Crouton>(b8, {2, 6, 10, 40}, {0, 0, 4, 0}, {}, 2, 2, S2bPath::k2x2);
  s2b_path<QUint8Crouton>(b8, {2, 6, 10, 40}, {0, 0, 2, 0}, {}, 2, 2, S2bPath::general);
  s2b_path<QUint8Crouton>(b8, {2, 6, 12, 40}, {0, 3, 1, 0}, {}, 3, 4, S2bPath::general);
  s2b_path<QUint8Crouton_TCM>("SpaceToBatch.opt@CB*2.fi.t", {2, 9, 15, 70}, {1, 5, 6, 32}, {}, 3, 5,
                              S2bPath::general);
  // 16-bit: the fixed square kernels on aligned input, the general one otherwise.
  s2b_path<QUint16Crouton>(h16, {2, 8, 12, 8}, {}, {}, 4, 4, S2bPath::fixed4);
  s2b_path<QUint16Crouton>(h16, {2, 16, 16, 40}, {}, {}, 8, 8, S2bPath::fixed8);
  s2b_path<F16Crouton_TCM>(e16, {1, 32, 16, 3}, {}, {}, 16, 16, S2bPath::fixed16);
  s2b_path<F16Crouton_TCM>(e16, {1, 24, 48, 2}, {}, {}, 24, 24, S2bPath::fixed24);
  s2b_path<QUint16Crouton>(h16, {2, 12, 12, 8}, {}, {}, 12, 12, S2bPath::general);
  s2b_path<QUint16Crouton>(h16, {2, 8, 16, 8}, {}, {}, 4, 8, S2bPath::general);
  s2b_path<QUint16Crouton>(h16, {2, 8, 8, 8}, {0, 0, 4, 0}, {}, 8, 8, S2bPath::fixed8);  // whole-block pad
  s2b_path<QUint16Crouton>(h16, {2, 8, 8, 8}, {0, 1, 2, 0}, {}, 4, 4, S2bPath::general);
  s2b_path<QUint16Crouton>(h16, {2, 6, 10, 40}, {0, 2, 1, 0}, {}, 2, 2, S2bPath::general);
  // Output pads inside a block, or an input depth off a slot: the loop.
  s2b_path<QUint8Crouton>(b8, {2, 6, 12, 40}, {}, {0, 1, 2, 0}, 3, 4, S2bPath::loop);
  s2b_path<QUint16Crouton>(h16, {2, 8, 8, 8}, {0, 0, 0, 3}, {}, 4, 4, S2bPath::loop);
}

// ---- x2s_opt on croutons ----

template <typename T>
void x2s_path(std::string const& sig, Dims in_d, Pads ip, Dims out_d, Pads op, uint32_t bh, uint32_t bw,
              bool depth_mode, X2sPath want) {
  SCOPED_TRACE(sig + " " + std::to_string(bh) + "x" + std::to_string(bw) + (depth_mode ? " d2s" : " b2s"));
  constexpr uint32_t cols = CT<T>::layout::block_cols;
  EXPECT_EQ(kdu_sd::x2s_crouton_path(cols == 8, bh, bw, at_origin(ip, cols), at_origin(op, cols), ip[3] % 32 == 0),
            want);
  Chain c;
  auto* in = make<T>(c, in_d, ip);
  auto* out = make<T>(c, out_d, op);
  const Model base = depth_mode ? d2s_dcr(bh, bw, out_d[3]) : b2s(bh, bw, out_d[0]);
  // Output elements whose source lies outside the input keep what they held.
  const Model m = [=](Coord p) -> std::optional<Coord> {
    auto s = base(p);
    if (s && (s->h >= in_d[1] || s->w >= in_d[2])) return std::nullopt;
    return s;
  };
  check<T, T>(c, sig, out, in, {words(c, {int32_t(bh), int32_t(bw)}), floats(c, {depth_mode ? 0.0f : -1.0f})}, m,
              false);
}

TEST(RearrangeKernelPaths, X2sOptCrouton) {
  const char* b8 = "x2s_opt@cB*2.fi.t";
  // Batch-to-space, 8-bit: width 3 aligned -> the three-column kernel; width 8
  // and 5 -> the general kernel, with an input start code too.
  x2s_path<QUint8Crouton>(b8, {12, 5, 7, 40}, {}, {2, 10, 21, 40}, {}, 2, 3, false, X2sPath::w3);
  x2s_path<QUint8Crouton>(b8, {9, 9, 4, 40}, {}, {1, 27, 12, 40}, {}, 3, 3, false, X2sPath::w3);
  x2s_path<QUint8Crouton>(b8, {32, 5, 3, 40}, {}, {2, 10, 24, 40}, {}, 2, 8, false, X2sPath::general);
  x2s_path<QUint8Crouton_TCM>("x2s_opt@CB*2.fi.t", {10, 5, 3, 40}, {0, 2, 5, 0}, {2, 5, 15, 40}, {}, 1, 5, false,
                              X2sPath::general);
  // Smaller and larger outputs: writes bounded by the output, the rest kept.
  x2s_path<QUint8Crouton>(b8, {12, 5, 7, 40}, {}, {2, 8, 19, 40}, {}, 2, 3, false, X2sPath::w3);
  x2s_path<QUint8Crouton>(b8, {12, 3, 3, 40}, {0, 1, 3, 0}, {2, 7, 14, 40}, {}, 1, 6, false, X2sPath::general);
  // Depth-to-space (mode 0, output depth a multiple of 32) on the same kernels.
  x2s_path<QUint8Crouton>(b8, {2, 3, 5, 192}, {}, {2, 6, 15, 32}, {}, 2, 3, true, X2sPath::w3);
  x2s_path<QUint8Crouton>(b8, {2, 2, 3, 320}, {0, 3, 1, 0}, {2, 2, 15, 64}, {}, 1, 5, true, X2sPath::general);
  // Block width 1: whole block rows, 8- and 16-bit, both modes, outputs
  // smaller and larger than the input (odd widths end inside a column pair).
  const char* h16 = "x2s_opt@cH*2.fi.t";
  x2s_path<QUint8Crouton>(b8, {6, 11, 13, 40}, {}, {2, 33, 13, 40}, {}, 3, 1, false, X2sPath::rows);
  x2s_path<QUint8Crouton>(b8, {6, 11, 13, 40}, {}, {2, 30, 9, 40}, {}, 3, 1, false, X2sPath::rows);
  x2s_path<QUint8Crouton>(b8, {2, 9, 5, 128}, {}, {2, 18, 7, 64}, {}, 2, 1, true, X2sPath::rows);
  x2s_path<QUint16Crouton>(h16, {6, 11, 7, 40}, {}, {2, 33, 7, 40}, {}, 3, 1, false, X2sPath::rows);
  x2s_path<F16Crouton>("x2s_opt@ce*2.fi.t", {4, 9, 6, 64}, {}, {1, 36, 5, 64}, {}, 4, 1, false, X2sPath::rows);
  x2s_path<QUint16Crouton>(h16, {2, 5, 5, 96}, {}, {2, 15, 6, 32}, {}, 3, 1, true, X2sPath::rows);
  // 8-bit widths 2 and 4: the plane interleave (output width 10 takes two
  // output width blocks from the first input width block, width 8 one).
  x2s_path<QUint8Crouton>(b8, {12, 5, 5, 40}, {}, {2, 15, 10, 40}, {}, 3, 2, false, X2sPath::interleave);
  x2s_path<QUint8Crouton>(b8, {12, 5, 5, 40}, {}, {2, 15, 8, 40}, {}, 3, 2, false, X2sPath::interleave);
  x2s_path<QUint8Crouton>(b8, {8, 5, 11, 64}, {}, {2, 10, 44, 64}, {}, 1, 4, false, X2sPath::interleave);
  x2s_path<QUint8Crouton>(b8, {8, 5, 11, 64}, {}, {2, 12, 47, 64}, {}, 1, 4, false, X2sPath::interleave);
  x2s_path<QUint8Crouton>(b8, {2, 3, 9, 256}, {}, {2, 6, 36, 32}, {}, 2, 4, true, X2sPath::interleave);
  // 16-bit width 2 off the 2 x 2 kernel: the two-plane interleave of column
  // pairs, odd output widths, depth mode.
  x2s_path<QUint16Crouton>(h16, {12, 5, 5, 40}, {}, {2, 15, 10, 40}, {}, 3, 2, false, X2sPath::two_plane_h);
  x2s_path<QUint16Crouton>(h16, {12, 5, 5, 40}, {}, {2, 14, 9, 40}, {}, 3, 2, false, X2sPath::two_plane_h);
  x2s_path<F16Crouton>("x2s_opt@ce*2.fi.t", {2, 4, 3, 192}, {}, {2, 12, 7, 32}, {}, 3, 2, true,
                       X2sPath::two_plane_h);
  // Off a block origin these run the element loop.
  // Off a block origin: whole rows run the element loop; 16-bit widths of 2
  // and more take the column-pair path (from element addresses), 8-bit
  // widths 2, 3 and 4 the slot moves (block height 2, width 3, leading width
  // pad 2 among them).
  x2s_path<QUint8Crouton>(b8, {6, 11, 13, 40}, {0, 0, 3, 0}, {2, 33, 13, 40}, {}, 3, 1, false, X2sPath::loop);
  x2s_path<QUint16Crouton>(h16, {12, 5, 5, 40}, {0, 1, 1, 0}, {2, 15, 10, 40}, {}, 3, 2, false,
                           X2sPath::column_pairs_h);
  x2s_path<QUint8Crouton>(b8, {12, 5, 7, 40}, {0, 1, 2, 0}, {2, 10, 21, 40}, {}, 2, 3, false, X2sPath::slots_b);
  x2s_path<QUint8Crouton>(b8, {12, 5, 7, 40}, {0, 0, 2, 0}, {2, 10, 21, 40}, {}, 2, 3, false, X2sPath::slots_b);
  x2s_path<QUint8Crouton>(b8, {12, 5, 7, 64}, {0, 3, 5, 0}, {2, 15, 13, 64}, {}, 3, 2, false, X2sPath::slots_b);
  x2s_path<QUint8Crouton_TCM>("x2s_opt@CB*2.fi.t", {8, 5, 7, 40}, {0, 2, 1, 0}, {2, 10, 26, 40}, {}, 1, 4, false,
                              X2sPath::slots_b);
  // 16-bit widths 3, 4, 5 and 8: the column-pair path, odd input widths (a
  // pair's columns from two input columns), pads, smaller and larger outputs,
  // depth mode and two depth blocks.
  x2s_path<QUint16Crouton>(h16, {32, 5, 3, 40}, {}, {2, 10, 24, 40}, {}, 2, 8, false, X2sPath::column_pairs_h);
  x2s_path<QUint16Crouton>(h16, {12, 5, 7, 40}, {}, {2, 10, 21, 40}, {}, 2, 3, false, X2sPath::column_pairs_h);
  x2s_path<QUint16Crouton>(h16, {10, 4, 5, 40}, {0, 3, 1, 0}, {2, 4, 25, 40}, {}, 1, 5, false,
                           X2sPath::column_pairs_h);
  x2s_path<QUint16Crouton_TCM>("x2s_opt@CH*2.fi.t", {8, 5, 7, 64}, {0, 0, 3, 0}, {2, 11, 27, 64}, {}, 1, 4, false,
                               X2sPath::column_pairs_h);
  x2s_path<F16Crouton>("x2s_opt@ce*2.fi.t", {2, 3, 3, 320}, {0, 1, 2, 0}, {2, 6, 16, 32}, {}, 2, 5, true,
                       X2sPath::column_pairs_h);
  x2s_path<QUint8Crouton>(b8, {32, 5, 3, 40}, {}, {2, 10, 24, 40}, {0, 1, 0, 0}, 2, 8, false, X2sPath::loop);
}

}  // namespace
