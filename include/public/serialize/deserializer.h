#pragma once
// kora::Deserializer: the blob reader, a stream of 32-bit little-endian words
// over the whole blob (never refilled).
//
// The blob is untrusted. Reading past its end prints the reading operation's
// message and throws std::length_error "deserialize underflow" (fill_buffer).
// Recorded lengths, indexes and references that do not fit the reader's
// buffers and tables fail the stream: the error text is stored (the first
// one wins) and an exception ends the load, never an out-of-bounds access.
//
// Besides the raw stream the reader carries the per-blob tables (op and
// tensor type tables, shared-object table, tensor reference index), the links
// to the process-wide deserializer registries, the graph being built, the
// memory planner (set by the loader after the allocator section), a 4096-byte
// name buffer, the flags nibble of the last op type word and the current-op
// scratch that the op base constructor fills.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "serialize/deser_error.h"
#include "serialize/serialize_index.h"

class Graph;
class Op;
class Tensor;

namespace kora {

class Allocator;
class Deserializer;
template <typename T>
struct DeleterWithDisable;

// An op factory: builds one op from the stream (after its type word).
using OpDeserFn = std::unique_ptr<Op, DeleterWithDisable<Op>> (*)(Deserializer&, Graph&);
// A tensor factory: builds one tensor from the stream (after its type word
// and info word).
using TensorDeserFn = std::unique_ptr<Tensor, DeleterWithDisable<Tensor>> (*)(Op const*, Deserializer&, Graph&);

// Table entries wrap the factories (a bare vector of these function pointers
// would need the owning pointer types complete wherever the table is used).
struct OpDeserEntry {
  OpDeserFn fn;
};
struct TensorDeserEntry {
  TensorDeserFn fn;
};

// How a stream resolves a type name met for the first time: the registries
// themselves (opaque here) and a lookup into each; a lookup answers null for
// an unknown name.
struct DeserializerRegistryLinks {
  void const* op_registry = nullptr;
  void const* tensor_registry = nullptr;
  OpDeserFn (*find_op)(void const* op_registry, std::string_view name) = nullptr;
  TensorDeserFn (*find_tensor)(void const* tensor_registry, std::string_view code) = nullptr;
};

// Fetches the process-wide registries, creating and filling each on first
// use. The registry unit provides it; a default that links no registries (so
// every name is unknown) stands in when it is absent from the build.
DeserializerRegistryLinks fetch_deserializer_registries();

class Deserializer : public DeSerError {
 public:
  static constexpr unsigned kNameBufferBytes = 4096;

  // Over [buf, buf + len); the registries are fetched here.
  Deserializer(char const* buf, unsigned len, Graph* g);
  // Over [buf, buf + len) with the given registry links (stand-alone parsing
  // and tests).
  Deserializer(char const* buf, unsigned len, Graph* g, DeserializerRegistryLinks const& links);
  Deserializer(Deserializer const&) = delete;
  Deserializer& operator=(Deserializer const&) = delete;

  // slot 0, 1
  virtual ~Deserializer();
  // slot 2: the stream has no more bytes; throws std::length_error
  // "deserialize underflow".
  virtual void fill_buffer();
  // slot 3: copies bytes out of the stream (more than 1024 bytes by DMA),
  // then skips the padding up to the next word when pad is set.
  virtual void deserialize_fread(void* dst, unsigned bytes, bool pad);

  // One word (unsigned long, int, float), or two words low first for a
  // 64-bit type (the op id).
  template <typename T>
  inline T simple_deserialize() {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "words or double words");
    T v;
    if constexpr (sizeof(T) == 4) {
      if (end_ - pos_ < 4) [[unlikely]]
        word_underflow();
      std::memcpy(&v, pos_, 4);
      pos_ += 4;
    } else {
      if (end_ - pos_ < 8) [[unlikely]]
        dword_underflow();
      uint32_t lo, hi;
      std::memcpy(&lo, pos_, 4);
      std::memcpy(&hi, pos_ + 4, 4);
      pos_ += 8;
      const uint64_t x = uint64_t(lo) | (uint64_t(hi) << 32);
      std::memcpy(&v, &x, 8);
    }
    return v;
  }
  uint32_t word() { return simple_deserialize<uint32_t>(); }

