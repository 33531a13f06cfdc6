#pragma once
// Graph: one loaded network, and CorvaneNNGraph, the abstract graph interface
// through which the graph call interface reaches it.
//
// A graph owns everything its network needs at run time: its options, its
// tensors and ops (in its crate), the two compiled run lists with their
// checkpoint counters, the memory planner, the DMA manager, the VTCM record
// and the run records (op trace, run-event ring, yield queue). It comes into
// being only from a blob: the loading constructor reads a prepared blob
// (create_optimized_graph) and compiles it; a graph built from options alone
// stays under construction (state 1) and never executes.
//
// Run lists. Each op of the main and vector op lists becomes one 16-byte
// entry {function, argument, wait counter, signal counter}. The main list
// runs in order on the thread that calls execute; the vector list is claimed
// entry by entry, strictly in order, by the vector worker threads. An entry
// starts when its wait counter is 0 and releases its signal counter when it
// has run (the main list stores 0, the vector list decrements). Both
// executors stop at the next entry boundary as soon as the flags word is not
// 0: bit 0 done, bit 1 yield requested, bit 2 abort requested, the value 16 a
// failed vector worker.
//
// One execution takes, in this order, the graph's VTCM (a cached
// re-acquisition), the process-wide execution mutex and the matrix unit, and
// gives them back in reverse order on every exit path. A yield gives back
// matrix unit, apertures, mutex and VTCM (after saving the VTCM contents),
// then takes VTCM, mutex and matrix unit again and restores the contents.
//
// Threads: construction, loading, execute, yield and destruction run on the
// caller's thread; the vector workers run exec_vec_worker; yield and abort
// requests may come from any thread and only set bits of the flags word.
//
// The per-graph tables of the tensor model (crate, shapes, interfaces,
// tracked blocks, tensor/graph_tables.h) are members of the graph, through
// kora::GraphContext (graph/graph_context.h): the op framework's view of the
// graph, from which Graph derives.
#include "graph/graph_context.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "alloc/plan_deps.h"
#include "alloc/vtcm_wrapper.h"
#include "graph/graph_options.h"
#include "graph/perf_events.h"
#include "kdu_export.h"
#include "op/graph_status.h"
#include "op/op.h"
#include "op/placeholder_ops.h"
#include "op/wrapper_ops.h"
#include "tensor/dtype.h"
#include "tensor/tensor.h"

class Graph;

namespace kora {
class Deserializer;
class Serializer;
struct McSendDesc;
}  // namespace kora
namespace nn_debug {
class FrozenGraphList;
}  // namespace nn_debug

// ---- what the graph interface names ---------------------------------------

// A reference to one output of a node: the producing node's 64-bit id and the
// output's index.
struct InputDef {
  unsigned long long input_op_id;
  uint32_t output_idx;
};

// Result of the cost-estimation operation (which does nothing here).
struct CortimateOutput {};

// Profile level: 1 per-op cycles, 2 linting analysis; others give no objects.
using ProfileLevel = int;
struct ProfileStat;

// The abstract graph interface of the call API. It has no data of its own.
class KDU_EXPORT CorvaneNNGraph {
 public:
  virtual ~CorvaneNNGraph();
  virtual unsigned long get_id() const = 0;
  virtual int append_node(std::string const& name, unsigned long id, InputDef const* inputs, unsigned n_inputs,
                          OutputDef const* outputs, unsigned n_outputs) = 0;
  virtual int append_const_node(unsigned long id, OutputDef const& def, unsigned char const* data,
                                unsigned length) = 0;
  virtual int prepare() = 0;
  virtual GraphStatus execute() = 0;
  virtual int cortimate(CortimateOutput& out) = 0;
  virtual GraphStatus get_profiles(ProfileStat* stat, int capacity, ProfileLevel level) = 0;
  virtual void trigger_abort() = 0;
  virtual int get_status() = 0;
  virtual int get_num_inputs() = 0;
  virtual int get_num_outputs() = 0;
  // Attach a caller buffer to input (output) i: 255 after a message when
  // there is no such tensor, else 0.
  virtual GraphStatus set_input_ptr_despite_danger(int i, void* data);
  virtual GraphStatus set_output_ptr_despite_danger(int i, void* data);
  virtual void get_defs_for_inputs(std::vector<OutputDef>& defs) = 0;
  virtual void get_defs_for_outputs(std::vector<OutputDef>& defs) = 0;
  virtual bool is_opname_registered(std::string const& name) = 0;
  virtual int fixup_axis_const_node(unsigned long axis_node, unsigned long new_node, unsigned long backfill) = 0;
  virtual int fixup_batch_axis(unsigned long node, unsigned long batch_axis) = 0;
  virtual int fixup_node_shape(InputDef source, unsigned const* shape, unsigned long rank) = 0;
  virtual uint64_t get_yield_time() = 0;
  virtual uint64_t get_execute_time() = 0;
  virtual bool set_ztu_implicit_pwr_ctrl(bool on) = 0;
  virtual Tensor* get_input_output_tensor(int index, bool input) = 0;

