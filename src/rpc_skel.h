#pragma once
// The RPC skeleton: the library's only entry for remote calls.
//
// scalars: method in bits 28..24 (0 open, 1 close, 2 deserialize, 3 execute,
// 4 teardown), input buffers in 23..16, output buffers in 15..8, input
// handles in 7..4, output handles in 3..0. The argument array holds one
// 8-byte entry per argument: input buffers, output buffers, input handles,
// output handles. Fields inside the buffers are little-endian 32-bit words,
// read and written a byte at a time.
#include <cstdint>

#include "kdu_export.h"

extern "C" {

// One argument: a buffer {address, length in bytes} or a 64-bit handle.
union remote_arg {
  struct {
    uint32_t pv;
    uint32_t len;
  } buf;
  uint64_t h;
};
static_assert(sizeof(remote_arg) == 8, "an argument entry is eight bytes");

KDU_EXPORT extern const char dunor_kdu_v2_domains_skel_handle_invoke_uri[84];
KDU_EXPORT extern const int32_t dunor_kdu_v2_domains_skel_handle_invoke_vemc_version;

// 0, the product interface's result, 0x80000414 for a method above 4,
// 0x8000040e for wrong counts or lengths, -1 for impossible record counts
// or no memory for the records.
KDU_EXPORT int32_t dunor_kdu_v2_domains_skel_handle_invoke(uint64_t handle, uint32_t scalars, remote_arg* args);

}  // extern "C"

// The skeleton's own result codes.
constexpr int32_t kSkelBadMethod = int32_t(0x80000414u);
constexpr int32_t kSkelBadParameter = int32_t(0x8000040eu);

// A scalars word.
constexpr uint32_t skel_scalars(uint32_t method, uint32_t in_bufs, uint32_t out_bufs, uint32_t in_handles,
                                uint32_t out_handles) {
  return (method & 31u) << 24 | (in_bufs & 255u) << 16 | (out_bufs & 255u) << 8 | (in_handles & 15u) << 4 |
         (out_handles & 15u);
}
