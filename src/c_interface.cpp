// The graph call interface: graphs by id, their execution with caller
// buffers, teardown, and the power and clock votes of the product interface.
#include "graph/graph.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include "c_interface.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <unordered_map>

#include "graph/graph_options.h"
#include "graph/graph_registry.h"
#include "nn_os.h"
#include "nn_os_units.h"
#include "os/time_point.h"
#include "platform/ksv.h"
#include "platform/tolk.h"
#include "util/logging.h"

// Exposes graphs to C callers by numeric id and turns failures into return codes. Calls that work
// on a graph take a GraphLease, which finds the id's gate, locks it and looks the graph up, so
// that execution, option changes and teardown of one graph run one at a time while different
// graphs stay independent. Execution checks the caller's definitions, points the tensors at the
// caller's buffers, runs the graph and writes the resulting shapes back. The power and clock votes
// at the end need no lease.
static constexpr char kLogUnit[] = "c_interface";

// The exported log control (which keeps no level: every message is written).
extern "C" KDU_EXPORT void SetLogPriorityLevel(int level);

namespace c_interface {

// The use lock of one graph id. Retired once the graph has been torn down:
// whoever waited for it then finds no graph.
struct GraphGate {
  std::mutex mutex;
  bool retired = false;
};

namespace {

// The table mutex guards only the map and is not held while waiting for a gate. Shared ownership
// keeps a gate alive for threads still waiting on it after its entry is erased.
struct GateTable {
  std::mutex mutex;
  std::unordered_map<uint32_t, std::shared_ptr<GraphGate>> gates;
};

GateTable& gate_table() {
  static GateTable t;
  return t;
}

// The gate of the id; made on first use, but only for an id that has a graph
// (so that unknown ids leave nothing behind). Null when there is none.
std::shared_ptr<GraphGate> find_gate(uint32_t id) {
  GateTable& t = gate_table();
  // Lookup and insertion share one lock, so two threads asking for the same new id get the same
  // gate.
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.gates.find(id);
  if (it != t.gates.end()) return it->second;
  if (graph_registry::lookup(id) == nullptr) return nullptr;
  auto gate = std::make_shared<GraphGate>();
  t.gates.emplace(id, gate);
  return gate;
}

// The pointer comparison matters when the id has meanwhile received a new gate: that one must stay
// in the table.
void forget_gate(uint32_t id, std::shared_ptr<GraphGate> const& gate) {
  GateTable& t = gate_table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.gates.find(id);
  if (it != t.gates.end() && it->second == gate) t.gates.erase(it);
}

}  // namespace

// Blocks until the current user of the graph is done. The gate is not recursive, so a thread that
// holds a lease must not take another on the same id or tear that graph down.
GraphLease::GraphLease(uint32_t graph_id) {
  std::shared_ptr<GraphGate> gate = find_gate(graph_id);
  if (!gate) return;
  gate->mutex.lock();
  // Looked up only after the lock is held, because a teardown may have removed the graph while
  // this thread waited.
  Graph* g = gate->retired ? nullptr : graph_registry::lookup_graph(graph_id);
  if (g == nullptr) {
    gate->mutex.unlock();
    return;
  }
  // The gate is stored only together with a graph, which is why the destructor can use the graph
  // pointer to decide whether to unlock.
  gate_ = std::move(gate);
  graph_ = g;
}

GraphLease::~GraphLease() {
  if (graph_ != nullptr) gate_->mutex.unlock();
}

// Running leases keep their old gates, but later calls would make new ones and no longer exclude
// them, so no graph may be in use here.
void reset_for_test() {
  GateTable& t = gate_table();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.gates.clear();
}

// K7 power vote request: type 12 (DCVS v3) with DCVS enabled, the sleep
// latency and the core and bus corners of the three levels.
void build_k7_request(uint8_t (&req)[120], uint32_t level1, uint32_t level2, uint32_t level3, int session) {
  // Levels 3 to 9 map to corners 1 to 7, and anything outside that range gives 0.
  auto corner = [](uint32_t level) -> uint8_t { return level >= 3 && level <= 9 ? uint8_t(level - 2) : 0; };
  std::memset(req, 0, sizeof req);
  req[0] = KSV_REQUEST_DCVS_V3;
  // A first level of 0 turns the request into a release: the other two levels are ignored and the
  // corner bytes stay zero, though still marked as set.
  const bool release = level1 == 0;
  req[8] = 1;                                   // DCVS enable
  req[9] = 1;
  req[10] = release ? 4 : session != 0 ? 32 : 16;  // DCVS option
  req[11] = 1;                                  // sleep latency set
  const uint32_t latency = !release && level1 > 5 ? 100u : 65535u;
  // Stored low byte first whatever the host's byte order: 65535 becomes FF FF 00 00.
  for (int i = 0; i < 4; ++i) req[12 + i] = uint8_t(latency >> (8 * i));
  req[16] = 1;  // core corners set
  req[36] = 1;  // bus corners set
  if (!release) {
    // The bytes do not follow the argument order, since the third level comes before the second.
    // Levels 5, 3 and 9 give corners 3, 7 and 1 in bytes 20 to 22, and the same in 40 to 42.
    req[20] = req[40] = corner(level1);
    req[21] = req[41] = corner(level3);
    req[22] = req[42] = corner(level2);
  }
}

}  // namespace c_interface

