// Tensor base: record frame, information word, hashing and checksum
// primitives, memory-block sets, cloning, the placeholder tensor and the
// unsupported tile path.
#include "tensor/tensor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "alloc/allocator.h"
#include "serialize/deserializer.h"
#include "serialize/serializer.h"
#include "tensor/interface.h"
#include "tensor/shape.h"
#include "util/logging.h"

// Supplies the default behaviour that concrete tensors inherit and the algorithms built on their
// virtual hooks. Cloning and releasing go through clone_util, which describes a tensor's blocks,
// and then call the allocator on the block table with a mode number that differs per operation.
// Serializing begins with a common frame, to which subclasses append their payload. The hash
// helpers work on raw bytes and sample large inputs instead of reading them whole. FakeTensor
// answers shape queries with empty values and throws when asked for its interface, storage or a
// clone.
static constexpr char kLogUnit[] = "tensor";

namespace kora {

void MemBlockEnumToSet::supply_blocks_func(Tensor const*, int memory_class, void* const* blocks, unsigned count) {
  // The filter applies only when both classes are non-negative: a filter of -1 accepts blocks of
  // any class, and blocks reported with a negative class pass any filter.
  if (filter_ >= 0 && memory_class >= 0 && filter_ != memory_class) return;
  for (unsigned i = 0; i < count; ++i) {
    void* b = blocks[i];
    if (reinterpret_cast<uintptr_t>(b) == 2) continue;  // planner's marker, not a block
    // A null entry is not skipped and enters the set like a block address.
    set_->emplace(b);
  }
}

// Each byte costs two one-bit right shifts, where the new top bit is the parity of bits 0, 1, 3
// and 4, and is then XORed into the low bits. State 1 with byte 0x05 shifts to 1<<63, then 1<<62,
// and ends as 0x4000000000000005. Passing the result back in as state lets a buffer be summed in
// pieces.
uint64_t checksum_bytes(uint64_t state, unsigned char const* p, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    for (int k = 0; k < 2; ++k) {
      uint64_t parity = uint64_t(__builtin_parityll(state & 0x1bu));
      state = (state >> 1) | (parity << 63);
    }
    state ^= uint64_t(p[i]);
  }
  return state;
}

void refuse_tensor_record(Deserializer& d, char const* text) {
  // The text is stored in the deserializer before the throw, so it stays available there after the
  // exception is caught.
  d.set_error(text);
  throw std::runtime_error(text);
}

namespace tileExt_priv {

unsigned char const* unsupported_read(Tensor const* t, unsigned, void*, unsigned, int, int, int) {
  // typeid of the dereferenced pointer gives the dynamic type, so the message names the concrete
  // class and not Tensor.
  std::fprintf(stderr, "unsupported: read tile on tensor type: %s\n", typeid(*t).name());
  std::fflush(stderr);
  std::abort();
}

void unsupported_write(Tensor* t, unsigned, void const*, unsigned, int, int, int) {
  std::fprintf(stderr, "unsupported: write tile on tensor type: %s\n", typeid(*t).name());
  std::fflush(stderr);
  std::abort();
}

}  // namespace tileExt_priv
}  // namespace kora

// ---------------------------------------------------------------------------
// Tensor

Tensor::Tensor(Op const*, kora::Deserializer& d) { d.object_index().add_object(d, this); }

Tensor::~Tensor() = default;

char const* Tensor::true_name() const { return typeid(*this).name(); }

// Multiplies by 33 and XORs in each byte, starting from 5381, which is also the result for an
// empty name. For "A" this gives 5381 * 33 = 177573, and XOR 65 makes 177636. Reading through
// unsigned char keeps bytes above 127 from being sign-extended.
uint32_t Tensor::name_hash(char const* name) {
  uint32_t h = 5381;
  for (unsigned char const* p = reinterpret_cast<unsigned char const*>(name); *p; ++p) h = (h * 33u) ^ *p;
  return h;
}