  struct uint32_x2 {
    uint32_t a, b;
  };
  struct uint32_x3 {
    uint32_t a, b, c;
  };
  struct uint32_x4 {
    uint32_t a, b, c, d;
  };
  uint32_x2 deserialize_uint32_x2();
  uint32_x3 deserialize_uint32_x3();
  uint32_x4 deserialize_uint32_x4();
  void deserialize_uint32_arr(unsigned long* p, unsigned n) { deserialize_fread(p, 4 * n, true); }
  void deserialize_uint32_arr_sizet(unsigned* p, unsigned n) { deserialize_fread(p, 4 * n, true); }
  // n words; with n negative the count is read from a word first.
  std::vector<unsigned> deserialize_uint32_vec_sizet(int n);
  unsigned deserialize_buf(unsigned n, void* p) {
    deserialize_fread(p, n, true);
    return n;
  }
  // A length word L and L padded bytes into p; a length above capacity
  // fails the stream. Returns L.
  unsigned deserialize_buf_withlen(unsigned capacity, void* p);
  // A length word L and L padded bytes into the name buffer; returns a view
  // of them (no NUL added), valid until the next string is read. A length
  // above the name buffer fails the stream.
  std::string_view deserialize_str();

  // Tensor type word (and, for a new index, the code): the factory of the
  // tensor type. An unknown code throws std::runtime_error "tensor
  // deserialization failed"; a new index that is not the next one fails the
  // stream.
  TensorDeserFn deserialize_tensor_identification();
  // Shared object: reads a 1-based index and returns its table slot. A null
  // slot means the caller reads the content, builds the object and stores
  // its pointer there. An index beyond the next new one fails the stream.
  void** deserialize_shared_obj_func();

  // Stores text as the error text (first wins) and throws; for malformed
  // content that the reader cannot go on from.
  [[noreturn]] void fail_format(char const* text);
  // The same for a recorded length that does not fit its destination:
  // throws std::length_error "deserialize underflow".
  [[noreturn]] void fail_length(char const* text);

  char const* buffer_start() const { return start_; }
  char const* buffer_end() const { return end_; }
  char const* read_position() const { return pos_; }
  unsigned bytes_left() const { return unsigned(end_ - pos_); }
  char const* name_buffer() const { return name_buf_; }

  // Op-type table (index -> factory), as deserialize_op_idx fills it.
  OpDeserFn op_deserializer(uint32_t index) const { return op_types_.at(index).fn; }
  std::vector<OpDeserEntry> const& op_type_table() const { return op_types_; }
  std::vector<TensorDeserEntry> const& tensor_type_table() const { return tensor_types_; }
  std::vector<void*> const& shared_obj_table() const { return shared_; }
  DeserializeIndex& object_index() { return index_; }
  DeserializerRegistryLinks const& registries() const { return links_; }

 private:
  friend uint32_t deserialize_op_idx(Deserializer& d, Graph& g);

  [[noreturn, gnu::noinline]] void word_underflow();
  [[noreturn, gnu::noinline]] void dword_underflow();
  // Reads a type name (length word, bytes, padding) into the name buffer.
  std::string_view read_type_name();

 public:
  // Fields in stream-object order.
  // Set by the loader right after the allocator section.
  Allocator* allocator = nullptr;

 private:
  std::vector<OpDeserEntry> op_types_;
  std::vector<TensorDeserEntry> tensor_types_;
  DeserializerRegistryLinks links_;

 public:
  // The graph being built (the graph's constructor stores itself here).
  Graph* graph = nullptr;

 private:
  std::vector<void*> shared_;
  DeserializeIndex index_;
  char const* start_;
  char const* end_;
  char const* pos_;
  char name_buf_[kNameBufferBytes];

 public:
  // Flags nibble of the last op type word (bits 0-1 checkpoint store type,
  // bit 2 the op's flag-word bit 2).
  uint32_t op_flags = 0;
  // Current-op scratch: filled by the op base constructor while cur_op_id is
  // 0, copied and cleared by the loader after each op.
  uint64_t cur_op_id = 0;
  int32_t cur_wait_idx = -1;
  int32_t cur_signal_idx = -1;
};

// Op type word (and, for a new index, the name): keeps the flags nibble in
// the stream and returns the op-type table index. An unknown name prints a
// message and throws std::runtime_error "Op deserialization failed"; a new
// index that is not the next one fails the stream.
uint32_t deserialize_op_idx(Deserializer& d, Graph& g);

}  // namespace kora
