#pragma once
// Multi-core metadata: the configuration entries of the metadata blob (id
// 0xF000) of a multi-core container. Stream form: 0x83AF0000 | entry count,
// then per entry its token 0xA798EC00 | letter and its fields, one word each.
#include <cstdint>
#include <variant>
#include <vector>

namespace kora {

class Serializer;
class Deserializer;

struct McMetaM {  // 'M'
  uint32_t f0, f1, f2;
};
struct McMetaS {  // 'S': the byte field takes a whole word in the stream
  uint32_t f0, f1;
  uint8_t f2;
  uint32_t f3, f4;
};
struct McMetaD {  // 'D'
  uint32_t f0, f1, f2;
};
struct McMetaO {  // 'O'
  uint32_t f0, f1;
};
struct McMetaB {  // 'B'
  uint32_t f0, f1;
};
// One entry; std::monostate is an entry without a kind (invalid).
using McMetadataEntry = std::variant<std::monostate, McMetaM, McMetaS, McMetaD, McMetaO, McMetaB>;
static_assert(sizeof(McMetadataEntry) == 24, "entries: five fields and the kind index");

constexpr uint32_t kMcMetadataHeader = 0x83AF0000u;
constexpr uint32_t kMcMetadataToken = 0xA798EC00u;

// Writes the header word and every entry; an entry without a kind throws
// std::bad_variant_access.
void serialize_mc_metadata(Serializer& s, std::vector<McMetadataEntry> const& entries);
// Reads the entries; 0 or 95 (entries read before a failure stay).
int deserialize_mc_metadata(std::vector<McMetadataEntry>& entries, Deserializer& d);
// The same over a blob in memory.
int parse_mc_metadata_blob(std::vector<McMetadataEntry>& entries, void const* blob, unsigned length);

}  // namespace kora