// The base hashes the dynamic type alone, so tensors of one type hash alike unless a subclass
// mixes in its contents, as TensorSclrDT does.
uint32_t Tensor::find_content_hash() const { return name_hash(typeid(*this).name()); }

uint32_t Tensor::get_tensor_info() const { return 0; }

void Tensor::set_raw_data_despite_danger(void*) {}

// Subclasses must call this before writing their payload, because their deserializing constructors
// read the payload only after the Tensor base constructor has registered the object.
void Tensor::serialize_frame(kora::Serializer& s) const {
  s.serialize_X_type(s.tensor_type_map(), typeid(*this), true_name(), 0);
  s.simple_serialize<uint32_t>(get_tensor_info());
  s.tensor_index().record_object(s, this);
}

void Tensor::serialize(kora::Serializer& s) const { serialize_frame(s); }

uint64_t Tensor::get_checksum() const { return 0; }

unsigned char const* Tensor::read_tile(unsigned flags, void* buf, unsigned b, int h, int w, int d) const {
  return kora::tileExt_priv::unsupported_read(this, flags, buf, b, h, w, d);
}

void Tensor::write_tile(unsigned flags, void const* buf, unsigned b, int h, int w, int d) {
  kora::tileExt_priv::unsupported_write(this, flags, buf, b, h, w, d);
}

unsigned Tensor::tile_support_bits() const { return 0; }

OutputDef Tensor::gen_output_def() const {
  DTypeScaleOff dso = get_dtype_intfc();
  unsigned r = rank();
  OutputDef od;
  od.rank = r;
  od.dtype = dso.dtype;
  od.zero_offset = dso.offset;
  od.stepsize = dso.scale;
  // Clearing all eight entries first leaves unused dims at 0, so rank 4 has zeros in dims[4] to
  // dims[7]. A rank above 8 is still stored in od.rank, but its further dims are dropped.
  for (unsigned i = 0; i < 8; ++i) od.dims[i] = 0;
  for (unsigned i = 0; i < r && i < 8; ++i) od.dims[i] = dim(i);
  return od;
}

std::array<unsigned, 4> Tensor::get_dims_4() const {
  dims_t d = get_dims();
  // Lower ranks are not padded, so callers such as tensor_copy_4d get an exception unless both
  // tensors have rank 4.
  if (d.second != 4) throw std::runtime_error("rank not 4");
  return {d.first[0], d.first[1], d.first[2], d.first[3]};
}

void Tensor::get_memory_blocks(kora::BlockSet& set, int memory_class) const {
  // Blocks are only added to the set, so one set can gather those of several tensors.
  kora::MemBlockEnumToSet e(set, memory_class);
  enum_memory_blocks(e);
}

kora::BlockSet Tensor::get_memory_blocks(int memory_class) const {
  kora::BlockSet set;
  get_memory_blocks(set, memory_class);
  return set;
}

// ---- hashing ----

namespace {

inline uint32_t load_le32(unsigned char const* p) {
  uint32_t w;
  // Copying through memcpy permits unaligned input, and the word comes out in the host's byte
  // order.
  std::memcpy(&w, p, 4);
  return w;
}

}  // namespace

