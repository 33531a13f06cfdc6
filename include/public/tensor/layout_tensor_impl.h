/*
 * Gives a laid-out tensor its whole life once per layout, leaving block counts and address
 * arithmetic to the policy L. A tensor starts from an output definition, a serialized record or
 * another tensor; the first kind holds no data until allocate_layout() fills its pointers. One
 * storage word serves both forms: flat layouts keep the data pointer in it, chunked ones a pointer
 * to a block table, so most methods branch on L::chunked at compile time. Shapes are interned and
 * held by pointer, so changing one means swapping the pointer, not editing the shape.
 */
#pragma once
// Member definitions of LayoutTensor<L>. Included by the one source file per
// layout family that explicitly instantiates its layouts.
#include <cstring>
#include <stdexcept>

#include "alloc/allocator.h"
#include "serialize/deserializer.h"
#include "serialize/serializer.h"
#include "tensor/crate_util.h"
#include "tensor/layout_tensor.h"

template <typename L>
LayoutTensor<L>::LayoutTensor(Op const*, OutputDef const& od, Graph& g, odef_maker maker) {
  interface_ = maker(g, od);
  shape_type s;
  // Zeroing makes the pads 0, which set_padded() expects when building from an output definition.
  std::memset(&s, 0, sizeof(s));
  for (unsigned i = 0; i < N; ++i) s.dims[i] = od.dims[i];
  L::set_padded(s);
  shape_ = shape_type::canonical_shape(g, s);
  if constexpr (L::chunked) {
    // The table is sized from the padded dims: R4Depth32_32 with dims 1, 2, 5, 40 pads to 1, 2, 8,
    // 64 and gets 1 * 2 * (8 / 4) * (64 / 32) = 8 entries.
    storage_ = kora::crate_block_table(g, L::nblocks(*shape_));
  } else {
    storage_ = nullptr;
  }
}

// Reads fields in the order serialize_layout() writes them: frame, interface, shape, blocks, end
// marker. Each check must stay ahead of the code relying on it, since refuse_tensor_record()
// throws: the shape is checked before it sizes the storage, and the graph before a table is made
// in it.
template <typename L>
LayoutTensor<L>::LayoutTensor(Op const* op, kora::Deserializer& d, deser_maker maker) : RankedTensor<N>(op, d) {
  storage_ = nullptr;
  interface_ = maker(d);
  shape_ = shape_type::deserialize(d);
  // The geometry comes from an untrusted blob: a shape whose storage the
  // layout's addressing would overrun is refused.
  if (!L::valid_shape(*shape_)) kora::refuse_tensor_record(d, "bad tensor shape");
  kora::Allocator* a = d.allocator;
  if (a == nullptr || d.graph == nullptr) kora::refuse_tensor_record(d, "tensor record without memory plan");
  unsigned n;
  unsigned bytes;
  void** table;
  if constexpr (L::chunked) {
    n = L::nblocks(*shape_);
    bytes = L::block_bytes;
    storage_ = kora::crate_block_table(*d.graph, n);
    table = static_cast<void**>(storage_);
  } else {
    n = 1;
    bytes = total_storage_bytes();
    // A flat tensor poses as a one-entry table, so the block reader stores straight into storage_.
    table = &storage_;
  }
  a->deserialize_blocks(d, const_cast<void const**>(table), n);
  if (!a->blocks_within_plan(table, n, bytes)) kora::refuse_tensor_record(d, "tensor storage outside memory plan");
  (void)d.simple_deserialize<uint32_t>();  // end marker; its value is not compared
}

// Copies pointers, not contents, so the new tensor refers to the same data as src. A chunked copy
// gets its own table, letting its entries be changed without touching src; with zero blocks it
// needs no allocator and its table stays null.
template <typename L>
LayoutTensor<L>::LayoutTensor(LayoutTensor const& src, kora::Allocator* alloc, Tensor::clone_mode)
    : RankedTensor<N>(src), interface_(src.interface_), shape_(src.shape_), storage_(nullptr) {
  if constexpr (L::chunked) {
    unsigned n = L::nblocks(*shape_);
    if (n != 0) {
      if (alloc == nullptr || alloc->graph() == nullptr)
        throw std::invalid_argument("a chunked tensor copy needs an allocator");
      void** table = kora::crate_block_table(*alloc->graph(), n);
      std::memcpy(table, src.storage_, n * sizeof(void*));
      storage_ = table;
    }
  } else {
    storage_ = src.storage_;
  }
}

