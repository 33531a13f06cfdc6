#pragma once
// The header that begins every prepared blob, and the container of several
// blobs (one per core plus a metadata blob) with its table of contents.
//
// Header words: magic (0x7309F72B graph blob, 0x3790FA5C container); word 1
// (content type << 16) | header length in words (all header words, magic and
// end record included); tagged records; the end record 0x7A5A0001. A record
// is (tag << 16) | length in words (header word included), then its payload
// zero-padded to whole words; a tag is two ASCII characters, the first in
// bits 16-23.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kora {

class Serializer;
class Deserializer;
class OptionsRecordValues;

constexpr uint32_t kPickleMagic = 0x7309F72Bu;
constexpr uint32_t kPickleContainerMagic = 0x3790FA5Cu;
constexpr uint32_t kPickleContentGraph = 1;
constexpr uint32_t kPickleContentContainer = 0x8001;
constexpr uint32_t kPickleEndRecord = 0x7A5A0001u;
constexpr uint16_t kPickleTagId = 0x6449;  // "Id": identification text
constexpr uint16_t kPickleTagSz = 0x7A53;  // "Sz": blob words, VTCM need, 0, min_arch
constexpr uint16_t kPickleTagVr = 0x7256;  // "Vr": build tag
constexpr uint16_t kPickleTagOp = 0x704F;  // "Op": options record
constexpr uint16_t kPickleTagZz = 0x7A5A;  // "Zz": end record
constexpr uint16_t kPickleTagTc = 0x6354;  // "Tc": table of contents
constexpr char kPickleBuildTag[] = "995b161";
// Blob id of the multi-core metadata blob in a container.
constexpr uint32_t kMulticoreMetadataBlobId = 0xF000;

// One header record to write. Writers form a singly linked list (next owns
// the rest of the chain); a tag of 0 writes nothing.
class PHeaderFldWriterBase {
 public:
  explicit PHeaderFldWriterBase(uint16_t t = 0) : tag(t) {}
  PHeaderFldWriterBase(PHeaderFldWriterBase const&) = delete;
  PHeaderFldWriterBase& operator=(PHeaderFldWriterBase const&) = delete;
  // slot 0: payload size in bytes.
  virtual unsigned payload_bytes() const { return 0; }
  // slot 1: writes the payload.
  virtual void write_payload(Serializer&) const {}
  // slots 2, 3: destroys the writers after this one iteratively.
  virtual ~PHeaderFldWriterBase();

  // Record length in words: the header word plus the payload rounded up.
  unsigned record_words() const { return (payload_bytes() + 7) / 4; }
  PHeaderFldWriterBase* next_writer() const { return next_.get(); }
  // Appends a chain; the chain it replaces is destroyed.
  void set_next(std::unique_ptr<PHeaderFldWriterBase> n);

  uint16_t tag;

 private:
  std::unique_ptr<PHeaderFldWriterBase> next_;
};

// Payload: bytes zero bytes, written as whole zero words.
class PHeaderFldWriterZeros : public PHeaderFldWriterBase {
 public:
  PHeaderFldWriterZeros(uint16_t t, unsigned bytes) : PHeaderFldWriterBase(t), bytes_(bytes) {}
  unsigned payload_bytes() const override { return (bytes_ + 3) & ~3u; }
  void write_payload(Serializer& s) const override;

 private:
  unsigned bytes_;
};

// Payload: the text's bytes (plus its NUL when add_terminator), zero-padded.
class PHeaderFldWriterString : public PHeaderFldWriterBase {
 public:
  PHeaderFldWriterString(uint16_t t, std::string text, bool add_terminator)
      : PHeaderFldWriterBase(t), text_(std::move(text)), terminator_(add_terminator) {}
  unsigned payload_bytes() const override { return unsigned(text_.size()) + (terminator_ ? 1 : 0); }
  void write_payload(Serializer& s) const override;

 private:
  std::string text_;
  bool terminator_;
};

// Payload: the given words.
class PHeaderFldWriterUInt : public PHeaderFldWriterBase {
 public:
  PHeaderFldWriterUInt(uint16_t t, std::vector<uint32_t> words) : PHeaderFldWriterBase(t), words_(std::move(words)) {}
  unsigned payload_bytes() const override { return unsigned(words_.size()) * 4; }
  void write_payload(Serializer& s) const override;

 private:
  std::vector<uint32_t> words_;
};

// What the header reader returns.
struct PickleHeaderInfo {
  uint32_t content_type;
  uint32_t vtcm_need;     // Sz word 1: VTCM the graph needs, in 256-byte units
  uint32_t size_reserved; // Sz word 2
  uint32_t min_arch;      // Sz word 3
  char build_tag[65];     // up to 64 characters and a NUL
};

// Writes the header: Id (200 zero-filled bytes with the identification text),
// Sz {0, "vtcm_mb" x 4096, 0, "min_arch"}, Vr (the build tag), Op (the options
// record), the extra writers, the end record. The stream's blob id selects the
// variant: > 0 a sub-blob (no Id, no Op), < 0 a container (container magic,
// content type 0x8001), 0 a graph blob. Records are left out once the stream
// holds an error text.
void serialize_pickle_header(Serializer& s, OptionsRecordValues const& options, char const* id_text,
                             PHeaderFldWriterBase const* extra);

// Reads and checks the header; consumes exactly its header-length words.
// 0, or -1 bad magic or header length below 7, -2 bad Id record, -3 missing,
// short or oversized Sz record, -4 the same for Vr. Running out of blob throws
// the stream's underflow.
int pickle_header_read(Deserializer& d, PickleHeaderInfo& info);

// Lookups on a blob in memory (never by exception, never outside length).
// Overwrites count Sz payload words from first on; 0 or -1.
int pickle_header_set_sizes(void* blob, unsigned length, unsigned first, unsigned count, uint32_t const* values);
// The payload of the record with tag: its size in bytes, or -1.
int pickle_header_find_record(void const* blob, unsigned length, uint16_t tag, void const** payload);
// The blob with id inside a container: its size in bytes (out = its start),
// or 0 when absent or unusable (out = null).
unsigned pickle_header_find_blob(void const* container, unsigned length, uint32_t blob_id, void const** out);

struct BlobLocation {
  void const* address;  // null when absent
  unsigned size;
};
// The multi-core metadata blob (id 0xF000) of a container.
BlobLocation locate_multicore_metadata_blob(void const* container, unsigned length);

}  // namespace kora
