#pragma once
// Op tables: how an op source file makes its ops known to the runtime.
//
// Every op source file lists the op variants it implements in one table and
// registers it with KDU_OP_TABLE:
//
//   #include "op/op_table.h"
//
//   static int softmax_impl(ConcreteTensor<Tdefs::QuantUint8>& out,
//                           ConcreteTensor<Tdefs::QuantUint8> const& in,
//                           Tensor const& beta);
//
//   static constexpr kora::op_table_row kOpTable[] = {
//       OP_TABLE_ENTRY("z::Softmax", "Softmax", softmax_impl),
//       OP_TABLE_ENTRY_FLAGS("z::Cast", "Cast.tcm", 0x2004, cast_impl<Tdefs::QuantUint8_TCM>),
//       OP_TABLE_ENTRY_CLASS("z::Reshape", "Reshape_free", nullptr,
//                            PlacementOp<kora::TypicalOp<&reshape_impl, 0x200>, &reshape_alloc>),
//   };
//   KDU_OP_TABLE(softmax, kOpTable);   // and "KDU_LINKED_OP_TABLE(softmax)" in op_tables.def
//
// Each row gives the op name (with its package prefix), the variant name and
// the implementation. Its type signature, the key under which the blob
// factory is registered and by which a prepared blob names the op, is made
// from the implementation function's parameter types by op_signature below,
// the one place where signatures are made: "Softmax@fB*2.t". Grammar: the
// variant, "@", then one code per parameter, outputs first, joined by ".";
// a run of N equal codes is written once with "*N"; a list of outputs is
// its element code with a bare "*"; a list of inputs takes its element's
// code alone (and joins runs); the Graph const& parameter has the empty
// code, so the signature then ends with ".". Codes are the tensor types'
// codes (op_params.h).
//
// The op class of a row: OP_TABLE_ENTRY and OP_TABLE_ENTRY_FLAGS make
// kora::TypicalOp<&impl, flags>, or kora::VariadicOp<&impl, flags> when the
// implementation takes a list (flags 0x4 by default). OP_TABLE_ENTRY_CLASS
// names the class (placement ops and other derived forms; the signature then
// comes from the class's impl_fn) and a registration callback, a void()
// function run after the factory is registered that registers tensor types
// the op's records use (kora::register_tensor_types<...>), or nullptr. The
// factory of every row is kora::op_factory<class> (typical_op.h).
//
// KDU_OP_TABLE builds, at compile time, the file's registration record: the
// 12-byte op-table entries {callback, factory, name offset | signature
// offset << 16} over a names blob (equal names share one offset) and a
// signatures blob, the rule-table fields (no op file has rules) and the
// source path. Signatures must be distinct across all tables: a duplicate
// stops the start-up registration ("duplicate op key").
//
// Start-up registration. KDU_OP_TABLE(id, rows) defines the record as
// kora::op_tables::id and puts a pointer to it into the linker section
// "kdu_op_records" (marked used and retained, so neither the compiler nor
// section garbage collection drops it). The start-up routine
// (register_op_tables, run once by a static initialiser and, at the latest,
// by the first graph constructed) registers the placeholder and wrapper ops
// and then walks every record of that section: for each entry in table
// order, make_op_custom(name, signature, entry) registers the factory under
// the signature, then runs the callback. The section is link-time data, not
// built by static constructors, so the walk does not depend on the order in
// which translation units are initialised.
//
// Linkage. A record lands in the section only when its object file is linked.
// The shared library links every object, but a static archive (the test
// binaries link the runtime through one) keeps only objects that something
// references, and nothing references an op file. So every op file of the
// runtime is also named in the explicit list src/op/op_tables.def, whose
// entries the registration unit references strongly: linking the
// registration (which every graph does) links every listed table. A table
// outside the list (a test's own table, linked directly into its binary) is
// registered through the section just the same. A file left out of the
// build must be left out of the list too (an unresolved record is a link
// error, never a silently missing op).
//
// Walking again is harmless (the same factory under the same key is
// accepted).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "op/op_params.h"
#include "op/typical_op.h"
#include "op/variadic_op.h"
#include "serialize/deserializer_registry.h"
#include "tensor/tensor_factory_impl.h"

