#pragma once
// OpRecipe: a one-op graph described field by field, and the prepared-graph
// blob the blob composer writes for it.
//
// The op is named by its registered key ("Name@sig"); its tensors are given
// in signature order (outputs first, then inputs). Every input is the output
// of an unlisted op of its own: "Const" for tensors with elements (their
// contents repeat the recipe's bytes) and scalars, "Shape" for shape-only
// tensors. Outputs live in main memory or TCM as their type says. The graph
// has no graph inputs or outputs, so it executes without buffers.
//
// Each field of a tensor can be set on its own: type code, dims, interface
// offset and scale, storage (planned, none, the marker address, or another
// tensor's: the previous one's or the first output's), which tensor an input refers to, contents. Word patches are
// applied to the finished blob last.
//
// A recipe also has a compact byte form (decode_recipe / encode_recipe), in
// which every field sits in bytes of its own: a fuzzer's byte mutations of
// that form are field mutations of the graph.
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace blobc {

// kPrevious: the storage of the last tensor before it that has storage of
// its own; kFirst: that of the first one (the first output's).
enum class Storage : uint8_t { kPlanned = 0, kNone = 1, kMarker = 2, kPrevious = 3, kFirst = 4 };
constexpr unsigned kStorageKinds = 5;

struct RecipeTensor {
  std::string code;                        // tensor type code ("fB", "CB", "s4", "ni", ...)
  std::array<uint32_t, 6> dims{1, 1, 1, 1, 1, 1};  // the first rank entries are used
  int32_t offset = 0;
  float scale = 1.0f;
  Storage storage = Storage::kPlanned;
  int ref = -1;                            // an input: the tensor it refers to (-1: itself)
  std::vector<uint8_t> contents;           // repeated over the tensor's bytes (empty: zeros)
};

struct OpRecipe {
  std::string key;                         // registered op key
  unsigned outputs = 1;                    // the first tensors are the op's outputs
  std::vector<RecipeTensor> tensors;
  bool vector_list = false;
  std::vector<std::pair<uint32_t, uint32_t>> patches;  // (word index, value), index modulo the blob's words
};

// The codes of a key's signature, repeats expanded: "A@fB*2.fi" gives
// {"fB", "fB", "fi"}. Empty for a key without '@'.
std::vector<std::string> signature_codes(std::string const& key);
// The tensor type codes a recipe can hold.
std::vector<std::string> const& recipe_codes();
bool recipe_code_known(std::string const& code);

// The recipe's blob; empty when a tensor's code is unknown or a tensor would
// be larger than max_tensor_bytes.
std::vector<uint32_t> compose_recipe(OpRecipe const& r, uint32_t max_tensor_bytes = 256u << 10);

// A recipe for key with plain fields: data tensors (the outputs' code) of
// dims data_dims, other tensors small; or an empty key when the signature has
// a code no recipe holds.
OpRecipe default_recipe(std::string const& key, unsigned outputs, std::array<uint32_t, 4> data_dims);

// The registered op keys, in registry order.
std::vector<std::string> registered_op_keys();

// The byte form.
std::vector<uint8_t> encode_recipe(OpRecipe const& r);
// Missing bytes read as zeros; the key index is taken modulo the registered keys.
OpRecipe decode_recipe(uint8_t const* data, size_t size);
// The first byte of the byte form (a blob never begins with it).
constexpr uint8_t kRecipeMagic = 0xA5;

}  // namespace blobc
