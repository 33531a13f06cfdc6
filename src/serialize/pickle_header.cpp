// Blob header: writer, stream reader and the record walk over a blob in
// memory (size patching, record and container lookups).
#include "serialize/pickle_header.h"

#include <algorithm>
#include <cstring>

#include "serialize/deserializer.h"
#include "serialize/options_record.h"
#include "serialize/serializer.h"
#include "util/logging.h"

namespace kora {

namespace {
constexpr char kLogUnit[] = "pickle_header.cc";

// A floor for the Id payload, not a cap: shorter text is filled with zeros to this size, longer
// text is written whole.
constexpr unsigned kIdBytes = 200;

// Copies the word out with memcpy, so the blob needs no particular alignment. There is no bounds
// check here; callers must already know that the blob reaches past this word.
uint32_t load_word(void const* blob, unsigned index) {
  uint32_t w;
  std::memcpy(&w, static_cast<char const*>(blob) + size_t(index) * 4, 4);
  return w;
}

bool is_magic(uint32_t w) { return w == kPickleMagic || w == kPickleContainerMagic; }

// Walks the header records of a blob of at least 8 bytes from word 2 on,
// bounded by the blob and by the header length; finds the record with tag.
bool walk_records(void const* blob, unsigned length, uint16_t tag, unsigned* at, unsigned* words) {
  const unsigned header_words = load_word(blob, 1) & 0xFFFFu;
  // The length a header claims may exceed the bytes at hand, so the smaller of the two counts. A
  // 40-byte blob claiming 60 header words is walked up to word 10.
  const unsigned bound = std::min(length / 4, header_words);
  unsigned pos = 2;
  while (pos < bound) {
    const uint32_t h = load_word(blob, pos);
    const unsigned n = h & 0xFFFFu;
    // A record's length counts its own header word. Length 0 would keep pos in place forever, and
    // a length beyond the words left would reach outside the bound. Subtracting from bound,
    // instead of adding to pos, cannot wrap.
    if (n == 0 || n > bound - pos) return false;
    if ((h >> 16) == tag) {
      *at = pos;
      *words = n;
      return true;
    }
    pos += n;
  }
  return false;
}

void skip_words(Deserializer& d, unsigned n) {
  for (unsigned i = 0; i < n; ++i) (void)d.word();
}

}  // namespace

PHeaderFldWriterBase::~PHeaderFldWriterBase() {
  // Destroy the rest of the chain iteratively: a long chain must not recurse.
  std::unique_ptr<PHeaderFldWriterBase> p = std::move(next_);
  while (p) p = std::move(p->next_);
}

// Takes ownership of n. The former rest of the chain is destroyed on return, when next_ already
// holds its new value.
void PHeaderFldWriterBase::set_next(std::unique_ptr<PHeaderFldWriterBase> n) {
  std::unique_ptr<PHeaderFldWriterBase> old = std::move(next_);
  next_ = std::move(n);
}

void PHeaderFldWriterZeros::write_payload(Serializer& s) const {
  for (unsigned i = 0; i < payload_bytes() / 4; ++i) s.word(0);
}

// Pads to a whole word. With the terminator, "abc" takes one word and "abcd" two, and an empty
// text still writes one; without it, an empty text writes nothing.
void PHeaderFldWriterString::write_payload(Serializer& s) const {
  if (terminator_) {
    std::string bytes = text_;
    bytes.push_back('\0');
    s.serialize_fwrite(bytes.data(), unsigned(bytes.size()), true);
  } else if (!text_.empty()) {
    s.serialize_fwrite(text_.data(), unsigned(text_.size()), true);
  }
}

void PHeaderFldWriterUInt::write_payload(Serializer& s) const {
  for (uint32_t w : words_) s.word(w);
}

// The sign of blob_id picks the form: positive leaves out the Id and Op records, negative writes
// the container magic and content type, zero gives a graph header. Writers in extra follow the
// built-in records in chain order and stay owned by the caller.
void serialize_pickle_header(Serializer& s, OptionsRecordValues const& options, char const* id_text,
                             PHeaderFldWriterBase const* extra) {
  const bool sub_blob = s.blob_id > 0;
  const bool container = s.blob_id < 0;

  std::string id_bytes;
  if (id_text != nullptr) {
    id_bytes = id_text;
    id_bytes.push_back('\0');
  }
  if (id_bytes.size() < kIdBytes) id_bytes.resize(kIdBytes, '\0');
  // The terminator is already part of id_bytes, so the writer must not add another.
  PHeaderFldWriterString id(kPickleTagId, std::move(id_bytes), false);
  // Four payload words make this a five-word record, the exact length pickle_header_set_sizes
  // insists on when it patches the words later. A vtcm_mb of 8 is stored as 32768.
  PHeaderFldWriterUInt sz(kPickleTagSz, {0u, uint32_t(options.int_option("vtcm_mb")) * 4096u, 0u,
                                         uint32_t(options.int_option("min_arch"))});
  PHeaderFldWriterString vr(kPickleTagVr, kPickleBuildTag, true);
  PHeaderFldWriterString op(kPickleTagOp, sub_blob ? std::string() : make_options_string(options), true);

  std::vector<PHeaderFldWriterBase const*> records;
  if (!sub_blob) records.push_back(&id);
  records.push_back(&sz);
  records.push_back(&vr);
  if (!sub_blob) records.push_back(&op);
  for (PHeaderFldWriterBase const* w = extra; w != nullptr; w = w->next_writer()) records.push_back(w);

  // Starts at 3 for the two leading words and the end record. Writers with tag 0 are left out here
  // and again in the write loop; both places must agree, or the stored length would not match the
  // words written.
  unsigned header_words = 3;
  for (PHeaderFldWriterBase const* w : records)
    if (w->tag != 0) header_words += w->record_words();

  s.word(container ? kPickleContainerMagic : kPickleMagic);
  s.word(((container ? kPickleContentContainer : kPickleContentGraph) << 16) | (header_words & 0xFFFFu));
  for (PHeaderFldWriterBase const* w : records) {
    if (w->tag == 0 || s.has_error()) continue;
    s.word((uint32_t(w->tag) << 16) | (w->record_words() & 0xFFFFu));
    if (w->payload_bytes() != 0) w->write_payload(s);
  }
  s.word(kPickleEndRecord);
}

// Expects an optional Id, then Sz, then Vr, in that order. Returns 0 with the stream just past the
// header, or -1 for a bad magic or short header, -2 for Id, -3 for Sz and -4 for Vr. On failure
// the stream stays where reading stopped and info may be partly filled.
int pickle_header_read(Deserializer& d, PickleHeaderInfo& info) {
  std::memset(&info, 0, sizeof(info));
  if (!is_magic(d.word())) return -1;
  const uint32_t w1 = d.word();
  const unsigned header_words = w1 & 0xFFFFu;
  // Fewer than 7 words cannot hold the two leading words and a five-word Sz record.
  if (header_words < 7) return -1;
  info.content_type = w1 >> 16;
  unsigned remaining = header_words - 2;

  uint32_t h = d.word();
  if ((h >> 16) == kPickleTagId) {
    const unsigned n = h & 0xFFFFu;
    // Length 0 would make n - 1 wrap, and n must stay below remaining so that at least one word is
    // left for the next record.
    if (n == 0 || n >= remaining) return -2;
    skip_words(d, n - 1);
    remaining -= n;
    h = d.word();
  }

  unsigned n = h & 0xFFFFu;
  // Needs the record's header and four payload words. The first payload word is read and dropped;
  // the other three go to info.
  if ((h >> 16) != kPickleTagSz || n >= remaining || n < 5) return -3;
  (void)d.word();
  info.vtcm_need = d.word();
  info.size_reserved = d.word();
  info.min_arch = d.word();
  // A longer Sz record is accepted and its surplus words are skipped, unlike in
  // pickle_header_set_sizes.
  skip_words(d, n - 5);
  remaining -= n;

  h = d.word();
  n = h & 0xFFFFu;
  if ((h >> 16) != kPickleTagVr || n >= remaining || n < 2) return -4;
  // Keeps at most 64 bytes of the tag. A 20-word record has 19 payload words, of which 16 are kept
  // and 3 fall to the final skip. build_tag needs room for 65 bytes, counting the terminator.
  const unsigned tag_words = std::min(n - 1, 16u);
  for (unsigned i = 0; i < tag_words; ++i) {
    const uint32_t w = d.word();
    std::memcpy(info.build_tag + 4 * i, &w, 4);
  }
  info.build_tag[4 * tag_words] = '\0';
  // The rest of Vr, Op, extra records and the end record.
  skip_words(d, remaining - 1 - tag_words);
  return 0;
}

// Overwrites count payload words of the Sz record, starting at index first, inside the finished
// blob. It returns 0, or -1 with the blob unchanged.
int pickle_header_set_sizes(void* blob, unsigned length, unsigned first, unsigned count, uint32_t const* values) {
  // Bounding first and count one by one keeps their sum from wrapping. First 2 with count 2
  // reaches the last two words; first 3 with count 2 is refused.
  if (length < 12 || count > 4 || first > 4 || first + count > 4) return -1;
  if (!is_magic(load_word(blob, 0))) return -1;
  unsigned at, words;
  if (!walk_records(blob, length, kPickleTagSz, &at, &words) || words != 5) return -1;
  std::memcpy(static_cast<char*>(blob) + size_t(at + 1 + first) * 4, values, size_t(count) * 4);
  return 0;
}

// Returns the payload size in bytes of the first record with this tag, 0 if the record is a bare
// header word, or -1 with *payload untouched. The pointer leads into the blob and lives only as
// long as it does.
int pickle_header_find_record(void const* blob, unsigned length, uint16_t tag, void const** payload) {
  if (length < 12 || !is_magic(load_word(blob, 0))) return -1;
  unsigned at, words;
  if (!walk_records(blob, length, tag, &at, &words)) return -1;
  *payload = static_cast<char const*>(blob) + size_t(at + 1) * 4;
  return int((words - 1) * 4);
}

unsigned pickle_header_find_blob(void const* container, unsigned length, uint32_t blob_id, void const** out) {
  *out = nullptr;
  if (length < 32 || load_word(container, 0) != kPickleContainerMagic) return 0;
  unsigned at, words;
  if (!walk_records(container, length, kPickleTagTc, &at, &words)) return 0;
  const unsigned payload_bytes = (words - 1) * 4;
  // The least useful table has two leading words and one entry of two words.
  if (payload_bytes < 16) return 0;
  const unsigned payload = at + 1;
  // Offsets and sizes are in 16-byte units; sums are formed in 64 bits so no
  // table can wrap past the bounds check.
  uint64_t offset = load_word(container, payload + 1);
  // The two leading words take the place of one entry: a payload of 32 bytes holds 3 entries.
  const unsigned entries = payload_bytes / 8 - 1;
  for (unsigned i = 0; i < entries; ++i) {
    const uint32_t e0 = load_word(container, payload + 2 + 2 * i);
    const uint32_t size = load_word(container, payload + 3 + 2 * i);
    // A pair of zeros ends the table before its full length.
    if (e0 == 0 && size == 0) return 0;
    if ((e0 & 0xFFFFu) == blob_id) {
      if ((e0 >> 16) != 0) {
        NN_LOG("%s:368:ERROR:unsupported blob flags in Tc: %08X\n", e0);
        return 0;
      }
      // Offset 4 with size 2 covers bytes 64 to 96, so length must be at least 96. Passing this
      // test also means that size * 16 fits the 32-bit result.
      if ((offset + size) * 16 > length) return 0;
      *out = static_cast<char const*>(container) + size_t(offset) * 16;
      return size * 16;
    }
    // Entries store sizes only. Each blob begins where the one before it ends, so entries that
    // don't match must still be added up.
    offset += size;
  }
  return 0;
}

BlobLocation locate_multicore_metadata_blob(void const* container, unsigned length) {
  void const* p = nullptr;
  const unsigned size = pickle_header_find_blob(container, length, kMulticoreMetadataBlobId, &p);
  return BlobLocation{p, size};
}

}  // namespace kora