namespace {

inline void* word_addr(uint32_t w) { return reinterpret_cast<void*>(uintptr_t(w)); }

// The buffer of a definition: its address word, or in the relative form the
// definition's own address plus that word.
inline void* buffer_of(TensorDef const& d, bool relative) {
  if (!relative) return word_addr(d.data);
  return word_addr(uint32_t(reinterpret_cast<uintptr_t>(&d)) + d.data);
}

// The lease lasts for the whole call, so the graph can be neither torn down nor run by a second
// caller until the outputs are described. Returns -1 for an unknown graph, mismatched counts or a
// missing tensor, 6 for a buffer that is too small, else the outcome of the run.
int execute_graph(uint32_t graph_id, TensorDef const* inputs, uint32_t n_in, TensorDef* outputs, uint32_t n_out,
                  bool relative) {
  c_interface::GraphLease lease(graph_id);
  Graph* g = lease.graph();
  if (g == nullptr) {
    NN_LOG("%s:574:ERROR:oops, can't find graph id %lx\n", (unsigned long)graph_id);
    return -1;
  }
  const int graph_in = g->get_num_inputs();
  const int graph_out = g->get_num_outputs();
  // When nn_os_mc_active() holds and the graph has no outputs, the caller's count is not compared:
  // n_out 2 is treated as 0 here.
  const uint32_t expected_out = nn_os_mc_active() && graph_out == 0 ? 0u : n_out;
  if (n_in != uint32_t(graph_in) || expected_out != uint32_t(graph_out) || (n_in > 0 && inputs == nullptr) ||
      (n_out > 0 && outputs == nullptr)) {
    NN_LOG("%s:497:ERROR:Execute with %d in, %d out; graph expects %d in and %d out\n", int(n_in),
           int(expected_out), graph_in, graph_out);
    return -1;
  }
  for (uint32_t i = 0; i < n_in; ++i) {
    Tensor* t = g->get_input_output_tensor(int(i), true);
    if (t == nullptr) {
      NN_LOG("%s:503:ERROR:Graph has no tensor for input %d\n", int(i));
      return -1;
    }
    const size_t need = t->total_storage_bytes();
    // A larger buffer is accepted. The first input that is too short ends the call.
    if (need > inputs[i].buffer_length) {
      NN_LOG("%s:506:ERROR:Expected %zu bytes of data for input %d, but only found %d bytes\n", need, int(i),
             int(inputs[i].buffer_length));
      return 6;
    }
    t->set_raw_data_despite_danger(buffer_of(inputs[i], relative));
  }
  // Unlike for inputs, the loop goes on after a short output, so that each definition receives the
  // length it needs and the caller can enlarge all buffers before one retry.
  bool short_output = false;
  for (uint32_t j = 0; j < n_out; ++j) {
    Tensor* t = g->get_input_output_tensor(int(j), false);
    if (t == nullptr) {
      NN_LOG("%s:531:ERROR:Graph has no tensor for output %d\n", int(j));
      return -1;
    }
    const size_t need = t->total_storage_bytes();
    // Written before the size test, so the needed length is reported for a short buffer too.
    outputs[j].data_length = uint32_t(need);
    if (outputs[j].buffer_length < need) {
      NN_LOG("%s:534:ERROR:Need %zu bytes of data for output %d, but only found %d bytes\n", need, int(j),
             int(outputs[j].buffer_length));
      short_output = true;
      continue;
    }
    t->set_raw_data_despite_danger(buffer_of(outputs[j], relative));
  }
  if (short_output) return 6;

  const GraphStatus status = g->execute();
  // A graph status is reported as a signed 8-bit value; one whose low byte is
  // 0 would then read as success, so it keeps its full value.
  int result = int8_t(status);
  // A status of 256 narrows to 0 and is restored to 256, while 255 has become -1 and stays so.
  if (result == 0 && status != 0) result = status;

  // The descriptions are written whether or not the run succeeded, so the result must be checked
  // before they are used.
  if (graph_out > 0) {
    for (uint32_t j = 0; j < n_out; ++j) {
      Tensor* t = g->get_input_output_tensor(int(j), false);
      TensorDef& d = outputs[j];
      const unsigned rank = t->rank();
      d.rank = rank;
      // At most eight dimensions are written, while the rank is reported as the tensor gives it.
      for (unsigned k = 0; k < rank && k < 8; ++k) d.dims[k] = t->dim(k);
      d.data_length = t->total_storage_bytes();
      d.element_type = uint32_t(t->get_dtype_intfc().dtype);
    }
  }
  return result;
}

int deserialize_blob(uint32_t* graph_id, void const* blob, uint32_t length, optionpair const* options,
                     unsigned n_options) {
  if (graph_id == nullptr) return -1;
  *graph_id = 0;
  // A null blob is accepted only with length 0.
  if (blob == nullptr && length != 0) return -1;
  // Exceptions are turned into id 0 here so that they do not pass into C callers; the return value
  // is then derived from the id alone.
  try {
    *graph_id = graph_registry::create_from_blob(blob, length, true, options, n_options);
  } catch (std::exception const& e) {
    NN_LOG("%s:450:ERROR:Deserialize error: %s\n", e.what());
    *graph_id = 0;
  }
  return *graph_id == 0 ? -1 : 0;
}

// An id of 0 stands for failure.
uint32_t create_graph(optionpair const* options, unsigned n_options) {
  try {
    return graph_registry::create(options, n_options);
  } catch (std::exception const& e) {
    NN_LOG("%s:410:ERROR:Graph creation failed: %s\n", e.what());
    return 0;
  }
}

}  // namespace

