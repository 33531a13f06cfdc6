// The function tables that op packages receive (see the header).
#include "op/package_function_table.h"

#include "graph/graph.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include <cstring>

#include "c_interface.h"
#include "c_interface_observability.h"
#include "c_interface_opdefs.h"
#include "graph/graph_registry.h"
#include "nn_os_units.h"
#include "nn_sync.h"
#include "op/op_package.h"
#include "op/op_registry.h"
#include "op/package_params.h"
#include "util/logging.h"

// Wraps the id-based graph interface in C functions that trade in handles, and writes their
// addresses into slots that a package supplies. Creating and deserializing go from a new id to a
// handle through the registry; the later entries go back from handle to id, so a handle must still
// be live when it is passed in. The short create and deserialize forms delegate to the
// _with_options forms with no options. The graph entries are built only under
// KDU_FULL_GRAPH_OBJECT, the op-package loader at the end in either case.
static constexpr char kLogUnit[] = "graph";

namespace {

// The process-wide information record; nothing in the runtime writes it.
unsigned char (&global_info())[32] {
  // Returned as a reference to the array, not a pointer, so that sizeof in pv3_get_global_info
  // yields 32.
  static unsigned char record[32] = {};
  return record;
}

// Holds the execution mutex for a scope, so each return path of an entry releases it.
struct ExecLock {
  ExecLock() { nn_mutex_lock(&Graph::exec_mutex()); }
  ~ExecLock() { nn_mutex_unlock(&Graph::exec_mutex()); }
  // A copy would unlock the same mutex a second time, so copying is ruled out.
  ExecLock(ExecLock const&) = delete;
  ExecLock& operator=(ExecLock const&) = delete;
};

// Calls through the handle, so h must not be null; entries that accept null test for it before
// they come here.
inline uint32_t id_of(CorvaneNNGraph* h) { return uint32_t(h->get_id()); }

template <typename F>
inline pv3_fn slot(F f) {
  // Only the address survives the cast: the package must cast the slot back to the entry's exact
  // type before it calls.
  return reinterpret_cast<pv3_fn>(f);
}

}  // namespace

