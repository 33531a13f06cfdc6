// Loading a graph from a blob: the loading constructor, the sections of a
// prepared blob in the order the graph reads them, and the memory apertures
// made at load.
//
// Sections of a prepared blob (32-bit little-endian words):
//   header | aux records up to 0xFA0000FA | allocator section |
//   [0xFA0000FE, aux records up to 0xFA0000FA] | input tensors (count, records) |
//   output tensors (count, records) | checkpoint counters (count, values) |
//   op counts T, M, V | T times (sequence word, op record) |
//   tensor-reference table (ending with 0) | [aux records] 0xBEEFF00D
// Of the T op records the first T - M - V are on no run list; each of the
// others goes to the vector list when its type word carries the vector flag,
// else to the main list.
//
// The blob is untrusted. Every count is checked against what is left of the
// blob before anything is sized by it; malformed content ends in state 9 (bad
// blob), running out of blob in the stream's exception and state 5, a VTCM
// need above the hardware in state 6. Nothing read is undone on failure: the
// registry destroys the graph.
#include "graph/graph.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include <exception>

#include "alloc/fancy_allocator.h"
#include "nn_os.h"
#include "nn_os_units.h"
#include "op/load_checked_op.h"
#include "op/meta_ops_common.h"
#include "platform/tolk.h"
#include "serialize/aux_data.h"
#include "serialize/deserializer.h"
#include "serialize/deserializer_registry.h"
#include "serialize/pickle_header.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "graph";

namespace {

constexpr uint32_t kAllocatorMarker = 0xFA0000FAu;
constexpr uint32_t kSecondAuxMarker = 0xFA0000FEu;
constexpr uint32_t kEndMarker = 0xBEEFF00Du;
// The smallest op record with its sequence word: sequence, type word, id.
constexpr uint32_t kMinOpRecordBytes = 16;

inline uint32_t addr_word(void const* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

// What aux records change in the graph: the planner's aperture sizes.
class GraphAuxTarget final : public kora::AuxDataTarget {
 public:
  explicit GraphAuxTarget(kora::Allocator* a) : fa_(dynamic_cast<fa::FancyAllocator*>(a)) {}
  void set_aperture_sizes(uint32_t a0, uint32_t a1, uint32_t a2) override {
    if (fa_ != nullptr) fa_->set_aperture_sizes(a0, a1, a2);
  }

 private:
  fa::FancyAllocator* fa_;
};

}  // namespace

// Reads a prepared blob into the graph; every early return has set the state.
class GraphLoader {
 public:
  GraphLoader(Graph& g, kora::Deserializer& d) : g_(g), d_(d) {}
  void run();

 private:
  // The section could not be read as a whole: the stream's error text (first
  // wins) and its exception.
  [[noreturn]] void truncated(char const* text) { d_.fail_length(text); }
  // Malformed content: the message with the stream's error text and state 9.
  void bad_blob(char const* text) {
    d_.set_error(text);
    NN_LOG("%s:7476:ERROR:deserialize failed: %s\n", d_.error_text());
    g_.state_ = Graph::kBadBlob;
  }
  bool aux(uint32_t first, uint32_t terminator) {
    GraphAuxTarget target(g_.allocator());
    return (kora::handle_auxdata_deser(d_, first, terminator, target) & 0xFF) == 0;
  }
  // n tensor records into out.
  bool read_tensors(uint32_t n, std::vector<tensor_uptr>& out);
  bool read_ops(uint32_t total, uint32_t main, uint32_t vector);

