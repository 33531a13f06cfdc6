// The graph object: construction from options, option finalisation, VTCM
// set-up, states and status, input and output tensors, destruction and the
// process-wide state of the graph unit.
#include "graph/graph.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include <cstring>
#include <new>

#include "alloc/fancy_allocator.h"
#include "graph/graph_registry.h"
#include "nn_os.h"
#include "nn_os_units.h"
#include "op/op_registry.h"
#include "rewrite/optimize.h"
#include "os/nn_os_pool.h"
#include "serialize/deserializer.h"
#include "serialize/deserializer_registry.h"
#include "util/logging.h"

// Builds a graph from name and value pairs, acquires its VTCM and takes it apart again. Each
// constructor here runs construct(), which applies the options before anything that reads them.
// Loading, compiling and execution then work on the same members, and the destructor undoes the
// set-up in an order that keeps memory alive while something still points into it. Callers reach
// these functions through the virtual interface or through the function table at the end, while
// the execution mutex, the busy count and the package flag are shared by all graphs of the
// process.
static constexpr char kLogUnit[] = "graph";

namespace {

inline void* word_addr(uint32_t w) { return reinterpret_cast<void*>(uintptr_t(w)); }

// Whether the default package has been registered in this process (the
// once-flag that a reset of the rewrite passes clears; guarded by the
// rewrite registry's mutex).
bool& default_package_registered() { return kora::default_package_once_flag(); }

}  // namespace

CorvaneNNGraph::~CorvaneNNGraph() = default;

GraphStatus CorvaneNNGraph::set_input_ptr_despite_danger(int i, void* data) {
  Tensor* t = get_input_output_tensor(i, true);
  if (t == nullptr) {
    NN_LOG("%s:8046:ERROR:bad input to set_input_ptr_despite_danger\n");
    return 255;
  }
  // Only the address is passed on. No length arrives here, so the caller must provide a buffer
  // large enough for the tensor.
  t->set_raw_data_despite_danger(data);
  return 0;
}

GraphStatus CorvaneNNGraph::set_output_ptr_despite_danger(int i, void* data) {
  Tensor* t = get_input_output_tensor(i, false);
  if (t == nullptr) {
    NN_LOG("%s:8062:ERROR:bad input to set_output_ptr_despite_danger\n");
    return 255;
  }
  t->set_raw_data_despite_danger(data);
  return 0;
}

// ---- process-wide state -------------------------------------------------------

nn_mutex_t& Graph::exec_mutex() {
  // A function-local static gives all graphs the same mutex word; 0 is its free state, which the
  // test reset relies on.
  static nn_mutex_t m = 0;
  return m;
}

uint32_t& Graph::vec_workers_busy() {
  static uint32_t busy = 0;
  return busy;
}

void Graph::reset_process_state_for_test() {
  // This overwrites the mutex word instead of unlocking it, so no graph may be executing when the
  // reset is called.
  __atomic_store_n(&exec_mutex(), 0u, __ATOMIC_RELEASE);
  __atomic_store_n(&vec_workers_busy(), 0u, __ATOMIC_RELEASE);
  {
    std::lock_guard<std::recursive_mutex> l(kora::optimization_registry_mutex());
    default_package_registered() = false;
  }
  kora::vector_thread_pool().reset_threads_for_test();
}

void Graph::init_once(bool prepared) {
  if (prepared) return;
  // The lock is held across the registration, so a second thread waits until the package is
  // complete. The flag is set last: if registration throws, the next call tries again.
  std::lock_guard<std::recursive_mutex> l(kora::optimization_registry_mutex());
  if (default_package_registered()) return;
  graph_register_default_package();
  default_package_registered() = true;
}

// ---- construction -------------------------------------------------------------

Graph::Graph(unsigned long id, optionpair const* options, unsigned n)
    : kora::GraphContext(this, unsigned(nn_os_num_cwu_threads())), id_(uint32_t(id)) {
  construct(options, n);
}

Graph::Graph(unsigned vector_threads) : kora::GraphContext(this, vector_threads) { construct(nullptr, 0); }

void Graph::construct(optionpair const* options, unsigned n) {
  vtcm_.allocator = allocator();
  barrier_ = kora::make_barrier_op(*this);
  for (unsigned i = 0; i < n; ++i) (void)this->options().set(options[i].name, options[i].value);
  set_option_finalize();
  // The executor state keeps a pointer to a member of this graph, which stays valid because a
  // graph can be neither copied nor assigned.
  es_.optrace = &optrace_;
  nn_os_init_perf_hysteresis(this->options().perf_hysteresis ? 1u : 0u);
  if (this->options().enable_dlbc) open_dlbc();
}