extern "C" {

// The id is declared outside the inner block because the vote and the lookup both use it after the
// mutex is released.
CorvaneNNGraph* pv3_create_graph_with_options(optionpair const* options, unsigned n) {
  uint32_t id;
  {
    // Covers only the creation; the lock ends with this block.
    ExecLock lock;
    id = graph_registry::create(options, n);
  }
  (void)os_dcvs_vote_turbo(&id);
  return graph_registry::lookup(id);
}

CorvaneNNGraph* pv3_create_graph(void) { return pv3_create_graph_with_options(nullptr, 0); }

int pv3_return_zero_1(void) { return 0; }

CorvaneNNGraph* pv3_deserialize_graph_with_options(void const* blob, unsigned length, optionpair const* options,
                                                   unsigned n) {
  uint32_t id = graph_registry::create_from_blob(blob, length, true, options, n);
  (void)os_dcvs_vote_turbo(&id);
  // Id 0 means that no graph was made and becomes null without a registry lookup.
  return id == 0 ? nullptr : graph_registry::lookup(id);
}

CorvaneNNGraph* pv3_deserialize_graph(void const* blob, unsigned length) {
  return pv3_deserialize_graph_with_options(blob, length, nullptr, 0);
}

CorvaneNNGraph* pv3_deserialize_opdefs_with_options(void const* blob, unsigned length, optionpair const* options,
                                                    unsigned n) {
  // Rejected before the call interface is reached, so no id is ever requested for an empty buffer.
  if (blob == nullptr || length == 0) {
    NN_LOG("%s:7971:ERROR:cannot deserialize nullptr or zero length opdefs buffer\n");
    return nullptr;
  }
  // Preset to 0 because the status of the call is dropped: if the call fails without storing an
  // id, the 0 still turns into a null handle.
  uint32_t id = 0;
  (void)corvane_nn_deserialize_opdefs_with_options(&id, blob, length, options, n);
  return id == 0 ? nullptr : graph_registry::lookup(id);
}

CorvaneNNGraph* pv3_deserialize_opdefs(void const* blob, unsigned length) {
  return pv3_deserialize_opdefs_with_options(blob, length, nullptr, 0);
}

int pv3_serialize_graph(CorvaneNNGraph* h, void* buffer, unsigned length) {
  // A null handle gives 0 and never takes the mutex.
  if (h == nullptr) return 0;
  ExecLock lock;
  return corvane_nn_serialize(id_of(h), buffer, length);
}

int pv3_serialize_opdefs(CorvaneNNGraph* h, void* buffer, unsigned length) {
  if (h == nullptr) return 0;
  // Unlike pv3_serialize_graph, this takes no execution mutex here.
  return corvane_nn_serialize_opdefs(id_of(h), buffer, length);
}

int pv3_set_option(CorvaneNNGraph* h, char const* name, char const* value) {
  // Only the handle and the name are tested; value is passed on as it came, null included.
  if (h == nullptr || name == nullptr) return -1;
  Graph* g = graph_registry::lookup_graph(id_of(h));
  if (g == nullptr) return -1;
  const int r = g->options().set(name, value);
  // Runs even when set reported a failure; the caller still gets the status of set.
  g->set_option_finalize();
  return r;
}

void pv3_teardown(CorvaneNNGraph* h) {
  if (h == nullptr) return;
  // The id is read first, because the handle must not be used once the graph has been removed.
  const uint32_t id = id_of(h);
  ExecLock lock;
  (void)graph_registry::remove(id);
}

int pv3_set_active_event(CorvaneNNGraph* h, unsigned event) { return corvane_nn_set_active_event(id_of(h), event); }

unsigned long long pv3_get_last_execution_cycles(CorvaneNNGraph* h) {
  // Both halves start at 0, so a call that stores nothing reads as 0 cycles.
  unsigned lo = 0, hi = 0;
  (void)corvane_nn_get_last_execution_cycles(id_of(h), &lo, &hi);
  // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined. With
  // hi = 1 and lo = 5 the result is 4294967301.
  return (static_cast<unsigned long long>(hi) << 32) | lo;
}

int pv3_get_run_trace_entry(CorvaneNNGraph* h, int index, unsigned* o1, unsigned* o2, unsigned* o3, unsigned* o4,
                            unsigned* o5, unsigned* o6) {
  return corvane_nn_get_run_trace_entry(id_of(h), index, o1, o2, o3, o4, o5, o6);
}

int pv3_get_run_trace(CorvaneNNGraph* h, corvane_nn_run_trace_record* out, unsigned max) {
  return corvane_nn_get_run_trace(id_of(h), out, max);
}

int pv3_get_run_trace_info(CorvaneNNGraph* h, unsigned* count, unsigned* exec_tid, void* fetch) {
  // fetch comes in untyped and has to point to what this cast names.
  return corvane_nn_get_run_trace_info(id_of(h), count, exec_tid, static_cast<corvane_nn_run_trace_fetch_fn*>(fetch));
}

int pv3_get_profiles(CorvaneNNGraph* h, void* events, unsigned event_max, void* yields, unsigned yield_max) {
  return corvane_nn_get_profiles(id_of(h), events, event_max, yields, yield_max, 1);
}

int pv3_get_profile_counts(CorvaneNNGraph* h, unsigned* events, unsigned* yields) {
  return corvane_nn_get_profile_counts(id_of(h), events, yields);
}

int pv3_return_zero_13(void) { return 0; }

// Writes the whole 32-byte record, so out needs room for all of it.
void pv3_get_global_info(void* out) { std::memcpy(out, global_info(), sizeof global_info()); }

// Writes through each pointer unconditionally, so all 15 must be valid. The _with_options forms,
// pv3_get_run_trace and pv3_get_run_trace_info have no slot. Moving an assignment would hand
// packages a function of another type at that position.
void pv3_load_functions(pv3_fn* s0, pv3_fn* s1, pv3_fn* s2, pv3_fn* s3, pv3_fn* s4, pv3_fn* s5, pv3_fn* s6,
                        pv3_fn* s7, pv3_fn* s8, pv3_fn* s9, pv3_fn* s10, pv3_fn* s11, pv3_fn* s12, pv3_fn* s13,
                        pv3_fn* s14) {
  *s0 = slot(&pv3_create_graph);
  *s1 = slot(&pv3_return_zero_1);
  *s2 = slot(&pv3_deserialize_graph);
  *s3 = slot(&pv3_deserialize_opdefs);
  *s4 = slot(&pv3_serialize_graph);
  *s5 = slot(&pv3_serialize_opdefs);
  *s6 = slot(&pv3_set_option);
  *s7 = slot(&pv3_teardown);
  *s8 = slot(&pv3_set_active_event);
  *s9 = slot(&pv3_get_last_execution_cycles);
  *s10 = slot(&pv3_get_run_trace_entry);
  *s11 = slot(&pv3_get_profiles);
  *s12 = slot(&pv3_get_profile_counts);
  *s13 = slot(&pv3_return_zero_13);
  *s14 = slot(&pv3_get_global_info);
}

}  // extern "C"

#endif  // KDU_FULL_GRAPH_OBJECT

// The op-package machinery needs no graph.
#include "op/op_package.h"
#include "op/op_registry.h"
#include "op/package_params.h"

// These are C++ functions, so a package must call them with their C++ signatures;
// combine_pkg_op_name, for one, returns a std::string. The casts are written out because slot()
// exists only in the conditional part above.
extern "C" void pv3_load_op_package_functions(pv3_fn* s0, pv3_fn* s1, pv3_fn* s2, pv3_fn* s3, pv3_fn* s4,
                                              pv3_fn* s5, pv3_fn* s6) {
  *s0 = reinterpret_cast<pv3_fn>(&kora::combine_pkg_op_name);
  *s1 = reinterpret_cast<pv3_fn>(&kora::default_package_name);
  *s2 = reinterpret_cast<pv3_fn>(&kora::reset_package_registrations);
  *s3 = reinterpret_cast<pv3_fn>(&kora::register_package_name);
  *s4 = reinterpret_cast<pv3_fn>(&kora::register_package_ops);
  *s5 = reinterpret_cast<pv3_fn>(&kora::discard_package_tmp_entries);
  *s6 = reinterpret_cast<pv3_fn>(&kora::clear_package_tmp_maps);
}
