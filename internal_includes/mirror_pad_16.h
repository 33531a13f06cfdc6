#pragma once
// Mirror pad of 16-bit crouton tensors in height and width: output element
// (b, h, w, d) is input element (b, r(h), c(w), d), codes copied unchanged;
// when the output width is odd, the column after the last one (the other
// half of its column pair) is written as 0. Batch and depth padding are
// refused (status 7 with a message). Both tensors are addressed through
// their own leading pads and block tables, whatever their alignment.
//
// Forms: with no output leading pads and the input's channels starting a
// depth block, whole half rows are built by the vector row kernel, block
// rows at a time where no height pads are asked and the input starts on
// row 0 (aligned) or row 7 (its first row is the last of a block row) of
// a block, runs of rows inside one block of each tensor otherwise. Other
// leading pads take typed block addressing by row spans; the plain
// element-by-element form is the reference.
#include <algorithm>
#include <cstring>
#include <vector>

#include "mirror_pad_args.h"
#include "mirror_pad_16_rows.h"
#include "op/op.h"
#include "pad_block_copy.h"
#include "tensor/layout_crouton.h"
#include "util/logging.h"

namespace kora::mirror_pad {

// The half-row form: the output has no leading pads and the input's
// channels start a depth block; counts already checked, B, H', H, W > 0.
template <typename T>
void half_rows_16(ConcreteTensor<T>& out, ConcreteTensor<T> const& in, Args const& a) {
  Shape<4> const& si = *in.shape();
  Shape<4> const& so = *out.shape();
  const uint32_t B = si.dims[0], H = si.dims[1], W = si.dims[2];
  const uint32_t H2 = so.dims[1], W2 = so.dims[2], D2 = so.dims[3];
  if (D2 == 0) return;
  const uint32_t ohb = so.padded[1] / 8, owb = so.padded[2] / 4, odb = so.padded[3] / 32;
  const uint32_t ihb = si.padded[1] / 8, iwb = si.padded[2] / 4, idb = si.padded[3] / 32;
  const uint32_t ph = si.pad[1], pw = si.pad[2], ib0 = si.pad[0], ik0 = si.pad[3] / 32;
  uint8_t* const* otab = reinterpret_cast<uint8_t* const*>(out.blocktab_ptr());
  uint8_t const* const* itab = reinterpret_cast<uint8_t const* const*>(in.blocktab_ptr());
  // The first batch's block tables (16 entries per 64-byte line).
  for (uint32_t e = 0; e < ohb * owb * odb; e += 16) __builtin_prefetch(otab + e);
  for (uint32_t e = 0; e < ihb * iwb * idb; e += 16) __builtin_prefetch(itab + (ib0 * ihb * iwb * idb) + e);
  std::vector<Pair16> pairs;
  for (uint32_t w = 0; w < W2; w += 2) {
    Pair16 p{};
    p.oblk = w / 4 * odb;
    p.ooff = (w / 2 % 2) * 128;
    const uint32_t ca = mirror_index(w, a.w0, W, a.m) + pw;
    p.ablk = ca / 4 * idb;
    p.aoff = (ca / 2 % 2) * 128;
    p.pa = uint8_t(ca % 2);
    if (w + 1 < W2) {
      const uint32_t cb = mirror_index(w + 1, a.w0, W, a.m) + pw;
      p.bblk = cb / 4 * idb;
      p.boff = (cb / 2 % 2) * 128;
      p.pb = uint8_t(cb % 2);
    } else {
      p.zero_b = 1;
    }
    pairs.push_back(p);
  }
  const uint32_t np = uint32_t(pairs.size());
  const uint32_t nk = (D2 + 31) / 32, last_channels = D2 - 32 * (nk - 1);
  auto orow_tab = [&](uint32_t b, uint32_t i, uint32_t k) { return otab + ((b * ohb + i) * owb) * odb + k; };
  auto irow_tab = [&](uint32_t b, uint32_t i, uint32_t k) {
    return itab + (((b + ib0) * ihb + i) * iwb) * idb + k + ik0;
  };
  const bool no_height_pads = a.h0 == 0 && a.h1 == 0;
  const bool aligned = no_height_pads && ph % 8 == 0 && pw % 4 == 0;
  const bool row7 = no_height_pads && ph % 8 == 7 && pw % 4 == 0;
  if (aligned || row7) {
    // Whole output block rows: input block row ph / 8 + i holds the same
    // rows (aligned), or rows 0 and 1 to 7 come from row 7 of it and rows
    // 0 to 6 of the next (row 7). Rows past H' are not written, so the
    // next block row is read only where it holds live rows.
    for (uint32_t b = 0; b < B; ++b)
      for (uint32_t i = 0; 8 * i < H2; ++i) {
        Rows16 r{};
        r.otab = orow_tab(b, i, 0);
        r.itab0 = irow_tab(b, ph / 8 + i, 0);
        r.rows = std::min<uint32_t>(8, H2 - 8 * i);
        r.depth_blocks = nk;
        r.channels = last_channels;
        r.split = aligned ? 8 : 1;
        r.irow = aligned ? 0 : 7;
        if (r.rows > r.split) r.itab1 = irow_tab(b, ph / 8 + i + 1, 0);
        mirror16_rows(r, pairs.data(), np);
      }
    return;
  }
  // Rows in runs that read consecutive input rows inside one block row of
  // each tensor (the mirrored borders are runs of one row).
  const std::vector<Span> spans = mirror_spans(H2, a.h0, H, a.m, 0, ph);
  for (uint32_t b = 0; b < B; ++b)
    for (Span const& s : spans) {
      Rows16 r{};
      r.otab = orow_tab(b, s.o / 8, 0);
      r.itab0 = irow_tab(b, (s.i + ph) / 8, 0);
      r.orow = s.o % 8;
      r.irow = (s.i + ph) % 8;
      r.rows = s.len;
      r.split = s.len;
      r.depth_blocks = nk;
      r.channels = last_channels;
      mirror16_rows(r, pairs.data(), np);
    }
}

template <typename T>
GraphStatus mirror_pad_cwu_16b(ConcreteTensor<T>& out, ConcreteTensor<T> const& in,
                               ConcreteTensor<Tdefs::Int32> const& pads, Tensor const& mode) {
  static constexpr char kLogUnit[] = "mirror_pad_16";
  static_assert(sizeof(typename ConcreteTensor<T>::element_type) == 2);
  Args a;
  if (!read_args(pads, mode, a)) return kBadCounts;
  if (a.b0 != 0 || a.b1 != 0 || a.d0 != 0 || a.d1 != 0) {
    NN_LOG("%s:705:ERROR:mirror_pad_cwu_16b batch/depth padding not supported\n");
    return kRefused;
  }
  if (!args_ok(a, in, &out, false)) return kBadCounts;
  Shape<4> const& si = *in.shape();
  Shape<4> const& so = *out.shape();
  const uint32_t B = si.dims[0], H = si.dims[1], W = si.dims[2];
  const uint32_t H2 = so.dims[1], W2 = so.dims[2], D2 = so.dims[3];
  if (B == 0 || H2 == 0 || H == 0 || W == 0) return 0;
  auto at = [](Tensor const& t, uint32_t b, uint32_t h, uint32_t w, uint32_t d) {
    const long c[4] = {long(b), long(h), long(w), long(d)};
    return static_cast<uint16_t*>(t.element_addr(4, c));
  };
  const bool zero_partner = so.pad[2] + W2 < so.padded[2] && ((so.pad[2] + W2) % 2) != 0;
  if (!pad_ops::pad_reference_paths() && so.pad[0] == 0 && so.pad[1] == 0 && so.pad[2] == 0 && so.pad[3] == 0 &&
      si.pad[3] % 32 == 0) {
    half_rows_16(out, in, a);
    return 0;
  }
  if (!pad_ops::pad_reference_paths()) {
    // Typed block addressing: rows in order inside one block of each
    // tensor go together (256 bytes apart), channels 4 bytes apart.
    using L = typename ConcreteTensor<T>::layout;
    static_assert(L::block_rows == 8 && L::block_cols == 4);
    const std::vector<Span> rows = mirror_spans(H2, a.h0, H, a.m, so.pad[1], si.pad[1]);
    auto addr = [](auto const& t, uint32_t b, uint32_t h, uint32_t w, uint32_t d) {
      const long idx[4] = {long(b), long(h), long(w), long(d)};
      return static_cast<uint16_t*>(L::address(t.blocktab_ptr(), *t.shape(), idx));
    };
    for (uint32_t b = 0; b < B; ++b)
      for (Span const& r : rows)
        for (uint32_t w = 0; w <= W2; ++w) {
          if (w == W2 && !zero_partner) break;
          const uint32_t c = w < W2 ? mirror_index(w, a.w0, W, a.m) : 0;
          for (uint32_t k = 0; k < D2; k += 32) {
            const uint32_t nd = std::min<uint32_t>(32, D2 - k);
            uint16_t* o = addr(out, b, r.o, w, k);
            uint16_t const* x = addr(in, b, r.i, c, k);
            for (uint32_t y = 0; y < r.len; ++y)
              for (uint32_t d = 0; d < nd; ++d) o[y * 128 + 2 * d] = w < W2 ? x[y * 128 + 2 * d] : uint16_t{0};
          }
        }
    return 0;
  }
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t h = 0; h < H2; ++h) {
      const uint32_t r = mirror_index(h, a.h0, H, a.m);
      for (uint32_t w = 0; w < W2; ++w) {
        const uint32_t c = mirror_index(w, a.w0, W, a.m);
        for (uint32_t d = 0; d < D2; ++d) *at(out, b, h, w, d) = *at(in, b, r, c, d);
      }
      if (zero_partner)
        for (uint32_t d = 0; d < D2; ++d) *at(out, b, h, W2, d) = 0;
    }
  return 0;
}

}  // namespace kora::mirror_pad