 protected:
  CorvaneNNGraph() = default;
};

// ---- run records ------------------------------------------------------------

// One run-list entry. The function is called as function(argument, graph).
struct RunListEntry {
  kora::Executable::FuncType function;
  void const* argument;
  uint32_t volatile* wait;    // must be 0 before the entry starts
  uint32_t volatile* signal;  // released when the entry has run (null: none, main list only)
};

// One record of the op trace. Entry run: {start cycle, thread, end cycle,
// entry address}; time check: {cycles high word, microseconds, cycles low
// word, 0}; custom: {start, thread, cycles now, key}.
struct OpTraceRecord {
  uint32_t w0, w1, w2, w3;
};

// One op-debug record: the op's own run function and argument, the op and
// the list type (0 main, 1 vector).
struct OpDebugRecord {
  kora::Executable::FuncType function;
  void const* argument;
  Op const* op;
  uint8_t list_type;
};

// Cycle stamps of one execution.
struct runevent {
  uint64_t execute_entry;
  uint64_t execute_exit;
  uint64_t vtcm_request;
  uint64_t vtcm_granted;
  uint64_t setup_done;
  uint64_t ztu_locked;
  uint64_t workers_started;
  uint64_t run_done;
};

// One yield that gave the VTCM away (cycles).
struct YieldProfileStat {
  uint64_t release_cycles;
  uint64_t away_cycles;
  uint64_t restore_cycles;
  uint64_t yield_start;
  uint64_t save_start;
  uint64_t released;
  uint64_t relocked;
  uint64_t restored;
};

// The yield records of one execution that parked at least once.
struct YieldExecRecord {
  uint32_t execution_number;
  uint32_t first_slot;
  uint32_t last_slot;
};

// What spill, fill and meta ops read about the running execution.
struct RunMemoryContext {
  uint32_t tcm_base;
  uint32_t aperture_mask;
  uint32_t ddr_base;
  uint32_t pool_records;
  uint32_t pool_record_count;
};

namespace kora {

// The op trace: records appended by the executors and the time checks.
// Slots are claimed by compare-exchange on the cursor, so concurrent threads
// never overlap; a full trace drops records silently.
class KDU_EXPORT OpTrace {
 public:
  OpTrace() = default;
  OpTrace(OpTrace const&) = delete;
  OpTrace& operator=(OpTrace const&) = delete;

  // A new zeroed buffer of four records per op (n ops); the cursor at its start.
  void resize(unsigned n);
  void reset_cursor() { cursor.store(begin(), std::memory_order_release); }
  // The next free record, or null when the trace is full.
  OpTraceRecord* claim() {
    OpTraceRecord* cur = cursor.load(std::memory_order_acquire);
    do {
      if (cur == end) return nullptr;
    } while (!cursor.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel, std::memory_order_acquire));
    return cur;
  }
  // Appends a custom record {start, thread, cycles now, key}.
  void record(unsigned start, void const* key);
  // The same on the graph's trace; returns status unchanged.
  static GraphStatus record(unsigned start, void const* key, Graph& graph, GraphStatus status);

  OpTraceRecord* begin() const { return buffer.get(); }
  OpTraceRecord* current() const { return cursor.load(std::memory_order_acquire); }
  size_t records() const { return size_t(current() - begin()); }
  size_t capacity() const { return size_t(end - begin()); }

  // The cursor, which every executor advances, is kept a cache line away
  // from the fields around it.
  char apart_[64] = {};
  std::atomic<OpTraceRecord*> cursor{nullptr};
  char apart_after_[60] = {};
  OpTraceRecord* end = nullptr;
  std::unique_ptr<OpTraceRecord[]> buffer;
};

