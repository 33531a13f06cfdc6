// The blob writer: word stream over a caller buffer that turns into a counter
// once the buffer is full, type words and shared-object indexes.
#include "serialize/serializer.h"

#include <cstring>
#include <stdexcept>

namespace kora {

Serializer::Serializer(char* buf, char* buf_end, Allocator* alloc)
    : start_(buf), end_(buf_end), pos_(buf), allocator(alloc) {}

Serializer::~Serializer() = default;

// Counts the whole words in the buffer and drops them, keeping only the position within a word.
// With 10 bytes used, 8 are counted and pos_ stands 2 bytes past the start.
void Serializer::dummy_flush_buffer() {
  const unsigned used = unsigned(pos_ - start_);
  bytes_counted_ += used & ~3u;
  pos_ = start_ + (used & 3u);
}

// Reached when the caller's buffer is full. From here on the buffer start is written over, so only
// the byte count stays meaningful.
void Serializer::flush_buffer() {
  overflowed_ = true;
  counting_only_ = true;
  dummy_flush_buffer();
}

// Advances the count as a real write would, without copying. With 2 bytes pending, 5 more and
// padding count 8; without padding 4 are counted and 3 stay pending.
void Serializer::serialize_dummy_fwrite(void const*, unsigned bytes, bool pad) {
  const unsigned b = unsigned(pos_ - start_) + bytes;
  const unsigned r = b & 3u;
  if (pad && r != 0) {
    bytes_counted_ += b + 4 - r;
    pos_ = start_;
  } else {
    bytes_counted_ += b - r;
    pos_ = start_ + r;
  }
}

void Serializer::serialize_fwrite(void const* data, unsigned bytes, bool pad) {
  if (overflowed_) {
    serialize_dummy_fwrite(data, bytes, pad);
    return;
  }
  unsigned pad_count = 0;
  if (pad) {
    // Worked out before copying. It stays right if the loop flushes, since a flush keeps the
    // position modulo 4.
    const unsigned r = (unsigned(pos_ - start_) + bytes) & 3u;
    pad_count = r == 0 ? 0 : 4 - r;
  }
  auto const* src = static_cast<char const*>(data);
  unsigned left = bytes;
  while (left != 0) {
    const unsigned room = unsigned(end_ - pos_);
    const unsigned n = left < room ? left : room;
    if (n != 0) {
      std::memcpy(pos_, src, n);
      pos_ += n;
      src += n;
      left -= n;
    }
    if (left != 0) flush_buffer();
  }
  if (pad_count != 0) {
    static constexpr char kZeros[4] = {0, 0, 0, 0};
    serialize_fwrite(kZeros, pad_count, false);
  }
}

// Rounds the size up to whole words, 5 bytes to 8, so the check can only fail when the stream
// itself is not at a word boundary.
void Serializer::measure_bytes(unsigned bytes) {
  const unsigned b = unsigned(pos_ - start_) + ((bytes + 3u) & ~3u);
  if ((b & 3u) != 0) throw std::runtime_error("unaligned serialization");
  bytes_counted_ += b;
  pos_ = start_;
}

unsigned Serializer::finalize() { return total_bytes(); }

// Types are numbered from 0 in order of first use, and the flags take the top four bits of the
// word. The name follows only the first time, so a reader must keep it for later words with the
// same index.
unsigned Serializer::serialize_X_type(TypeMap& map, std::type_info const& type, char const* name,
                                      unsigned long flags) {
  std::type_info const* key = &type;
  TypeMap::slot* s = map.insert(key);
  bool first_use = false;
  if (TypeMap::is_free(s)) {
    map.commit(s, key, map.count());
    first_use = true;
  }
  const unsigned index = s->value;
  put_word((index & 0x0FFFFFFFu) | uint32_t(flags << 28));
  if (first_use) {
    char const* n = name != nullptr ? name : type.name();
    const unsigned len = unsigned(std::strlen(n));
    serialize_buf_withlen(n, len);
  }
  return index;
}

// Numbers objects from 1 and writes the number each time. True means first use: the caller must
// then write the object's contents, as Shape::serialize does.
bool Serializer::serialize_shared_obj_func(void const* object) {
  SharedObjMap::slot* s = shared_.insert(object);
  bool assigned = false;
  if (SharedObjMap::is_free(s)) {
    shared_.commit(s, object, shared_.count() + 1);
    assigned = true;
  }
  put_word(s->value);
  return assigned;
}

// The base constructor only stores the scratch pointers, so passing the member's address before
// its lifetime begins is fine.
NullSerializer::NullSerializer(Allocator* alloc) : Serializer(scratch_, scratch_ + sizeof(scratch_), alloc) {
  counting_only_ = true;
}

NullSerializer::NullSerializer(char* scratch, char* scratch_end, Allocator* alloc)
    : Serializer(scratch, scratch_end, alloc) {
  counting_only_ = true;
}

NullSerializer::~NullSerializer() = default;

// Leaves overflowed_ alone: running through the scratch space is the normal course here, not an
// overflow.
void NullSerializer::flush_buffer() { dummy_flush_buffer(); }

void NullSerializer::serialize_fwrite(void const* data, unsigned bytes, bool pad) {
  serialize_dummy_fwrite(data, bytes, pad);
}

}  // namespace kora