void Graph::open_dlbc() {
  const int h = nn_os_dlbc_open();
  dlbc_handle_ = h;
  if (h == 0) return;
  // An unsupported device is closed at once and -1 stored, the value that makes the destructor
  // skip the aperture and close calls.
  if (!nn_os_dlbc_supported(h)) {
    nn_os_dlbc_close(h);
    dlbc_handle_ = -1;
  }
}

void Graph::set_init_options(optionpair const* options, unsigned n) {
  for (unsigned i = 0; i < n; ++i) (void)this->options().set(options[i].name, options[i].value);
  set_option_finalize();
}

void Graph::set_option_finalize() {
  GraphOptions& o = options();
  if (o.cwu_threads != 0) nn_os_set_max_cwu_threads(o.cwu_threads);
  // The ring only grows: it starts with 128 slots, so a size of 64 changes nothing and 256
  // enlarges it. Testing for a positive value first keeps a negative one from turning into a huge
  // unsigned size.
  if (o.run_trace_size > 0 && unsigned(o.run_trace_size) > run_trace_.size())
    run_trace_.storage.resize(unsigned(o.run_trace_size), runevent{});
  if (!o.op_pkg.empty()) {
    // The list is copied and the option cleared before loading, so a later finalisation, such as
    // the one in set_init_options, does not load the same packages again.
    const std::string list = o.op_pkg;
    o.op_pkg.clear();
    graph_load_op_packages(list);
  }
}

bool Graph::setup_vtcm(VtcmData& record, unsigned bytes_needed) {
  GraphOptions const& o = options();
  const unsigned page = unsigned(o.vtcm_page_mb) << 20;
  // A page option of 0 turns this check off. With 4 the page is 4 << 20 = 4194304 bytes: a need of
  // exactly that passes, one byte more fails, and the record is then left untouched.
  if (o.vtcm_page_mb != 0 && bytes_needed > page) {
    NN_LOG("%s:294:ERROR:Requesting VTCM page size %dMB smaller than used space %dMB is not supported\n",
           int(o.vtcm_page_mb), int(bytes_needed >> 20));
    return false;
  }
  record.size = bytes_needed;
  record.page_size = page;
  record.tiling_size = unsigned(o.vtcm_size_for_tiling) << 20;
  vtcm_.vtcm.page_size = page;
  // The reservation keeps this graph as the callback argument, so the graph must outlive it; the
  // destructor releases the VTCM for that reason too.
  return vtcm_acquire_with_ddr_cache(vtcm_, allocator(), &Graph::request_yield_callback, this, record) == 0;
}

int Graph::request_yield_callback(unsigned, void* graph) {
  // An atomic OR adds the yield bit without losing a done or abort bit that another thread sets at
  // the same moment.
  if (graph != nullptr) __atomic_or_fetch(&static_cast<Graph*>(graph)->es_.exec_flags, kFlagYield, __ATOMIC_ACQ_REL);
  return 0;
}

int Graph::get_status() {
  // Indexed by state: 3 (prepared) gives 0, 5 gives 255, 6 gives 97 and 9 gives 95. State 1 (under
  // construction) also gives 0, so 0 alone does not prove that the graph is prepared. The bound
  // check matters because set_state accepts any number.
  static constexpr uint8_t kStatusOfState[10] = {255, 0, 0, 0, 255, 255, 97, 96, 24, 95};
  return state_ > 9 ? 255 : kStatusOfState[state_];
}

void Graph::dlbc_release_aperture(int i) { nn_os_dlbc_release_aperture(dlbc_handle_, apertures_[i].id); }

bool Graph::dlbc_acquire_aperture(int i, uint32_t format) {
  Aperture& a = apertures_[i];
  if (nn_os_dlbc_create_aperture(dlbc_handle_, format, a.base, a.size, a.buffer, &a.id) < 0) {
    NN_LOG("%s:4920:ERROR:Error with creating aperture\n");
    return false;
  }
  return true;
}

int Graph::num_vec_threads() const { return nn_os_num_cwu_threads(); }

bool Graph::is_opname_registered(std::string const& name) { return kora::is_opname_registered(name); }

// ---- destruction ----------------------------------------------------------------

