// OpRecipe: see op_recipe.h.
#include "op_recipe.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "blob_composer.h"
#include "op/op.h"
#include "serialize/deserializer_registry.h"
#include "tensor/concrete_tensor.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor_shape.h"

namespace blobc {

namespace {

// The TCM size given to the composer. A planned TCM tensor that the composer turns down with
// std::length_error makes compose_recipe return an empty blob.
constexpr uint32_t kTcmBytes = 256u << 10;
// The blob's words beyond the constants' bytes (header, plan, records).
constexpr uint32_t kBlobFrameBytes = 64u << 10;
// Both directions of the byte form use these three limits: encode_recipe cuts longer lists down to
// them, and decode_recipe reduces each count modulo the limit plus one.
constexpr uint32_t kMaxTensors = 12;
constexpr uint32_t kMaxContents = 32;
constexpr uint32_t kMaxPatches = 8;
// Chunked layouts size their block tables by the dims: the padded element
// count is kept below this before such a tensor is made.
constexpr uint64_t kMaxChunkedElements = 1ull << 24;

// What the composition of one recipe keeps alive until the blob is written.
struct Build {
  BlobComposer& c;
  uint32_t max_bytes;
  // Flat and chunked tensors come from the composer instead. The entries handed to compose() hold
  // raw pointers into this list, so the Build has to outlive that call.
  std::vector<std::unique_ptr<Tensor>> own;  // shapes and scalars
  void* previous = nullptr;                  // the storage of the last tensor with storage
  void* first = nullptr;                     // the storage of the first tensor with storage
};

// Fills the length by cycling the pattern: {1, 2, 3} over 5 bytes gives 1, 2, 3, 1, 2. An empty
// pattern leaves zeros.
std::vector<uint8_t> repeated(std::vector<uint8_t> const& pattern, uint32_t bytes) {
  std::vector<uint8_t> v(bytes, 0);
  if (!pattern.empty())
    for (uint32_t i = 0; i < bytes; ++i) v[i] = pattern[i % pattern.size()];
  return v;
}

// The block addresses a tensor's storage takes: one per entry of its table.
void place(void** table, unsigned n, unsigned block_bytes, uint8_t* base, Storage s, void* shared) {
  for (unsigned i = 0; i < n; ++i) {
    switch (s) {
      // The index is widened before the multiplication so that a large table's byte offset does
      // not wrap at 32 bits. A null base, as for a tensor of zero bytes, gives null entries rather
      // than offsets from null.
      case Storage::kPlanned: table[i] = base == nullptr ? nullptr : base + uint64_t(i) * block_bytes; break;
      case Storage::kNone: table[i] = nullptr; break;
      // A non-null address that belongs to no block of the blob.
      case Storage::kMarker: table[i] = reinterpret_cast<void*>(uintptr_t(2)); break;
      case Storage::kPrevious:
      // The caller has already refused a null shared pointer, so this arithmetic starts from a
      // real block.
      case Storage::kFirst: table[i] = static_cast<uint8_t*>(shared) + uint64_t(i) * block_bytes; break;
    }
  }
}

// Makes one flat or chunked tensor of type T and gives it storage. The estimated size is checked
// first, because making the tensor already builds tables sized by the dims. A null result means
// the recipe cannot be composed, and compose_recipe then gives up on the whole blob.
template <typename T>
Tensor* make_concrete(Build& b, RecipeTensor const& rt, bool input) {
  using L = typename T::layout;
  OutputDef od{};
  od.rank = L::rank;
  od.dtype = T::dtype;
  bool empty = false;
  uint64_t padded = 1;
  for (unsigned i = 0; i < L::rank && i < 6; ++i) {
    od.dims[i] = rt.dims[i];
    empty = empty || rt.dims[i] == 0;
    // Each dim is rounded up to a multiple of 32 and a zero dim counts as 1, so 1x8x8x33 is
    // estimated as 32 * 32 * 32 * 64 = 2^21 elements.
    padded *= (uint64_t(std::max(rt.dims[i], 1u)) + 31) / 32 * 32;
    // Clamping to twice the limit keeps the product within 64 bits (at most 2^25 * 2^32 at the
    // next step) while a clamped value still exceeds the limit and is refused below.
    padded = std::min<uint64_t>(padded, kMaxChunkedElements * 2);
  }
  if constexpr (L::chunked) {
    if (padded > kMaxChunkedElements) return nullptr;
  } else {
    uint64_t elements = 1;
    for (unsigned i = 0; i < L::rank && i < 6; ++i) elements = std::min<uint64_t>(elements * rt.dims[i], 1ull << 40);
    if (!empty && elements * sizeof(typename T::element_type) > b.max_bytes) return nullptr;
  }
  od.zero_offset = rt.offset;
  od.stepsize = rt.scale;
  // Made without storage, since the number and size of the blocks to plan are read back from the
  // tensor itself.
  Tensor* t = b.c.concrete_tensor<T>(od, nullptr);
  auto* ct = static_cast<ConcreteTensor<T>*>(t);
  const unsigned n = ct->blocktab_len();
  const unsigned block = ct->blocktab_blocksize_bytes();
  const uint64_t bytes = uint64_t(n) * block;
  // The estimate above ignores the real block layout, so the true size is checked again. This also
  // keeps the uint32_t casts below from losing bits, as max_bytes is itself 32 bits wide.
  if (bytes > b.max_bytes) return nullptr;
  uint8_t* base = nullptr;
  if (rt.storage == Storage::kPlanned && bytes != 0) {
    if constexpr (T::memclass == MemoryClass::TCM) {
      try {
        // The recipe's contents are not copied here: a TCM tensor gets planned space even when it
        // is an input.
        base = static_cast<uint8_t*>(b.c.tcm_block(uint32_t(bytes), 2048));
      } catch (std::length_error const&) {
        return nullptr;
      }
    } else if (input) {
      // An input outside TCM carries its data in the blob, with the recipe's short pattern
      // repeated over the whole storage. An output just gets space in main memory.
      const std::vector<uint8_t> data = repeated(rt.contents, uint32_t(bytes));
      base = static_cast<uint8_t*>(b.c.const_block(data.data(), uint32_t(bytes)));
    } else {
      base = static_cast<uint8_t*>(b.c.main_block(uint32_t(bytes)));
    }
  }
  void* shared = rt.storage == Storage::kFirst ? b.first : b.previous;
  // Sharing needs a tensor made earlier in recipe order that received storage of its own.
  if ((rt.storage == Storage::kPrevious || rt.storage == Storage::kFirst) && shared == nullptr) return nullptr;
  if constexpr (L::chunked) {
    place(ct->blocktab_ptr(), n, block, base, rt.storage, shared);
  } else {
    void* p = nullptr;
    // A flat tensor has one data pointer, treated as a table of one entry so that both layouts
    // follow the same storage rules.
    place(&p, 1, block, base, rt.storage, shared);
    t->set_raw_data_despite_danger(p);
  }
  // Only newly planned storage is recorded. A tensor that shares, or has none, leaves both
  // pointers alone, so with A planned and two kPrevious tensors after it, both land on A.
  if (base != nullptr) b.previous = base;
  if (b.first == nullptr) b.first = base;
  return t;
}

// Takes just the first N dims from the recipe; its storage, contents, scale and offset play no
// part.
template <unsigned N>
Tensor* make_shape(Build& b, RecipeTensor const& rt, bool) {
  unsigned d[N];
  for (unsigned i = 0; i < N; ++i) d[i] = rt.dims[i];
  b.own.push_back(std::make_unique<TensorShape<N>>(d));
  return b.own.back().get();
}

template <DType D>
Tensor* make_scalar(Build& b, RecipeTensor const& rt, bool) {
  using V = typename TensorSclrDT<D>::value_type;
  // The value is the first sizeof(V) bytes of the repeated contents, so a single byte 1 gives an
  // Int32 of 0x01010101 and empty contents give zero.
  V v{};
  const std::vector<uint8_t> bytes = repeated(rt.contents, sizeof(V));
  std::memcpy(&v, bytes.data(), sizeof(V));
  b.own.push_back(std::make_unique<TensorSclrDT<D>>(v));
  return b.own.back().get();
}

using Maker = Tensor* (*)(Build&, RecipeTensor const&, bool);
struct CodeEntry {
  std::string code;
  Maker make;
};

// The table is built once, on first use. Its order is part of the byte form, which stores a code
// as its index here, so inserting or reordering entries changes what existing encoded recipes
// mean.
std::vector<CodeEntry> const& code_table() {
  static const std::vector<CodeEntry> table = [] {
    std::vector<CodeEntry> t;
    auto add = [&t](std::string const& code, Maker m) {
      for (CodeEntry const& e : t)
        if (e.code == code) return;  // the first type of a code wins
      t.push_back(CodeEntry{code, m});
    };
#define KDU_RECIPE_CODE(T) add(Tdefs::T::code, &make_concrete<Tdefs::T>);
    KDU_FLAT_TDEFS(KDU_RECIPE_CODE)
    KDU_CROUTON_TDEFS(KDU_RECIPE_CODE)
#undef KDU_RECIPE_CODE
    add("s1", &make_shape<1>);
    add("s2", &make_shape<2>);
    add("s3", &make_shape<3>);
    add("s4", &make_shape<4>);
    add("s5", &make_shape<5>);
    add("nf", &make_scalar<DType::Float32>);
    add("ni", &make_scalar<DType::Int32>);
    add("t", &make_concrete<Tdefs::QuantUint8>);  // any tensor: an 8-bit flat one
    return t;
  }();
  return table;
}

Maker maker_of(std::string const& code) {
  for (CodeEntry const& e : code_table())
    if (e.code == code) return e.make;
  return nullptr;
}

bool is_shape_or_scalar(std::string const& code) {
  return (code.size() == 2 && code[0] == 's') || code == "nf" || code == "ni";
}

// ---- byte form ----

struct Reader {
  uint8_t const* p;
  size_t n;
  size_t at = 0;
  // Reading past the end yields zeros, so a truncated input still decodes to a complete recipe.
  uint8_t u8() { return at < n ? p[at++] : 0; }
  uint32_t u32() {
    // Least significant byte first, matching put32: 78 56 34 12 reads as 0x12345678.
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(u8()) << (8 * i);
    return v;
  }
};

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

std::vector<std::string> signature_codes(std::string const& key) {
  std::vector<std::string> codes;
  const size_t at = key.find('@');
  if (at == std::string::npos) return codes;
  size_t i = at + 1;
  while (i < key.size()) {
    size_t end = key.find('.', i);
    if (end == std::string::npos) end = key.size();
    std::string tok = key.substr(i, end - i);
    unsigned repeat = 1;
    const size_t star = tok.find('*');
    if (star != std::string::npos) {
      // A count of 0, or one without digits, drops the token altogether.
      repeat = unsigned(std::strtoul(tok.c_str() + star + 1, nullptr, 10));
      tok.resize(star);
    }
    // The cap holds for each token, not for the list as a whole.
    for (unsigned k = 0; k < repeat && k < kMaxTensors; ++k) codes.push_back(tok);
    i = end + 1;
  }
  return codes;
}

std::vector<std::string> const& recipe_codes() {
  static const std::vector<std::string> codes = [] {
    std::vector<std::string> c;
    for (CodeEntry const& e : code_table()) c.push_back(e.code);
    return c;
  }();
  return codes;
}

bool recipe_code_known(std::string const& code) { return maker_of(code) != nullptr; }

// Bytes the blob may need: its frame and every tensor's largest storage.
uint32_t blob_capacity(OpRecipe const& r, uint32_t max_tensor_bytes) {
  uint64_t bytes = kBlobFrameBytes;
  for (RecipeTensor const& t : r.tensors) {
    // At most 8 bytes an element; height, width and depth padded as
    // croutons pad them.
    static constexpr uint64_t kPad[6] = {1, 8, 8, 32, 1, 1};
    // Starts from the 8 bytes of one element. Dims 1, 5, 8, 33, 1, 1 give 8 * 8 * 8 * 64 = 32768
    // bytes, cut to max_tensor_bytes at each step so that the product fits 64 bits.
    uint64_t padded = 8;
    for (unsigned i = 0; i < 6; ++i)
      padded = std::min<uint64_t>(padded * ((uint64_t(t.dims[i]) + kPad[i] - 1) / kPad[i] * kPad[i]), max_tensor_bytes);
    bytes += padded;
  }
  return uint32_t(std::min<uint64_t>(bytes, 64u << 20));
}

// Builds a blob holding one listed op. The first r.outputs tensors are its outputs and the rest
// its inputs, each made input getting a Const or Shape entry of its own. An unknown code, a
// refused tensor or an exception from compose() gives an empty result.
std::vector<uint32_t> compose_recipe(OpRecipe const& r, uint32_t max_tensor_bytes) {
  BlobComposer c(blob_capacity(r, max_tensor_bytes));
  c.set_tcm_bytes(kTcmBytes);
  Build b{c, max_tensor_bytes, {}, nullptr, nullptr};
  const unsigned nt = unsigned(std::min<size_t>(r.tensors.size(), kMaxTensors));
  const unsigned nout = std::min(r.outputs, nt);
  std::vector<Tensor*> made(nt, nullptr);
  GraphBlobSpec s;
  uint64_t id = 1;
  for (unsigned i = 0; i < nt; ++i) {
    RecipeTensor const& rt = r.tensors[i];
    const bool input = i >= nout;
    // A valid reference replaces the input's own tensor, so none is made. A reference to itself or
    // out of range is ignored, and so is one on an output.
    if (input && rt.ref >= 0 && unsigned(rt.ref) < nt && unsigned(rt.ref) != i) continue;  // refers to another
    Maker m = maker_of(rt.code);
    if (m == nullptr) return {};
    // Tensors are made in recipe order, outputs first, which settles what kPrevious and kFirst
    // refer to.
    made[i] = m(b, rt, input);
    if (made[i] == nullptr) return {};
    if (input) {
      Tensor* t = made[i];
      s.unlisted.push_back(OpEntry{OpSpec{is_shape_or_scalar(rt.code) && rt.code[0] == 's' ? "Shape" : "Const", id++},
                                   [t](BlobComposer& bc) { bc.tensor(t); }});
    }
  }
  std::vector<Tensor const*> ins;
  std::vector<Tensor const*> outs(made.begin(), made.begin() + nout);
  for (unsigned i = nout; i < nt; ++i) {
    const int ref = r.tensors[i].ref;
    // One step of reference is followed. If input 3 refers to input 4 and that refers to 0,
    // neither 3 nor 4 was made and the recipe is refused.
    Tensor const* t = ref >= 0 && unsigned(ref) < nt && made[unsigned(ref)] != nullptr ? made[unsigned(ref)] : made[i];
    if (t == nullptr) return {};  // a reference to a tensor that refers on
    ins.push_back(t);
  }
  // The op takes its id after all the constants. Its first word packs the input count in the low
  // half and the output count in the high half: two inputs and one output give 0x00010002.
  s.listed.push_back(OpEntry{OpSpec{r.key, id++, 0, -1, -1, r.vector_list}, [ins, outs](BlobComposer& bc) {
                               bc.word(uint32_t(ins.size() | outs.size() << 16));
                               for (Tensor const* t : ins) bc.ref(t);
                               for (Tensor const* t : outs) bc.tensor(t);
                             }});
  std::vector<uint32_t> blob;
  try {
    blob = c.compose(s);
  } catch (std::exception const&) {
    return {};
  }
  // Patches overwrite finished words, headers included, and a later one wins on the same word. The
  // index wraps: 205 in a blob of 100 words changes word 5.
  for (auto const& [index, value] : r.patches) blob[index % blob.size()] = value;
  return blob;
}

// Derives a plausible recipe from the op key's signature alone. If the key has no signature or any
// code is unknown, the recipe comes back without key or tensors.
OpRecipe default_recipe(std::string const& key, unsigned outputs, std::array<uint32_t, 4> data_dims) {
  OpRecipe r;
  const std::vector<std::string> codes = signature_codes(key);
  if (codes.empty()) return r;
  for (std::string const& code : codes)
    if (!recipe_code_known(code)) return r;
  r.key = key;
  r.outputs = outputs;
  for (size_t i = 0; i < codes.size(); ++i) {
    RecipeTensor t;
    t.code = codes[i];
    const std::string& code = t.code;
    const char kind = code.back();
    // Outputs, tensors sharing the first code and "t" get the caller's dims; other tensors are
    // taken as parameters of four elements.
    const bool data = i < outputs || code == codes[0] || code == "t";
    if (code[0] == 's') {
      t.dims = {1, 1, 1, 1, 1, 1};
    } else if (data) {
      t.dims = {data_dims[0], data_dims[1], data_dims[2], data_dims[3], 1, 1};
      // A '5' in the code marks five dims, so the data dims move up by one behind a leading 1:
      // 1x8x8x32 becomes 1x1x8x8x32.
      if (code.find('5') != std::string::npos) t.dims = {1, data_dims[0], data_dims[1], data_dims[2], data_dims[3], 1};
    } else {
      t.dims = {1, 1, 1, 4, 1, 1};
      if (code.find('5') != std::string::npos) t.dims = {1, 1, 1, 1, 4, 1};
    }
    if (kind == 'i') {
      for (int32_t v : {0, 1, 2, 3}) put32(t.contents, uint32_t(v));
    } else if (kind == 'f' && code[0] != 'n') {
      for (float v : {1.0f, 0.5f, 2.0f, 0.25f}) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        put32(t.contents, bits);
      }
    } else if (code == "nf") {
      put32(t.contents, 0x3F800000u);
    } else if (code == "ni") {
      put32(t.contents, 1);
    } else {
      // A varied byte pattern, 11, 48, 85 and so on, wrapping at 256: k = 7 gives 270, stored as
      // 14.
      for (uint8_t k = 0; k < kMaxContents; ++k) t.contents.push_back(uint8_t(k * 37u + 11u));
    }
    // The offsets are the middle of the unsigned 8-bit and 16-bit ranges, so that codes on either
    // side of them stand for negative and positive values.
    if (kind == 'B' || kind == 'H') t.offset = kind == 'B' ? 128 : 32768;
    if (kind == 'B' || kind == 'b' || kind == 'H' || kind == 'h') t.scale = 1.0f / 64.0f;
    // The move comes last because code is a reference into t.
    r.tensors.push_back(std::move(t));
  }
  return r;
}

// Keeps the keys that carry a signature and were not entered by a package. The position in this
// list is what the byte form stores for a key, so encoded recipes depend on the set of registered
// ops.
std::vector<std::string> registered_op_keys() {
  std::vector<std::string> keys;
  for (auto const& [k, entry] : kora::op_deserializer_registry())
    if (k.find('@') != std::string_view::npos && !entry.package) keys.emplace_back(k);
  return keys;
}

std::vector<uint8_t> encode_recipe(OpRecipe const& r) {
  // Taken once, at the first call; ops registered later are not seen.
  static const std::vector<std::string> keys = registered_op_keys();
  std::vector<uint8_t> out{kRecipeMagic};
  const auto it = std::find(keys.begin(), keys.end(), r.key);
  // An unlisted key gets the index keys.size(), which the decoder's modulo turns into the first
  // key: with 300 keys, 300 % 300 = 0.
  const uint32_t key = uint32_t(it - keys.begin());
  out.push_back(uint8_t(key));
  out.push_back(uint8_t(key >> 8));
  out.push_back(uint8_t(r.outputs));
  out.push_back(r.vector_list ? 1 : 0);
  const unsigned nt = unsigned(std::min<size_t>(r.tensors.size(), kMaxTensors));
  out.push_back(uint8_t(nt));
  std::vector<std::string> const& codes = recipe_codes();
  for (unsigned i = 0; i < nt; ++i) {
    RecipeTensor const& t = r.tensors[i];
    out.push_back(uint8_t(std::find(codes.begin(), codes.end(), t.code) - codes.begin()));
    for (uint32_t d : t.dims) put32(out, d);
    put32(out, uint32_t(t.offset));
    // The scale travels as its bit pattern, so NaNs and infinities can be carried as well.
    uint32_t bits;
    std::memcpy(&bits, &t.scale, 4);
    put32(out, bits);
    out.push_back(uint8_t(t.storage));
    out.push_back(t.ref < 0 ? 0xFF : uint8_t(t.ref));
    const unsigned nc = unsigned(std::min<size_t>(t.contents.size(), kMaxContents));
    out.push_back(uint8_t(nc));
    out.insert(out.end(), t.contents.begin(), t.contents.begin() + nc);
  }
  const unsigned np = unsigned(std::min<size_t>(r.patches.size(), kMaxPatches));
  out.push_back(uint8_t(np));
  for (unsigned i = 0; i < np; ++i) {
    put32(out, r.patches[i].first);
    put32(out, r.patches[i].second);
  }
  return out;
}

// Reads the fields in the order encode_recipe writes them. Indices, counts and storage kinds are
// reduced into range rather than rejected, so arbitrary bytes give a recipe with known codes;
// dims, offset, scale and patch values are taken as they come.
OpRecipe decode_recipe(uint8_t const* data, size_t size) {
  static const std::vector<std::string> keys = registered_op_keys();
  Reader in{data, size};
  OpRecipe r;
  (void)in.u8();  // magic
  const uint32_t key = in.u8() | uint32_t(in.u8()) << 8;
  if (!keys.empty()) r.key = keys[key % keys.size()];
  r.outputs = in.u8() % 4u;
  r.vector_list = (in.u8() & 1u) != 0;
  const unsigned nt = in.u8() % (kMaxTensors + 1);
  std::vector<std::string> const& codes = recipe_codes();
  for (unsigned i = 0; i < nt; ++i) {
    RecipeTensor t;
    t.code = codes[in.u8() % codes.size()];
    for (uint32_t& d : t.dims) d = in.u32();
    t.offset = int32_t(in.u32());
    const uint32_t bits = in.u32();
    std::memcpy(&t.scale, &bits, 4);
    t.storage = Storage(in.u8() % kStorageKinds);
    const uint8_t ref = in.u8();
    // The modulo cannot divide by zero, since the loop body runs only when nt is at least 1. The
    // result may still name this same tensor, which compose_recipe treats as no reference.
    t.ref = ref == 0xFF ? -1 : int(ref % nt);
    const unsigned nc = in.u8() % (kMaxContents + 1);
    for (unsigned k = 0; k < nc; ++k) t.contents.push_back(in.u8());
    r.tensors.push_back(std::move(t));
  }
  const unsigned np = in.u8() % (kMaxPatches + 1);
  for (unsigned i = 0; i < np; ++i) {
    const uint32_t index = in.u32();
    r.patches.emplace_back(index, in.u32());
  }
  return r;
}

}  // namespace blobc