uint32_t Tensor::content_hash_data(void const* p, unsigned n, bool fold_negative_zero) {
  // 0x80000000 is the bit pattern of float -0.0; folding it to 0 makes both zeros hash alike.
  // Without folding, Z is 0 and norm changes nothing.
  const uint32_t Z = fold_negative_zero ? 0x80000000u : 0u;
  auto norm = [Z](uint32_t w) { return w == Z ? 0u : w; };
  unsigned char const* b = static_cast<unsigned char const*>(p);
  // An empty input returns before p is read.
  if (n == 0) return 0x982184dau;
  if (n <= 64) {
    uint32_t h = 0x982184dau;
    unsigned i = 0;
    for (; i + 4 <= n; i += 4) h = h * 0x6291e319u + norm(load_le32(b + i));
    // The last 1 to 3 bytes are padded with zeros to a full word, so 6 bytes hash the same as
    // those 6 bytes followed by two zeros.
    if (i < n) {
      unsigned char last[4] = {0, 0, 0, 0};
      std::memcpy(last, b + i, n - i);
      h = h * 0x6291e319u + norm(load_le32(last));
    }
    return h;
  }
  // Longer inputs run in two lanes, with even-numbered words going to h0 and odd-numbered ones to
  // h1.
  uint32_t h0 = 0, h1 = 0x982184dau;
  auto pass = [&](unsigned offset, unsigned groups) {
    for (unsigned g = 0; g < groups; ++g) {
      unsigned char const* q = b + offset + 8 * g;
      h0 = h0 * 0x2fc75871u + norm(load_le32(q));
      h1 = h1 * 0x2fc75871u + norm(load_le32(q + 4));
    }
  };
  // Only whole 8-byte groups count here: for 70 bytes, 8 groups cover 64 and the last 6 have no
  // effect on the hash.
  if (n < 1032) {
    pass(0, n / 8);
  } else {
    // From 1032 bytes on, three windows of 256 bytes are hashed, at the start, near the middle and
    // near the end. For n = 2000 they begin at 0, 896 and 1728. Bytes outside them don't influence
    // the result, so equal hashes never prove equal contents.
    pass(0, 32);
    pass(((n - 128) >> 1) & 0x7fffff80u, 32);
    pass((n - 256) & 0xffffffc0u, 32);
  }
  return h1 + h0 * 0x6291e319u;
}

uint32_t Tensor::content_hash_data_indirect(unsigned long h, void* const* blocks, unsigned count,
                                            unsigned block_bytes, bool fold) {
  uint32_t r = uint32_t(h);
  // Hashes the first and last block, plus the middle one when there are more than four: 10 blocks
  // use indices 0, 5 and 9. With a nonzero block size the sampled pointers must be readable.
  if (count == 0) return r;
  r = content_hash_data(blocks[0], block_bytes, fold) ^ (r * 0x5103031u);
  if (count == 1) return r;
  if (count > 4) r = content_hash_data(blocks[count >> 1], block_bytes, fold) ^ (r * 0x5103031u);
  return content_hash_data(blocks[count - 1], block_bytes, fold) ^ (r * 0x5103031u);
}

uint32_t Tensor::build_hash(unsigned const* words, int n, unsigned long seed) {
  uint32_t h = uint32_t(seed);
  // Multiplying before each XOR makes the result depend on word order. With n of 0 or less, the
  // seed comes back cut to 32 bits.
  for (int i = 0; i < n; ++i) h = uint32_t(words[i]) ^ (h * 0x112531u);
  return h;
}

// ---- cloning ----

std::unique_ptr<Tensor> Tensor::persistent_clone(kora::Allocator* alloc, bool flag) const {
  std::unique_ptr<Tensor> out;
  tensor_blockinfo info;
  void** table = clone_util(alloc, &out, &info);
  // A null table means there are no blocks to handle, as for TensorShape and TensorSclrDT, and the
  // clone is already complete.
  if (table == nullptr) return out;
  // The slot is dereferenced unchecked, so a clone_util that returns a table must also fill in
  // shape_slot. The flags are the first 16 bits of the shape.
  void const* shape = *info.shape_slot;
  uint16_t flags;
  std::memcpy(&flags, shape, 2);
  if ((flags & kora::ShapeFlag_persistent) == 0 && alloc->graph() != nullptr) {
    *info.shape_slot = copy_shape_with_flags(*alloc->graph(), shape, int(rank()), kora::ShapeFlag_persistent);
  }
  // This must precede the loop, which copies into the addresses found in table after the call.
  alloc->allocate_persistent_blocks(table, info.nblocks, info.blocksize, 8, flag ? 3 : 1);
  for (unsigned i = 0; i < info.nblocks; ++i) {
    void const* src = info.blocks[i];
    // Besides null entries, a block shared by source and clone is skipped, since memcpy must not
    // be given overlapping ranges.
    if (src != nullptr && table[i] != nullptr && src != table[i]) std::memcpy(table[i], src, info.blocksize);
  }
  return out;
}

