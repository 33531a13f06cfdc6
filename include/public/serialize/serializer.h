#pragma once
// kora::Serializer: the blob writer, a stream of 32-bit little-endian words
// over one caller buffer.
//
// It never fails for lack of room: when the buffer is full, flush_buffer
// switches the stream to counting (overflowed and counting-only, for the rest
// of its life), the buffer becomes a scratch area and total_bytes() keeps
// counting, so a caller learns the size the complete blob needs. A
// kora::NullSerializer counts from the start and stores nothing.
//
// Besides the raw stream the writer carries the per-blob tables: op and
// tensor type maps (type words), the shared-object map and the tensor
// reference index, the blob id of the header writer, the memory planner
// through which tensor records write their storage references and the
// allocator-section state byte.
//
// Writing a blob from a test:
//     std::vector<uint32_t> buf(1024);
//     kora::Serializer s(buf.data(), buf.size() * 4);
//     s.word(0x7309F72B);
//     s.words({1, 2, 3});
//     s.serialize_buf_withlen("name", 4);
//     buf.resize(s.total_bytes() / 4);   // when it fitted
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <typeinfo>

#include "minobj_hashmap.h"
#include "serialize/deser_error.h"
#include "serialize/serialize_index.h"

namespace kora {

class Allocator;

class Serializer : public DeSerError {
 public:
  using TypeMap = minObj::hashmap<std::type_info const*, unsigned, false>;
  using SharedObjMap = minObj::hashmap<void const*, unsigned, false>;

  // Over [buf, buf_end). Word writes need a buffer of at least 4 bytes.
  Serializer(char* buf, char* buf_end, Allocator* allocator = nullptr);
  Serializer(void* buf, unsigned bytes, Allocator* allocator = nullptr)
      : Serializer(static_cast<char*>(buf), static_cast<char*>(buf) + bytes, allocator) {}
  Serializer(Serializer const&) = delete;
  Serializer& operator=(Serializer const&) = delete;

  // slot 0, 1
  virtual ~Serializer();
  // slot 2: the buffer is full (switches to counting; see above).
  virtual void flush_buffer();
  // slot 3: appends bytes, then zero padding up to the next word (relative to
  // the buffer start) when pad is set.
  virtual void serialize_fwrite(void const* data, unsigned bytes, bool pad);
  // slot 4: accounts for bytes (rounded up to 4) without storing them; throws
  // std::runtime_error "unaligned serialization" when the buffered bytes are
  // not whole words.
  virtual void measure_bytes(unsigned bytes);
  // slot 5: total_bytes().
  virtual unsigned finalize();

  // One word (the float form writes the float's bits); a 64-bit value is two
  // words, low word first.
  template <typename T>
  inline void simple_serialize(T v) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "words or double words");
    if constexpr (sizeof(T) == 8) {
      uint64_t x;
      std::memcpy(&x, &v, 8);
      put_word(uint32_t(x));
      put_word(uint32_t(x >> 32));
    } else {
      uint32_t x;
      std::memcpy(&x, &v, 4);
      put_word(x);
    }
  }
  void serialize_uint32(uint32_t a, uint32_t b) {
    put_word(a);
    put_word(b);
  }
  void serialize_uint32(uint32_t a, uint32_t b, uint32_t c) {
    put_word(a);
    put_word(b);
    put_word(c);
  }
  // Four words; a counting-only stream only measures them.
  void serialize_uint32(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    if (counting_only_) {
      measure_bytes(16);
      return;
    }
    put_word(a);
    put_word(b);
    put_word(c);
    put_word(d);
  }
  void serialize_uint32_arr(unsigned long const* p, unsigned n) { serialize_fwrite(p, 4 * n, false); }
  void serialize_uint32_arr_sizet(unsigned const* p, unsigned n) { serialize_fwrite(p, 4 * n, false); }
  // A length word, then (when len is not 0) the bytes, zero-padded.
  void serialize_buf_withlen(void const* p, unsigned len) {
    put_word(len);
    if (len != 0) serialize_fwrite(p, len, true);
  }

  // Composition helpers (tests and tools): one word, a list of words.
  void word(uint32_t w) { put_word(w); }
  void words(std::initializer_list<uint32_t> ws) {
    for (uint32_t w : ws) put_word(w);
  }

  // Type word: a type not in the map gets the next index (the map's count,
  // from 0). Writes (index & 0x0FFFFFFF) | (flags << 28) and, on the type's
  // first use, the name (name, or the type's own name when null) as a length
  // word and the padded bytes. Returns the index.
  unsigned serialize_X_type(TypeMap& map, std::type_info const& type, char const* name, unsigned long flags);
  // Shared object: writes the object's 1-based index (a new object gets the
  // next one); true when this call assigned it, and the caller must then
  // write the content.
  bool serialize_shared_obj_func(void const* object);

  // Bytes counted plus bytes in the buffer.
  unsigned total_bytes() const { return bytes_counted_ + unsigned(pos_ - start_); }

  TypeMap& op_type_map() { return op_types_; }
  TypeMap& tensor_type_map() { return tensor_types_; }
  SerializeIndex& tensor_index() { return index_; }
  SharedObjMap const& shared_obj_map() const { return shared_; }

  char* buffer_start() const { return start_; }
  char* buffer_end() const { return end_; }
  char* write_position() const { return pos_; }
  unsigned bytes_counted() const { return bytes_counted_; }
  bool overflowed() const { return overflowed_; }
  bool counting_only() const { return counting_only_; }

 protected:
  // The flush of a counting stream: whole buffered words go to the count, the
  // left-over bytes (0 to 3) stay at the buffer start.
  void dummy_flush_buffer();
  // The counting arithmetic of serialize_fwrite, without copying.
  void serialize_dummy_fwrite(void const* data, unsigned bytes, bool pad);

 private:
  inline void put_word(uint32_t w) {
    if (end_ - pos_ < 4) flush_buffer();
    std::memcpy(pos_, &w, 4);
    pos_ += 4;
  }

  // Fields in stream-object order.
  TypeMap op_types_;
  TypeMap tensor_types_;
  SerializeIndex index_;
  char* start_;
  char* end_;
  char* pos_;
  unsigned bytes_counted_ = 0;

 protected:
  bool overflowed_ = false;
  bool counting_only_ = false;

 private:
  SharedObjMap shared_;

 public:
  // 0 stand-alone graph; > 0 a sub-blob of a container; < 0 a container.
  int32_t blob_id = 0;
  Allocator* allocator = nullptr;
  // Allocator-section handshake: 1 before the section, 0 while the planner
  // writes it, 2 after it.
  uint8_t section_state = 0;
};

// A writer that only counts. Built with counting-only set over a small
// scratch buffer (its own 64 bytes, or the caller's).
class NullSerializer : public Serializer {
 public:
  explicit NullSerializer(Allocator* allocator = nullptr);
  NullSerializer(char* scratch, char* scratch_end, Allocator* allocator = nullptr);
  ~NullSerializer() override;
  void flush_buffer() override;
  void serialize_fwrite(void const* data, unsigned bytes, bool pad) override;

 private:
  alignas(8) char scratch_[64];
};

}  // namespace kora
