// Aux data records: the reader that steps over or interprets tagged records
// where the loader expects a marker word, and the (empty) writer.
#include "serialize/aux_data.h"

#include "serialize/deserializer.h"
#include "util/logging.h"

namespace kora {

namespace {
constexpr char kLogUnit[] = "graph_auxdata.cc";

bool printable(uint32_t c) { return c >= 33 && c <= 126; }

void skip_words(Deserializer& d, uint32_t n) {
  // Each word read is bounded by the blob end.
  for (uint32_t i = 0; i < n; ++i) (void)d.word();
}
}  // namespace

int handle_auxdata_deser(Deserializer& d, uint32_t w, uint32_t end_marker, AuxDataTarget& target) {
  if (w == end_marker) return 0;
  while (w > 0xFFFFu) {
    const uint32_t tag = w >> 16;
    if ((w & 0xFFFFu) != (~tag & 0xFFFFu) || !printable(tag & 0xFFu) || !printable((tag >> 8) & 0x7Fu)) {
      NN_LOG("%s:29:ERROR:bad aux header format, header word = 0x%08x\n", w);
      return kAuxStatusBad;
    }
    const uint32_t n = d.word();
    const int r = handle_auxdata_record(d, tag, n, target);
    if (r != 0) return r;
    w = d.word();
    if (w == end_marker) return 0;
  }
  if (w == end_marker) return 0;
  NN_LOG("%s:38:ERROR:unexpected aux data header 0x%08x\n", w);
  return kAuxStatusBad;
}

int handle_auxdata_record(Deserializer& d, uint32_t tag, uint32_t n, AuxDataTarget& target) {
  if (tag == kAuxTagApertureSizes) {
    if (n == 3) {
      const uint32_t a0 = d.word();
      const uint32_t a1 = d.word();
      const uint32_t a2 = d.word();
      target.set_aperture_sizes(a0, a1, a2);
      return 0;
    }
    NN_LOG("%s:58:ERROR:Incorrect payload size when decoding aperture sizes, defaulting to single aperture\n");
    skip_words(d, n);
    return 0;
  }
  if ((tag & 0x8000u) != 0) {
    skip_words(d, n);
    return 0;
  }
  NN_LOG("%s:68:ERROR:unrecognized aux data tag 0x%04X\n", tag);
  return kAuxStatusBad;
}

void serialize_aux_record(Serializer&, uint32_t, void const*, unsigned) {}

}  // namespace kora
