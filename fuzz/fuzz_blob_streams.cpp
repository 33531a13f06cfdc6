// Fuzz target for the blob readers: the first byte picks a reader, the rest is
// the blob. Every malformed input must end in the reader's error, never in an
// out-of-bounds access.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>
#include "graph/graph.h"
#include "serialize/aux_data.h"
#include "serialize/deserializer.h"
#include "serialize/mc_metadata.h"
#include "serialize/pickle_header.h"

namespace {
// Discards the three sizes, so case 1 exercises the parsing and keeps nothing of its result.
struct Ap : kora::AuxDataTarget {
  void set_aperture_sizes(uint32_t, uint32_t, uint32_t) override {}
};
void fake() {}
kora::DeserializerRegistryLinks links() {
  kora::DeserializerRegistryLinks l;
  // Lookup goes by name length alone: one character finds an op, two find a tensor, and other
  // lengths give nullptr, so the input can reach both hits and misses.
  l.find_op = [](void const*, std::string_view n) -> kora::OpDeserFn {
    return n.size() == 1 ? reinterpret_cast<kora::OpDeserFn>(&fake) : nullptr;
  };
  l.find_tensor = [](void const*, std::string_view n) -> kora::TensorDeserFn {
    return n.size() == 2 ? reinterpret_cast<kora::TensorDeserFn>(&fake) : nullptr;
  };
  return l;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned mode = data[0] % 8;
  // An exact-size heap copy lets a sanitizer see a read one byte past the blob, and gives case 7
  // writable memory. A one-byte input leaves it empty.
  std::vector<char> buf(data + 1, data + size);
  const char* p = buf.data();
  const unsigned len = unsigned(buf.size());
  kora::Deserializer d(p, len, nullptr, links());
  try {
    switch (mode) {
      case 0: {
        kora::PickleHeaderInfo info;
        (void)kora::pickle_header_read(d, info);
        break;
      }
      case 1: {
        Ap ap;
        (void)kora::handle_auxdata_deser(d, d.word(), 0xFA0000FAu, ap);
        break;
      }
      case 2: {
        std::vector<kora::McMetadataEntry> e;
        (void)kora::deserialize_mc_metadata(e, d);
        break;
      }
      case 3: {
        // References interleaved with objects, driven by the input itself.
        static int objs[64];
        std::vector<void*> dest(256, nullptr);
        unsigned k = 0, o = 0;
        for (int i = 0; i < 200; ++i) {
          uint32_t w = d.word();
          // A word such as 8, with its low two bits clear, registers the next object; other words
          // read a reference. Once 64 objects are used up, every word reads one.
          if ((w & 3) == 0 && o < 64) {
            d.object_index().add_object(d, &objs[o++]);
          } else if (k < dest.size()) {
            d.object_index().read_refs(d, &dest[k++], 1);
          }
        }
        (void)d.object_index().read_ref(d);
        break;
      }
      case 4: {
        static Graph g(0u);
        for (int i = 0; i < 50; ++i) {
          (void)kora::deserialize_op_idx(d, g);
          (void)d.deserialize_tensor_identification();
          void** s = d.deserialize_shared_obj_func();
          // An empty slot gets its own address as a non-null value, so it counts as filled if it
          // is returned again.
          if (*s == nullptr) *s = s;
        }
        break;
      }
      case 5: {
        char small[16];
        for (int i = 0; i < 50; ++i) {
          (void)d.deserialize_buf_withlen(sizeof(small), small);
          (void)d.deserialize_str();
          (void)d.deserialize_uint32_vec_sizet(-1);
          (void)d.simple_deserialize<unsigned long long>();
        }
        break;
      }
      case 6: {
        void const* out;
        (void)kora::pickle_header_find_blob(p, len, data[0] >> 3, &out);
        (void)kora::locate_multicore_metadata_blob(p, len);
        (void)kora::pickle_header_find_record(p, len, 0x7256, &out);
        break;
      }
      // Reached only for mode 7. The selector's upper bits become arguments: 0xBF gives 7 from
      // bits 3 to 5 and 2 from the top two.
      default: {
        uint32_t v[4] = {1, 2, 3, 4};
        (void)kora::pickle_header_set_sizes(buf.data(), len, data[0] >> 3 & 7, data[0] >> 6, v);
        break;
      }
    }
  } catch (std::exception const&) {
  }
  return 0;
}