std::unique_ptr<Tensor> Tensor::shallow_clone_Op(kora::Allocator* alloc) const {
  std::unique_ptr<Tensor> out;
  tensor_blockinfo info;
  void** table = clone_util(alloc, &out, &info);
  // Unlike persistent_clone, no block contents are copied here.
  if (table != nullptr) alloc->allocate_persistent_blocks(table, info.nblocks, info.blocksize, 8, 6);
  return out;
}

void Tensor::persistent_decref(kora::Allocator* alloc, bool flag) const {
  tensor_blockinfo info;
  // With null allocator and output, only the description is wanted, so each clone_util override
  // has to accept both as null.
  clone_util(nullptr, nullptr, &info);
  if (info.nblocks != 0) {
    alloc->allocate_persistent_blocks(const_cast<void**>(info.blocks), info.nblocks, info.blocksize, 8,
                                      flag ? 10 : 8);
  }
}

std::unique_ptr<Tensor> Tensor::reallocate_clone(kora::Allocator* alloc, bool keep_storage) const {
  std::unique_ptr<Tensor> out;
  if (keep_storage) {
    clone_util(alloc, &out, nullptr);
    return out;
  }
  tensor_blockinfo info;
  void** table = clone_util(alloc, &out, &info);
  if (table != nullptr) {
    // Clearing the entries leaves a clone that has the shape but no blocks until some are
    // assigned.
    for (unsigned i = 0; i < info.nblocks; ++i) table[i] = nullptr;
  }
  return out;
}

// ---------------------------------------------------------------------------
// FakeTensor

FakeTensor::FakeTensor(Op const* op, kora::Deserializer& d) : Tensor(op, d) {}
FakeTensor::~FakeTensor() = default;

Interface const* FakeTensor::interface() const {
  NN_LOG("%s:591:ERROR:FakeTensor bad method call\n");
  throw FakeTensor_badmethod("interface");
}
// Rank 0 together with DType::None lets gen_output_def work on a placeholder, giving rank 0 and
// zero dims.
unsigned FakeTensor::rank() const { return 0; }
unsigned FakeTensor::dim(unsigned) const { return 0; }
Tensor::dims_t FakeTensor::get_dims() const { return dims_t(nullptr, 0); }
void* FakeTensor::element_addr(unsigned, long const*) const {
  NN_LOG("%s:628:ERROR:FakeTensor bad method call\n");
  throw FakeTensor_badmethod("element_addr");
}
DTypeScaleOff FakeTensor::get_dtype_intfc() const { return DTypeScaleOff(DType::None, 1.0f, 0); }
bool FakeTensor::set_dims(unsigned const*) { return false; }
bool FakeTensor::set_dims(Tensor const&) { return false; }
void* FakeTensor::raw_data() {
  NN_LOG("%s:622:ERROR:FakeTensor bad method call\n");
  throw FakeTensor_badmethod("raw_data");
}
unsigned FakeTensor::total_storage_elements() const { throw FakeTensor_badmethod("total_storage_elements"); }
unsigned FakeTensor::total_storage_bytes() const { throw FakeTensor_badmethod("total_storage_bytes"); }
// Reporting nothing instead of throwing means get_memory_blocks yields an empty set for a
// placeholder.
void FakeTensor::enum_memory_blocks(kora::MemBlockEnumerator&) const {}
void FakeTensor::allocate_func(kora::Allocator&, unsigned) { throw FakeTensor_badmethod("allocate"); }
int FakeTensor::compare_sametype(Tensor const*) const { throw FakeTensor_badmethod("compare_sametype"); }
// The inherited cloning methods and persistent_decref all call this, so they throw as well.
void** FakeTensor::clone_util(kora::Allocator*, std::unique_ptr<Tensor>*, tensor_blockinfo*) const {
  throw FakeTensor_badmethod("clone_util");
}
