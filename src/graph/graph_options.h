#pragma once
// GraphOptions: the option set every graph carries, one field per option key
// (graph_option_keys.def), filled with the defaults on construction and changed
// by name through set(name, value text).
//
// Also here: the option pair the graph constructors take, the table of keys
// (name, kind, field) in field order, and the small registry through which the
// rewriting rules read a handful of options by interned name
// (kora::find_graph_option, kora::get_graph_option).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "serialize/options_record.h"
#include "string_tag.h"

// One option as the graph constructors read an array of them: the addresses of
// two NUL-terminated strings, each followed by a word the graph does not read.
struct optionpair {
  char const* name;
  uint32_t name_extra;
  char const* value;
  uint32_t value_extra;
};
static_assert(sizeof(optionpair) == 16, "an option pair is four 32-bit words");

// Field kinds. The setter converts the value text by kind:
//   INT     strtoull with automatic base (sign, "0x", leading "0"), no error
//           detection (no number gives 0), cut to 32 bits;
//   BOOL    as INT, true when the 64-bit result is nonzero;
//   DOUBLE  strtod, no error detection;
//   STRING  copied unchanged.
enum class GraphOptionKind : uint8_t { INT, BOOL, DOUBLE, STRING };

#define KDU_GRAPH_OPTION_TYPE_INT int32_t
#define KDU_GRAPH_OPTION_TYPE_BOOL bool
#define KDU_GRAPH_OPTION_TYPE_DOUBLE double
#define KDU_GRAPH_OPTION_TYPE_STRING std::string

// Number of option keys.
inline constexpr unsigned kGraphOptionCount = 0
#define GRAPH_OPTION(kind, key, def) +1
#include "graph/graph_option_keys.def"
    ;

// The option set. It also answers the options record of a blob header, which
// reads the options it writes by key and type (a key that is not an option of
// that kind reads as 0, false or the empty text).
class GraphOptions : public kora::OptionsRecordValues {
 public:
  GraphOptions() = default;
  GraphOptions(GraphOptions const&) = default;
  GraphOptions& operator=(GraphOptions const&) = default;
  virtual ~GraphOptions() = default;

  // Sets the option named name (exact, case-sensitive) from the value text as
  // its kind says; 0, or -1 when name is not a key (nothing changes). A null
  // name is no key; a null value reads as the empty text.
  int set(char const* name, char const* value);

  // Typed access to a field by key name: null when the name is not a key of
  // that kind.
  int32_t* int_field(std::string_view name);
  bool* bool_field(std::string_view name);
  double* double_field(std::string_view name);
  std::string* string_field(std::string_view name);
  int32_t const* int_field(std::string_view name) const { return const_cast<GraphOptions*>(this)->int_field(name); }
  bool const* bool_field(std::string_view name) const { return const_cast<GraphOptions*>(this)->bool_field(name); }
  double const* double_field(std::string_view name) const {
    return const_cast<GraphOptions*>(this)->double_field(name);
  }
  std::string const* string_field(std::string_view name) const {
    return const_cast<GraphOptions*>(this)->string_field(name);
  }

  // kora::OptionsRecordValues.
  int int_option(char const* key) const override;
  size_t size_option(char const* key) const override;
  bool bool_option(char const* key) const override;
  double double_option(char const* key) const override;
  std::string_view text_option(char const* key) const override;

  // Fills the preparation settings that are still unset (empty text or -1)
  // from the optimisation level "O".
  void apply_level_defaults();
  // When "soc_type" names a known chip, fills the hardware description
  // ("num_kdus" to "efficiency_ddr") from that chip's row; true on a match.
  bool apply_chip_defaults();

  // The fields, in key order.
#define GRAPH_OPTION(kind, key, def) KDU_GRAPH_OPTION_TYPE_##kind key = def;
#include "graph/graph_option_keys.def"
};

// One option key: its name, its kind and the address of its field.
struct GraphOptionKey {
  char const* name;
  GraphOptionKind kind;
  void* (*field)(GraphOptions&);

  void const* field_of(GraphOptions const& o) const { return field(const_cast<GraphOptions&>(o)); }
};

// Every key, in field order.
std::span<GraphOptionKey const> graph_option_keys();
// The key of that name (exact comparison), or null.
GraphOptionKey const* find_graph_option_key(std::string_view name);

namespace kora {

// Reads a registered option: stores the field converted by type code (0 int,
// 1 unsigned, 2 float) into out; false for a code it does not convert.
using graph_option_accessor = bool (*)(GraphOptions const& options, unsigned offset, int type_code, void* out);

// Descriptor of an option that can be read by name: accessor and the byte
// position of the field in GraphOptions.
struct GraphOptionDescriptor {
  graph_option_accessor accessor;
  unsigned offset;
};

// The descriptor of a registered option, or null. The registry is built on
// the first lookup with the options the rewriting rules read ("can_fine_split",
// "min_arch", "tile_height", "big_width_split", "autothread_size_kb" as int;
// nine flags as bool).
GraphOptionDescriptor const* find_graph_option(string_tag_t const& name);

// Stores 0 into out, then, for a registered name, the option converted to T;
// true when converted, false for a name that is not registered. Instantiated
// for int, unsigned int and float.
template <typename T>
bool get_graph_option(GraphOptions const& options, string_tag_t const& name, T* out);

// Test hook: rebuilds the descriptor registry (after the interned names were
// cleared).
void rebuild_graph_option_registry_for_test();

}  // namespace kora
