/*
 * Makes the fields of GraphOptions readable and writable by name. A key table expanded from the
 * option list gives each name its kind and a function returning the field's address; the text
 * setter and the typed getters both go through it, and the value getters answer zero or empty text
 * for a wrong name or kind. Two default passes fill fields from the optimisation level and from a
 * chip row. The kora part is a second read path: a map built once turns an interned name into a
 * byte offset and an accessor, so reads there need no scan of the key table.
 */
#include "graph/graph_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "minobj_hashmap.h"

namespace {

// The class body expands the same list into its fields, which keeps this table in field order. The
// lambdas capture nothing, so they convert to plain function pointers and the table can be
// constexpr.
constexpr GraphOptionKey kKeys[] = {
#define GRAPH_OPTION(kind, key, def) \
  {#key, GraphOptionKind::kind, [](GraphOptions& o) -> void* { return &o.key; }},
#include "graph/graph_option_keys.def"
};
// graph_option_keys returns a span of kGraphOptionCount entries over this array, so the two counts
// must agree.
static_assert(sizeof(kKeys) / sizeof(kKeys[0]) == kGraphOptionCount);

// Integer text as the options take it: strtoull with automatic base, no error
// detection. Out-of-range text saturates as strtoull does; errno is left as
// the caller had it.
uint64_t parse_integer(char const* text) {
  const int saved = errno;
  const uint64_t v = std::strtoull(text, nullptr, 0);
  errno = saved;
  return v;
}

// Takes the longest numeric prefix: "1.5x" gives 1.5 and text without a number gives 0. strtod may
// set errno to ERANGE, hence the save and restore, as in parse_integer.
double parse_double(char const* text) {
  const int saved = errno;
  const double v = std::strtod(text, nullptr);
  errno = saved;
  return v;
}

// The kind test is what makes the cast from void* valid. Nothing ties T to kind, so each caller
// must pass the matching pair, as the four field getters below do.
template <typename T>
T* typed_field(GraphOptions& o, std::string_view name, GraphOptionKind kind) {
  GraphOptionKey const* k = find_graph_option_key(name);
  if (k == nullptr || k->kind != kind) return nullptr;
  return static_cast<T*>(k->field(o));
}

}  // namespace

std::span<GraphOptionKey const> graph_option_keys() { return {kKeys, kGraphOptionCount}; }

GraphOptionKey const* find_graph_option_key(std::string_view name) {
  for (GraphOptionKey const& k : kKeys)
    if (name == k.name) return &k;
  return nullptr;
}

int GraphOptions::set(char const* name, char const* value) {
  if (name == nullptr) return -1;
  GraphOptionKey const* k = find_graph_option_key(name);
  if (k == nullptr) return -1;
  // A null value therefore clears a text option and sets a numeric or bool one to 0 or false.
  if (value == nullptr) value = "";
  void* f = k->field(*this);
  switch (k->kind) {
    // Keeps the low 32 bits: "-1" parses to 2^64-1 and is stored as -1, "4294967295" also ends as
    // -1, and "010" is octal, giving 8.
    case GraphOptionKind::INT:
      *static_cast<int32_t*>(f) = static_cast<int32_t>(static_cast<uint32_t>(parse_integer(value)));
      break;
    // Tests all 64 bits, so "0x100000000" is true here although an INT option would store 0. Words
    // are not understood: "true" holds no number and gives false.
    case GraphOptionKind::BOOL:
      *static_cast<bool*>(f) = parse_integer(value) != 0;
      break;
    case GraphOptionKind::DOUBLE:
      *static_cast<double*>(f) = parse_double(value);
      break;
    case GraphOptionKind::STRING:
      static_cast<std::string*>(f)->assign(value);
      break;
  }
  return 0;
}

// The pointer leads into this object, so writing through it changes the option, and it is valid no
// longer than the object. The const overloads in the header forward to these getters.
int32_t* GraphOptions::int_field(std::string_view name) {
  return typed_field<int32_t>(*this, name, GraphOptionKind::INT);
}
bool* GraphOptions::bool_field(std::string_view name) {
  return typed_field<bool>(*this, name, GraphOptionKind::BOOL);
}
double* GraphOptions::double_field(std::string_view name) {
  return typed_field<double>(*this, name, GraphOptionKind::DOUBLE);
}
std::string* GraphOptions::string_field(std::string_view name) {
  return typed_field<std::string>(*this, name, GraphOptionKind::STRING);
}

int GraphOptions::int_option(char const* key) const {
  int32_t const* f = int_field(key);
  return f ? *f : 0;
}

// Going through uint32_t makes a stored -1 read as 4294967295 whatever the width of size_t, with
// no sign extension.
size_t GraphOptions::size_option(char const* key) const {
  int32_t const* f = int_field(key);
  return f ? size_t(uint32_t(*f)) : 0;
}

bool GraphOptions::bool_option(char const* key) const {
  bool const* f = bool_field(key);
  return f ? *f : false;
}

double GraphOptions::double_option(char const* key) const {
  double const* f = double_field(key);
  return f ? *f : 0.0;
}

// The view refers to the option's own string without copying it, so changing that option or
// destroying the object can leave it dangling.
std::string_view GraphOptions::text_option(char const* key) const {
  std::string const* f = string_field(key);
  return f ? std::string_view(*f) : std::string_view();
}

// Set O before calling this: once filled, a setting no longer looks unset, so a second call after
// changing O leaves it alone. An explicit 0 is kept, while an explicit -1 counts as unset. With
// everything unset, level 2 gives "por_dp", "overlap", "reserving", combined_df_stcut_flow 1 and
// enable_sched_perf 1, but leaves cost-based, supertile and autothread at 0; level 3 turns those
// three on and enable_sched_perf off.
void GraphOptions::apply_level_defaults() {
  const int32_t level = O;
  if (initial_sequencer.empty()) initial_sequencer = "df";
  if (df_subsequencer.empty()) df_subsequencer = level <= 1 ? "por_maximal_perturbed" : "por_dp";
  if (df_dp_op_sort_mode.empty()) df_dp_op_sort_mode = level <= 1 ? "name" : "overlap";
  if (allocator_version.empty()) allocator_version = level <= 0 ? "simple" : "reserving";
  if (combined_df_stcut_flow == -1) combined_df_stcut_flow = level > 1 ? 1 : 0;
  if (sched_perf_range_limit == -1) sched_perf_range_limit = 96;
  if (enable_sched_perf == -1) enable_sched_perf = level < 3 ? 1 : 0;
  if (enable_cost_based == -1) enable_cost_based = level > 2 ? 1 : 0;
  if (enable_supertile == -1) enable_supertile = level > 2 ? 1 : 0;
  if (enable_autothread == -1) enable_autothread = level > 2 ? 1 : 0;
}

namespace {

// Hardware description of one chip model, in key order.
struct ChipRow {
  // The rows of kChips are filled by position, so a member added or moved here needs the same
  // change in every row; swapping two members of one type would still compile.
  char const* soc;
  int32_t num_kdus, cwu_threads, ztu_threads, num_dma;
  double freq_core, freq_cnoc, freq_mnoc, freq_ddr, freq_dma, freq_ztu;
  double ztu_scale_factor, training_freq_core, training_freq_ztu;
  int32_t width_mp, width_sp, width_cnoc, width_mnoc, width_ddr;
  int32_t channel_mp, channel_sp, channel_cnoc, channel_mnoc, channel_ddr;
  double efficiency_cnoc, efficiency_ddr;
};

// Frequencies in MHz, widths in bytes.
constexpr ChipRow kChips[] = {
    {"CV6150", 1, 4, 1, 1, 1000, 400, 800, 1600, 800, 1000, 1.0, 1000, 1000, 32, 32, 32, 32, 16, 1, 1, 1, 1, 2, 0.8,
     0.7},
    {"CV6250", 1, 4, 1, 1, 1200, 400, 800, 1866, 800, 1200, 1.0, 1200, 1200, 32, 32, 32, 32, 16, 1, 1, 1, 1, 2, 0.8,
     0.7},
    {"CV7150", 1, 4, 1, 2, 1300, 533, 1066, 2133, 1066, 1300, 1.0, 1300, 1300, 64, 64, 64, 64, 16, 1, 1, 1, 2, 4,
     0.8, 0.75},
    {"CV7250", 1, 6, 1, 2, 1400, 533, 1066, 2400, 1066, 1400, 1.0, 1400, 1400, 64, 64, 64, 64, 16, 1, 1, 1, 2, 4,
     0.8, 0.75},
    {"CV8150", 1, 6, 1, 2, 1500, 600, 1200, 3200, 1200, 1500, 1.0, 1500, 1500, 64, 64, 64, 64, 16, 2, 2, 2, 2, 4,
     0.85, 0.75},
    {"CV8250", 1, 6, 1, 2, 1600, 600, 1200, 3200, 1200, 1600, 1.0, 1600, 1600, 64, 64, 64, 64, 16, 2, 2, 2, 2, 4,
     0.85, 0.8},
    {"CV8350", 2, 6, 1, 2, 1700, 700, 1400, 4200, 1400, 1700, 1.0, 1700, 1700, 128, 128, 64, 128, 16, 2, 2, 2, 2, 4,
     0.85, 0.8},
    {"CV8450", 2, 8, 1, 2, 1800, 800, 1600, 4800, 1600, 1800, 1.0, 1800, 1800, 128, 128, 128, 128, 16, 2, 2, 2, 4, 4,
     0.9, 0.8},
};

}  // namespace

// Unlike apply_level_defaults this overwrites the fields whether or not they were set, so
// individual overrides must be applied after it. The name must match exactly, including case;
// without a match no field changes.
bool GraphOptions::apply_chip_defaults() {
  for (ChipRow const& r : kChips) {
    if (soc_type != r.soc) continue;
    num_kdus = r.num_kdus;
    cwu_threads = r.cwu_threads;
    ztu_threads = r.ztu_threads;
    num_dma = r.num_dma;
    freq_core = r.freq_core;
    freq_cnoc = r.freq_cnoc;
    freq_mnoc = r.freq_mnoc;
    freq_ddr = r.freq_ddr;
    freq_dma = r.freq_dma;
    freq_ztu = r.freq_ztu;
    ztu_scale_factor = r.ztu_scale_factor;
    training_freq_core = r.training_freq_core;
    training_freq_ztu = r.training_freq_ztu;
    width_mp = r.width_mp;
    width_sp = r.width_sp;
    width_cnoc = r.width_cnoc;
    width_mnoc = r.width_mnoc;
    width_ddr = r.width_ddr;
    channel_mp = r.channel_mp;
    channel_sp = r.channel_sp;
    channel_cnoc = r.channel_cnoc;
    channel_mnoc = r.channel_mnoc;
    channel_ddr = r.channel_ddr;
    efficiency_cnoc = r.efficiency_cnoc;
    efficiency_ddr = r.efficiency_ddr;
    return true;
  }
  return false;
}

namespace kora {

namespace {

// These values are the type_code contract of graph_option_accessor; get_graph_option picks one
// from its output type.
constexpr int kCodeInt = 0;
constexpr int kCodeUnsigned = 1;
constexpr int kCodeFloat = 2;

// Offset must be the byte position of a field of exactly type Field, as fill computes it. memcpy
// copies the bytes into a typed local without forming a typed pointer from the raw address.
template <typename Field>
Field read_field(GraphOptions const& o, unsigned offset) {
  Field v;
  std::memcpy(&v, reinterpret_cast<char const*>(&o) + offset, sizeof(v));
  return v;
}

// The out pointer must address an object of the type the code names. A stored -1 becomes
// 4294967295 as unsigned and -1.0 as float; float is inexact beyond 2^24, so 16777217 arrives as
// 16777216.
bool convert_int(int32_t v, int type_code, void* out) {
  switch (type_code) {
    case kCodeInt:
      *static_cast<int*>(out) = v;
      return true;
    case kCodeUnsigned:
      *static_cast<unsigned*>(out) = static_cast<unsigned>(v);
      return true;
    case kCodeFloat:
      *static_cast<float*>(out) = static_cast<float>(v);
      return true;
    default:
      return false;
  }
}

bool int_accessor(GraphOptions const& o, unsigned offset, int type_code, void* out) {
  return convert_int(read_field<int32_t>(o, offset), type_code, out);
}

// Reads the field at the size of a bool; an int32_t read would take in neighbouring bytes. True
// arrives as 1, or 1.0 for float.
bool bool_accessor(GraphOptions const& o, unsigned offset, int type_code, void* out) {
  return convert_int(read_field<bool>(o, offset) ? 1 : 0, type_code, out);
}

struct RegisteredOption {
  char const* name;
  graph_option_accessor accessor;
};

// The accessor must suit the field's declared kind: fill does not compare the two, and a wrong
// pairing would misread the bytes. Each name must also be an option key, since fill uses the
// lookup result without a null test.
constexpr RegisteredOption kRegistered[] = {
    {"can_fine_split", int_accessor},
    {"min_arch", int_accessor},
    {"tile_height", int_accessor},
    {"big_width_split", int_accessor},
    {"autothread_size_kb", int_accessor},
    {"fold_relu_flag", bool_accessor},
    {"ztu_short_conv_flag", bool_accessor},
    {"disable_wide_croutons", bool_accessor},
    {"disable_tall_croutons", bool_accessor},
    {"no_scale_weights", bool_accessor},
    {"relaxed_precision_flag", bool_accessor},
    {"fused_activations_flag", bool_accessor},
    {"force_conv_fusion", bool_accessor},
    {"is_gather_scatter_disabled", bool_accessor},
};

using DescriptorMap = minObj::hashmap<string_tag_t, GraphOptionDescriptor, false>;

void fill(DescriptorMap& map) {
  // Starting from an empty map drops entries keyed by earlier tags, which matters when the
  // registry is rebuilt.
  map = DescriptorMap();
  // Serves just to measure field positions; the distances from its start hold for every
  // GraphOptions object.
  GraphOptions probe;
  char const* base = reinterpret_cast<char const*>(&probe);
  for (RegisteredOption const& r : kRegistered) {
    GraphOptionKey const* k = find_graph_option_key(r.name);
    const unsigned offset = unsigned(static_cast<char const*>(k->field(probe)) - base);
    const string_tag_t tag = string_tag_t::map_str(r.name);
    auto* s = map.insert(tag);
    map.commit(s, tag, GraphOptionDescriptor{r.accessor, offset});
  }
}

// Built on first use (the guarded initialisation of a function-local static).
DescriptorMap& descriptor_map() {
  // The language makes this initialisation thread-safe, but a later fill takes no lock, so a
  // rebuild must not overlap with lookups.
  static DescriptorMap map = [] {
    DescriptorMap m;
    fill(m);
    return m;
  }();
  return map;
}

}  // namespace

// The result points into the map and stays usable until the registry is rebuilt.
GraphOptionDescriptor const* find_graph_option(string_tag_t const& name) {
  DescriptorMap& map = descriptor_map();
  auto* s = map.find(name);
  if (s == map.end_marker()) return nullptr;
  return &s->value;
}

template <typename T>
bool get_graph_option(GraphOptions const& options, string_tag_t const& name, T* out) {
  static_assert(std::is_same_v<T, int> || std::is_same_v<T, unsigned int> || std::is_same_v<T, float>);
  constexpr int code = std::is_same_v<T, int> ? kCodeInt : std::is_same_v<T, unsigned int> ? kCodeUnsigned : kCodeFloat;
  *out = T(0);
  GraphOptionDescriptor const* d = find_graph_option(name);
  if (d == nullptr) return false;
  return d->accessor(options, d->offset, code, out);
}

// The template body lives in this source file, so other units can link only against the types
// instantiated here.
template bool get_graph_option<int>(GraphOptions const&, string_tag_t const&, int*);
template bool get_graph_option<unsigned int>(GraphOptions const&, string_tag_t const&, unsigned int*);
template bool get_graph_option<float>(GraphOptions const&, string_tag_t const&, float*);

void rebuild_graph_option_registry_for_test() { fill(descriptor_map()); }

}  // namespace kora