  Graph& g_;
  kora::Deserializer& d_;
};

bool GraphLoader::read_tensors(uint32_t n, std::vector<tensor_uptr>& out) {
  // Every tensor record takes at least its type word and its info word.
  if (uint64_t(n) * 8u > d_.bytes_left()) truncated("tensor count beyond the end of the blob");
  out.reserve(out.size() + n);
  for (uint32_t i = 0; i < n; ++i) {
    tensor_uptr t = kora::deserialize_tensor(nullptr, d_, g_);
    if (!t) {
      bad_blob("graph tensor not read");
      return false;
    }
    out.push_back(std::move(t));
  }
  return true;
}

bool GraphLoader::read_ops(uint32_t total, uint32_t main, uint32_t vector) {
  kora::Crate& crate = g_.crate();
  const uint32_t skip = total - main - vector;
  g_.chunk_preload_count_ = 0;
  size_t chunks_at_preload = 0;
  for (uint32_t i = 0; i < total; ++i) {
    (void)d_.word();  // sequence word
    bool on_vector_list = false;
    kora::op_uptr op = kora::deserialize_op(d_, g_, &on_vector_list);
    if (!op) {
      bad_blob("op record not read");
      return false;
    }
    if (i == 0 || crate.chunk_count() != chunks_at_preload) {
      const unsigned long long preload_id = uint64_t(g_.next_op_id_++) << 32;
      ChunkPreloadOp* pre = ChunkPreloadOp::create(g_, preload_id, crate.newest_chunk());
      chunks_at_preload = crate.chunk_count();
      if (d_.has_error()) break;
      g_.main_ops_.push_back(pre);
      g_.main_extra_info_.push_back(kora::OpExtraInfo{preload_id, {0, 0}});
      ++g_.chunk_preload_count_;
    }
    Op* p = op.release();
    const kora::OpExtraInfo info{d_.cur_op_id, {d_.cur_wait_idx, d_.cur_signal_idx}};
    if (i < skip) {
      g_.unlisted_ops_.push_back(p);
    } else if (on_vector_list) {
      g_.vector_ops_.push_back(p);
      g_.vector_extra_info_.push_back(info);
    } else {
      g_.main_ops_.push_back(p);
      g_.main_extra_info_.push_back(info);
    }
    d_.cur_op_id = 0;
  }
  // The split of the listed ops must be the one the counts give: a count
  // that disagrees with the op records is a damaged blob.
  if (!d_.has_error() && (g_.vector_ops_.size() != vector || g_.main_ops_.size() - g_.chunk_preload_count_ != main)) {
    bad_blob("op counts do not match the op records");
    return false;
  }
  return true;
}

void GraphLoader::run() {
  const uint64_t t0 = tolk_read_pcycles();
  const size_t hw = nn_os_vtcm_get_hardware_size();

  kora::PickleHeaderInfo hdr{};
  const int code = kora::pickle_header_read(d_, hdr);
  if (code != 0) {
    NN_LOG("%s:7296:ERROR:bad header, code = %d\n", code);
    g_.state_ = Graph::kBadBlob;
    return;
  }
  if (hdr.content_type != kora::kPickleContentGraph) {
    NN_LOG("%s:7301:ERROR:Expected content type %d, got %d\n", 1, int(hdr.content_type));
    g_.state_ = Graph::kBadBlob;
    return;
  }
  const uint64_t need = uint64_t(hdr.vtcm_need) * 256u;
  if (need > hw) {
    NN_LOG("%s:7309:ERROR:Deserialize VTCM check failed. Hardware size %zd, pickle needs %zd\n", ssize_t(hw),
           ssize_t(need));
    g_.state_ = Graph::kVtcmTooSmall;
    return;
  }
  VtcmData record{};
  if (!g_.setup_vtcm(record, unsigned(need))) {
    g_.state_ = Graph::kError;
    return;
  }

  uint32_t w = d_.word();
  if (w != kAllocatorMarker && !aux(w, kAllocatorMarker)) {
    g_.state_ = Graph::kBadBlob;
    return;
  }
  kora::Allocator* a = g_.allocator();
  a->set_tcm_pool(reinterpret_cast<void*>(uintptr_t(g_.vtcm_.vtcm.base)), g_.vtcm_.vtcm.size);
  a->set_largest_memory_alloc_size(unsigned(g_.options().largest_memory_alloc_size));
  a->deserialize(d_);
  d_.allocator = a;
  if (d_.has_error()) {
    bad_blob(d_.error_text());
    return;
  }

  w = d_.word();
  if (w == kSecondAuxMarker) {
    const uint32_t first = d_.word();
    if (!aux(first, kAllocatorMarker)) {
      g_.state_ = Graph::kBadBlob;
      return;
    }
    w = d_.word();
  }

  // The input count is the word in hand.
  if (!read_tensors(w, g_.inputs)) return;
  if (!read_tensors(d_.word(), g_.outputs)) return;

  const uint32_t n_counters = d_.word();
  if (uint64_t(n_counters) * 4u > d_.bytes_left()) truncated("checkpoint counters beyond the end of the blob");
  g_.pristine_counters_.assign(n_counters, 0u);
  g_.chkpt_counters().assign(n_counters, 0u);
  if (n_counters != 0) d_.deserialize_uint32_arr_sizet(g_.pristine_counters_.data(), n_counters);

  const uint32_t total = d_.word();
  const uint32_t main = d_.word();
  const uint32_t vector = d_.word();
  if (uint64_t(main) + vector > total) {
    bad_blob("op counts do not add up");
    return;
  }
  if (uint64_t(total) * kMinOpRecordBytes > d_.bytes_left()) truncated("op records beyond the end of the blob");
  g_.op_by_id_.clear();
  g_.main_ops_.clear();
  g_.main_ops_.reserve(main + total / 16 + 1);
  g_.vector_ops_.clear();
  g_.vector_ops_.reserve(vector + 1);
  g_.main_extra_info_.reserve(main + total / 16 + 1);
  g_.vector_extra_info_.reserve(vector + 1);
  if (total > 0 && !read_ops(total, main, vector)) return;

  g_.op_map().clear();
  if (d_.has_error()) {
    NN_LOG("%s:7476:ERROR:deserialize failed: %s\n", d_.error_text());
    g_.state_ = Graph::kBadBlob;
    return;
  }

  // The reference table must close with 0 and leave no reference unresolved.
  const uint32_t closing = d_.object_index().read_ref(d_);
  if (closing != 0 || d_.object_index().unresolved() != 0) {
    bad_blob("tensor reference table incomplete");
    return;
  }
  // Shapes are final once every reference is resolved: an op tensor that
  // holds elements must have storage to hold them in. Checked before the
  // ops' deferred load checks, which may read what such a tensor holds.
  for (auto const* list : {&g_.main_ops_, &g_.vector_ops_}) {
    for (Op const* op : *list) {
      if (kora::op_has_storageless_tensor(*op)) {
        bad_blob("op tensor without storage");
        return;
      }
    }
  }
  try {
    g_.check_deferred_inputs(d_);
  } catch (std::exception const&) {
    bad_blob("op input of the wrong tensor type");
    return;
  }

  w = d_.word();
  if (w != kEndMarker && !aux(w, kEndMarker)) {
    g_.state_ = Graph::kBadBlob;
    return;
  }

  const size_t n_main = g_.main_ops_.size();
  g_.main_op_scratch_.reset(new uint64_t[n_main == 0 ? 1 : n_main]());
  g_.optrace_.resize(unsigned(n_main + g_.vector_ops_.size()));
  if (g_.compile(g_.main_extra_info_, g_.vector_extra_info_) != 0) {
    bad_blob("checkpoint counters not usable by the run lists");
    return;
  }
  os_cleang();
  g_.deserialized_ = 1;
  g_.state_ = Graph::kPrepared;
  g_.load_cycles_ = uint32_t(tolk_read_pcycles() - t0);
}

int Graph::create_optimized_graph(kora::Deserializer& d) {
  GraphLoader(*this, d).run();
  return 0;
}

Graph::Graph(unsigned long id, kora::Deserializer& d, bool prepared, optionpair const* options, unsigned n)
    : Graph(id, options, n) {
  d.graph = this;
  if (prepared) {
    try {
      create_optimized_graph(d);
    } catch (std::exception const& e) {
      NN_LOG("%s:7528:ERROR:Exception during Deserialize Graph with %s\n", e.what());
      d.set_error("exception");
      state_ = kError;
      return;
    }
  } else {
    VtcmCacheInstance held(vtcm_.vtcm);
    create_from_opdefs(d);
    held.release();
  }
  create_load_apertures();
}

void Graph::create_load_apertures() {
  if (!options().enable_dlbc || dlbc_handle_ < 0) return;
  auto* fa = dynamic_cast<fa::FancyAllocator*>(allocator());
  for (int i = 0; i < 3; ++i) {
    Aperture& a = apertures_[i];
    a.id = 0;
    a.base = fa != nullptr ? fa->aperture_base(unsigned(i)) : 0;
    a.size = fa != nullptr ? fa->aperture_size(unsigned(i)) : 0;
    if (a.base == 0 || a.size == 0) continue;
    void* buf = allocator()->tracked_aligned_alloc(256, a.size >> 8);
    if (buf == nullptr) continue;
    a.buffer = addr_word(buf);
    os_dcache_inv(buf, a.size >> 8);
    if (dlbc_acquire_aperture(i, aperture_format(i))) {
      a.created = 1;
      run_mem_.aperture_mask |= 1u << i;
    } else {
      NN_LOG("%s:7564:ERROR:Error with creating aperture\n");
    }
  }
}

#endif  // KDU_FULL_GRAPH_OBJECT
