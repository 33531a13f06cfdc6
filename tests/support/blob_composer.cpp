// BlobComposer: see blob_composer.h.
#include "blob_composer.h"

#include <cstring>
#include <stdexcept>

#include "graph/graph_options.h"
#include "op/op.h"
#include "serialize/pickle_header.h"
#include "graph/graph.h"

namespace blobc {

namespace {

// XORed with the op's index, so the first op's sequence word is 0x0217BB12 and the second's
// 0x0217BB13.
constexpr uint32_t kSequenceXor = 0x0217BB12u;

}  // namespace

BlobComposer::BlobComposer(unsigned capacity_bytes) : BlobComposer(capacity_bytes, std::make_unique<Graph>(0u), nullptr) {}

BlobComposer::BlobComposer(unsigned capacity_bytes, Graph& graph) : BlobComposer(capacity_bytes, nullptr, &graph) {}

// Both public constructors end here with exactly one of own and g set. own_graph_ is declared
// before graph_, so it already holds the graph when graph_ reads it. The capacity is rounded up to
// whole words (10 bytes give 3), and buf_ must not be resized later because the serializer keeps
// pointers into it.
BlobComposer::BlobComposer(unsigned capacity_bytes, std::unique_ptr<Graph> own, Graph* g)
    : own_graph_(std::move(own)), graph_(g != nullptr ? g : own_graph_.get()), buf_((capacity_bytes + 3) / 4) {
  fa_ = std::make_unique<fa::FancyAllocator>(kora::Allocator::Mode0, graph_);
  s_ = std::make_unique<kora::Serializer>(buf_.data(), unsigned(buf_.size() * 4), fa_.get());
  s_->allocator = fa_.get();
}

// Tensors go first, then the serializer, which points to the allocator, then the allocator. An
// owned graph is destroyed after all of them.
BlobComposer::~BlobComposer() {
  tensors_.clear();
  s_.reset();
  fa_.reset();
}

// The size is rounded up to 256 bytes, so 1000 becomes 1024. The 2048 spare bytes leave room to
// move the base up to a 2048-byte boundary. Calling this again replaces the storage, so blocks
// handed out before become invalid.
void BlobComposer::set_tcm_bytes(uint32_t bytes) {
  tcm_bytes_ = (bytes + 255u) & ~255u;
  tcm_storage_.reset(new uint8_t[tcm_bytes_ + 2048]());
  tcm_base_ = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(tcm_storage_.get()) + 2047) & ~uintptr_t(2047));
  tcm_used_ = 0;
  fa_->set_tcm_pool(tcm_base_, tcm_bytes_);
}

// Blocks are handed out in rising order and never returned. With 100 bytes used and an alignment
// of 256, the next block starts at offset 256. The end is computed in 64 bits so that a huge size
// cannot wrap past the check. Throws when no pool has been set.
void* BlobComposer::tcm_block(uint32_t bytes, uint32_t align) {
  if (align == 0) align = 1;
  const uint32_t off = (tcm_used_ + align - 1) / align * align;
  if (tcm_base_ == nullptr || uint64_t(off) + bytes > tcm_bytes_) throw std::length_error("composer TCM pool full");
  tcm_used_ = off + bytes;
  return tcm_base_ + off;
}

uint32_t BlobComposer::tcm_offset(void const* p) const {
  return uint32_t(static_cast<uint8_t const*>(p) - tcm_base_);
}

void* BlobComposer::main_block(uint32_t bytes) { return fa_->add_pool(256, bytes, fa::kClassMain).first; }

void* BlobComposer::const_block(void const* data, uint32_t bytes) {
  void* p = fa_->add_pool(256, bytes, fa::kClassConstant).first;
  // With zero bytes the copy is skipped, so data may then be null.
  if (bytes != 0) std::memcpy(p, data, bytes);
  return p;
}

// The VTCM size is only remembered here; finish() writes it into the header together with the
// blob's length, which is not known yet.
void BlobComposer::header(uint32_t vtcm_need_units) {
  vtcm_need_units_ = vtcm_need_units;
  GraphOptions options;
  kora::serialize_pickle_header(*s_, options, "blob composer", nullptr);
}

void BlobComposer::aux_record(uint16_t tag, std::vector<uint32_t> const& payload) {
  // The low half is the complement of the tag: 0xD341 gives 0xD3412CBE. The halves of 0xFA0000FA
  // are not complements, so no tag can produce that marker.
  word((uint32_t(tag) << 16) | (~uint32_t(tag) & 0xFFFFu));
  word(uint32_t(payload.size()));
  words(payload);
}

void BlobComposer::allocator_section() {
  s_->section_state = 1;
  fa_->serialize(*s_);
  // The marker is written here unless the state came back as 2 from the planner's serialize call.
  if (s_->section_state != 2) word(0xFA0000FAu);
  s_->section_state = 0;
}

void BlobComposer::tensors(std::vector<Tensor*> const& list) {
  word(uint32_t(list.size()));
  for (Tensor const* t : list) tensor(t);
}

void BlobComposer::counters(std::vector<uint32_t> const& values) {
  word(uint32_t(values.size()));
  words(values);
}

