#pragma once
// One output row of an unsigned 8-bit x signed 8-bit matrix multiply,
// accumulated in int32.
#include <cstdint>

extern "C" {

// Weights are int8 in the shape [groups][K / 4][32][4]: for column group g and
// activation quad t the 128 bytes hold, for each of the 32 columns n, the four
// weights of activations 4t .. 4t + 3. K / 4 = 32 * chunks + rem_quads.
//   out[32g + n] = bias[32g + n] + sum_k act[k] * w[g][k / 4][n][k mod 4]
// Sums wrap in 32 bits as the vector lanes do; no zero points are applied.
// Reads exactly K activation bytes.
void matmul_qu8xqx8_cwu_row(int32_t* out, const uint8_t* act, const int8_t* weights, const int32_t* bias,
                            uint32_t groups, uint32_t chunks, uint32_t rem_quads);

// The plain form of the same row (the reference of the vector forms, which
// the entry above chooses once at run time where the CPU has them), and
// which form the entry uses: 0 plain, 1 AVX-512 VNNI.
void matmul_qu8xqx8_cwu_row_plain(int32_t* out, const uint8_t* act, const int8_t* weights, const int32_t* bias,
                                  uint32_t groups, uint32_t chunks, uint32_t rem_quads);
int matmul_qu8xqx8_cwu_row_form();

// Many rows with one weight set: row r of the activations at act + r *
// act_stride bytes, its output at out + r * out_stride values; the same as
// the row entry once per row. The vector form reads each weight vector once
// for up to six rows.
void matmul_qu8xqx8_cwu_rows(int32_t* out, uint32_t out_stride, const uint8_t* act, uint32_t act_stride,
                             uint32_t rows, const int8_t* weights, const int32_t* bias, uint32_t groups,
                             uint32_t chunks, uint32_t rem_quads);
void matmul_qu8xqx8_cwu_rows_plain(int32_t* out, uint32_t out_stride, const uint8_t* act, uint32_t act_stride,
                                   uint32_t rows, const int8_t* weights, const int32_t* bias, uint32_t groups,
                                   uint32_t chunks, uint32_t rem_quads);

}  // extern "C"
