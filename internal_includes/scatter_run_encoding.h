#pragma once
// The run-encoded row table of z::ScatterInverse: for every output row in
// order, the source of the row. Words (signed 32-bit; for a negative word w,
// c = ~w):
//
//   w >= 0                     one row from update row w
//   -255 <= w <= -1            -w rows kept from the data input
//   w = -256, N                N rows kept from the data input
//   w <= -257, c % 256 == 0, u c / 256 + 1 rows (2 to 1048576) from update
//                              rows u, u + 1, ...; valid for c < 2^28
//   w <= -257, c % 256 != 0, u c % 256 + 2 rows (3 to 257) from update rows
//                              u, u + s, ... with f = c / 256 and s = f for
//                              f <= 4194304, else f - 8388608
//
// run_encode_scatter_table writes that encoding of an inverse row table (one
// int32 per row: -1 keeps the data row, t >= 0 takes update row t), reading
// it front to back; it never writes more words than the table has and
// returns the count, or 0 when the table holds a value below -1.
#include <cstdint>

namespace kora {

inline uint32_t run_encode_scatter_table(int32_t const* t, uint32_t n, int32_t* out) {
  uint32_t i = 0, o = 0;
  while (i < n) {
    const int32_t w = t[i];
    if (w >= 0) {
      if (i + 1 == n) {
        out[o++] = w;
        ++i;
        continue;
      }
      const int32_t nx = t[i + 1];
      const int64_t s = int64_t(nx) - int64_t(w);
      if (nx >= 0 && s != 0 && s >= -4194303 && s <= 4194304) {
        if (i + 2 < n && t[i + 2] >= 0 && int64_t(t[i + 2]) - nx == s) {
          const uint32_t limit = s == 1 ? 1048576u : 257u;
          uint32_t count = 3;
          while (count < limit && i + count < n && t[i + count] >= 0 &&
                 int64_t(t[i + count]) - int64_t(t[i + count - 1]) == s)
            ++count;
          if (s == 1) {
            out[o++] = int32_t(~(256u * (count - 1)));
          } else {
            const uint32_t sm = uint32_t(((s % 8388608) + 8388608) % 8388608);
            out[o++] = int32_t(~((count - 2) + 256u * sm));
          }
          out[o++] = w;
          i += count;
        } else if (s == 1) {
          out[o++] = -257;
          out[o++] = w;
          i += 2;
        } else {
          out[o++] = w;
          ++i;
        }
      } else {
        out[o++] = w;
        ++i;
      }
    } else if (w == -1) {
      uint32_t count = 0;
      while (i + count < n && t[i + count] == -1) ++count;
      if (count >= 256) {
        out[o++] = -256;
        out[o++] = int32_t(count);
      } else {
        out[o++] = -int32_t(count);
      }
      i += count;
    } else {
      return 0;
    }
  }
  return o;
}

}  // namespace kora