// Sequence numbers and type indices run on across calls, so the order of calls is part of the
// blob. The names A, B, A get indices 0, 1, 0, and only the first two records carry a name.
void BlobComposer::op(OpSpec const& blob_desc, BodyFn const& body) {
  word(op_index_++ ^ kSequenceXor);
  const uint32_t store =
      blob_desc.store_type >= 0 ? uint32_t(blob_desc.store_type) & 3u : uint32_t(kora::chkpt_store_type_for({blob_desc.wait, blob_desc.signal}));
  const uint32_t flags = store | (blob_desc.vector ? 4u : 0u);
  auto it = op_types_.find(blob_desc.name);
  const bool first_use = it == op_types_.end();
  const uint32_t index = first_use ? uint32_t(op_types_.size()) : it->second;
  if (first_use) op_types_.emplace(blob_desc.name, index);
  // Index in the low 28 bits, flags in the top four: type 1 on the vector list with store type 2
  // gives 0x60000001.
  word((index & 0x0FFFFFFFu) | (flags << 28));
  if (first_use) s_->serialize_buf_withlen(blob_desc.name.data(), unsigned(blob_desc.name.size()));
  s_->simple_serialize<unsigned long long>(blob_desc.id);
  // Type 1 writes no checkpoint words, so the record's length depends on the store type.
  switch (store) {
    case 0:
      word(uint32_t(blob_desc.wait));
      word(uint32_t(blob_desc.signal));
      break;
    case 2:
      word(uint32_t(blob_desc.signal));
      break;
    case 3:
      word(uint32_t(blob_desc.wait));
      break;
    default:
      break;
  }
  // Calling an empty std::function would throw, and a record without a body is allowed.
  if (body) body(*this);
}

// Must follow the records that call ref(), whose pending fix-ups it writes.
void BlobComposer::references() { s_->tensor_index().write_fixups(*s_); }

void BlobComposer::ref(Tensor const* t) { s_->tensor_index().write_ref(*s_, t); }

void BlobComposer::tensor(Tensor const* t) { t->serialize(*s_); }

// The overflow test comes first because total_bytes() goes on counting past the buffer, whose
// early words have by then been overwritten. The sizes are filled into the copy and buf_ keeps its
// words. By default the need is the pool size in 256-byte units, so 4096 bytes give 16.
std::vector<uint32_t> BlobComposer::finish() {
  if (s_->overflowed()) throw std::length_error("composer buffer too small");
  std::vector<uint32_t> blob(buf_.begin(), buf_.begin() + s_->total_bytes() / 4);
  uint32_t need = vtcm_need_units_;
  if (need == 0xFFFFFFFFu) need = (tcm_bytes_ + 255u) / 256u;
  const uint32_t sizes[2] = {uint32_t(blob.size()), need};
  kora::pickle_header_set_sizes(blob.data(), unsigned(blob.size() * 4), 0, 2, sizes);
  return blob;
}

// The memory plan and the tensors must exist before this call. Use a fresh composer for each blob,
// as stream position, op index and type names carry over.
std::vector<uint32_t> BlobComposer::compose(GraphBlobSpec const& blob_desc) {
  mark("header");
  header(blob_desc.vtcm_need_units);
  mark("aux");
  for (AuxSpec const& rec : blob_desc.aux_before) aux_record(rec.tag, rec.payload);
  mark("allocator");
  allocator_section();
  mark("inputs");
  tensors(blob_desc.inputs);
  mark("outputs");
  tensors(blob_desc.outputs);
  mark("counters");
  counters(blob_desc.counters);
  mark("op_counts");
  // Unlisted ops count towards the total only, whatever their vector flag: one unlisted, two main
  // and one vector op give 4, 2 and 1. An override replaces just the written count, so a blob can
  // disagree with its own records.
  uint32_t main = 0, vector = 0;
  for (OpEntry const& e : blob_desc.listed) (e.blob_desc.vector ? vector : main) += 1;
  const uint32_t total = uint32_t(blob_desc.unlisted.size() + blob_desc.listed.size());
  op_counts(blob_desc.total_override >= 0 ? uint32_t(blob_desc.total_override) : total,
            blob_desc.main_override >= 0 ? uint32_t(blob_desc.main_override) : main,
            blob_desc.vector_override >= 0 ? uint32_t(blob_desc.vector_override) : vector);
  // Numbering runs on from the unlisted ops into the listed ones, so with one unlisted op the
  // first listed one is marked "op1".
  unsigned k = 0;
  for (OpEntry const& e : blob_desc.unlisted) {
    mark("op" + std::to_string(k++));
    op(e.blob_desc, e.body);
  }
  for (OpEntry const& e : blob_desc.listed) {
    mark("op" + std::to_string(k++));
    op(e.blob_desc, e.body);
  }
  mark("references");
  references();
  mark("end");
  end();
  return finish();
}

// An n beyond the blob's size gives a full copy.
std::vector<uint32_t> truncated(std::vector<uint32_t> const& blob, uint32_t n) {
  return std::vector<uint32_t>(blob.begin(), blob.begin() + (n < blob.size() ? n : blob.size()));
}

// An index past the end gives an unchanged copy, so a test with a wrong index would be reading a
// valid blob.
std::vector<uint32_t> patched(std::vector<uint32_t> const& blob, uint32_t i, uint32_t value) {
  std::vector<uint32_t> b = blob;
  if (i < b.size()) b[i] = value;
  return b;
}

}  // namespace blobc
