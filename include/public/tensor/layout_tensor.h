#pragma once
// RankedTensor<N> and LayoutTensor<L>: the common machinery of every typed,
// laid-out tensor. A layout L (a policy struct in namespace Ldefs) fixes the
// rank, the element size, how the storage is cut into blocks and the address
// arithmetic; LayoutTensor<L> does everything else once: members, the three
// constructors, the tensor record, the block table of chunked layouts,
// allocation, block enumeration, content hash, same-type comparison, the
// checksum framework, padding changes and cloning. ConcreteTensor<T>
// (concrete_tensor.h) adds the type (element type, interface, memory class,
// code).
//
// ---------------------------------------------------------------------------
// A layout policy L provides (see layout_flat.h for complete examples):
//
//   static constexpr unsigned rank;          // N, 1 to 6
//   static constexpr unsigned elem_bytes;    // E: 1, 2 or 4
//   static constexpr bool chunked;           // storage word is a block table
//                                            // (else one data pointer)
//   static constexpr unsigned block_bytes;   // chunked: S (2048, 512 ...);
//                                            // flat: unused (0)
//   static constexpr uint8_t blockinfo_flag; // second flag byte of
//                                            // Tensor::tensor_blockinfo: 0
//                                            // flat, 1 chunked and weights
//   static constexpr bool hash_padded;       // content hash and comparison
//                                            // also take the padded dims
//   static constexpr bool has_checksum;      // rank-4 checksum framework;
//                                            // false: get_checksum() is 0
//   static constexpr bool has_change_pad;    // change_pad() exists
//   static constexpr unsigned tile_support;  // tile_support_bits() answer
//   using tile_family = ...;                 // struct with static
//       unsigned char const* tile_read(LayoutTensor<L> const*, unsigned flags,
//                                      void* buf, unsigned b, int h, int w, int d);
//       void tile_write(LayoutTensor<L>*, unsigned flags, void const* buf,
//                       unsigned b, int h, int w, int d);
//     (kora::tileExt_priv::tile_methods_r4flat<L>, tile_methods_r4crouton<L>,
//      generic_tile_family<T>, unsupported_tile_family)
//
//   // Padded dims of s from its dims and leading pads (construction from an
//   // OutputDef, where the pads are 0, and change_pad).
//   static void set_padded(Shape<N>& s);
//   // chunked: number of blocks of a shape (may be 0).
//   static unsigned nblocks(Shape<N> const& s);
//   // Address of element idx; storage is the data pointer (flat) or the
//   // block table (chunked). No bounds check.
//   static void* address(void* storage, Shape<N> const& s, long const* idx);
//   // Whether a shape read from a prepared blob can be addressed safely:
//   // padded dims, pads and sizes consistent with the layout and the total
//   // storage representable in 32 bits. A record whose shape fails is
//   // refused as a bad blob.
//   static bool valid_shape(Shape<N> const& s);
//
// A layout plugs in by defining such a struct and explicitly instantiating
// LayoutTensor<L> in one source file that includes layout_tensor_impl.h
// (with `extern template class LayoutTensor<L>;` in its header).
// ---------------------------------------------------------------------------
#include <array>
#include <cstdint>
#include <memory>

#include "tensor/interface.h"
#include "tensor/shape.h"
#include "tensor/tensor.h"

template <unsigned N>
class RankedTensor : public Tensor {
 public:
  unsigned rank() const override { return N; }

 protected:
  RankedTensor() = default;
  RankedTensor(Op const* op, kora::Deserializer& d) : Tensor(op, d) {}
  RankedTensor(RankedTensor const&) = default;
};

template <typename L>
class LayoutTensor;

namespace kora {
namespace tileExt_priv {

// Vectorised tile families (their members are defined with the tile code).
template <typename L>
struct tile_methods_r4flat {
  static unsigned char const* tile_read(LayoutTensor<L> const* t, unsigned flags, void* buf, unsigned b, int h,
                                        int w, int d);
  static void tile_write(LayoutTensor<L>* t, unsigned flags, void const* buf, unsigned b, int h, int w, int d);
};
template <typename L>
struct tile_methods_r4crouton {
  static unsigned char const* tile_read(LayoutTensor<L> const* t, unsigned flags, void* buf, unsigned b, int h,
                                        int w, int d);
  static void tile_write(LayoutTensor<L>* t, unsigned flags, void const* buf, unsigned b, int h, int w, int d);
};

// Element-by-element tile routines over rank-4 tensors (defined with the
// tile code for T = unsigned char, unsigned short, unsigned int, N = 4).
template <typename T, unsigned N>
unsigned char const* generic_tile_read(Tensor const* t, unsigned flags, void* buf, unsigned b, int h, int w, int d);
template <typename T, unsigned N>
void generic_tile_write(Tensor* t, unsigned flags, void const* buf, unsigned b, int h, int w, int d);

template <typename T>
struct generic_tile_family {
  static unsigned char const* tile_read(Tensor const* t, unsigned flags, void* buf, unsigned b, int h, int w,
                                        int d) {
    return generic_tile_read<T, 4u>(t, flags, buf, b, h, w, d);
  }
  static void tile_write(Tensor* t, unsigned flags, void const* buf, unsigned b, int h, int w, int d) {
    generic_tile_write<T, 4u>(t, flags, buf, b, h, w, d);
  }
};

struct unsupported_tile_family {
  static unsigned char const* tile_read(Tensor const* t, unsigned flags, void* buf, unsigned b, int h, int w,
                                        int d) {
    return unsupported_read(t, flags, buf, b, h, w, d);
  }
  static void tile_write(Tensor* t, unsigned flags, void const* buf, unsigned b, int h, int w, int d) {
    unsupported_write(t, flags, buf, b, h, w, d);
  }
};

}  // namespace tileExt_priv

// Refuses a tensor record read from a blob: stores the text as the
// stream's error (unless one is set) and throws std::runtime_error with it.
[[noreturn]] KDU_EXPORT void refuse_tensor_record(Deserializer& d, char const* text);

}  // namespace kora