// A ring of records; next is the slot to use next.
template <typename T>
class BasicCircularQueue {
 public:
  explicit BasicCircularQueue(unsigned n = 0) : storage(n) {}
  virtual ~BasicCircularQueue() = default;
  unsigned size() const { return unsigned(storage.size()); }

  std::vector<T> storage;
  uint32_t next = 0;
};

// The run-event ring.
class RunTrace : public BasicCircularQueue<runevent> {
 public:
  using BasicCircularQueue<runevent>::BasicCircularQueue;
};

// A ring that also keeps its first valid slot and its write position (both
// -1 while empty); next counts the records written, wrapping at the size.
template <typename T>
class ExtendedCircularQueue : public BasicCircularQueue<T> {
 public:
  using BasicCircularQueue<T>::BasicCircularQueue;
  void push(T const& v) {
    const int32_t n = int32_t(this->size());
    if (n == 0) return;
    last = last + 1 >= n ? 0 : last + 1;
    this->storage[uint32_t(last)] = v;
    if (first == -1) first = 0;
    this->next = this->next + 1 >= uint32_t(n) ? 0 : this->next + 1;
  }

  int32_t first = -1;
  int32_t last = -1;
};

}  // namespace kora

class OpDef;

// Every block address an op reports through enumerate_blocks (inputs), or
// through enumerate_all_blocks (outputs), in the order reported.
KDU_EXPORT std::vector<void*> TestEnumInput(Op const* op);
KDU_EXPORT std::vector<void*> TestEnumOutput(Op const* op);

// ---- the graph ----------------------------------------------------------------

class KDU_EXPORT Graph : public CorvaneNNGraph, public kora::GraphContext {
 public:
  // Graph states.
  enum State : uint32_t { kConstructing = 1, kPrepared = 3, kError = 5, kVtcmTooSmall = 6, kBadBlob = 9 };
  // Flags word bits.
  static constexpr uint32_t kFlagDone = 1;
  static constexpr uint32_t kFlagYield = 2;
  static constexpr uint32_t kFlagAbort = 4;
  static constexpr uint32_t kFlagWorkerFailed = 16;
  // Set by an executor that found every executor of the run waiting on a
  // counter that none of them can release any more.
  static constexpr uint32_t kFlagStalled = 32;
  // Status of a run that ended because no executor could make progress.
  static constexpr GraphStatus kStatusStalled = 103;
  // Executors of one run that can take part in the stall detection (the main
  // executor and up to 15 vector workers).
  static constexpr unsigned kStallSlots = 16;
  // Run-list types.
  enum ListType : uint8_t { MainList = 0, VectorList = 1 };

  // Run-list executor state: everything the executors keep between calls.
  // The claim index, which every worker changes, is kept a cache line away
  // from the fields that every executor reads at every entry.
  struct ExecState {
    RunListEntry const* exec_list = nullptr;   // first entry of the main list
    kora::OpTrace* optrace = nullptr;
    uint32_t exec_flags = 0;                   // atomic access only
    uint32_t resume_index = 0;                 // main entry the next call starts with
    RunListEntry const* vec_list = nullptr;    // first entry of the vector list
    uint32_t vec_list_count = 0;               // claimable vector entries
    // Set for a run that got no vector workers: the main executor then runs
    // ready vector entries itself while it waits.
    uint32_t inline_vector = 0;
    char apart_[64] = {};
    uint32_t vec_claim_index = 0;  // next vector entry to claim (compare-exchange)
    char apart_after_[60] = {};
    // Stall detection, touched only by executors that wait: the executors of
    // the run (the main one and the workers sent and not yet finished), those
    // of them now waiting, a generation that every start and end of a wait
    // changes, the worker slots handed out, and the counter each waiting
    // executor waits on (slot 0 the main executor).
    uint32_t executors = 0;
    uint32_t waiting = 0;
    uint32_t wait_generation = 0;
    uint32_t worker_slots = 0;
    uint32_t volatile const* waits_on[kStallSlots] = {};
  };

  // A graph with the id and the options (name and value pairs).
  Graph(unsigned long id, optionpair const* options, unsigned n);
  // A bare graph with default options and the given number of vector
  // threads for its barrier (op tests).
  explicit Graph(unsigned vector_threads = 0);
  // Loading: constructs as above, then reads the stream: a prepared blob
  // when prepared is set, op definitions otherwise. Outcomes are reported
  // through the state and the stream's error text.
  Graph(unsigned long id, kora::Deserializer& d, bool prepared, optionpair const* options, unsigned n);
  ~Graph() override;
  Graph(Graph const&) = delete;
  Graph& operator=(Graph const&) = delete;

