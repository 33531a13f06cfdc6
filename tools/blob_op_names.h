// The op names of a prepared-graph blob, read from its op records without
// loading the graph: the host runner labels its profile rows with them.
//
// Every op record starts with a sequence word (the record's index XOR
// 0x0217BB12), then a type word whose low 28 bits index the blob's op types;
// the first record of a type carries the type's signature string (length
// word, bytes padded to a word), and every record then holds its 64-bit id,
// low word first. The blob is walked for these heads in order, so no tensor
// record has to be understood; a head that does not hold together (a type
// index out of order, a name that is not printable or does not fit) is
// skipped, and the walk goes on from the next word.
#ifndef KDU_TOOLS_BLOB_OP_NAMES_H
#define KDU_TOOLS_BLOB_OP_NAMES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kdu_tools {

struct BlobOpName {
  uint32_t id_lo;    // the low word of the op's id (what a run-trace record carries)
  std::string name;  // the op's signature: name, variant, "@" and its type codes
};

inline std::vector<BlobOpName> blob_op_names(uint8_t const* data, size_t bytes) {
  constexpr uint32_t kSequenceKey = 0x0217BB12u;
  constexpr uint32_t kLongestName = 1024;
  const size_t n = bytes / 4;
  auto word = [data](size_t i) {
    uint8_t const* p = data + 4 * i;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  };
  std::vector<std::string> types;
  std::vector<BlobOpName> ops;
  uint32_t next_record = 0;
  size_t pos = 0;
  while (pos + 4 <= n) {
    if (word(pos) != (next_record ^ kSequenceKey)) {
      ++pos;
      continue;
    }
    const uint32_t index = word(pos + 1) & 0x0FFFFFFFu;
    std::string name;
    size_t id_at = pos + 2;
    if (index < types.size()) {
      name = types[index];
    } else if (index == types.size()) {
      const uint32_t len = word(pos + 2);
      const size_t name_words = (size_t(len) + 3) / 4;
      bool printable = len != 0 && len <= kLongestName && pos + 3 + name_words + 2 <= n;
      for (uint32_t k = 0; printable && k < len; ++k) {
        const uint8_t c = data[4 * (pos + 3) + k];
        printable = c >= 0x20 && c < 0x7F;
      }
      if (!printable) {
        ++pos;
        continue;
      }
      name.assign(reinterpret_cast<char const*>(data + 4 * (pos + 3)), len);
      id_at = pos + 3 + name_words;
      types.push_back(name);
    } else {
      ++pos;
      continue;
    }
    if (id_at + 2 > n) break;
    ops.push_back(BlobOpName{word(id_at), std::move(name)});
    ++next_record;
    pos = id_at + 2;
  }
  return ops;
}

}  // namespace kdu_tools

#endif  // KDU_TOOLS_BLOB_OP_NAMES_H
