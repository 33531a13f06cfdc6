#pragma once
// The CPU's vector features, each decided once per process. Every run-time
// choice of a vector form asks here.

namespace kdu::movement {

// True when the CPU runs AVX2 code.
bool cpu_has_avx2();
// True when the CPU converts halves and floats in vector lanes (F16C).
bool cpu_has_f16c();
// True when the CPU has the fused multiply-add instructions (FMA3).
bool cpu_has_fma();
// True when the CPU runs AVX-512 F, BW and VL code.
bool cpu_has_avx512();
// True when the CPU reports both fast string-copy features (enhanced and fast
// short `rep movsb`): its microcoded copy then beats a vector loop on
// cache-resident runs (it writes whole lines without reading them first).
bool cpu_has_fast_string_copy();

}  // namespace kdu::movement
