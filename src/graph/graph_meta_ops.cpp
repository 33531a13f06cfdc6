// Meta ops of the graph runtime that carry no tensors: the synchronisation
// point "@SyncOp", the VTCM block zapper "@BlockZap" and the crate-chunk
// prefetcher that the loader puts before the ops of every crate chunk.
#include <cstring>
#include <typeinfo>

#include "graph/graph.h"
#include "op/meta_ops_common.h"
#include "op/op_info.h"
#include "op/meta_op_registration.h"
#include "op/op_table.h"
#include "op/typical_op.h"
#include "serialize/deserializer.h"
#include "serialize/deserializer_registry.h"
#include "serialize/serializer.h"

// ---- sync ----

SyncOp::SyncOp(Graph& g, kora::Deserializer& d) : Op(g, d) {}

SyncOp::SyncOp(Graph& g, unsigned long long id) : Op(g, id) {}

SyncOp::~SyncOp() = default;

void SyncOp::serialize(kora::Serializer& s) const { serialize_common(s); }

GraphStatus SyncOp::run(void const*, Graph*) { return 0; }

namespace kora {

// ---- block zap ----

namespace {

constexpr unsigned kBlock = 2048;
constexpr unsigned kVec = 128;
constexpr unsigned kVecs = kBlock / kVec;

enum class VecKind : uint8_t { keep, fill, partial };

// What one block command does to the 16 vectors of a block, and in which
// order a copying command (P = 1) handles them.
struct ZapPlan {
  VecKind kind[kVecs];
  uint8_t order[kVecs];
  bool mask[kVec];  // bytes of a partial vector that take the fill
};

void quarter_mask(bool* mask, unsigned quarters, bool from_end) {
  for (unsigned i = 0; i < kVec; ++i) {
    const unsigned j = i / 32;
    mask[i] = from_end ? j + quarters >= 4 : j < quarters;
  }
}

void pair_mask(bool* mask, bool from_end) {
  for (unsigned i = 0; i < kVec; ++i) mask[i] = from_end ? (i & 3u) >= 2 : (i & 3u) < 2;
}

// Orders the vectors: those of kind first, then second, then third.
void order_by(ZapPlan& p, VecKind first, VecKind second, VecKind third) {
  unsigned k = 0;
  for (VecKind want : {first, second, third})
    for (unsigned i = 0; i < kVecs; ++i)
      if (p.kind[i] == want) p.order[k++] = uint8_t(i);
}

ZapPlan make_plan(unsigned f, bool from_end, unsigned h) {
  ZapPlan p{};
  for (unsigned i = 0; i < kVecs; ++i) p.kind[i] = VecKind::keep;
  if (h != 0) {
    // Rows: k = F & 7 whole rows of 256 bytes.
    const unsigned k = f & 7u;
    for (unsigned r = 0; r < 8; ++r) {
      if (from_end ? r + k >= 8 : r < k) p.kind[2 * r] = p.kind[2 * r + 1] = VecKind::fill;
    }
    order_by(p, VecKind::keep, VecKind::fill, VecKind::partial);
  } else if (f < 8) {
    // Half vectors: in each 1024-byte half, k = F whole vectors.
    for (unsigned half = 0; half < 2; ++half)
      for (unsigned j = 0; j < 8; ++j)
        if (from_end ? j + f >= 8 : j < f) p.kind[8 * half + j] = VecKind::fill;
    order_by(p, VecKind::keep, VecKind::fill, VecKind::partial);
  } else if (f < 48) {
    // Columns: in every row, the vector on that side and/or quarters (or
    // byte pairs) of one vector.
    const unsigned side = from_end ? 1 : 0;
    const unsigned other = 1 - side;
    for (unsigned r = 0; r < 8; ++r) {
      if ((f & 4u) != 0) {
        p.kind[2 * r + side] = VecKind::fill;
        p.kind[2 * r + other] = VecKind::partial;
      } else {
        p.kind[2 * r + side] = VecKind::partial;
      }
    }
    if ((f & 16u) != 0) {
      pair_mask(p.mask, from_end);
    } else {
      quarter_mask(p.mask, f & 3u, from_end);
    }
    for (unsigned i = 0; i < kVecs; ++i) p.order[i] = uint8_t(i);
  } else {
    // Half vectors with a partial: k = (F >> 2) & 7 whole vectors, then F & 3
    // quarters of the next one, in each half.
    const unsigned k = (f >> 2) & 7u;
    for (unsigned half = 0; half < 2; ++half) {
      for (unsigned j = 0; j < 8; ++j)
        if (from_end ? j + k >= 8 : j < k) p.kind[8 * half + j] = VecKind::fill;
      p.kind[8 * half + (from_end ? 7 - k : k)] = VecKind::partial;
    }
    quarter_mask(p.mask, f & 3u, from_end);
    order_by(p, VecKind::fill, VecKind::partial, VecKind::keep);
  }
  return p;
}

void zap_in_place(ZapPlan const& p, uint8_t const* fill, uint8_t* blk) {
  for (unsigned i = 0; i < kVecs; ++i) {
    uint8_t* v = blk + kVec * i;
    if (p.kind[i] == VecKind::fill) {
      std::memcpy(v, fill, kVec);
    } else if (p.kind[i] == VecKind::partial) {
      for (unsigned b = 0; b < kVec; ++b)
        if (p.mask[b]) v[b] = fill[b];
    }
  }
}

// Vector by vector in the plan's order; each vector is loaded whole before
// it is stored, as the vector unit does.
void zap_copy(ZapPlan const& p, uint8_t const* fill, uint8_t const* src, uint8_t* dst) {
  uint8_t v[kVec];
  for (unsigned k = 0; k < kVecs; ++k) {
    const unsigned i = p.order[k];
    if (p.kind[i] == VecKind::fill) {
      std::memcpy(dst + kVec * i, fill, kVec);
      continue;
    }
    std::memcpy(v, src + kVec * i, kVec);
    if (p.kind[i] == VecKind::partial) {
      for (unsigned b = 0; b < kVec; ++b)
        if (p.mask[b]) v[b] = fill[b];
    }
    std::memcpy(dst + kVec * i, v, kVec);
  }
}

constexpr uint32_t kEnd = 0;
constexpr uint32_t kSetFill = 1;

// Words of the program of a record {N, program}: N bytes, the last word 0.
inline uint32_t program_words(uint32_t n) { return (n + 3) / 4; }

uint32_t const* read_zap_record(Graph& g, Deserializer& d) {
  const uint32_t len = d.word();
  if (len > d.bytes_left()) d.fail_length("zap program longer than the blob");
  const uint32_t words = (len + 3) / 4 + 1;  // with the terminating zero
  Crate& crate = graph_crate(g);
  Crate::recposn pos = crate.add_record_slot(4 + 4 * words, 4);
  auto* rec = static_cast<uint32_t*>(pos.addr);
  rec[0] = len + 4;
  rec[words] = kEnd;
  if (words >= 2) rec[words - 1] = 0;
  char const* why = nullptr;
  try {
    d.deserialize_buf(len, rec + 1);
    why = BlockZapOp::check(rec, scfd_limits(g).tcm_size);
  } catch (...) {
    crate.recover_ctor_throw(pos);
    throw;
  }
  if (why != nullptr) {
    crate.recover_ctor_throw(pos);
    d.fail_format(why);
  }
  crate.mark_constructed(pos);
  return rec;
}

}  // namespace

BlockZapOp::BlockZapOp(Graph& g, Deserializer& d) : MetaOpBase(g, d), record_(read_zap_record(g, d)) {}

BlockZapOp::BlockZapOp(Graph& g, unsigned long long id, uint32_t const* record) : MetaOpBase(g, id), record_(record) {}

BlockZapOp::~BlockZapOp() = default;

GraphStatus BlockZapOp::execute() const {
  const ItemType item = compile();
  return item.first(item.second, graph());
}

void BlockZapOp::serialize(Serializer& s) const {
  serialize_common(s);
  s.serialize_buf_withlen(record_ + 1, record_[0] - 4);
}

GraphStatus BlockZapOp::run(void const* arg, Graph*) {
  auto const* op = static_cast<BlockZapOp const*>(arg);
  run_program(op->record_ + 1, scfd_memory_map(*op->graph()).tcm_base);
  return 0;
}

void BlockZapOp::run_program(uint32_t const* prog, uint8_t* tcm) {
  uint32_t fill_word = prog[0];
  uint32_t pos = 1;
  for (;;) {
    const uint32_t w = prog[pos++];
    if (w == kEnd) return;
    if (w == kSetFill) {
      fill_word = prog[pos++];
      continue;
    }
    const uint32_t n = w & 0x7FFFu;
    const bool pairs = (w & 0x8000u) != 0;
    uint32_t const* operands = prog + pos;
    pos += pairs ? 2 * n : n;
    if (n == 0) continue;
    const ZapPlan plan = make_plan((w >> 16) & 0x3Fu, (w & 0x400000u) != 0, w >> 23);
    uint8_t fill[kVec];
    for (unsigned i = 0; i < kVec; ++i) fill[i] = uint8_t(fill_word >> (8 * (i & 3u)));
    for (uint32_t i = 0; i < n; ++i) {
      if (pairs) {
        zap_copy(plan, fill, tcm + operands[2 * i], tcm + operands[2 * i + 1]);
      } else {
        zap_in_place(plan, fill, tcm + operands[i]);
      }
    }
  }
}

char const* BlockZapOp::check(uint32_t const* rec, uint32_t tcm_size) {
  const uint32_t n = rec[0];
  if (n < 8) return "zap program without its fill word";
  const uint32_t words = program_words(n);
  uint32_t const* prog = rec + 1;
  if (prog[words - 1] != kEnd) return "zap program not terminated";
  const uint32_t last = words - 1;  // the terminating zero: never an operand
  uint64_t pos = 1;
  for (;;) {
    const uint32_t w = prog[pos++];
    if (w == kEnd) return nullptr;
    if (w == kSetFill) {
      if (pos + 1 > last) return "zap program runs past its end";
      ++pos;
      continue;
    }
    const uint32_t cnt = (w & 0x8000u) != 0 ? 2 * (w & 0x7FFFu) : (w & 0x7FFFu);
    if (pos + cnt > last) return "zap program runs past its end";
    for (uint32_t i = 0; i < cnt; ++i)
      if (uint64_t(prog[pos + i]) + kBlock > tcm_size) return "zap block leaves the TCM";
    pos += cnt;
  }
}

unsigned blockzap_merge_records(uint32_t* out, unsigned capacity, uint32_t const* a, uint32_t const* b) {
  if (a[0] <= 15 || b[0] <= 15) return 0;
  const unsigned na = a[0] / 4, nb = b[0] / 4;
  if (capacity <= na + nb) return 0;
  out[0] = 4 * (na + nb);
  std::memcpy(out + 1, a + 1, 4 * na);
  out[na] = kSetFill;  // over A's terminating zero: B's fill word is its operand
  std::memcpy(out + 1 + na, b + 1, 4 * nb);
  return na + nb + 1;
}

// ---- registration ----

namespace {

void register_graph_meta_ops() {
  register_meta_op<SyncOp>("@SyncOp");
  register_meta_op<BlockZapOp>("@BlockZap");
}

}  // namespace

}  // namespace kora

