#pragma once
// Process-wide registries that turn the names met while loading a prepared
// graph into code: op type-signature strings (and meta-op names) into op
// deserializer functions, tensor type codes into tensor deserializer
// functions. Both are filled before any blob is read (start-up registration
// of the op tables, the tensor-type table, op packages) and looked up once per
// distinct name per blob (the streams cache the result in their type tables).
//
// Registered names are stored as non-owning views: they must stay valid for
// the life of the process (string literals or strings of the op tables).
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "kdu_export.h"

class Op;
class Graph;
class Tensor;

namespace kora {

class Deserializer;
class GraphOptInfo;
template <typename T>
struct DeleterWithDisable;

// Builds an op from the stream; the deleter's disable flag is set when the op
// lives in the graph's crate.
using op_deserializer_fn = std::unique_ptr<Op, DeleterWithDisable<Op>> (*)(Deserializer&, Graph&);
// Builds a tensor (for the producer op) from the stream; disable flag as above.
using tensor_deserializer_fn = std::unique_ptr<Tensor, DeleterWithDisable<Tensor>> (*)(Op const*, Deserializer&,
                                                                                      Graph&);

// Key order of both registries: the shorter key first; for keys of equal
// length the middle byte (position length / 2, unsigned), then all bytes.
// Most comparisons are settled by the length or one byte.
struct deser_key_less {
  bool operator()(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return a.size() < b.size();
    if (a.empty()) return false;
    size_t mid = a.size() / 2;
    unsigned char ma = static_cast<unsigned char>(a[mid]);
    unsigned char mb = static_cast<unsigned char>(b[mid]);
    if (ma != mb) return ma < mb;
    return std::memcmp(a.data(), b.data(), a.size()) < 0;
  }
};

struct op_deserializer_entry {
  op_deserializer_fn fn;
  bool package;  // registered by an op package; withdrawn together
};

using op_deserializer_map = std::map<std::string_view, op_deserializer_entry, deser_key_less>;
using tensor_deserializer_map = std::map<std::string_view, tensor_deserializer_fn, deser_key_less>;

// The op registry, created on first use with the built-in "Const" and
// "Shape" entries.
KDU_EXPORT op_deserializer_map& op_deserializer_registry();
// The tensor registry, created on first use with the shape-only codes "s5" to
// "s1", the scalar codes "nf" and "ni", and then the tensor-type table.
KDU_EXPORT tensor_deserializer_map& tensor_deserializer_registry();

// Registers an op deserializer under name. A name already present with the
// same function is accepted and changes nothing; with another function it
// logs and throws std::runtime_error("duplicate op key"). An empty name keys
// the entry by the type's own name string; an empty name without a type
// logs and throws std::runtime_error("nullptr op type_info").
KDU_EXPORT void deserialize_op_register(std::type_info const* type, std::string_view name, op_deserializer_fn fn,
                                        bool package);

// Registers a tensor deserializer under code (its bytes up to the NUL) unless
// the code is present: the first registration wins. The type is not used.
KDU_EXPORT void deserialize_tensor_register(std::type_info const& type, char const* code, tensor_deserializer_fn fn);

// Reads one op record: the op type word (and name on first use), then the op
// through its registered function. Stores bit 2 of the type word's flags
// nibble (the op's vector-thread flag) in *flag when flag is not null, and
// resets the stream's flags nibble in every case.
KDU_EXPORT std::unique_ptr<Op, DeleterWithDisable<Op>> deserialize_op(Deserializer& d, Graph& g, bool* flag);

// Reads one tensor record: the tensor type word (and code on first use), the
// tensor-info word (discarded), then the tensor through its function.
KDU_EXPORT std::unique_ptr<Tensor, DeleterWithDisable<Tensor>> deserialize_tensor(Op const* producer, Deserializer& d,
                                                                                  Graph& g);

// Erases every op registry entry that an op package registered.
KDU_EXPORT void drop_package_op_deserializers();

// Built-in entries that the units owning their classes provide: the "Const"
// and "Shape" op deserializers (constant and shape wrapper ops, built in the
// graph's crate) and the registration of the tensor-type table (the built-in
// reg_tens_for_deser instance), which runs once when the tensor registry is
// first used, after the shape-only and scalar codes.
KDU_EXPORT std::unique_ptr<Op, DeleterWithDisable<Op>> deserialize_const_wrapper_op(Deserializer& d, Graph& g);
KDU_EXPORT std::unique_ptr<Op, DeleterWithDisable<Op>> deserialize_shape_wrapper_op(Deserializer& d, Graph& g);
KDU_EXPORT int register_builtin_tensor_types();

// The default package's list of rewrite rules (empty in this program).
KDU_EXPORT std::vector<std::unique_ptr<GraphOptInfo>>& default_package_opts();
// Enters the default package "z" into the package rule map, pointing its
// entry at default_package_opts() when it inserted the entry.
KDU_EXPORT void init_default_package_opt_map();

}  // namespace kora
