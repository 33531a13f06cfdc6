// Multi-core metadata entries: writer, stream reader and blob parser.
#include "serialize/mc_metadata.h"

#include "serialize/deserializer.h"
#include "serialize/serializer.h"
#include "util/logging.h"

namespace kora {

namespace {
// Converts multi-core metadata between a vector of variant entries and a run of 32-bit words. A
// header word holds a marker in its upper half and the entry count in its lower half; each entry
// then starts with a token word whose low byte is a letter, followed by that letter's fields.
// Writer and reader must agree on the number and order of fields, because no entry stores its
// length.
constexpr char kLogUnit[] = "mc_metadata.cc";
constexpr int kBad = 95;

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;
}  // namespace

void serialize_mc_metadata(Serializer& s, std::vector<McMetadataEntry> const& entries) {
  s.word(kMcMetadataHeader | (uint32_t(entries.size()) & 0xFFFFu));
  for (McMetadataEntry const& e : entries) {
    // The lambda is picked by the entry's type, so an alternative added to the variant needs a
    // lambda here and a case in the reader. An entry that was never set throws.
    std::visit(overloaded{
                   [](std::monostate) { throw std::bad_variant_access(); },
                   [&](McMetaM const& m) { s.words({kMcMetadataToken | 'M', m.f0, m.f1, m.f2}); },
                   [&](McMetaS const& m) { s.words({kMcMetadataToken | 'S', m.f0, m.f1, m.f2, m.f3, m.f4}); },
                   [&](McMetaD const& m) { s.words({kMcMetadataToken | 'D', m.f0, m.f1, m.f2}); },
                   [&](McMetaO const& m) { s.words({kMcMetadataToken | 'O', m.f0, m.f1}); },
                   [&](McMetaB const& m) { s.words({kMcMetadataToken | 'B', m.f0, m.f1}); },
               },
               e);
  }
}

int deserialize_mc_metadata(std::vector<McMetadataEntry>& entries, Deserializer& d) {
  const uint32_t h = d.word();
  if ((h >> 16) != (kMcMetadataHeader >> 16)) {
    NN_LOG("%s:61:ERROR:bad starting token for multi-core metadata:  0x%08x\n", h);
    return kBad;
  }
  const uint32_t count = h & 0xFFFFu;
  entries.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t t = d.word();
    if ((t >> 8) != (kMcMetadataToken >> 8)) {
      NN_LOG("%s:72:ERROR:bad ID token for multi-core metadata:  0x%08x\n", t);
      return kBad;
    }
    const int letter = int(t & 0xFFu);
    switch (letter) {
      case 'M': {
        McMetaM m;
        m.f0 = d.word();
        m.f1 = d.word();
        m.f2 = d.word();
        entries[i] = m;
        break;
      }
      case 'S': {
        McMetaS m;
        m.f0 = d.word();
        m.f1 = d.word();
        // The field is kept in 8 bits, but it still takes a whole word of the stream.
        m.f2 = uint8_t(d.word());
        m.f3 = d.word();
        m.f4 = d.word();
        entries[i] = m;
        break;
      }
      case 'D': {
        McMetaD m;
        m.f0 = d.word();
        m.f1 = d.word();
        m.f2 = d.word();
        entries[i] = m;
        break;
      }
      case 'O': {
        McMetaO m;
        m.f0 = d.word();
        m.f1 = d.word();
        entries[i] = m;
        break;
      }
      case 'B': {
        McMetaB m;
        m.f0 = d.word();
        m.f1 = d.word();
        entries[i] = m;
        break;
      }
      // An unknown letter cannot be skipped, as the field count depends on it (two words for 'O',
      // five for 'S'), so reading stops and later entries stay unfilled.
      default:
        NN_LOG("%s:98:ERROR:unknown metadata config tag: %d\n", letter);
        return kBad;
    }
  }
  return 0;
}

// Bad tokens come back as a nonzero code, while exceptions from the reader, such as for a blob
// that ends early, pass through to the caller.
int parse_mc_metadata_blob(std::vector<McMetadataEntry>& entries, void const* blob, unsigned length) {
  Deserializer d(static_cast<char const*>(blob), length, nullptr);
  return deserialize_mc_metadata(entries, d);
}

}  // namespace kora
