/*
 * Maps 32-bit ids to the graphs they own, reaching the graphs through a table of function
 * pointers. Creation reserves an id with a null entry, builds the graph, then stores it under that
 * id; loading from a blob first picks the bytes to read and publishes the graph after its checks
 * pass. Removal, replacement and destruction of the registry all hand the graph to the table's
 * destroy function. The free functions at the end forward to one shared instance.
 */
#include "graph/graph_registry.h"

#include <cstring>
#include <stdexcept>

#include "nn_os.h"
#include "serialize/deserializer.h"
#include "serialize/pickle_header.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "graph_registry";

namespace {

// Holds an nn_mutex for one scope.
class RegistryLock {
 public:
  // Tying the unlock to scope exit also releases the mutex when graph construction throws inside
  // create.
  explicit RegistryLock(nn_mutex_t& m) : m_(m) { nn_mutex_lock(&m_); }
  ~RegistryLock() { nn_mutex_unlock(&m_); }
  RegistryLock(RegistryLock const&) = delete;
  RegistryLock& operator=(RegistryLock const&) = delete;

 private:
  nn_mutex_t& m_;
};

}  // namespace

GraphRegistry::GraphRegistry(GraphRegistryOps const* ops) : ops_(ops ? ops : &graph_registry_ops()) {
  graphs_.max_load_factor(1.0f);
}

GraphRegistry::~GraphRegistry() {
  for (auto& e : graphs_)
    if (e.second != nullptr) ops_->destroy(e.second);
}

// The caller must hold the lock. Starting at 0xFFFFFFFF, the first call returns that value and the
// counter wraps to 0; the next call skips 0 and tries 1.
uint32_t GraphRegistry::take_id_locked() {
  for (;;) {
    const uint32_t id = next_id_++;
    if (id == 0) continue;
    if (graphs_.find(id) != graphs_.end()) continue;
    // The null entry claims the id at once, so no other thread can be given it while the graph is
    // still being built.
    graphs_.emplace(id, nullptr);
    return id;
  }
}

uint32_t GraphRegistry::new_id() {
  RegistryLock l(lock_);
  return take_id_locked();
}

// The caller must hold the lock. The entry is switched to g before the old graph is destroyed, and
// storing the same pointer again destroys nothing.
void GraphRegistry::store_locked(uint32_t id, CorvaneNNGraph* g) {
  CorvaneNNGraph*& slot = graphs_[id];
  CorvaneNNGraph* old = slot;
  slot = g;
  if (old != nullptr && old != g) ops_->destroy(old);
}

uint32_t GraphRegistry::create(optionpair const* options, unsigned n) {
  {
    // This scope ends before new_id, which takes the lock itself.
    RegistryLock l(lock_);
    ops_->init_once(false);
  }
  const uint32_t id = new_id();
  RegistryLock l(lock_);
  store_locked(id, ops_->make(id, options, n));
  return id;
}

uint32_t GraphRegistry::create_from_blob(void const* blob, unsigned length, bool prepared, optionpair const* options,
                                         unsigned n) {
  {
    RegistryLock l(lock_);
    ops_->init_once(prepared);
  }
  void const* data = blob;
  unsigned size = length;
  uint32_t magic = 0;
  // The magic is copied out by memcpy, so the blob needs no alignment. A blob shorter than 8 bytes
  // leaves it 0 and goes to the deserializer whole.
  if (prepared && length >= 8) std::memcpy(&magic, blob, 4);
  if (prepared && length >= 8 && magic == kora::kPickleContainerMagic) {
    if (nn_os_mc_supported()) {
      const kora::BlobLocation meta = kora::locate_multicore_metadata_blob(blob, length);
      if (meta.address == nullptr || meta.size == 0) {
        NN_LOG("%s:150:ERROR:cannot locate multicore metadata blob\n");
        return 0;
      }
      if (!nn_os_mc_check_metadata(meta.address)) return 0;
    }
    // Sub-blob ids count from 1, so core 0 reads id 1 and core 3 reads id 4.
    const uint32_t sub_id = nn_os_mc_core_index() + 1;
    void const* sub = nullptr;
    const unsigned sub_size = kora::pickle_header_find_blob(blob, length, sub_id, &sub);
    if (sub_size == 0 || sub == nullptr) {
      NN_LOG("%s:179:ERROR:cannot locate subpickle blob_id = 0x%X\n", unsigned(sub_id));
      return 0;
    }
    data = sub;
    size = sub_size;
  }

  // The id is taken after the container checks, so their failures use none up; the failures below
  // leave it reserved.
  const uint32_t id = new_id();
  kora::Deserializer d(static_cast<char const*>(data), size, nullptr);
  CorvaneNNGraph* g = ops_->make_from_stream(id, d, prepared, options, n);
  if (g == nullptr) return 0;
  // A stream error discards the graph even though one was returned.
  if (d.error_text() != nullptr) {
    NN_LOG("%s:190:ERROR:Deserialize error: %s\n", d.error_text());
    ops_->destroy(g);
    return 0;
  }
  // Only the low byte decides: a status of 0x100 keeps the graph, 0x101 destroys it.
  if ((ops_->get_status(g) & 0xFF) != 0) {
    ops_->destroy(g);
    return 0;
  }
  {
    // Until this store, a lookup of the id finds null, so other threads do not see a half-loaded
    // graph.
    RegistryLock l(lock_);
    store_locked(id, g);
  }
  return id;
}

