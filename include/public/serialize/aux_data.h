#pragma once
// Aux data: optional tagged records that a blob may carry where the loader
// expects one of its marker words (before the allocator section, after it
// when announced by 0xFA0000FE, before the closing 0xBEEFF00D).
//
// Record: (tag << 16) | (~tag & 0xFFFF), a payload length in words, the
// payload. Tag bits 0-7 and 8-14 are printable characters (33 to 126), bit
// 15 marks a record that a reader may step over. Tag 0xD341 carries the three
// aperture sizes of the memory planner. Format errors give status 95.
#include <cstdint>

namespace kora {

class Serializer;
class Deserializer;

constexpr int kAuxStatusBad = 95;
constexpr uint16_t kAuxTagApertureSizes = 0xD341;
constexpr uint32_t kAuxAnnounce = 0xFA0000FEu;

// What aux records can change in the graph being loaded.
class AuxDataTarget {
 public:
  // The sizes of the memory planner's apertures 0, 1 and 2.
  virtual void set_aperture_sizes(uint32_t a0, uint32_t a1, uint32_t a2) = 0;

 protected:
  ~AuxDataTarget() = default;
};

// Consumes records from first_word on until end_marker (consumed as well);
// 0, or 95 on a format error. Running out of blob throws the stream's
// underflow.
int handle_auxdata_deser(Deserializer& d, uint32_t first_word, uint32_t end_marker, AuxDataTarget& target);
// Interprets or steps over one record's payload of n words; 0 or 95.
int handle_auxdata_record(Deserializer& d, uint32_t tag, uint32_t n, AuxDataTarget& target);

// The writer of one aux record: this program writes no aux records, so it
// writes nothing.
void serialize_aux_record(Serializer& s, uint32_t tag, void const* data, unsigned bytes);

}  // namespace kora
