#pragma once
// The graph call interface: flat functions over 32-bit graph ids. Each finds
// its graph through the graph registry, checks its arguments, calls the
// graph operation that does the work and turns the outcome into a small
// integer result. The product interface reaches graphs only through these
// functions; none of them is exported from the library.
//
// Results: 0 success; -1 for a graph id that is not registered (after the
// entry's "can't find graph id" message) or wrong counts; 6 for a caller
// buffer that is too short; otherwise a graph status.
//
// Use of one graph is serialised: execute holds the graph's use lock from
// the first buffer it attaches to the last output it describes, and every
// other entry that reaches a graph through this interface (teardown among
// them) takes the same lock, so a teardown waits for a running execute and
// two executes of one graph never attach buffers over each other.
#include <cstddef>
#include <cstdint>
#include <memory>

struct optionpair;
class Graph;

extern "C" {

// One tensor of an execute: thirteen 32-bit words.
struct TensorDef {
  uint32_t dims[8];        // outputs: written after execution up to the rank
  uint32_t rank;           // outputs: written after execution
  uint32_t data;           // address of the caller's buffer (relative variant: offset from this record)
  uint32_t buffer_length;  // capacity of the caller's buffer in bytes
  uint32_t data_length;    // outputs: bytes the output needs / holds
  uint32_t element_type;   // outputs: the DType code
};
static_assert(sizeof(TensorDef) == 52, "a tensor definition is thirteen words");

// ---- graphs ------------------------------------------------------------------
// A graph from a prepared blob (multi-core containers recognised): stores its
// id (0 on failure); 0, or -1 when no graph was created.
int corvane_nn_deserialize(uint32_t* graph_id, void const* blob, uint32_t length);
int corvane_nn_deserialize_with_options(uint32_t* graph_id, void const* blob, uint32_t length,
                                        optionpair const* options, unsigned n_options);
// Runs the graph once with the callers' buffers attached (no copy).
int corvane_nn_execute(uint32_t graph_id, TensorDef const* inputs, uint32_t n_inputs, TensorDef* outputs,
                       uint32_t n_outputs);
// The same, word 9 of every definition being an offset from the definition.
int corvane_nn_execute_relative(uint32_t graph_id, TensorDef const* inputs, uint32_t n_inputs, TensorDef* outputs,
                                uint32_t n_outputs);
// Repeats the relative execute: *repeats runs, or with *repeats == 0 as many
// as fit in *usec microseconds (the successful runs are stored back). Stops
// at the first failure and returns it; stores the microseconds spent.
int corvane_nn_execute_timed(uint32_t graph_id, TensorDef const* inputs, uint32_t n_inputs, TensorDef* outputs,
                             uint32_t n_outputs, uint32_t* repeats, uint64_t* usec);
// Removes and destroys the graph; 0, or -1 when the id is not registered.
int corvane_nn_teardown(uint32_t graph_id);
// Removes the graph and closes the descriptor; 0.
int corvane_nn_teardown_and_close(uint32_t graph_id, int fd);
// The graph's prepare (which does nothing), sign-extended from 8 bits.
int corvane_nn_prepare(uint32_t graph_id);
// "debug_level" for any id; otherwise the graph's option setter and option
// finalisation; the setter's result.
int corvane_nn_set_option(uint32_t graph_id, char const* name, char const* value);
// An empty graph (with options) and the DCVS vote with the id's address as
// its context; 0 (the id is 0 when no graph was made).
int corvane_nn_init(uint32_t* graph_id);
int corvane_nn_init_with_options(uint32_t* graph_id, optionpair const* options, unsigned n_options);
int corvane_nn_init_with_apirec(uint32_t* graph_id, uint32_t a, uint32_t b, optionpair const* options,
                                unsigned n_options);
// There is no API recorder: always -1.
int corvane_nn_load_apirec(uint32_t graph_id, uint32_t a, uint32_t b);
int corvane_nn_apirec_unavailable(void);
// Stores the interface version (3); -1 for a null pointer.
int corvane_nn_version(uint32_t* out);

// ---- matrix unit and votes -----------------------------------------------
// Matrix-unit power on or off for the graph (results ignored); 0.
int corvane_nn_ztu_power(uint32_t graph_id, int on);
// The graph's implicit matrix-unit power control; 0.
int corvane_nn_set_ztu_implicit_pwr_ctrl(uint32_t graph_id, int flag);
// The OS layer's matrix-unit clock vote; 0 when it succeeds, else 10.
int corvane_nn_ztu_clock_vote(void* power_client, uint32_t max_flag, uint32_t v1, uint32_t v2, uint32_t v3,
                              uint32_t v4);
// The K7 power vote (a first level of 0 sends the release form); the result
// of KSV_power_set.
int corvane_nn_power_vote(void* power_client, uint32_t level1, uint32_t level2, uint32_t level3, int session);
// Drops the vote the RPC framework casts for the process; the destroy result.
int corvane_nn_remove_default_vote(void);
// The OS layer's DCVS vote; 0.
int corvane_nn_dcvs_vote(void* context, uint32_t core_level, uint32_t bus_level);

// ---- DMA mapping -------------------------------------------------------------
int corvane_nn_dma_mmap(int fd, uint32_t unused, uint32_t length, void** out_addr);
int corvane_nn_dma_munmap(uint32_t unused, uint32_t length, void* addr);

}  // extern "C"

namespace c_interface {

// The K7 power vote request (120 bytes) for the levels.
void build_k7_request(uint8_t (&request)[120], uint32_t level1, uint32_t level2, uint32_t level3, int session);

struct GraphGate;

// Holds a graph's use lock for a scope: graph() is the graph of the id, or
// null when the id has no graph (then nothing is held). The graph stays
// registered until the lease ends.
class GraphLease {
 public:
  explicit GraphLease(uint32_t graph_id);
  ~GraphLease();
  GraphLease(GraphLease const&) = delete;
  GraphLease& operator=(GraphLease const&) = delete;
  Graph* graph() const { return graph_; }

 private:
  std::shared_ptr<GraphGate> gate_;  // held while graph_ is not null
  Graph* graph_ = nullptr;
};

// Test hook: forgets every use lock (no lease may be held).
void reset_for_test();

}  // namespace c_interface
