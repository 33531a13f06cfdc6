#pragma once
// Which vector form the rearrangement kernels (transposes, space / depth /
// batch shuffles) run: the machine's best, at most AVX2, nothing beyond the
// SSE2 baseline, or the plain element loops (the reference). Chosen once
// from the CPU; tests and benches force a form to compare every one against
// the plain reference.
#include <cstdint>

namespace kora {

enum class VectorForm : uint8_t { best, avx2, sse2, plain };

void force_vector_form(VectorForm f);
VectorForm vector_form();

// The CPU's features, decided once per process.
bool cpu_runs_avx2();
bool cpu_runs_avx512_vbmi();  // F, BW, VL and VBMI

// What the current form allows on this CPU.
inline bool use_avx2() { return vector_form() < VectorForm::sse2 && cpu_runs_avx2(); }
inline bool use_vectors() { return vector_form() != VectorForm::plain; }
inline bool use_avx512_vbmi() { return vector_form() == VectorForm::best && cpu_runs_avx512_vbmi(); }

}  // namespace kora