Graph::~Graph() {
  os_deinit(this);
  nn_os_deinit_perf_hysteresis();
  // Nothing of this graph's may still be moving when its memory goes.
  dma_manager().wait_all();
  dma_manager().reset();
  // Apertures: released through the driver first, their buffers freed after.
  if (dlbc_handle_ > -1) {
    for (int i = 0; i < 3; ++i) {
      // A nonzero id marks a live aperture; clearing it after the release keeps it from being
      // released twice.
      if (apertures_[i].id != 0) {
        dlbc_release_aperture(i);
        apertures_[i].id = 0;
        apertures_[i].created = 0;
      }
    }
    nn_os_dlbc_close(dlbc_handle_);
    dlbc_handle_ = -1;
  }
  for (Aperture& a : apertures_) {
    if (a.buffer != 0) {
      if (allocator() != nullptr) allocator()->tracked_free(word_addr(a.buffer));
      a.buffer = 0;
    }
  }
  barrier_.reset();
  inputs.clear();
  outputs.clear();
  main_op_scratch_.reset();
  // These lists and the id map hold plain pointers to ops, so clearing them destroys no op. They
  // are emptied before the crate so that none is left dangling.
  main_ops_.clear();
  vector_ops_.clear();
  unlisted_ops_.clear();
  serial_ops_.clear();
  op_by_id_.clear();
  // Every op and tensor, newest first, while the planner still exists.
  crate().clear();
  vtcm_release_with_ddr_cache(vtcm_);
  // Waits again for any transfer started since the first wait, before the members themselves are
  // destroyed.
  dma_manager().wait_all();
}

// ---- input and output tensors ------------------------------------------------------

Tensor* Graph::get_input_output_tensor(int index, bool input) {
  std::vector<tensor_uptr> const& v = input ? inputs : outputs;
  // Null is the answer for a negative or too large index, and the pointer setters turn it into
  // status 255. Otherwise the graph keeps ownership of the returned tensor.
  if (index < 0 || unsigned(index) >= v.size()) return nullptr;
  return v[unsigned(index)].get();
}

namespace {

void defs_of(std::vector<tensor_uptr> const& tensors, std::vector<OutputDef>& defs) {
  if (tensors.empty()) return;
  // Definitions are appended, so entries already in the caller's vector stay and count towards the
  // reservation.
  defs.reserve(defs.size() + tensors.size());
  for (tensor_uptr const& t : tensors) {
    OutputDef d{};
    d.rank = t->rank();
    const DTypeScaleOff dso = t->get_dtype_intfc();
    d.dtype = dso.dtype;
    d.zero_offset = dso.offset;
    d.stepsize = dso.scale;
    // At most eight dimensions are copied, though d.rank keeps the full rank. A rank of 4 fills
    // dims[0] to dims[3] and leaves the others as initialised.
    for (unsigned k = 0; k < d.rank && k < 8; ++k) d.dims[k] = t->dim(k);
    defs.push_back(d);
  }
}

}  // namespace

void Graph::get_defs_for_inputs(std::vector<OutputDef>& defs) { defs_of(inputs, defs); }
void Graph::get_defs_for_outputs(std::vector<OutputDef>& defs) { defs_of(outputs, defs); }

// ---- the registry's table -----------------------------------------------------------------

namespace {

CorvaneNNGraph* registry_make(uint32_t id, optionpair const* options, unsigned n) {
  // The caller owns the new graph and gives it back through registry_destroy, whose delete reaches
  // ~Graph through the virtual destructor.
  return new Graph(id, options, n);
}
CorvaneNNGraph* registry_make_from_stream(uint32_t id, kora::Deserializer& d, bool prepared,
                                          optionpair const* options, unsigned n) {
  return new Graph(id, d, prepared, options, n);
}
int registry_get_status(CorvaneNNGraph* g) { return g->get_status(); }
void registry_destroy(CorvaneNNGraph* g) { delete g; }
// Yields null when the object behind the interface is not a Graph.
Graph* registry_as_graph(CorvaneNNGraph* g) { return dynamic_cast<Graph*>(g); }

}  // namespace

GraphRegistryOps const& graph_registry_ops() {
  // The entries are matched to the fields by position, so their order must follow the declaration
  // of GraphRegistryOps.
  static constexpr GraphRegistryOps kOps = {
      &Graph::init_once, registry_make, registry_make_from_stream, registry_get_status, registry_destroy,
      registry_as_graph,
  };
  return kOps;
}

#endif  // KDU_FULL_GRAPH_OBJECT