namespace kora {

struct entire_defopt;

// ---- the registration data of one op source file ----

// One op-table entry (12 bytes on the 32-bit target).
struct op_reg_parms {
  void (*callback)();          // registers a tensor type the op needs, or null
  op_deserializer_fn factory;  // blob factory, or null
  uint32_t offsets;            // name offset | signature offset << 16
};

// One optimisation-rule entry (no op file has any).
struct op_opt_rule_entry {
  entire_defopt (*rule)();
  unsigned long flags;
  uint32_t priority;  // bits 0-15
};

// The registration record (eleven words on the 32-bit target).
struct op_registration_record {
  op_reg_parms const* table;
  uint32_t count;
  char const* names;  // NUL-terminated names one after another
  uint32_t names_size;
  char const* signatures;
  uint32_t signatures_size;
  op_opt_rule_entry const* rules;
  uint32_t rule_count;
  char const* path;
  uint32_t path_length;
  std::type_info const* type;  // not read
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(op_reg_parms) == 12, "an op-table entry is three 32-bit words");
static_assert(sizeof(op_registration_record) == 44, "a registration record is eleven 32-bit words");
#endif

// Registers one entry's factory under signature (when it has one), then runs
// its callback (when it has one). The name is not used. Returns 0.
KDU_EXPORT int make_op_custom(std::string_view name, std::string_view signature, op_reg_parms const& parms);
KDU_EXPORT int make_op_custom_internal(std::string_view name, std::string_view signature, op_reg_parms const& parms,
                                       bool from_package);

// The start-up walk over one record: every entry in table order, then every
// rule entry (none in this program).
KDU_EXPORT void register_op_table_record(op_registration_record const& record);
// The start-up routine: the placeholder and wrapper ops, then the walk over
// every linked record, in link order. Runs the whole routine again when
// called again.
KDU_EXPORT void register_op_tables();
// Runs the start-up routine unless it has run; graphs call it on
// construction (which also links the registration into every program that
// makes graphs).
KDU_EXPORT void ensure_op_tables_registered();
// The linked records.
KDU_EXPORT std::span<op_registration_record* const> linked_op_tables();

// A registration callback registering the deserializers of tensor classes
// (an existing code keeps its factory).
template <typename... Ts>
void register_tensor_types() {
  reg_tens_for_deser<Ts...>::f();
}

// ---- the signature builder ----

// A string literal as a template argument (the variant name).
template <size_t N>
struct fixed_string {
  char chars[N]{};
  constexpr fixed_string(char const (&s)[N]) {
    for (size_t i = 0; i < N; ++i) chars[i] = s[i];
  }
  constexpr size_t size() const { return N - 1; }
};

namespace op_sig {

constexpr size_t cstr_len(char const* s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}
constexpr bool cstr_equal(char const* a, char const* b) {
  size_t i = 0;
  for (; a[i] != '\0' && b[i] != '\0'; ++i)
    if (a[i] != b[i]) return false;
  return a[i] == b[i];
}

struct token {
  char const* code;  // "" for the graph parameter
  bool output_list;  // written with a bare "*"
  bool graph;
};

template <typename P>
constexpr token token_of() {
  using pt = param<P>;
  if constexpr (pt::k == kind::graph) {
    return {"", false, true};
  } else {
    return {tensor_code<typename pt::tensor>::value, pt::k == kind::output_list, false};
  }
}

template <typename L>
struct tokens_of;
template <typename... P>
struct tokens_of<type_list<P...>> {
  static constexpr size_t count = sizeof...(P);
  static constexpr token value[sizeof...(P) + 1] = {token_of<P>()..., token{"", false, true}};
};

constexpr size_t kMaxSignature = 512;

struct sig_buffer {
  char chars[kMaxSignature]{};
  size_t length = 0;
  bool overflow = false;

  constexpr void put(char c) {
    if (length + 1 < kMaxSignature) {
      chars[length++] = c;
    } else {
      overflow = true;
    }
  }
  constexpr void put(char const* s) {
    for (size_t i = 0; s[i] != '\0'; ++i) put(s[i]);
  }
  constexpr void put_number(size_t n) {
    char digits[20]{};
    size_t k = 0;
    do {
      digits[k++] = char('0' + n % 10);
      n /= 10;
    } while (n != 0);
    while (k > 0) put(digits[--k]);
  }
};

// variant "@" code ("." code)*, with runs and list marks as described at the
// top of this file.
template <typename Variant, typename Tokens>
constexpr sig_buffer build_signature(Variant const& variant) {
  sig_buffer b;
  for (size_t i = 0; i < variant.size(); ++i) b.put(variant.chars[i]);
  b.put('@');
  token const* t = Tokens::value;
  const size_t n = Tokens::count;
  size_t i = 0;
  while (i < n) {
    if (i != 0) b.put('.');
    if (t[i].graph) {
      ++i;
      continue;
    }
    b.put(t[i].code);
    if (t[i].output_list) {
      b.put('*');
      ++i;
      continue;
    }
    size_t run = 1;
    while (i + run < n && !t[i + run].graph && !t[i + run].output_list && cstr_equal(t[i].code, t[i + run].code))
      ++run;
    if (run > 1) {
      b.put('*');
      b.put_number(run);
    }
    i += run;
  }
  return b;
}

}  // namespace op_sig

// The type signature of an implementation function under a variant name:
// op_signature<"Softmax", &softmax_impl>::view == "Softmax@fB*2.t".
template <fixed_string Variant, auto F>
struct op_signature {
  using tokens = op_sig::tokens_of<typename op_sig::impl_info<decltype(F)>::params>;
  static constexpr op_sig::sig_buffer raw = op_sig::build_signature<decltype(Variant), tokens>(Variant);
  static_assert(!raw.overflow, "signature too long");
  static constexpr std::array<char, raw.length + 1> make() {
    std::array<char, raw.length + 1> a{};
    for (size_t i = 0; i < raw.length; ++i) a[i] = raw.chars[i];
    return a;
  }
  static constexpr std::array<char, raw.length + 1> value = make();  // NUL-terminated
  static constexpr std::string_view view{value.data(), raw.length};
};

// ---- table rows ----

struct op_table_row {
  void (*callback)();
  op_deserializer_fn factory;
  char const* name;
  char const* signature;
};

// The op class of an implementation: VariadicOp when it takes a list.
template <auto F, uint32_t Flags>
using table_op_t = std::conditional_t<op_sig::impl_info<decltype(F)>::has_list, VariadicOp<F, Flags>,
                                      TypicalOp<F, Flags>>;

template <fixed_string Variant, typename OpClass>
constexpr op_table_row op_table_row_for(char const* name, void (*callback)()) {
  return op_table_row{callback, &op_factory<OpClass>, name, op_signature<Variant, OpClass::impl_fn>::value.data()};
}

#define OP_TABLE_ENTRY(name, variant, ...) \
  ::kora::op_table_row_for<variant, ::kora::table_op_t<&__VA_ARGS__, 0x4u>>(name, nullptr)
#define OP_TABLE_ENTRY_FLAGS(name, variant, flags, ...) \
  ::kora::op_table_row_for<variant, ::kora::table_op_t<&__VA_ARGS__, (flags)>>(name, nullptr)
#define OP_TABLE_ENTRY_CLASS(name, variant, callback, ...) \
  ::kora::op_table_row_for<variant, __VA_ARGS__>(name, callback)

// ---- the compile-time registration record of a table ----

template <auto const& Rows>
struct op_table_builder {
  static constexpr size_t count = std::size(Rows);

