#pragma once
// Tensor: the abstract base of every tensor of the runtime. It holds no data
// of its own; it fixes the 26 virtual operations every tensor answers (their
// slot order is fixed: separately built op packages call through it) and
// supplies what does not depend on a layout: the common frame of a tensor
// record, content hashing and checksum primitives, memory-block enumeration
// into a set, cloning with persistent storage and the deleter that lets a
// tensor live either on the heap or in a graph's crate.
//
// Class chain: Tensor -> RankedTensor<N> -> LayoutTensor<Ldefs::L> ->
// ConcreteTensor<Tdefs::T> (layout_tensor.h, concrete_tensor.h); Tensor ->
// FakeTensor (below); Tensor -> TensorSclrDT, RankedTensor -> TensorShape
// (tensor_shape.h).
#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "kdu_export.h"
#include "tensor/dtype.h"
#include "tensor/memory_class.h"
#include "minobj_hashmap.h"

class Op;
class Graph;
class Interface;
class Tensor;

namespace kora {
class Serializer;
class Deserializer;
class Allocator;

// Deleter of owning tensor (and op) pointers: deletion can be switched off
// for objects that live in a graph's crate, which alone destroys them.
template <typename T>
struct DeleterWithDisable {
  bool disable = false;
  constexpr DeleterWithDisable() noexcept = default;
  constexpr DeleterWithDisable(bool d) noexcept : disable(d) {}  // NOLINT
  template <typename U>
  constexpr DeleterWithDisable(std::default_delete<U> const&) noexcept : disable(false) {}  // NOLINT
  void operator()(T const* p) const {
    if (p != nullptr && !disable) delete p;
  }
  bool delete_disabled() const { return disable; }
};

// Callback interface for the memory blocks of tensors.
class MemBlockEnumerator {
 public:
  virtual ~MemBlockEnumerator() = default;
  virtual void supply_blocks_func(Tensor const* t, int memory_class, void* const* blocks, unsigned count) = 0;
};

using BlockSet = minObj::hashset<void*, true>;

// Puts every offered block (except the marker address 2) into a set, taking
// only blocks of one memory class unless the filter is -1.
class KDU_EXPORT MemBlockEnumToSet : public MemBlockEnumerator {
 public:
  MemBlockEnumToSet(BlockSet& set, int memory_class) : set_(&set), filter_(memory_class) {}
  void supply_blocks_func(Tensor const* t, int memory_class, void* const* blocks, unsigned count) override;

 private:
  BlockSet* set_;
  int32_t filter_;
};

// Advances a 64-bit checksum state over n bytes: per byte two steps of the
// linear feedback shift with taps 0x1b, then the byte is XORed in.
KDU_EXPORT uint64_t checksum_bytes(uint64_t state, unsigned char const* p, unsigned n);

}  // namespace kora

using tensor_uptr = std::unique_ptr<Tensor, kora::DeleterWithDisable<Tensor>>;

class KDU_EXPORT Tensor {
 public:
  using dims_t = std::pair<unsigned const*, unsigned>;

  // Description of a tensor's storage, filled by clone_util.
  struct tensor_blockinfo {
    void* const* blocks = nullptr;       // block table (flat: address of the data member)
    void const** shape_slot = nullptr;   // where the (new or described) tensor keeps its shape pointer
    unsigned nblocks = 0;
    unsigned blocksize = 0;              // bytes per block
    DType dtype = DType::UNKNOWN;
    MemoryClass mclass = MemoryClass::Main;
    uint8_t separate_table = 0;          // 1: blocks is a block table of its own (chunked layouts)
    uint8_t layout_flag = 0;             // 1 for chunked and weight layouts, 0 for flat ones
  };

  // Passed to the cloning constructors; no layout looks at it.
  enum clone_mode : int { clone_plain = 0 };

  Tensor() = default;
  // Base of every constructor that reads a tensor from a prepared graph:
  // enters the new object in the stream's object index. The op is not kept.
  Tensor(Op const* op, kora::Deserializer& d);