template <typename L>
void* LayoutTensor<L>::raw_data() {
  // For a chunked tensor this reaches the first block only; later blocks need not follow it in
  // memory.
  if constexpr (L::chunked) {
    return storage_ ? static_cast<void**>(storage_)[0] : nullptr;
  } else {
    return storage_;
  }
}

template <typename L>
void LayoutTensor<L>::set_raw_data_despite_danger(void* p) {
  // Ignored for chunked layouts, where a data pointer would be mistaken for a block table.
  if constexpr (!L::chunked) storage_ = p;
}

template <typename L>
unsigned LayoutTensor<L>::total_storage_elements() const {
  // Counts padding too, in 32-bit arithmetic; one zero padded dim makes the result 0.
  uint32_t n = 1;
  for (unsigned i = 0; i < N; ++i) n *= shape_->padded[i];
  return n;
}

template <typename L>
unsigned LayoutTensor<L>::total_storage_bytes() const {
  return total_storage_elements() * E;
}

template <typename L>
uint64_t LayoutTensor<L>::get_checksum() const {
  if constexpr (!L::has_checksum || N != 4) {
    return 0;
  } else {
    unsigned const* dm = shape_->dims;
    // Must precede the first load, because an empty tensor has no element 0 to read.
    if (dm[0] == 0 || dm[1] == 0 || dm[2] == 0 || dm[3] == 0) return 0;
    auto load = [this](long const* idx) -> uint32_t {
      uint32_t v = 0;
      std::memcpy(&v, L::address(storage_, *shape_, idx), E);
      return v;
    };
    long idx[4] = {0, 0, 0, 0};
    const uint32_t first = load(idx);
    uint64_t state = 0;
    for (idx[0] = 0; idx[0] < long(dm[0]); ++idx[0])
      for (idx[1] = 0; idx[1] < long(dm[1]); ++idx[1])
        for (idx[2] = 0; idx[2] < long(dm[2]); ++idx[2])
          for (idx[3] = 0; idx[3] < long(dm[3]); ++idx[3]) {
            // Values are folded in relative to the first element, which is mixed back in at the
            // end: 8-bit elements 5, 5, 7 feed bytes 0, 0, 2 and the final state is XORed with 5.
            // The loops run over dims, so padding contents don't count.
            uint32_t v = load(idx) ^ first;
            unsigned char bytes[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
            state = kora::checksum_bytes(state, bytes, E);
          }
    return state ^ uint64_t(first);
  }
}

template <typename L>
void LayoutTensor<L>::change_pad(std::array<unsigned, N> const& pads, kora::Allocator& alloc)
  requires(L::has_change_pad)
{
  shape_type s = *shape_;
  // Only the low byte is kept, so a pad of 260 becomes 4.
  for (unsigned i = 0; i < N; ++i) s.pad[i] = uint8_t(pads[i] & 0xFFu);
  L::set_padded(s);
  Graph& g = *alloc.graph();
  shape_type const* ns = shape_type::canonical_shape(g, s);
  if constexpr (L::chunked) {
    const unsigned n = L::nblocks(*ns);
    const unsigned cur = L::nblocks(*shape_);
    // Interning lets a pointer comparison detect a changed shape. A table that is already long
    // enough is reused, with its first n entries cleared.
    if (ns != shape_ && n > cur) {
      storage_ = kora::crate_block_table(g, n);
    } else {
      void** table = static_cast<void**>(storage_);
      for (unsigned i = 0; i < n; ++i) table[i] = nullptr;
    }
  } else {
    storage_ = nullptr;
  }
  // Assigned last because the old block count above is still read through shape_.
  shape_ = ns;
}

template <typename L>
void LayoutTensor<L>::serialize_layout(kora::Serializer& s) const {
  this->serialize_frame(s);
  interface_->serialize(s);
  shape_->serialize(s);
  if (s.allocator != nullptr) {
    s.allocator->serialize_blocks(s, const_cast<void const* const*>(blocktab_ptr()), blocktab_blocksize_bytes(),
                                  blocktab_len());
  } else {
    // The error is recorded without leaving the function, so the end marker is still written.
    s.set_error("tensor record without memory plan");
  }
  s.simple_serialize<uint32_t>(0x1337BEEFu);
}

template <typename L>
void LayoutTensor<L>::allocate_layout(kora::Allocator& a, unsigned flags, MemoryClass mc) {
  const DType dt = this->get_dtype_intfc().dtype;
  if constexpr (L::chunked) {
    a.allocate_n(static_cast<void**>(storage_), L::nblocks(*shape_), L::block_bytes, L::block_bytes, mc, flags, dt);
  } else {
    // The whole padded tensor is one request: Flat_16 with padded dims 1, 2, 3, 4 asks for 24 * 2
    // = 48 bytes.
    a.allocate_n(&storage_, 1, total_storage_bytes(), E, mc, flags, dt);
  }
}

template <typename L>
void LayoutTensor<L>::enum_memory_blocks_layout(kora::MemBlockEnumerator& e, MemoryClass mc) const {
  e.supply_blocks_func(this, int(mc), blocktab_ptr(), blocktab_len());
}

// Chains seed, dims and, where hash_padded is set, padded dims into h before the data. The chunked
// path passes h on as the seed, while the flat path mixes it in afterwards.
template <typename L>
uint32_t LayoutTensor<L>::find_content_hash_layout(unsigned seed, bool is_float) const {
  uint32_t h = Tensor::build_hash(shape_->dims, int(N), seed);
  if constexpr (L::hash_padded) h = Tensor::build_hash(shape_->padded, int(N), h);
  if constexpr (L::chunked) {
    return Tensor::content_hash_data_indirect(h, static_cast<void* const*>(storage_), L::nblocks(*shape_),
                                              L::block_bytes, is_float);
  } else {
    return Tensor::content_hash_data(storage_, total_storage_bytes(), is_float) ^ (h * 0x223131u);
  }
}

// Orders by dims, then padded dims where the layout counts them, then raw storage bytes including
// padding. Dims 1, 2, 3, 4 against 1, 2, 5, 1 give -1 at the third dim. The data order is
// bytewise, not numeric; zero means equal.
template <typename L>
int LayoutTensor<L>::compare_sametype_layout(LayoutTensor const* other) const {
  for (unsigned i = 0; i < N; ++i) {
    if (shape_->dims[i] != other->shape_->dims[i]) return shape_->dims[i] < other->shape_->dims[i] ? -1 : 1;
  }
  if constexpr (L::hash_padded) {
    for (unsigned i = 0; i < N; ++i) {
      if (shape_->padded[i] != other->shape_->padded[i])
        return shape_->padded[i] < other->shape_->padded[i] ? -1 : 1;
    }
  }
  if constexpr (L::chunked) {
    const unsigned n = L::nblocks(*shape_);
    void* const* a = static_cast<void* const*>(storage_);
    void* const* b = static_cast<void* const*>(other->storage_);
    for (unsigned k = 0; k < n; ++k) {
      int r = std::memcmp(a[k], b[k], L::block_bytes);
      if (r != 0) return r;
    }
    return 0;
  } else {
    const unsigned bytes = total_storage_bytes();
    // Returns before memcmp, which must not be given null pointers even for zero bytes.
    if (bytes == 0) return 0;
    return std::memcmp(storage_, other->storage_, bytes);
  }
}

template <typename L>
void LayoutTensor<L>::fill_blockinfo(tensor_blockinfo* info, void const** slot, DType dt, MemoryClass mc) const {
  // For a flat layout this is the address of storage_ inside the tensor, so the description is
  // usable only while the tensor lives; separate_table tells the two cases apart.
  info->blocks = blocktab_ptr();
  info->shape_slot = slot;
  info->nblocks = blocktab_len();
  info->blocksize = blocktab_blocksize_bytes();
  info->dtype = dt;
  info->mclass = mc;
  info->separate_table = L::chunked ? 1 : 0;
  info->layout_flag = L::blockinfo_flag;
}
