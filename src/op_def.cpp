// Op definitions: flags, records, comparisons, content hashes, constant and
// shape nodes, memos and split histories.
#include "graph/graph.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include "op_def.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "graph/graph.h"
#include "op/op_registry.h"
#include "op/wrapper_ops.h"
#include "serialize/deserializer.h"
#include "serialize/serializer.h"
#include "tensor/tensor_factory.h"
#include "util/logging.h"

// Builds graph nodes from a name, input ids and an output definition, or from a stream record, and
// writes them back in the same field order. Flags derived from the name and node kind steer the
// comparisons: nodes marked as constant data are compared by content hash and tensor, the others
// by name, input ids and output definition. Constant nodes keep a tensor, made from raw bytes or
// handed over, and cache their hash on first use. Split histories are unpacked from packed words,
// and memos are freed along their linked chain.
static constexpr char kLogUnit[] = "op_def";

namespace {

// Copies the bit pattern, not the numeric value, so a step size goes through the stream exactly,
// including the sign of zero; bits_float is the inverse.
uint32_t float_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

float bits_float(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// Caps loops over dims at 8 while the stored rank stays as it is: rank 10 visits 8 dims, yet still
// differs from rank 8 in comparisons.
unsigned used_dims(OutputDef const& d) { return d.rank < 8 ? d.rank : 8u; }

}  // namespace

// ---- flags --------------------------------------------------------------------

OpDefFlags::OpDefFlags(kora::string_tag_t name, int n_inputs, int has_output_def)
    : name_hash(uint16_t(name.hash())) {
  std::string_view v = name.view();
  // Only the first "::" splits the name, so "a::b::c" is judged by "b::c".
  const size_t sep = v.find("::");
  const std::string_view part = sep == std::string_view::npos ? v : v.substr(sep + 2);
  if (part.empty()) {
    flags = 0;
  } else if (part.front() == '#') {
    // This test precedes the one for a missing output, so a "#..." node without an output
    // definition gets 0x4 alone and not kOpDefNoOutput.
    flags = kOpDefConstLike;
  } else if (has_output_def == 0) {
    flags = kOpDefSource | kOpDefNoOutput;
  } else if (n_inputs == 0) {
    flags = kOpDefSource;
  } else if (part.front() == '*') {
    flags = kOpDefSource;
  } else if (v == "$Out") {
    // Matches the whole name, not the part after "::". It is reached only with at least one input
    // and an output definition; without the latter, "$Out" has already become 0x18.
    flags = kOpDefOutSelector | kOpDefNoOutput;
  } else {
    flags = 0;
  }
}

OpDefFlags::OpDefFlags(kora::Deserializer& d) {
  flags = uint16_t(d.word());
  name_hash = uint16_t(d.word());
}

void OpDefFlags::serialize(kora::Serializer& s) const {
  // The mask drops bit 0x80, kOpDefTransient, which describes the node's place in a live graph and
  // must not reach a stream.
  s.simple_serialize<uint32_t>(uint32_t(flags & 0xFF7Fu));
  s.simple_serialize<uint32_t>(name_hash);
}

// ---- references -----------------------------------------------------------------

OpDef const& OpRef::dereference(AnyGraphContext ctx) const {
  // Looks the map up without creating it, so a null graph, a graph without nodes and an unknown id
  // all end in the same exception.
  kora::GraphOpDefs* defs = ctx.graph != nullptr ? kora::find_graph_opdefs(*ctx.graph) : nullptr;
  OpDef const* def = defs != nullptr ? defs->find(id) : nullptr;
  if (def == nullptr) throw std::runtime_error("Unable to find op in specified graph context.");
  return *def;
}

// The pointer refers into the node itself, so it is valid only while that node exists.
OutputDef const* OpRef::output_def(AnyGraphContext ctx) const { return &dereference(ctx).output_def; }

// ---- OpDef ------------------------------------------------------------------------

OutputDef OpDef::no_output() {
  OutputDef d{};
  d.dtype = DType::None;
  return d;
}

// Members are initialised in declaration order, so flags_part reads ins.size() before inputs takes
// the vector over. Declaring inputs ahead of flags_part would make nodes look as if they had no
// inputs.
OpDef::OpDef(Graph& g, unsigned long long op_id, kora::string_tag_t op_name, std::vector<OpRef>&& ins,
             OutputDef const* odef)
    : flags_part(op_name, int(ins.size()), odef != nullptr ? 1 : 0),
      graph(&g),
      id(op_id),
      name(op_name),
      inputs(std::move(ins)),
      output_def(odef != nullptr ? *odef : no_output()) {}

OpDef::OpDef(Graph& g, kora::Deserializer& d) : flags_part(d), graph(&g) {
  id = d.simple_deserialize<unsigned long long>();
  name = kora::string_tag_t::map_str(d.deserialize_str());
  // Replaces the hash read from the stream with that of the name just interned, so the two agree
  // in this process.
  flags_part.name_hash = uint16_t(name.hash());
  const uint32_t k = d.word();
  // Checked before the resize so that a corrupt count cannot ask for a huge allocation. The
  // product is 64-bit because k = 0x20000000 times 8 would wrap to 0 in 32 bits.
  if (uint64_t(k) * 8u > d.bytes_left()) d.fail_length("op definition inputs beyond the end of the stream");
  inputs.resize(k);
  for (OpRef& r : inputs) r.id = d.simple_deserialize<unsigned long long>();
  // A rank above 8 carries 8 dims, as the writer puts them.
  output_def.rank = d.word();
  output_def.dtype = DType(d.word());
  for (unsigned i = 0; i < used_dims(output_def); ++i) output_def.dims[i] = d.word();
  output_def.zero_offset = d.simple_deserialize<int32_t>();
  output_def.stepsize = bits_float(d.word());
}

OpDef::~OpDef() = default;

kora::op_uptr OpDef::generate(kora::OpIoPtrs const& io) const { return kora::op_factory_generate(io, id); }

// The order of writes here must match the order of reads in the deserializing constructor; a field
// added to one has to be added to the other at the same place.
void OpDef::serialize(kora::Serializer& s) const {
  flags_part.serialize(s);
  s.simple_serialize<unsigned long long>(id);
  s.serialize_buf_withlen(name.c_str(), name.length());
  s.simple_serialize<uint32_t>(uint32_t(inputs.size()));
  for (OpRef const& r : inputs) s.simple_serialize<unsigned long long>(r.id);
  s.simple_serialize<uint32_t>(output_def.rank);
  s.simple_serialize<uint32_t>(uint32_t(output_def.dtype));
  for (unsigned i = 0; i < used_dims(output_def); ++i) s.simple_serialize<uint32_t>(output_def.dims[i]);
  s.simple_serialize<int32_t>(output_def.zero_offset);
  s.simple_serialize<uint32_t>(float_bits(output_def.stepsize));
}

namespace {

// Order counts: inputs {5, 7} and {7, 5} differ. Ids are compared, not the nodes behind them.
bool same_inputs(OpDef const& a, OpDef const& b) {
  if (a.inputs.size() != b.inputs.size()) return false;
  for (size_t i = 0; i < a.inputs.size(); ++i) {
    if (a.inputs[i].id != b.inputs[i].id) return false;
  }
  return true;
}

bool same_shape(OutputDef const& a, OutputDef const& b) {
  if (a.rank != b.rank) return false;
  for (unsigned i = 0; i < used_dims(a); ++i) {
    if (a.dims[i] != b.dims[i]) return false;
  }
  return true;
}

}  // namespace

// Stricter than compare_eq on Multi outputs, whose step size and shape still count here. It never
// looks at constant data, so two "$Const" nodes with equal definitions match whatever their
// tensors hold.
bool OpDef::exact_same_as(OpDef const& o) const {
  if (!(name == o.name) || !same_inputs(*this, o)) return false;
  if (!has_output() || !o.has_output()) return !has_output() && !o.has_output();
  return output_def.dtype == o.output_def.dtype && output_def.zero_offset == o.output_def.zero_offset &&
         output_def.stepsize == o.output_def.stepsize && same_shape(output_def, o.output_def);
}

bool OpDef::compare_eq(OpDef const& a, OpDef const& b) {
  if (&a == &b) return true;
  const bool ca = a.has_flag(kOpDefConstLike), cb = b.has_flag(kOpDefConstLike);
  if (ca != cb) return false;
  if (ca) {
    const bool da = a.has_flag(kOpDefConstData), db = b.has_flag(kOpDefConstData);
    if (da != db) return false;
    if (da) {
      // The cast relies on kOpDefConstData being set only on objects derived from OpDef_ConstBase;
      // setting the flag on a plain OpDef would make it invalid.
      auto const& x = static_cast<kora::OpDef_ConstBase const&>(a);
      auto const& y = static_cast<kora::OpDef_ConstBase const&>(b);
      // Different hashes settle inequality cheaply; equal hashes may still be a collision, so the
      // full comparison has to confirm them.
      return x.get_content_hash_func() == y.get_content_hash_func() && kora::compare_constbase(x, y) == 0;
    }
  }
  if (!(a.name == b.name) || !same_inputs(a, b)) return false;
  if (!a.has_output() || !b.has_output()) return !a.has_output() && !b.has_output();
  if (a.output_def.dtype != b.output_def.dtype || a.output_def.zero_offset != b.output_def.zero_offset) return false;
  if (a.output_def.dtype == DType::Multi) return true;
  return a.output_def.stepsize == b.output_def.stepsize && same_shape(a.output_def, b.output_def);
}

// Ordering by successive keys: constant-like nodes come first, and among them those with constant
// data. Each later key is consulted only when all earlier ones tie.
bool OpDef::compare_less(OpDef const& a, OpDef const& b) {
  if (&a == &b) return false;
  const bool ca = a.has_flag(kOpDefConstLike), cb = b.has_flag(kOpDefConstLike);
  if (ca != cb) return ca;
  if (ca) {
    const bool da = a.has_flag(kOpDefConstData), db = b.has_flag(kOpDefConstData);
    if (da != db) return da;
    if (da) {
      const int c = kora::compare_constbase(static_cast<kora::OpDef_ConstBase const&>(a),
                                            static_cast<kora::OpDef_ConstBase const&>(b));
      if (c != 0) return c < 0;
    }
  }
  // Compares interned entries rather than spelling, so the order need not be alphabetical.
  if (a.name.entry() != b.name.entry()) return a.name.entry() < b.name.entry();
  if (a.inputs.size() != b.inputs.size()) return a.inputs.size() < b.inputs.size();
  for (size_t i = 0; i < a.inputs.size(); ++i) {
    if (a.inputs[i].id != b.inputs[i].id) return a.inputs[i].id < b.inputs[i].id;
  }
  if (a.has_output() != b.has_output()) return !a.has_output();
  if (!a.has_output()) return false;
  OutputDef const& x = a.output_def;
  OutputDef const& y = b.output_def;
  if (x.dtype != y.dtype) return uint32_t(x.dtype) < uint32_t(y.dtype);
  if (x.zero_offset != y.zero_offset) return x.zero_offset < y.zero_offset;
  if (x.dtype == DType::Multi) return false;
  // Testing both directions lets step sizes that are neither smaller nor larger fall through to
  // rank and dims.
  if (x.stepsize < y.stepsize) return true;
  if (y.stepsize < x.stepsize) return false;
  if (x.rank != y.rank) return x.rank < y.rank;
  for (unsigned i = 0; i < used_dims(x); ++i) {
    // Dims are compared as signed values, so 0x80000000 sorts before 1. compare_constbase does the
    // same.
    if (x.dims[i] != y.dims[i]) return int32_t(x.dims[i]) < int32_t(y.dims[i]);
  }
  return false;
}

OpDef OpDef::make_output_exemplar(OutputDef const* shape_from, OutputDef const* type_from) const {
  // A node without output has nothing of its own to fall back on, so both halves must be supplied;
  // otherwise a null argument keeps this node's values.
  if (!has_output() && (shape_from == nullptr || type_from == nullptr)) throw std::length_error("no outputs");
  OpDef e(*this);
  e.name = kora::string_tag_t::map_str("_");
  e.inputs.clear();
  // Rebuilding the flags gives 0x8 and, above all, clears kOpDefConstData. The copy is a plain
  // OpDef even when made from a constant, and the comparisons would otherwise cast it to
  // OpDef_ConstBase.
  e.flags_part = OpDefFlags(e.name, 0, 1);
  if (shape_from != nullptr) {
    e.output_def.rank = shape_from->rank;
    std::memcpy(e.output_def.dims, shape_from->dims, sizeof e.output_def.dims);
  }
  if (type_from != nullptr) {
    e.output_def.dtype = type_from->dtype;
    e.output_def.zero_offset = type_from->zero_offset;
    e.output_def.stepsize = type_from->stepsize;
  }
  return e;
}

namespace kora {

bool compare_eq(OutputDef const& a, OutputDef const& b) {
  if (a.dtype != b.dtype || a.zero_offset != b.zero_offset) return false;
  if (a.dtype == DType::Multi) return true;
  return a.stepsize == b.stepsize && same_shape(a, b);
}

int tensor_compare(Tensor const* a, Tensor const* b) {
  if (b == nullptr) throw std::bad_typeid();
  // compare_sametype is reached only when both dynamic types match.
  if (typeid(*a) != typeid(*b)) return std::strcmp(typeid(*a).name(), typeid(*b).name()) < 0 ? -1 : 1;
  return a->compare_sametype(b);
}

int compare_constbase(OpDef_ConstBase const& a, OpDef_ConstBase const& b) {
  const uint32_t ha = a.get_content_hash_func(), hb = b.get_content_hash_func();
  // The hash is the first key, so constants sort by hash and not by value.
  if (ha != hb) return ha < hb ? -1 : 1;
  auto const* ka = dynamic_cast<OpDef_Const const*>(&a);
  auto const* kb = dynamic_cast<OpDef_Const const*>(&b);
  // With equal hashes, a shape node sorts before a constant with a tensor.
  if ((ka != nullptr) != (kb != nullptr)) return ka != nullptr ? 1 : -1;
  if (a.name.entry() != b.name.entry()) return a.name.entry() < b.name.entry() ? -1 : 1;
  OutputDef const& x = a.output_def;
  OutputDef const& y = b.output_def;
  if (x.dtype != y.dtype) return uint32_t(x.dtype) < uint32_t(y.dtype) ? -1 : 1;
  if (x.zero_offset != y.zero_offset) return x.zero_offset < y.zero_offset ? -1 : 1;
  if (x.dtype != DType::Multi) {
    if (x.stepsize < y.stepsize) return -1;
    if (y.stepsize < x.stepsize) return 1;
    if (x.rank != y.rank) return x.rank < y.rank ? -1 : 1;
    for (unsigned i = 0; i < used_dims(x); ++i) {
      if (x.dims[i] != y.dims[i]) return int32_t(x.dims[i]) < int32_t(y.dims[i]) ? -1 : 1;
    }
  }
  if (ka != nullptr && kb != nullptr) {
    Tensor const* ta = ka->get_tensor();
    Tensor const* tb = kb->get_tensor();
    // A constant whose tensor could not be made sorts before one that has a tensor; two without
    // are equal.
    if (ta == nullptr || tb == nullptr) return ta == tb ? 0 : (ta == nullptr ? -1 : 1);
    const int c = tensor_compare(ta, tb);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  return 0;
}

// ---- constant nodes ------------------------------------------------------------------

uint32_t OpDef_ConstBase::get_content_hash_func() const {
  // Zero marks a hash not yet computed, hence the replacement of a real 0 by 1. Nothing resets the
  // cache, so changing output_def or the tensor after the first call leaves a stale hash.
  if (content_hash == 0) {
    const uint32_t h = find_content_hash();
    content_hash = h == 0 ? 1u : h;
  }
  return content_hash;
}

uint32_t OpDef_ConstBase::find_basic_hash() const {
  OutputDef const& d = output_def;
  const unsigned r = used_dims(d);
  // Seeds the low half with the dim count and the high half with the name hash, then folds in each
  // dim by multiply and xor, wrapping at 32 bits.
  uint32_t h = r | (uint32_t(flags_part.name_hash) << 16);
  for (unsigned i = 0; i < r; ++i) h = d.dims[i] ^ (h * 1060881u);
  // Doubling the step size bits shifts out the sign, so 0.0 and -0.0, which compare equal, also
  // hash alike. Steps 0.5 and -0.5 collide too and are told apart by the comparison.
  return ((uint32_t(d.zero_offset) * 266753u) ^ (float_bits(d.stepsize) * 2u)) * 1066001u ^
         (uint32_t(d.dtype) * 5247545u) ^ h;
}

namespace {

string_tag_t const_name() {
  // Interned once, on the first call, rather than during static initialisation.
  static const string_tag_t n = string_tag_t::map_str("$Const");
  return n;
}
string_tag_t shape_name() {
  static const string_tag_t n = string_tag_t::map_str("$Shape");
  return n;
}

constexpr uint16_t kConstFlags = kOpDefConstLike | kOpDefConstData;

}  // namespace

OpDef_Const::OpDef_Const(Graph& g, unsigned long long op_id, OutputDef const& odef, unsigned char const* data,
                         unsigned len)
    : OpDef_ConstBase(g, op_id, const_name(), {}, &odef), tensor_(nullptr, DeleterWithDisable<Tensor>(false)) {
  // Overrides the name-based flags: "$Const" without inputs would otherwise be just a source node
  // and be compared without its data.
  flags_part.flags = kConstFlags;
  make_tensor(data, len);
}

OpDef_Const::OpDef_Const(Graph& g, unsigned long long op_id, std::unique_ptr<Tensor>&& tensor)
    : OpDef_ConstBase(g, op_id, const_name(), {}, nullptr), tensor_(nullptr, DeleterWithDisable<Tensor>(false)) {
  flags_part.flags = kConstFlags;
  // The base was built without an output definition, so it is taken from the tensor here; a null
  // tensor leaves DType None.
  if (tensor) output_def = tensor->gen_output_def();
  tensor_.reset(tensor.release());
}

OpDef_Const::OpDef_Const(Graph& g, Deserializer& d)
    : OpDef_ConstBase(g, d), tensor_(nullptr, DeleterWithDisable<Tensor>(false)) {
  const uint32_t len = d.word();
  // The base constructor has already consumed the plain record, so the next word is the data
  // length. It is checked before the buffer is allocated.
  if (len > d.bytes_left()) d.fail_length("constant data beyond the end of the stream");
  std::vector<unsigned char> buf(len, 0);
  if (len != 0) d.deserialize_fread(buf.data(), len, true);
  if (!make_tensor(buf.data(), len)) d.fail_format("constant data shorter than its tensor");
}

// False means only that the bytes are too few. When no tensor can be generated for the type, the
// result is true and tensor_ stays null, so a stream holding such a constant still loads.
bool OpDef_Const::make_tensor(unsigned char const* data, unsigned len) {
  if (len != 0 && output_def.rank == 0) {
    // A scalar holds one 32-bit value.
    if (len < 4) {
      NN_LOG("%s:133:ERROR:OpDef_Const failed to generate tensor\n");
      return false;
    }
    // If no scalar tensor comes back, control falls through to the general path below.
    tensor_uptr t = tensor_generator_scalar(nullptr, output_def, data, len);
    if (t) {
      tensor_ = std::move(t);
      return true;
    }
  }
  tensor_uptr t = tensor_generator_lookup<Tensor>::make(nullptr, output_def, *graph);
  if (!t) {
    NN_LOG("%s:133:ERROR:OpDef_Const failed to generate tensor\n");
    return true;
  }
  // The tensor reads its whole storage from the caller's bytes.
  if (len < t->total_storage_bytes()) {
    NN_LOG("%s:133:ERROR:OpDef_Const failed to generate tensor\n");
    return false;
  }
  // The temporary tensor merely borrows the caller's bytes, which the stream constructor frees on
  // return; what the node keeps is the persistent clone made below.
  t->set_raw_data_despite_danger(const_cast<unsigned char*>(data));
  t->set_dims(output_def.dims);
  std::unique_ptr<Tensor> clone = t->persistent_clone(graph->allocator(), false);
  tensor_.reset(clone.release());
  return true;
}

OpDef_Const::~OpDef_Const() {
  // The persistent reference is given back through the graph's allocator before the pointer is
  // reset, so the graph must still be alive when its constants are destroyed.
  if (tensor_) tensor_->persistent_decref(graph->allocator(), false);
  tensor_.reset();
}

op_uptr OpDef_Const::generate(OpIoPtrs const&) const {
  tensor_uptr t(nullptr, DeleterWithDisable<Tensor>(false));
  // The op receives a shallow clone, so the node keeps its own tensor and can generate again.
  // Without a tensor the op gets a null one.
  if (tensor_) t.reset(tensor_->shallow_clone_Op(graph->allocator()).release());
  return op_uptr(new ConstWrapperOp(*graph, id, std::move(t)), DeleterWithDisable<Op>(false));
}

void const* OpDef_Const::const_data_ptr() const { return tensor_ ? tensor_->raw_data() : nullptr; }

unsigned OpDef_Const::const_data_len() const {
  if (!tensor_) return 0u;
  // A scalar tensor reports no storage, yet its value is the constant's
  // data: its 32-bit word, so that streams and fixups carry it.
  if (tensor_->rank() == 0 && tensor_->total_storage_bytes() == 0 && tensor_->raw_data() != nullptr) return 4u;
  return tensor_->total_storage_bytes();
}

uint32_t OpDef_Const::find_content_hash() const {
  // A missing tensor counts as 0, leaving the hash to depend on the name and output definition.
  const uint32_t t = tensor_ ? tensor_->find_content_hash() : 0u;
  return ((t ^ 0x11111111u) * 67985u) ^ find_basic_hash();
}

void OpDef_Const::serialize(Serializer& s) const {
  // OpDef::serialize is not virtual: called through an OpDef reference it writes the plain record
  // without the data block, so callers must choose this overload for constants.
  OpDef::serialize(s);
  s.serialize_buf_withlen(const_data_ptr(), const_data_len());
}

OpDef_Shape::OpDef_Shape(Graph& g, unsigned long long op_id, OutputDef const& odef)
    : OpDef_ConstBase(g, op_id, shape_name(), {}, &odef) {
  flags_part.flags = kConstFlags;
}

// Flags come from the record, and no data block follows it.
OpDef_Shape::OpDef_Shape(Graph& g, Deserializer& d) : OpDef_ConstBase(g, d) {}

op_uptr OpDef_Shape::generate(OpIoPtrs const&) const {
  return op_uptr(new ShapeWrapperOp(*graph, id, output_def), DeleterWithDisable<Op>(false));
}

// ---- split history ------------------------------------------------------------------

namespace {

struct SplitEntry {
  uint32_t index;
  uint32_t parent;
  uint32_t position;
  uint32_t dim;
  uint32_t piece_size;
};

uint32_t history_word(std::vector<uint32_t> const& h, uint32_t e) {
  // Entry numbers start at 1, so 0 can mean "none"; entry 3 lives in h[2].
  if (e == 0 || e > h.size()) throw std::out_of_range("vector");
  return h[e - 1];
}

// A key holds the entry number above bit 10 and the position in the low 10 bits: 3077 = 3 * 1024 +
// 5 is entry 3, position 5.
SplitEntry decode_split(std::vector<uint32_t> const& h, uint32_t key) {
  uint32_t e = key >> 10;
  uint32_t p = key & 1023u;
  uint32_t w = history_word(h, e);
  // Top bits 01111 mark a redirect for positions over 1023. With m = 2, entry 3 and position 5
  // become entry 5 and position 2053. For the same reason a one-word entry with a parent cannot
  // use dimension 7.
  if ((w >> 27) == 0xFu) {
    const uint32_t m = w & 0xFFFFFu;
    e += m;
    p += m * 1024u;
    w = history_word(h, e);
  }
  const bool two = (w >> 31) != 0;
  SplitEntry s{};
  s.index = e;
  s.position = p;
  s.dim = (w >> 27) & 7u;
  // A two-word entry has 27 bits for the size less one and its value in the next word. A one-word
  // entry has 5 size bits, so sizes 1 to 32, above a 22-bit value: 0x00C00000 gives size 4.
  s.piece_size = two ? (w & 0x7FFFFFFu) + 1u : ((w & 0x7FFFFFFu) >> 22) + 1u;
  // Bit 30 says the value is the parent's key; without it, parent stays 0, which ends the chain,
  // and the value is the origin.
  if ((w & 0x40000000u) != 0) s.parent = two ? history_word(h, e + 1) : (w & 0x3FFFFFu);
  return s;
}

uint32_t split_value(std::vector<uint32_t> const& h, uint32_t e) {
  const uint32_t w = history_word(h, e);
  return (w >> 31) != 0 ? history_word(h, e + 1) : (w & 0x3FFFFFu);
}

}  // namespace

splithist_t::splithist_t(std::vector<uint32_t> const& history, unsigned key) {
  // Also keeps chain.back() below from being called on an empty chain.
  if (key == 0) return;
  std::vector<SplitEntry> chain;
  for (uint32_t k = key; k != 0;) {
    // A parent chain longer than the history words is a loop.
    if (chain.size() > history.size()) throw std::out_of_range("vector");
    chain.push_back(decode_split(history, k));
    k = chain.back().parent;
  }
  levels.resize(chain.size());
  for (size_t i = 0; i < chain.size(); ++i) {
    // The walk runs from the innermost split outwards, so it is reversed here to put the outermost
    // level first.
    SplitEntry const& s = chain[chain.size() - 1 - i];
    levels[i] = level{s.dim, s.piece_size, s.position};
  }
  // This is the entry number after any redirect, which split_value needs because it does not
  // follow redirects itself.
  index = chain.back().index;
  origin = split_value(history, index);
}

}  // namespace kora

// ---- memos --------------------------------------------------------------------------

OpDefMemoBase::~OpDefMemoBase() {
  // Destroy the rest of the chain one memo at a time (no deep recursion).
  OpDefMemoBase* m = next;
  next = nullptr;
  while (m != nullptr) {
    OpDefMemoBase* n = m->next;
    // Unlinking before the delete leaves the memo's own destructor no chain to walk, so nothing is
    // freed twice.
    m->next = nullptr;
    delete m;
    m = n;
  }
}

int OpDefMemoBase::remap(std::pair<unsigned long long, unsigned long long>) { return -1; }

OpDefMemoBase* OpDefMemoBase::find_memo(std::type_info const& type) {
  for (OpDefMemoBase* m = this; m != nullptr; m = m->next) {
    std::type_info const& t = typeid(*m);
    // Names are compared as text too, since one type can have separate type_info objects in
    // different shared libraries. The match is exact: a derived memo is not found under its base
    // type.
    if (t.name() == type.name() || std::strcmp(t.name(), type.name()) == 0) return m;
  }
  return nullptr;
}

int ConcatOptMemo::remap(std::pair<unsigned long long, unsigned long long>) {
  // Returning 0 keeps the memo, but state 0 marks its other fields as stale until they are
  // computed again.
  state = 0;
  return 0;
}

void OpDefPtr::clear_memos() {
  // Releasing first leaves the entry with an empty chain while its memos are being destroyed.
  OpDefMemoBase* m = memos.release();
  while (m != nullptr) {
    OpDefMemoBase* n = m->next;
    m->next = nullptr;
    delete m;
    m = n;
  }
}

#endif  // KDU_FULL_GRAPH_OBJECT
