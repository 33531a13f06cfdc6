#pragma once
// Which rearrangement kernel a crouton body of the space-to-depth,
// space-to-batch and optimised batch/depth-to-space ops runs. Each chooser
// sees only what decides the path (element width, block, start code and
// whether the views can stand for the tensors); the ops call these and the
// tests check them, so the choice is made in one place.
//
// A kernel path needs views that stand for the tensors: the kernels start at
// the first block of each batch and apply no leading pads of the output, so
// the output must start at a block origin; input depth must start on a
// 32-channel slot. Everything that fails that runs the op's element loop.
#include <cstdint>

namespace kdu_sd {

// ---- short-depth space-to-depth (flat in, crouton out) ----

enum class S2dPath { kernel_4x4, copy_loop, requant_loop };

// flat_dense: the flat input has no leading pads and its padded width and
// depth equal its width and depth (one batch is rows of 4 * W pixels of D
// channels, contiguous). out_at_origin: the crouton output starts at a block
// origin in height, width and depth.
inline S2dPath s2d_shortd_path(uint32_t bh, uint32_t bw, uint32_t in_depth, bool flat_dense, bool out_at_origin) {
  if (bh != 4 || bw != 4 || in_depth > 4) return S2dPath::requant_loop;
  return flat_dense && out_at_origin ? S2dPath::kernel_4x4 : S2dPath::copy_loop;
}

// ---- space-to-batch on croutons ----

enum class S2bPath { loop, k2x2, general, fixed4, fixed8, fixed16, fixed24 };

// eight: 8-bit croutons (8 columns), else 16-bit (4 columns). code: the
// input's start code; wpad: its leading width pad. views_ok: output at a
// block origin and input depth on a slot boundary.
inline S2bPath s2b_crouton_path(bool eight, uint32_t bh, uint32_t bw, uint32_t code, uint32_t wpad, bool views_ok) {
  if (!views_ok) return S2bPath::loop;
  if (bh == 2 && bw == 2) {
    const bool k2 = code == 0 || (eight ? wpad % 8 >= 4 : wpad % 4 == 3);
    return k2 ? S2bPath::k2x2 : S2bPath::general;
  }
  if (!eight && bh == bw && code == 0) {
    switch (bh) {
      case 4: return S2bPath::fixed4;
      case 8: return S2bPath::fixed8;
      case 16: return S2bPath::fixed16;
      case 24: return S2bPath::fixed24;
      default: break;
    }
  }
  return S2bPath::general;
}

// ---- optimised batch/depth-to-space on croutons ----

enum class X2sPath { loop, k2x2, w3, general, rows, interleave, two_plane_h, slots_b, column_pairs_h };

// in_aligned / out_aligned: the tensor starts at a block origin in height,
// width and depth; in_slot: the input's depth starts on a 32-channel slot.
// Block width 1 copies whole block rows (aligned input, else the element
// loop); 8-bit widths 2 and 4 interleave the planes' slots and 16-bit width
// 2 their column pairs on aligned inputs; off a block origin 8-bit widths 2,
// 3 and 4 move slots from element addresses and every 16-bit width of 2 or
// more, aligned or not, runs the column-pair path. The output must start at
// a block origin and the input's depth on a slot.
inline X2sPath x2s_crouton_path(bool eight, uint32_t bh, uint32_t bw, bool in_aligned, bool out_aligned,
                                bool in_slot) {
  if (bh == 2 && bw == 2 && in_aligned && out_aligned) return X2sPath::k2x2;
  if (!out_aligned || !in_slot) return X2sPath::loop;
  if (bw == 1) return in_aligned ? X2sPath::rows : X2sPath::loop;
  if (!eight) return bw == 2 && in_aligned ? X2sPath::two_plane_h : X2sPath::column_pairs_h;
  if (bw == 3) return in_aligned ? X2sPath::w3 : X2sPath::slots_b;
  if (bw == 2 || bw == 4) return in_aligned ? X2sPath::interleave : X2sPath::slots_b;
  return X2sPath::general;
}

}  // namespace kdu_sd