  // Registers the default package "z" once per process for graphs that are
  // not loaded from prepared blobs.
  static void init_once(bool prepared);

  // ---- CorvaneNNGraph ----
  unsigned long get_id() const override { return id_; }
  int append_node(std::string const&, unsigned long, InputDef const*, unsigned, OutputDef const*,
                  unsigned) override {
    return 0;
  }
  int append_const_node(unsigned long, OutputDef const&, unsigned char const*, unsigned) override { return 0; }
  int prepare() override { return 0; }
  GraphStatus execute() override;
  int cortimate(CortimateOutput&) override { return 0; }
  GraphStatus get_profiles(ProfileStat* stat, int capacity, ProfileLevel level) override;
  void trigger_abort() override;
  int get_status() override;
  int get_num_inputs() override { return int(inputs.size()); }
  int get_num_outputs() override { return int(outputs.size()); }
  void get_defs_for_inputs(std::vector<OutputDef>& defs) override;
  void get_defs_for_outputs(std::vector<OutputDef>& defs) override;
  bool is_opname_registered(std::string const& name) override;
  int fixup_axis_const_node(unsigned long axis_node, unsigned long new_node, unsigned long backfill) override;
  int fixup_batch_axis(unsigned long node, unsigned long batch_axis) override;
  int fixup_node_shape(InputDef source, unsigned const* shape, unsigned long rank) override;
  uint64_t get_yield_time() override { return yield_time_; }
  uint64_t get_execute_time() override { return execute_time_; }
  bool set_ztu_implicit_pwr_ctrl(bool on) override;
  Tensor* get_input_output_tensor(int index, bool input) override;

  // ---- options ----
  // Applies the pairs in order (a name that is no key changes nothing), then
  // set_option_finalize.
  void set_init_options(optionpair const* options, unsigned n);
  // Applies the options that act at once: the vector-thread cap, the run-trace
  // size, the op packages.
  void set_option_finalize();
  // Checks the page size and acquires VTCM (with its DDR cache) for a blob
  // that needs that many bytes; true on success.
  bool setup_vtcm(VtcmData& record, unsigned bytes_needed);
  // Release callback of the VTCM reservation: sets the yield bit of the
  // graph given as the argument; 0.
  static int request_yield_callback(unsigned context_id, void* graph);
  void dlbc_release_aperture(int i);
  bool dlbc_acquire_aperture(int i, uint32_t format);

  // ---- loading ----
  int create_optimized_graph(kora::Deserializer& d);
  void create_from_opdefs(kora::Deserializer& d);

  // ---- run lists ----
  GraphStatus compile(std::vector<kora::OpExtraInfo> const& main_extra,
                      std::vector<kora::OpExtraInfo> const& vector_extra);
  GraphStatus compile();
  void compile_exec_list(std::vector<RunListEntry>& list, std::vector<Op*> const& ops,
                         std::vector<kora::OpExtraInfo> const& extra, ListType type);
  // Runs both compiled lists on paper from the pristine counters, the way
  // the executors would: true when the main list reaches its end-of-list
  // entry and every vector entry gets to run.
  bool run_lists_reach_their_end();
  void update_optrace_decoder(std::vector<RunListEntry> const& list, std::vector<Op*> const& ops, unsigned first);
  void update_extra_info_map();
  Op* locate_op(void const* p);
  // Checkpoint counters: restore the live array from the pristine one by one
  // DMA transfer (start, then wait).
  void restore_counters_start();
  void restore_counters_wait();
  // The counter operations without a caller in the runtime.
  void clear_counters();
  void set_counters(std::vector<uint32_t> const& pristine);
  void restore_counters_overlapped();
  static uint32_t counter_value(std::vector<uint32_t> const& arr, int index);

  // ---- execution ----
  GraphStatus do_execute();
  GraphStatus do_execute_outer();
  GraphStatus do_execute_inner();
  GraphStatus do_yield();
  GraphStatus do_continue();
  void request_yield();
  // Work item of every vector worker (argument: the graph).
  static int exec_vec_worker(void* graph, void* unused);
  // A vector entry failed with st: the message, worker_error and the flags
  // word 16, which stops every executor.
  static void vector_entry_failed(Graph* g, GraphStatus st);
  unsigned start_vec_workers();
  void sync_vec_workers();
  void update_bkgrnd_worker_counts();
  unsigned get_exec_tid() const { return exec_tid_; }
  bool toggle_ztu_power(bool on);
  bool update_thread_priority();
  void record_time_check();
  int num_vec_threads() const;
  // Makes inputs and outputs for a graph loaded from op definitions.
  GraphStatus allocate_io_tensors();