  // Position of the first row with the same name as row i.
  static constexpr size_t first_of_name(size_t i) {
    for (size_t j = 0; j < i; ++j)
      if (op_sig::cstr_equal(Rows[j].name, Rows[i].name)) return j;
    return i;
  }
  static constexpr size_t names_size() {
    size_t n = 0;
    for (size_t i = 0; i < count; ++i)
      if (first_of_name(i) == i) n += op_sig::cstr_len(Rows[i].name) + 1;
    return n == 0 ? 1 : n;
  }
  static constexpr size_t signatures_size() {
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) n += op_sig::cstr_len(Rows[i].signature) + 1;
    return n == 0 ? 1 : n;
  }
  static_assert(names_size() <= 0x10000 && signatures_size() <= 0x10000, "an op table's blobs exceed 64 KiB");

  struct layout {
    std::array<char, names_size()> names{};
    std::array<char, signatures_size()> signatures{};
    std::array<uint32_t, count + 1> name_offset{};
    std::array<uint32_t, count + 1> signature_offset{};
  };
  static constexpr layout make_layout() {
    layout l;
    size_t pos = 0;
    for (size_t i = 0; i < count; ++i) {
      const size_t f = first_of_name(i);
      if (f != i) {
        l.name_offset[i] = l.name_offset[f];
        continue;
      }
      l.name_offset[i] = uint32_t(pos);
      for (char const* s = Rows[i].name; *s; ++s) l.names[pos++] = *s;
      l.names[pos++] = '\0';
    }
    pos = 0;
    for (size_t i = 0; i < count; ++i) {
      l.signature_offset[i] = uint32_t(pos);
      for (char const* s = Rows[i].signature; *s; ++s) l.signatures[pos++] = *s;
      l.signatures[pos++] = '\0';
    }
    return l;
  }
  static constexpr layout blobs = make_layout();

  static constexpr std::array<op_reg_parms, count> make_table() {
    std::array<op_reg_parms, count> t{};
    for (size_t i = 0; i < count; ++i) {
      t[i] = op_reg_parms{Rows[i].callback, Rows[i].factory,
                          blobs.name_offset[i] | (blobs.signature_offset[i] << 16)};
    }
    return t;
  }
  static constexpr std::array<op_reg_parms, count> table = make_table();

  static constexpr op_registration_record record(char const* path) {
    return op_registration_record{table.data(),
                                  uint32_t(count),
                                  blobs.names.data(),
                                  uint32_t(names_size()),
                                  blobs.signatures.data(),
                                  uint32_t(signatures_size()),
                                  nullptr,
                                  0,
                                  path,
                                  uint32_t(op_sig::cstr_len(path)),
                                  nullptr};
  }
};

// Defines the op file's registration record kora::op_tables::id (id: the
// file's name in src/op/op_tables.def) and links it into the record list.
// Puts the address of record kora::op_tables::id into the retained section
// that the start-up walk reads.
#define KDU_RETAIN_OP_RECORD(id)                                                                              \
  namespace {                                                                                                 \
  [[gnu::used, gnu::retain, gnu::section("kdu_op_records")]] ::kora::op_registration_record*                  \
      kdu_op_table_record_ptr_ = &::kora::op_tables::id;                                                      \
  }                                                                                                           \
  static_assert(true, "")

#define KDU_OP_TABLE(id, rows)                                                                                \
  namespace kora::op_tables {                                                                                 \
  constinit ::kora::op_registration_record id = ::kora::op_table_builder<rows>::record(__FILE__);            \
  }                                                                                                           \
  KDU_RETAIN_OP_RECORD(id)

}  // namespace kora