CorvaneNNGraph* GraphRegistry::lookup(uint32_t id) {
  RegistryLock l(lock_);
  auto it = graphs_.find(id);
  return it == graphs_.end() ? nullptr : it->second;
}

Graph* GraphRegistry::lookup_graph(uint32_t id) {
  CorvaneNNGraph* g = lookup(id);
  return g == nullptr ? nullptr : ops_->as_graph(g);
}

int GraphRegistry::remove(uint32_t id) {
  RegistryLock l(lock_);
  auto it = graphs_.find(id);
  if (it == graphs_.end()) return -1;
  CorvaneNNGraph* g = it->second;
  // The entry goes first, but destroy still runs under the lock, so other registry calls wait for
  // it.
  graphs_.erase(it);
  if (g != nullptr) ops_->destroy(g);
  return 0;
}

void GraphRegistry::all_graphs(std::vector<Graph*>& out) {
  RegistryLock l(lock_);
  for (auto const& e : graphs_) {
    if (e.second == nullptr) continue;
    if (Graph* g = ops_->as_graph(e.second)) out.push_back(g);
  }
}

bool GraphRegistry::empty() {
  RegistryLock l(lock_);
  return graphs_.empty();
}

// Forces the mutex word to its initial value before locking, so no other thread may be using the
// registry.
void GraphRegistry::reset_for_test() {
  lock_ = 0;
  RegistryLock l(lock_);
  for (auto& e : graphs_)
    if (e.second != nullptr) ops_->destroy(e.second);
  graphs_.clear();
  next_id_ = kFirstId;
}

void GraphRegistry::set_next_id_for_test(uint32_t id) {
  RegistryLock l(lock_);
  next_id_ = id;
}

uint32_t GraphRegistry::next_id_for_test() {
  RegistryLock l(lock_);
  return next_id_;
}

// Graphs already held will be destroyed through the new table, so it must be able to handle them.
void GraphRegistry::set_ops_for_test(GraphRegistryOps const* ops) {
  RegistryLock l(lock_);
  ops_ = ops ? ops : &graph_registry_ops();
}

namespace graph_registry {

GraphRegistry& instance() {
  // Built on first use and destroyed at normal process exit, along with the graphs still
  // registered.
  static GraphRegistry registry;
  return registry;
}

uint32_t create(optionpair const* options, unsigned n) { return instance().create(options, n); }
uint32_t create_from_blob(void const* blob, unsigned length, bool prepared, optionpair const* options, unsigned n) {
  return instance().create_from_blob(blob, length, prepared, options, n);
}
CorvaneNNGraph* lookup(uint32_t id) { return instance().lookup(id); }
Graph* lookup_graph(uint32_t id) { return instance().lookup_graph(id); }
int remove(uint32_t id) { return instance().remove(id); }
uint32_t new_id() { return instance().new_id(); }
void all_graphs(std::vector<Graph*>& out) { instance().all_graphs(out); }
bool empty() { return instance().empty(); }

}  // namespace graph_registry
