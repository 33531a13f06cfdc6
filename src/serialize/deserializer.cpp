// The blob reader: bounded word and byte reads (bulk copies by DMA), type
// words and shared objects.
#include "serialize/deserializer.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "dma/overlapped_dma.h"
#include "util/logging.h"

namespace kora {

namespace {
// Reads a serialized graph blob front to back through one cursor, pos_, which moves from start_
// towards end_. Fixed words come through word() and longer payloads through deserialize_fread; a
// read that would pass end_ ends in an exception. Op types, tensor types and shared objects are
// numbered by first use: a number equal to the table's current size announces a new entry, a
// smaller one reuses an old entry. Records must therefore be read in the order they were written,
// since a skipped one would shift both the cursor and the later numbers.
constexpr char kLogUnit[] = "serialize.cc";

// Copies at most this many bytes with the processor; more go through the
// DMA engine.
constexpr unsigned kCpuCopyLimit = 1024;
// Bulk reads go in pieces of 0x200000 bytes while more than 0x20FFFF remain.
constexpr unsigned kDmaPiece = 0x200000;
// The limit lies 0x10000 above the piece size, so a split leaves a last piece of at least 0x10000
// bytes: 0x210000 goes as 0x200000 and 0x10000, while 0x20FFFF goes as one copy.
constexpr unsigned kDmaLastPieceLimit = 0x20FFFF;

// The sum is made on integers because the messages below name addresses that may lie past the
// buffer, where pointer arithmetic is undefined.
void* ptr_at(char const* base, uintptr_t offset) { return reinterpret_cast<void*>(uintptr_t(base) + offset); }

void bulk_copy(void* dst, char const* src, unsigned n) {
  if (n <= kCpuCopyLimit) {
    std::memcpy(dst, src, n);
    return;
  }
  OverlappedDMA<8> dma(0);
  auto* d = static_cast<char*>(dst);
  while (n > kDmaLastPieceLimit) {
    dma.do_memcpy(d, src, kDmaPiece);
    d += kDmaPiece;
    src += kDmaPiece;
    n -= kDmaPiece;
  }
  dma.do_memcpy(d, src, n);
}  // every piece is done when the helper goes out of scope

}  // namespace

// Messages of the inline word readers.
namespace serialize_h {
constexpr char kLogUnit[] = "serialize.h";
void word_message(char const* pos, char const* end) {
  NN_LOG("%s:812:ERROR:deserialize error: data pos %p overbounds buffer end %p\n", ptr_at(pos, 4),
         static_cast<void const*>(end));
}
void dword_message(char const* pos, char const* end) {
  NN_LOG("%s:934:ERROR:deserialize 64-bits error: data pos %p overbounds buffer end %p\n", ptr_at(pos, 8),
         static_cast<void const*>(end));
}
}  // namespace serialize_h

Deserializer::Deserializer(char const* buf, unsigned len, Graph* g)
    : Deserializer(buf, len, g, fetch_deserializer_registries()) {}

// The buffer is borrowed, not copied, so it must outlive the reader. The graph may be null, as
// when only metadata is parsed.
Deserializer::Deserializer(char const* buf, unsigned len, Graph* g, DeserializerRegistryLinks const& links)
    : links_(links), graph(g), start_(buf), end_(buf + len), pos_(buf) {}

Deserializer::~Deserializer() = default;

void Deserializer::fill_buffer() { throw std::length_error("deserialize underflow"); }

void Deserializer::word_underflow() {
  serialize_h::word_message(pos_, end_);
  fill_buffer();
  throw std::length_error("deserialize underflow");
}

void Deserializer::dword_underflow() {
  serialize_h::dword_message(pos_, end_);
  fill_buffer();
  throw std::length_error("deserialize underflow");
}

void Deserializer::fail_format(char const* text) {
  set_error(text);
  throw std::runtime_error(text);
}

// The specific text goes to set_error only; the exception carries the common underflow text.
void Deserializer::fail_length(char const* text) {
  set_error(text);
  throw std::length_error("deserialize underflow");
}

void Deserializer::deserialize_fread(void* dst, unsigned bytes, bool pad) {
  unsigned pad_count = 0;
  if (pad) {
    // Padding is measured from the start of the blob and worked out before the loop moves pos_: 5
    // bytes at offset 8 end at 13, so 3 more are skipped to reach 16.
    const unsigned r = (unsigned(pos_ - start_) + bytes) & 3u;
    pad_count = r == 0 ? 0 : 4 - r;
  }
  auto* d = static_cast<char*>(dst);
  unsigned left = bytes;
  while (left != 0) {
    const unsigned room = unsigned(end_ - pos_);
    const unsigned n = left < room ? left : room;
    if (n == 0) {
      NN_LOG("%s:481:ERROR:deserialize data error: %zu bytes not read, no buffer remain\n", size_t(left));
      fill_buffer();
      throw std::length_error("deserialize underflow");
    }
    bulk_copy(d, pos_, n);
    pos_ += n;
    d += n;
    left -= n;
  }
  if (pad_count != 0) {
    if (unsigned(end_ - pos_) < pad_count) {
      NN_LOG("%s:488:ERROR:deserialize data error: data pos %p overbounds buffer end %p\n", ptr_at(pos_, pad_count),
             static_cast<void const*>(end_));
      fill_buffer();
      throw std::length_error("deserialize underflow");
    }
    pos_ += pad_count;
  }
}

Deserializer::uint32_x2 Deserializer::deserialize_uint32_x2() {
  uint32_x2 r;
  r.a = word();
  r.b = word();
  return r;
}

Deserializer::uint32_x3 Deserializer::deserialize_uint32_x3() {
  uint32_x3 r;
  r.a = word();
  r.b = word();
  r.c = word();
  return r;
}

Deserializer::uint32_x4 Deserializer::deserialize_uint32_x4() {
  uint32_x4 r;
  r.a = word();
  r.b = word();
  r.c = word();
  r.d = word();
  return r;
}

// A negative n means that the count itself is read from the stream first; a count of zero or less
// gives an empty vector.
std::vector<unsigned> Deserializer::deserialize_uint32_vec_sizet(int n) {
  int count = n < 0 ? simple_deserialize<int>() : n;
  std::vector<unsigned> v;
  if (count <= 0) return v;
  // The count comes from the blob: never allocate more than the blob holds.
  const uint64_t need = uint64_t(unsigned(count)) * 4u;
  if (need > bytes_left()) {
    NN_LOG("%s:481:ERROR:deserialize data error: %zu bytes not read, no buffer remain\n",
           size_t(need - bytes_left()));
    fill_buffer();
    throw std::length_error("deserialize underflow");
  }
  v.resize(unsigned(count));
  deserialize_fread(v.data(), unsigned(need), true);
  return v;
}

unsigned Deserializer::deserialize_buf_withlen(unsigned capacity, void* p) {
  const unsigned len = word();
  if (len > capacity) fail_length("deserialize length exceeds destination");
  deserialize_fread(p, len, true);
  return len;
}

std::string_view Deserializer::deserialize_str() {
  const unsigned len = word();
  if (len > kNameBufferBytes) fail_length("deserialize length exceeds name buffer");
  deserialize_fread(name_buf_, len, true);
  // The view points into name_buf_, which the next string read overwrites, so it must be used or
  // copied before then. No terminating NUL is added.
  return std::string_view(name_buf_, len);
}

std::string_view Deserializer::read_type_name() { return deserialize_str(); }

TensorDeserFn Deserializer::deserialize_tensor_identification() {
  const uint32_t index = word();
  if (index < tensor_types_.size()) return tensor_types_[index].fn;
  if (index != tensor_types_.size()) fail_format("bad tensor type index");
  const std::string_view code = read_type_name();
  TensorDeserFn fn = links_.find_tensor ? links_.find_tensor(links_.tensor_registry, code) : nullptr;
  if (fn == nullptr) throw std::runtime_error("tensor deserialization failed");
  tensor_types_.push_back(TensorDeserEntry{fn});
  return fn;
}

void** Deserializer::deserialize_shared_obj_func() {
  const uint32_t index = word();
  // Indexes count from 1. Index 0 wraps to 0xFFFFFFFF, misses the table and is refused below;
  // index 1 on an empty table gives slot 0 and adds an entry.
  const uint32_t slot = index - 1u;
  if (slot < shared_.size()) return &shared_[slot];
  if (index == 0 || slot != shared_.size()) fail_format("bad shared object index");
  // The caller gets the address of a slot to fill, and the reserve keeps those addresses steady
  // while the first 2048 objects are added.
  if (shared_.empty()) shared_.reserve(2048);
  shared_.push_back(nullptr);
  return &shared_.back();
}

uint32_t deserialize_op_idx(Deserializer& d, Graph&) {
  const uint32_t w = d.word();
  // The top four bits are flags and the low 28 the index: 0x40000002 gives flags 4 and index 2.
  d.op_flags = w >> 28;
  const uint32_t index = w & 0x0FFFFFFFu;
  if (index < d.op_types_.size()) return index;
  if (index != d.op_types_.size()) d.fail_format("bad op type index");
  const std::string_view name = d.read_type_name();
  const OpDeserFn fn = d.links_.find_op ? d.links_.find_op(d.links_.op_registry, name) : nullptr;
  if (fn == nullptr) {
    const std::string text(name);
    NN_LOG("%s:130:ERROR:Op deserialization failed: op [[%s]] not found\n", text.c_str());
    throw std::runtime_error("Op deserialization failed");
  }
  d.op_types_.push_back(OpDeserEntry{fn});
  return uint32_t(d.op_types_.size() - 1);
}

}  // namespace kora