extern "C" {

int corvane_nn_deserialize(uint32_t* graph_id, void const* blob, uint32_t length) {
  return deserialize_blob(graph_id, blob, length, nullptr, 0);
}

int corvane_nn_deserialize_with_options(uint32_t* graph_id, void const* blob, uint32_t length,
                                        optionpair const* options, unsigned n_options) {
  return deserialize_blob(graph_id, blob, length, options, n_options);
}

int corvane_nn_execute(uint32_t graph_id, TensorDef const* inputs, uint32_t n_inputs, TensorDef* outputs,
                       uint32_t n_outputs) {
  return execute_graph(graph_id, inputs, n_inputs, outputs, n_outputs, false);
}

int corvane_nn_execute_relative(uint32_t graph_id, TensorDef const* inputs, uint32_t n_inputs, TensorDef* outputs,
                                uint32_t n_outputs) {
  return execute_graph(graph_id, inputs, n_inputs, outputs, n_outputs, true);
}

// With a repeat count of 0 the graph runs until the time given in usec is used up, and the number
// of successful runs is returned in repeats. Otherwise it runs that many times and repeats is left
// as it was. Both modes stop at the first error, use the relative buffer form and return the
// elapsed time in usec.
int corvane_nn_execute_timed(uint32_t graph_id, TensorDef const* inputs, uint32_t n_inputs, TensorDef* outputs,
                             uint32_t n_outputs, uint32_t* repeats, uint64_t* usec) {
  if (repeats == nullptr || usec == nullptr) return -1;
  const TimePoint start;
  int result = 0;
  if (*repeats == 0) {
    const uint64_t limit = *usec;
    uint32_t runs = 0;
    // Time is checked only between runs, so the last one may pass the limit: with 1000 allowed and
    // runs of 400, three runs start and the end is near 1200. A limit of 0 runs nothing and
    // returns 0.
    while (TimePoint().usec_after(start) < limit) {
      result = execute_graph(graph_id, inputs, n_inputs, outputs, n_outputs, true);
      if (result != 0) break;
      ++runs;
    }
    *repeats = runs;
  } else {
    for (uint32_t i = 0; i < *repeats; ++i) {
      result = execute_graph(graph_id, inputs, n_inputs, outputs, n_outputs, true);
      if (result != 0) break;
    }
  }
  *usec = TimePoint().usec_after(start);
  return result;
}

int corvane_nn_teardown(uint32_t graph_id) {
  std::shared_ptr<c_interface::GraphGate> gate = c_interface::find_gate(graph_id);
  // Without a gate the removal is still attempted, so that the registry decides the result for an
  // unknown id.
  if (!gate) return graph_registry::remove(graph_id);
  // Waits for whoever uses the graph (a running execute) before removing it.
  std::lock_guard<std::mutex> lock(gate->mutex);
  // Set while the gate is locked, so a thread that gets the lock next sees it and gives up.
  gate->retired = true;
  const int r = graph_registry::remove(graph_id);
  // The local pointer keeps the mutex alive after the table drops it; the lock guard, declared
  // later, is destroyed first.
  c_interface::forget_gate(graph_id, gate);
  return r;
}

int corvane_nn_teardown_and_close(uint32_t graph_id, int fd) {
  (void)corvane_nn_teardown(graph_id);
  // The descriptor is closed whatever the teardown returned; a negative one means there is nothing
  // to close.
  if (fd >= 0) ::close(fd);
  return 0;
}

int corvane_nn_prepare(uint32_t graph_id) {
  c_interface::GraphLease lease(graph_id);
  if (lease.graph() == nullptr) {
    NN_LOG("%s:237:ERROR:oops, can't find graph id %lx\n", (unsigned long)graph_id);
    return -1;
  }
  return int8_t(lease.graph()->prepare());
}

int corvane_nn_set_option(uint32_t graph_id, char const* name, char const* value) {
  // Handled before any lease is taken, so it works with any id and does not wait for a running
  // graph. A missing or non-numeric value gives level 0.
  if (name != nullptr && std::strcmp(name, "debug_level") == 0) {
    SetLogPriorityLevel(int(std::strtol(value != nullptr ? value : "0", nullptr, 10)));
    return 0;
  }
  c_interface::GraphLease lease(graph_id);
  Graph* g = lease.graph();
  if (g == nullptr) {
    NN_LOG("%s:254:ERROR:oops, can't find graph id %lx\n", (unsigned long)graph_id);
    return -1;
  }
  const int r = g->options().set(name, value);
  // Runs even when the option was refused; the caller still gets the result of the set.
  g->set_option_finalize();
  return r;
}

int corvane_nn_init(uint32_t* graph_id) { return corvane_nn_init_with_options(graph_id, nullptr, 0); }

// A failed creation still returns 0, so callers must test the id for 0. The power vote uses the
// address of the caller's id variable as its context, and its result is ignored.
int corvane_nn_init_with_options(uint32_t* graph_id, optionpair const* options, unsigned n_options) {
  if (graph_id == nullptr) return -1;
  *graph_id = create_graph(options, n_options);
  if (*graph_id != 0) (void)os_dcvs_vote_turbo(graph_id);
  return 0;
}

int corvane_nn_init_with_apirec(uint32_t* graph_id, uint32_t a, uint32_t b, optionpair const* options,
                                unsigned n_options) {
  (void)corvane_nn_init_with_options(graph_id, options, n_options);
  return corvane_nn_load_apirec(graph_id != nullptr ? *graph_id : 0, a, b);
}

int corvane_nn_load_apirec(uint32_t graph_id, uint32_t, uint32_t) {
  if (graph_registry::lookup(graph_id) == nullptr) {
    NN_LOG("%s:384:ERROR:can't find graph id %lx\n", (unsigned long)graph_id);
    return -1;
  }
  NN_LOG("%s:390:ERROR:Failed to load apirec file.\n");
  return -1;
}

int corvane_nn_apirec_unavailable(void) {
  NN_LOG("%s:430:ERROR:API recorder not configured.\n");
  return -1;
}

int corvane_nn_version(uint32_t* out) {
  if (out == nullptr) return -1;
  *out = 3;
  return 0;
}

int corvane_nn_ztu_power(uint32_t graph_id, int on) {
  // Holding the lease keeps the power state from changing in the middle of a run.
  c_interface::GraphLease lease(graph_id);
  Graph* g = lease.graph();
  if (g == nullptr) {
    NN_LOG("%s:628:ERROR:Oops, can't find graph id %lx\n", (unsigned long)graph_id);
    return -1;
  }
  if (on != 0) {
    (void)nn_os_ztu_power_on(g);
  } else {
    (void)nn_os_ztu_power_off(g);
  }
  return 0;
}

int corvane_nn_set_ztu_implicit_pwr_ctrl(uint32_t graph_id, int flag) {
  c_interface::GraphLease lease(graph_id);
  Graph* g = lease.graph();
  if (g == nullptr) {
    NN_LOG("%s:644:ERROR:Oops, can't find graph id %lx\n", (unsigned long)graph_id);
    return -1;
  }
  (void)g->set_ztu_implicit_pwr_ctrl(flag != 0);
  return 0;
}

int corvane_nn_ztu_clock_vote(void* power_client, uint32_t max_flag, uint32_t v1, uint32_t v2, uint32_t v3,
                              uint32_t v4) {
  return os_ztu_clock_vote(power_client, max_flag, v1, v2, v3, v4) ? 0 : 10;
}

int corvane_nn_power_vote(void* power_client, uint32_t level1, uint32_t level2, uint32_t level3, int session) {
  uint8_t req[120];
  c_interface::build_k7_request(req, level1, level2, level3, session);
  return KSV_power_set(power_client, req);
}

int corvane_nn_remove_default_vote(void) {
  NN_LOG("%s:1030:Removing rpc default NOM vote\n");
  // The byte is never written here; its address serves as a distinct client handle for the calls
  // below.
  void* client = std::malloc(1);
  if (client == nullptr) return -1;
  uint8_t req[120];
  // All levels 0 make this a release request.
  c_interface::build_k7_request(req, 0, 0, 0, 0);
  const int r = KSV_power_set(client, req);
  // A failed release is only logged, so that the client is still destroyed; the return value comes
  // from the destroy step.
  if (r != 0) NN_LOG("%s:1034:ERROR:Release power failure after domains_open, %d\n", r);
  KSV_power_destroy_client_fn destroy = ksv_find_power_destroy_client();
  const int d = destroy != nullptr ? destroy(client) : int(NN_OS_DESTROY_CLIENT_ABSENT);
  // Freed last, because the destroy call still needs the handle.
  std::free(client);
  return d;
}

int corvane_nn_dcvs_vote(void* context, uint32_t core_level, uint32_t bus_level) {
  (void)os_dcvs_vote(context, core_level, bus_level);
  return 0;
}

// The second argument is ignored, and the return value is 0 in every case, so the outcome shows
// only in the pointer stored through out_addr.
int corvane_nn_dma_mmap(int fd, uint32_t, uint32_t length, void** out_addr) {
  void* p = nn_dma_mmap(fd, length);
  if (out_addr != nullptr) *out_addr = p;
  return 0;
}

int corvane_nn_dma_munmap(uint32_t, uint32_t length, void* addr) {
  (void)nn_dma_munmap(addr, length);
  return 0;
}

}  // extern "C"

#endif  // KDU_FULL_GRAPH_OBJECT
