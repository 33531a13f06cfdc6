#pragma once
// The form the vector elementwise kernels take on this call: 0 the plain
// forms, 1 AVX2, 2 AVX-512 (F, BW, VL). From the CPU (detected once) and
// the switch elementwise_kernels_use_plain sets.
namespace kora::ew {
int vector_level();
}