  // Performance counters around a run (the active event's count; cycles by
  // default).
  void update_start_perfinfo();
  void update_stop_perfinfo();
  uint64_t perfinfo();

  // ---- ids ----
  // (next_op_id post-incremented) << 32 | low.
  unsigned long long new_id(uint32_t low) { return (uint64_t(next_op_id_++) << 32) | low; }
  uint32_t next_op_id() const { return next_op_id_; }

  // ---- accessors ----
  ExecState& exec_state() { return es_; }
  ExecState const& exec_state() const { return es_; }
  uint32_t exec_flags() const { return __atomic_load_n(&es_.exec_flags, __ATOMIC_ACQUIRE); }
  uint32_t state() const { return state_; }
  void set_state(uint32_t s) { state_ = s; }
  bool deserialized() const { return deserialized_ != 0; }
  std::vector<RunListEntry> const& main_list() const { return main_list_; }
  std::vector<RunListEntry> const& vector_list() const { return vector_list_; }
  std::vector<Op*> const& main_ops() const { return main_ops_; }
  std::vector<Op*> const& vector_ops() const { return vector_ops_; }
  std::vector<Op*> const& unlisted_ops() const { return unlisted_ops_; }
  std::vector<Op*> const& serial_ops() const { return serial_ops_; }
  std::vector<kora::OpExtraInfo> const& main_extra_info() const { return main_extra_info_; }
  std::vector<kora::OpExtraInfo> const& vector_extra_info() const { return vector_extra_info_; }
  std::vector<OpDebugRecord> const& op_debug_records() const { return op_debug_records_; }
  std::vector<uint32_t> const& pristine_counters() const { return pristine_counters_; }
  std::vector<uint32_t>& live_counters() { return chkpt_counters(); }
  std::map<void const*, Op*> const& optrace_decoder() const { return optrace_decoder_; }
  kora::OpTrace& op_trace() { return optrace_; }
  kora::RunTrace& run_trace() { return run_trace_; }
  kora::ExtendedCircularQueue<YieldProfileStat>& yield_queue() { return yield_queue_; }
  std::vector<YieldExecRecord> const& yield_exec_records() const { return yield_exec_records_; }
  uint32_t execution_count() const { return execution_count_; }
  uint32_t current_run_event() const { return current_run_event_; }
  RunMemoryContext const& run_memory_context() const { return run_mem_; }
  GraphVtcmData& vtcm_record() { return vtcm_; }
  VtcmCacheInstance* current_vtcm() const { return current_vtcm_; }
  uint32_t chunk_preload_count() const { return chunk_preload_count_; }
  uint64_t const* main_op_scratch() const { return main_op_scratch_.get(); }
  uint32_t load_cycles() const { return load_cycles_; }
  uint32_t stall_cycles() const { return stall_cycles_; }
  uint64_t perf_delta() const { return perf_delta_; }
  int8_t worker_error() const { return worker_error_; }
  bool ztu_implicit_pwr_ctrl() const { return ztu_implicit_pwr_ctrl_; }
  int dlbc_handle() const { return dlbc_handle_; }
  BarrierOp* barrier() const { return barrier_.get(); }
  uint64_t input_op_id() const { return input_op_id_; }
  uint64_t output_op_id() const { return output_op_id_; }
  uint32_t active_event() const { return perf_events_.active_event(); }
  uint8_t perf_event_mode() const { return perf_events_.paired() ? 1 : 0; }
  kora::PerfEvents& perf_events() { return perf_events_; }
  struct Aperture {
    uint8_t created = 0;
    uint32_t id = 0;
    uint32_t buffer = 0;
    uint32_t base = 0;
    uint32_t size = 0;
  };
  Aperture const& aperture(int i) const { return apertures_[i]; }

  // The graph's input and output tensors, in graph input (output) order.
  // Tensors read from a blob live in the crate (deletion disabled); the
  // caller's buffers are attached to them before every execute.
  std::vector<tensor_uptr> outputs;
  std::vector<tensor_uptr> inputs;