  // ---- the 26 virtual operations, in slot order ----
  virtual Interface const* interface() const = 0;
  virtual char const* true_name() const;
  virtual ~Tensor();
  virtual unsigned rank() const = 0;
  virtual unsigned dim(unsigned i) const = 0;
  virtual dims_t get_dims() const = 0;
  virtual uint32_t find_content_hash() const;
  virtual void* element_addr(unsigned rank, long const* coords) const = 0;
  virtual DTypeScaleOff get_dtype_intfc() const = 0;
  virtual uint32_t get_tensor_info() const;
  virtual bool set_dims(unsigned const* dims) = 0;
  virtual bool set_dims(Tensor const& like) = 0;
  virtual void* raw_data() = 0;
  virtual void set_raw_data_despite_danger(void* p);
  virtual unsigned total_storage_elements() const = 0;
  virtual unsigned total_storage_bytes() const = 0;
  virtual void enum_memory_blocks(kora::MemBlockEnumerator& e) const = 0;
  virtual void serialize(kora::Serializer& s) const;
  virtual uint64_t get_checksum() const;
  virtual unsigned char const* read_tile(unsigned flags, void* buf, unsigned b, int h, int w, int d) const;
  virtual void write_tile(unsigned flags, void const* buf, unsigned b, int h, int w, int d);
  virtual unsigned tile_support_bits() const;
  virtual void allocate_func(kora::Allocator& alloc, unsigned flags) = 0;
  virtual int compare_sametype(Tensor const* other) const = 0;
  virtual void** clone_util(kora::Allocator* alloc, std::unique_ptr<Tensor>* out, tensor_blockinfo* info) const = 0;

  // ---- description ----
  OutputDef gen_output_def() const;
  // The four dims of a rank-4 tensor; throws "rank not 4" otherwise.
  std::array<unsigned, 4> get_dims_4() const;

  // ---- memory blocks ----
  void get_memory_blocks(kora::BlockSet& set, int memory_class) const;
  kora::BlockSet get_memory_blocks(int memory_class) const;

  // ---- cloning (the allocator's graph receives new shapes and tables) ----
  std::unique_ptr<Tensor> persistent_clone(kora::Allocator* alloc, bool flag) const;
  std::unique_ptr<Tensor> shallow_clone_Op(kora::Allocator* alloc) const;
  void persistent_decref(kora::Allocator* alloc, bool flag) const;
  std::unique_ptr<Tensor> reallocate_clone(kora::Allocator* alloc, bool keep_storage) const;

  // ---- hashing ----
  static uint32_t content_hash_data(void const* p, unsigned n, bool fold_negative_zero);
  static uint32_t content_hash_data_indirect(unsigned long h, void* const* blocks, unsigned count,
                                             unsigned block_bytes, bool fold_negative_zero);
  static uint32_t build_hash(unsigned const* words, int n, unsigned long seed);
  // h = 5381; h = (h * 33) XOR c over the bytes of a name.
  static uint32_t name_hash(char const* name);

 protected:
  Tensor(Tensor const&) = default;
  Tensor& operator=(Tensor const&) = default;
  // Writes the common frame of a tensor record: type word (with the code on
  // first use), the tensor information word; records the tensor in the
  // stream's object index.
  void serialize_frame(kora::Serializer& s) const;
};

// Raised by the operations a placeholder tensor cannot perform; the text
// names the operation.
class KDU_EXPORT FakeTensor_badmethod : public std::runtime_error {
 public:
  explicit FakeTensor_badmethod(char const* what) : std::runtime_error(what) {}
};

// A tensor without storage of its own (base of the tile store windows).
class KDU_EXPORT FakeTensor : public Tensor {
 public:
  FakeTensor() = default;
  FakeTensor(Op const* op, kora::Deserializer& d);

  Interface const* interface() const override;
  ~FakeTensor() override;
  unsigned rank() const override;
  unsigned dim(unsigned i) const override;
  dims_t get_dims() const override;
  void* element_addr(unsigned rank, long const* coords) const override;
  DTypeScaleOff get_dtype_intfc() const override;
  bool set_dims(unsigned const* dims) override;
  bool set_dims(Tensor const& like) override;
  void* raw_data() override;
  unsigned total_storage_elements() const override;
  unsigned total_storage_bytes() const override;
  void enum_memory_blocks(kora::MemBlockEnumerator& e) const override;
  void allocate_func(kora::Allocator& alloc, unsigned flags) override;
  int compare_sametype(Tensor const* other) const override;
  void** clone_util(kora::Allocator* alloc, std::unique_ptr<Tensor>* out, tensor_blockinfo* info) const override;
};

namespace kora {
namespace tileExt_priv {
// Tile access on a tensor type that has none: the message names the type on
// standard error; the access cannot complete and the process ends.
[[noreturn]] KDU_EXPORT unsigned char const* unsupported_read(Tensor const* t, unsigned flags, void* buf, unsigned b,
                                                              int h, int w, int d);
[[noreturn]] KDU_EXPORT void unsupported_write(Tensor* t, unsigned flags, void const* buf, unsigned b, int h, int w,
                                               int d);
}  // namespace tileExt_priv
}  // namespace kora
