#pragma once
// Row offsets of 32 index tuples at a time for the scatters whose index
// tensor lies in TCM: one component of every lane, then all components of a
// group. A lane's offset is a signed element offset into the output, -1 for a
// tuple to skip.
//
// Validity of a component v for dimension k: v is skipped when v < 0 or
// v > ext[k] - 1; when ext[k] exceeds the output's extent[k] (unsigned) it is
// also skipped unless origin[k] <= v < origin[k] + extent[k], and origin[k]
// is then subtracted; otherwise v is used unchanged. For every well-formed
// parameter block (origin 0 wherever ext <= extent, window inside
// [0, ext)) this is the window rule of the scalar path.
#include <cstdint>

namespace kora::scatter_lanes {

constexpr unsigned kLanes = 32;

struct DimRule {
  int32_t ext = 0;       // extent of the logical tensor
  uint32_t extent = 0;   // output dimension
  int32_t origin = 0;    // window origin
  int32_t stride = 0;    // element stride of the output dimension (low 32 bits)
};

// Adds component c of `lanes` tuples (comps[lane]) for one dimension to the
// lanes' offsets; marks the lanes whose component is not valid.
inline void scatter_lane_component(int32_t* offsets, uint32_t& skip_mask, int32_t const* comps, unsigned lanes,
                                   DimRule const& r) {
  for (unsigned i = 0; i < lanes; ++i) {
    int32_t v = comps[i];
    bool bad = v < 0 || v > r.ext - 1;
    if (uint32_t(r.ext) > r.extent) {
      bad = bad || v < r.origin || int64_t(v) >= int64_t(r.origin) + int64_t(r.extent);
      v = int32_t(uint32_t(v) - uint32_t(r.origin));
    }
    if (bad) skip_mask |= 1u << i;
    offsets[i] = int32_t(uint32_t(offsets[i]) + uint32_t(v) * uint32_t(r.stride));
  }
}

// The same as `scatter_lane_component`, sixteen lanes to a vector (AVX-512);
// only to be called when the CPU has AVX-512 F, BW and VL.
void scatter_lane_component_avx512(int32_t* offsets, uint32_t& skip_mask, int32_t const* comps, unsigned lanes,
                                   DimRule const& r);

using LaneComponentFn = void (*)(int32_t* offsets, uint32_t& skip_mask, int32_t const* comps, unsigned lanes,
                                 DimRule const& r);
// The form this CPU runs (chosen once).
LaneComponentFn chosen_lane_component();

// Offsets of one group of `lanes` tuples of n components each (tuple t at
// idx + t * n), components addressing dims first, first + 1, ...
inline void scatter_group_offsets(int32_t* offsets, int32_t const* idx, unsigned lanes, unsigned n, unsigned first,
                                  DimRule const* rules) {
  uint32_t skip = 0;
  const LaneComponentFn component = chosen_lane_component();
  for (unsigned i = 0; i < lanes; ++i) offsets[i] = 0;
  int32_t comps[kLanes];
  for (unsigned c = 0; c < n; ++c) {
    for (unsigned i = 0; i < lanes; ++i) comps[i] = idx[i * n + c];
    component(offsets, skip, comps, lanes, rules[first + c]);
  }
  for (unsigned i = 0; i < lanes; ++i)
    if (skip & (1u << i)) offsets[i] = -1;
}

}  // namespace kora::scatter_lanes