  // ---- op map and op builders (preparation side) ----
  // Enters op under id and answers true; a taken id answers false and keeps
  // the old op (replace false; op stays with the caller) or puts op in its
  // place and destroys the old one (replace true).
  bool insert_op(unsigned long long id, kora::op_uptr&& op, bool replace);
  // Each builder below makes its op with new and inserts it without
  // replacement: the op, or null (the new op destroyed) for a taken id.
  Op* make_McSendOp(unsigned long long id, kora::McSendDesc const& desc);
  Op* make_McRecvRdyOp(unsigned long long id, uint32_t core, uint32_t slot);
  Op* make_McRecvDoneOp(unsigned long long id, uint32_t slot);
  // A set (wait false) or wait checkpoint op for the slot index.
  Op* make_dma_checkpoint_op(unsigned long long id, unsigned index, bool wait);
  // A sync op under a fresh id (new_id of the argument's low word), inserted
  // with replacement; the op and its id.
  std::pair<Op*, unsigned long long> make_SyncOp(unsigned long long id);
  // A zap op over a copy of the record {N, program} in the graph's crate
  // (the copy stays in the crate when the id is taken).
  static Op* make_BlockZapOp(Graph& g, unsigned long long id, uint32_t const* record);

  // ---- supertiles (rewrite/supertile.cpp) ----
  // Regroups consecutive pieces of one split into SuperTileOps in place.
  void make_supertiles();
  // The op is a SuperTileOp (exactly that dynamic type).
  bool is_SuperTileOp_ptr(Op* op) const;
  // The members of a SuperTileOp; null for any other op.
  std::vector<kora::op_uptr> const* get_supertiled_ops(Op* op) const;

  // ---- graph rewriting steps that do nothing in this runtime ----
  int fuse_copies() { return 0; }
  int link_source_destructive_operands() { return 0; }
  void log_op_output_checksum(Op const&) const {}

  // ---- memory planning ----
  // What graph preparation knows about the op list for memory planning (the
  // op records with their slots and entries, the entries with their blocks).
  grdep& prepare_deps() { return prepare_deps_; }
  grdep const& prepare_deps() const { return prepare_deps_; }
  // Plans the blocks of ops into the VTCM of tcm (its base and size) and main
  // memory: the planner takes the TCM pool and the largest-allocation limit
  // of the options, then plans with prepare_deps() and the options. 0, or 14
  // when the TCM does not hold the plan.
  int allocate_for_reschedule_grdep(VtcmCacheInstance const& tcm, std::vector<Op*> const& ops);

  // ---- debug dumps ----
  struct DebugGraphsDeleter {
    void operator()(nn_debug::FrozenGraphList* list) const;
  };
  // The graph's debug dump state (null until made).
  nn_debug::FrozenGraphList* debug_graphs() const { return debug_graphs_.get(); }
  // With "nn_debug_graphs" set and no dump state yet, makes it with the
  // selection "#" (execution does this while it holds the execution mutex).
  void make_debug_graphs_once();

  // Hook of node building for ops that need special treatment: none here,
  // the op comes back unchanged.
  kora::op_uptr special_op_handling(OpDef const& def, kora::op_uptr&& op);

  // ---- process-wide state ----
  static nn_mutex_t& exec_mutex();
  static uint32_t& vec_workers_busy();
  // Test hook: execution mutex free, no workers counted busy, the package
  // registration forgotten, the vector-thread cap back to the maximum.
  static void reset_process_state_for_test();

 private:
  friend class GraphLoader;
  struct Resources;

  void construct(optionpair const* options, unsigned n);
  void open_dlbc();
  void create_load_apertures();
  // do_execute after the VTCM is held; held tracks what is to be released.
  GraphStatus run_with_vtcm(VtcmCacheInstance& vtcm, Resources& held);
  void setup_apertures();
  void release_apertures_for_yield();
  void fill_run_memory_context(VtcmCacheInstance const& vtcm);
  void stamp(uint64_t runevent::*field);
  // Stops every executor, waits for the workers and the DMA.
  void stop_and_drain() noexcept;
  // The workers for the vector list of a run (start_vec_workers); a run with
  // no vector entry wakes none, so that nothing waits on them: 0.
  unsigned start_vec_workers_for_run();