template <typename L>
class LayoutTensor : public RankedTensor<L::rank> {
 public:
  using layout = L;
  static constexpr unsigned N = L::rank;
  static constexpr unsigned E = L::elem_bytes;
  using shape_type = Shape<N>;
  using odef_maker = Interface const* (*)(Graph&, OutputDef const&);
  using deser_maker = Interface const* (*)(kora::Deserializer&);
  using typename Tensor::dims_t;
  using typename Tensor::tensor_blockinfo;

  // ---- virtual operations filled at this level ----
  Interface const* interface() const override { return interface_; }
  unsigned dim(unsigned i) const override { return shape_->dims[i]; }
  dims_t get_dims() const override { return dims_t(shape_->dims, N); }
  void* element_addr(unsigned, long const* idx) const override {
    // A chunked tensor without a block table (a graph input or output before
    // execute) or without blocks (an empty one) has no element to address.
    if constexpr (L::chunked) {
      if (storage_ == nullptr || L::nblocks(*shape_) == 0) return nullptr;
    }
    return L::address(storage_, *shape_, idx);
  }
  bool set_dims(unsigned const*) override { return false; }
  bool set_dims(Tensor const&) override { return false; }
  void* raw_data() override;
  void set_raw_data_despite_danger(void* p) override;
  unsigned total_storage_elements() const override;
  unsigned total_storage_bytes() const override;
  uint64_t get_checksum() const override;
  unsigned char const* read_tile(unsigned flags, void* buf, unsigned b, int h, int w, int d) const override {
    return L::tile_family::tile_read(this, flags, buf, b, h, w, d);
  }
  void write_tile(unsigned flags, void const* buf, unsigned b, int h, int w, int d) override {
    L::tile_family::tile_write(this, flags, buf, b, h, w, d);
  }
  unsigned tile_support_bits() const override { return L::tile_support; }

  // ---- non-virtual members ----
  unsigned const* dims() const { return shape_->dims; }
  shape_type const* shape() const { return shape_; }
  Interface const* interface_ptr() const { return interface_; }
  // Flat: the data pointer. Chunked: the block table.
  void* data_ptr() const { return storage_; }
  // Flat: the address of the data member (a one-entry table). Chunked: the
  // block table.
  void** blocktab_ptr() const {
    if constexpr (L::chunked) {
      return static_cast<void**>(storage_);
    } else {
      return const_cast<void**>(&storage_);
    }
  }
  void** blocktab_at(unsigned i) const {
    if constexpr (L::chunked) {
      return static_cast<void**>(storage_) + i;
    } else {
      (void)i;
      return const_cast<void**>(&storage_);
    }
  }
  unsigned blocktab_len() const {
    if constexpr (L::chunked) {
      return L::nblocks(*shape_);
    } else {
      return 1;
    }
  }
  // Flat: total_storage_elements(). Chunked: the block size (2048 for the
  // crouton layouts, whatever their element size).
  unsigned blocktab_blocksize() const {
    if constexpr (L::chunked) {
      return L::block_bytes;
    } else {
      return total_storage_elements();
    }
  }
  unsigned blocktab_blocksize_bytes() const {
    if constexpr (L::chunked) {
      return L::block_bytes;
    } else {
      return total_storage_bytes();
    }
  }
  float interface_scale() const { return interface_->get_scale(); }
  float interface_scale_recip() const { return interface_->get_scale_recip(); }
  int interface_offset() const { return interface_->get_offset(); }
  LayoutTensor& layout_base() { return *this; }
  LayoutTensor const& layout_base() const { return *this; }

  // New leading pads (low 8 bits each), padded dims recomputed from the
  // unchanged dims, shape interned in alloc's graph. The tensor is left
  // without storage: a flat tensor's data pointer becomes null; a chunked
  // tensor gets the new shape's number of null table entries (a new table
  // when the shape changed and needs more entries than the current one).
  void change_pad(std::array<unsigned, N> const& pads, kora::Allocator& alloc)
    requires(L::has_change_pad);

  void serialize_layout(kora::Serializer& s) const;
  void allocate_layout(kora::Allocator& a, unsigned flags, MemoryClass mc);
  void enum_memory_blocks_layout(kora::MemBlockEnumerator& e, MemoryClass mc) const;
  uint32_t find_content_hash_layout(unsigned seed, bool is_float) const;
  int compare_sametype_layout(LayoutTensor const* other) const;
  // Fills the storage description of this tensor (clone_util).
  void fill_blockinfo(tensor_blockinfo* info, void const** shape_slot, DType dt, MemoryClass mc) const;
  void const** shape_slot() const { return reinterpret_cast<void const**>(const_cast<shape_type const**>(&shape_)); }

 protected:
  LayoutTensor(Op const* op, OutputDef const& od, Graph& g, odef_maker maker);
  LayoutTensor(Op const* op, kora::Deserializer& d, deser_maker maker);
  LayoutTensor(LayoutTensor const& src, kora::Allocator* alloc, Tensor::clone_mode mode);
  ~LayoutTensor() override = default;

  // A zero-filled table of n block pointers in the graph's crate (null for
  // n = 0).
  static void** new_block_table(Graph& g, unsigned n);

  Interface const* interface_;
  shape_type const* shape_;
  void* storage_;
};
