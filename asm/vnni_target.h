#pragma once
// What the matrix-unit fast forms share: the intrinsics header (the
// compiler's own AVX-512 conversion intrinsics start from undefined vectors,
// which it reports as uninitialised once inlined, so that header comes in
// with those warnings off) and the target of the VNNI functions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstddef>
#include <cstdint>

#define KDU_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni")))