  // Fields in the order of the graph object.
  uint32_t next_op_id_ = 0x1010;
  ExecState es_;
  std::vector<RunListEntry> main_list_;
  std::vector<RunListEntry> vector_list_;
  std::vector<OpDebugRecord> op_debug_records_;
  std::vector<uint32_t> pristine_counters_;  // the live array is GraphContext's chkpt_counters()
  kora::DMA_Manager::dma_id restore_dma_id_ = 0;
  bool restore_pending_ = false;
  std::map<void const*, Op*> optrace_decoder_;
  uint32_t ztu_context_ = 0;
  VtcmCacheInstance* current_vtcm_ = nullptr;
  kora::ExtendedCircularQueue<YieldProfileStat> yield_queue_{32};
  uint32_t execution_count_ = 0;
  std::vector<YieldExecRecord> yield_exec_records_;
  std::vector<kora::OpExtraInfo> main_extra_info_;
  std::vector<kora::OpExtraInfo> vector_extra_info_;
  kora::PerfEvents perf_events_;
  GraphVtcmData vtcm_{};
  grdep prepare_deps_;
  // The op map ordered by 64-bit id (graph editing; empty for loaded graphs).
  std::map<unsigned long long, Op*> op_by_id_;
  std::vector<Op*> serial_ops_;
  std::vector<Op*> main_ops_;
  std::vector<Op*> unlisted_ops_;
  std::vector<Op*> vector_ops_;
  uint8_t deserialized_ = 0;
  uint32_t chunk_preload_count_ = 0;
  std::unique_ptr<uint64_t[]> main_op_scratch_;
  uint32_t id_ = 0;
  uint32_t state_ = kConstructing;
  RunMemoryContext run_mem_{};
  uint64_t input_op_id_ = 0;
  uint64_t output_op_id_ = 0;
  std::unique_ptr<BarrierOp> barrier_;
  kora::OpTrace optrace_;
  kora::RunTrace run_trace_{128};
  uint64_t yield_time_ = 0;
  uint64_t execute_time_ = 0;
  uint32_t current_run_event_ = 0;
  uint64_t perf_delta_ = 0;
  uint32_t load_cycles_ = 0;
  uint32_t stall_cycles_ = 0;
  uint32_t exec_tid_ = 0;
  int8_t worker_error_ = 0;
  bool ztu_implicit_pwr_ctrl_ = true;
  int32_t dlbc_handle_ = -1;
  Aperture apertures_[3];
  // Resources of the execution in progress (the yield changes them).
  bool mutex_held_ = false;
  bool ztu_held_ = false;
  // Set by a vector worker whose entry threw: the run ends as an exception.
  uint32_t worker_exception_ = 0;
  // The debug dump state, made at the first execute with "nn_debug_graphs".
  std::unique_ptr<nn_debug::FrozenGraphList, DebugGraphsDeleter> debug_graphs_;
};

// Aperture format of aperture i (0, 2, 3).
inline uint32_t aperture_format(int i) { return i == 0 ? 0u : i == 1 ? 2u : 3u; }

// The run-list executors (hand-written, runlist_executor.cpp).
extern "C" {
// Runs the main list from resume_index until an entry returns nonzero or the
// flags word is not 0; adds the cycles spent waiting to *stall.
KDU_EXPORT GraphStatus continue_execution_fast(Graph* graph, uint32_t* stall);
// Claims and runs vector entries until none is left, one fails or the flags
// word is not 0.
KDU_EXPORT GraphStatus continue_execution_vector_thread(Graph* graph);
}

namespace kora {
// Runs the head vector entry when it is ready and claimable (no waiting);
// true when one ran. A failure is handled as a failed worker.
KDU_EXPORT bool vector_run_ready_entry(Graph* graph);

// Fixed functions of the run lists.
GraphStatus runlist_start_of_run(void const* graph, Graph*);
GraphStatus runlist_end_of_list(void const* graph, Graph*);
GraphStatus runlist_guard(void const*, Graph*);
}  // namespace kora

// The op-debug wrapper: runs the record's function and, when it succeeded
// and "op_debug_dumpdir" is set, dumps the op's outputs.
KDU_EXPORT GraphStatus op_debug_execute(void const* record, Graph* graph);

// Op packages named by "op_pkg": parses the comma-separated list and loads
// the packages (the op-package loader provides it).
void graph_load_op_packages(std::string const& list);
// Registers the default package "z" with the package registries.
void graph_register_default_package();

#endif  // KDU_FULL_GRAPH_OBJECT