KDU_META_OP_RECORD(graph_meta_ops, kora::register_graph_meta_ops);

// ---- chunk preload ----

namespace {

// The cache's line-prefetch request: `lines` rows of `width` bytes, `stride`
// bytes apart, from start. The host has no such request; it is issued as
// prefetch hints over the same bytes, which never fault and never wait.
inline void l2fetch(void const* start, uint32_t stride, uint32_t width, uint32_t lines) {
  auto const* p = static_cast<char const*>(start);
  for (uint32_t r = 0; r < lines; ++r)
    for (uint32_t b = 0; b < width; b += 64) __builtin_prefetch(p + size_t(r) * stride + b, 0, 2);
}

}  // namespace

ChunkPreloadOp::ChunkPreloadOp(Graph& g, unsigned long long id, kora::Crate::chunkhdr const* chunk)
    : MetaOpBase(g, id), chunk_(chunk) {}

ChunkPreloadOp::~ChunkPreloadOp() = default;

GraphStatus ChunkPreloadOp::execute() const {
  if (chunk_ != nullptr) l2fetch(chunk_, 512, 512, line_count(chunk_));
  return 0;
}

ChunkPreloadOp* ChunkPreloadOp::create(Graph& g, unsigned long long id, kora::Crate::chunkhdr const* chunk) {
  return kora::graph_crate(g).emplace<ChunkPreloadOp>(g, id, chunk);
}
