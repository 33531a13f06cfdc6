// Pad fills of the pad-zap placement: the output's block table is made of
// the input's pad-free blocks and fresh border blocks, and the border blocks
// of an output in TCM are kept as a pad-fill job (the fill pattern, flags
// and, per border block, the input and output blocks with the pad
// descriptor bytes that apply to it).
#include "alloc/fancy_allocator.h"
#include "tensor/tensor.h"

namespace fa {

void FancyAllocator::record_pad_fill(unsigned long long op_id, uint32_t pattern, uint32_t flags, uint32_t descriptor,
                                     void* const* in_blocks, Tensor& out, unsigned nb_b, unsigned nb_h, unsigned nb_w,
                                     unsigned nb_d) {
  if (mode() != Mode0 && mode() != Mode2) return;
  Tensor::tensor_blockinfo info;
  out.clone_util(nullptr, nullptr, &info);
  void** table = const_cast<void**>(info.blocks);
  const uint64_t n = uint64_t(nb_b) * nb_h * nb_w * nb_d;
  if (table == nullptr || in_blocks == nullptr || n > info.nblocks) return;
  for (uint64_t i = 0; i < n; ++i) table[i] = nullptr;
  const bool top = (descriptor >> 24) != 0, bottom = ((descriptor >> 16) & 0xFFu) != 0;
  const bool left = ((descriptor >> 8) & 0xFFu) != 0, right = (descriptor & 0xFFu) != 0;
  auto border_bits = [&](unsigned i, unsigned j) {
    uint32_t m = 0;
    if (top && i == 0) m |= descriptor & 0xFF000000u;
    if (bottom && i == nb_h - 1) m |= descriptor & 0x00FF0000u;
    if (left && j == 0) m |= descriptor & 0x0000FF00u;
    if (right && j == nb_w - 1) m |= descriptor & 0x000000FFu;
    return m;
  };
  for (unsigned b = 0; b < nb_b; ++b)
    for (unsigned i = 0; i < nb_h; ++i)
      for (unsigned j = 0; j < nb_w; ++j)
        if (border_bits(i, j) == 0)
          for (unsigned k = 0; k < nb_d; ++k) {
            const uint64_t x = ((uint64_t(b) * nb_h + i) * nb_w + j) * nb_d + k;
            table[x] = in_blocks[x];
          }
  allocate_n(table, unsigned(n), info.blocksize, info.blocksize, info.mclass, 0, info.dtype);
  if (mode() != Mode0 || flags == 0 || info.mclass != MemoryClass::TCM) return;
  pad_fill_job job;
  job.flags = flags;
  job.pattern = pattern;
  for (unsigned b = 0; b < nb_b; ++b)
    for (unsigned i = 0; i < nb_h; ++i)
      for (unsigned j = 0; j < nb_w; ++j) {
        const uint32_t m = border_bits(i, j);
        if (m == 0) continue;
        for (unsigned k = 0; k < nb_d; ++k) {
          const uint64_t x = ((uint64_t(b) * nb_h + i) * nb_w + j) * nb_d + k;
          job.entries.push_back({uint32_t(reinterpret_cast<uintptr_t>(in_blocks[x]) / 8),
                                 uint32_t(reinterpret_cast<uintptr_t>(table[x]) / 8), m});
        }
      }
  pad_fills_[op_id] = std::move(job);
}

FancyAllocator::pad_fill_job const* FancyAllocator::find_pad_fill(unsigned long long op_id) const {
  auto it = pad_fills_.find(op_id);
  return it == pad_fills_.end() ? nullptr : &it->second;
}

std::vector<uint32_t> FancyAllocator::pad_fill_blockzap_record(pad_fill_job const& job, uint8_t const* tcm_base) {
  std::vector<uint32_t> rec;
  if (job.flags == 0 || job.entries.empty()) return rec;
  const uintptr_t base = reinterpret_cast<uintptr_t>(tcm_base);
  rec.push_back(0);  // program bytes, set below
  rec.push_back(job.pattern);
  for (pad_fill_entry const& e : job.entries) {
    const uint32_t in_off = uint32_t(uintptr_t(e.in_block8) * 8 - base);
    const uint32_t out_off = uint32_t(uintptr_t(e.out_block8) * 8 - base);
    bool first = true;
    for (int shift = 24; shift >= 0; shift -= 8) {
      const uint32_t byte = (e.descriptor >> shift) & 0xFFu;
      if (byte == 0) continue;
      // A command: count 1, bit 15 for {source, destination} pairs, the
      // descriptor byte in bits 16-23.
      if (first) {
        rec.push_back(byte << 16 | 0x8000u | 1u);
        rec.push_back(in_off);
        rec.push_back(out_off);
      } else {
        rec.push_back(byte << 16 | 1u);
        rec.push_back(out_off);
      }
      first = false;
    }
  }
  rec.push_back(0);  // end of the program
  rec[0] = uint32_t(4 * (rec.size() - 1));
  return rec;
}

}  // namespace fa
