#pragma once
// The tables of runtime functions that op packages receive.
//
// pv3_load_functions fills 15 caller-supplied function-pointer slots with the
// graph entries below, in this order (the order is the interface: a package
// indexes the filled slots by position):
//
//    0 pv3_create_graph()                          -> handle or null
//    1 (returns 0)
//    2 pv3_deserialize_graph(blob, length)         -> handle or null
//    3 pv3_deserialize_opdefs(blob, length)        -> handle or null
//    4 pv3_serialize_graph(handle, buffer, length) -> int
//    5 pv3_serialize_opdefs(handle, buffer, length)-> int
//    6 pv3_set_option(handle, name, value)         -> int
//    7 pv3_teardown(handle)
//    8 pv3_set_active_event(handle, event)         -> int
//    9 pv3_get_last_execution_cycles(handle)       -> u64
//   10 pv3_get_run_trace_entry(handle, index, six out pointers) -> int
//   11 pv3_get_profiles(handle, events, count, yields, count)   -> int
//   12 pv3_get_profile_counts(handle, events out, yields out)   -> int
//   13 (returns 0; a function of its own)
//   14 pv3_get_global_info(out 32 bytes)
//
// A handle is the graph's CorvaneNNGraph interface; the entries turn it into
// the graph id (get_id) and call the graph call interface with it. Entries
// 0, 4 and 7 hold the process-wide execution mutex around their work.
//
// pv3_load_op_package_functions fills 7 slots with the op-package machinery:
// combine_pkg_op_name, default_package_name, reset_package_registrations,
// register_package_name, register_package_ops, discard_package_tmp_entries,
// clear_package_tmp_maps (namespace kora).
//
// Neither loader checks its slots or takes a lock; both may be called any
// number of times and store the same addresses each time.
#include <cstdint>

#include "kdu_export.h"

class CorvaneNNGraph;
struct optionpair;
struct corvane_nn_run_trace_record;

extern "C" {

// A function-pointer slot as the loaders fill it; the package casts each to
// the entry's type.
typedef void (*pv3_fn)(void);

KDU_EXPORT void pv3_load_functions(pv3_fn* s0, pv3_fn* s1, pv3_fn* s2, pv3_fn* s3, pv3_fn* s4, pv3_fn* s5,
                                   pv3_fn* s6, pv3_fn* s7, pv3_fn* s8, pv3_fn* s9, pv3_fn* s10, pv3_fn* s11,
                                   pv3_fn* s12, pv3_fn* s13, pv3_fn* s14);
KDU_EXPORT void pv3_load_op_package_functions(pv3_fn* s0, pv3_fn* s1, pv3_fn* s2, pv3_fn* s3, pv3_fn* s4,
                                              pv3_fn* s5, pv3_fn* s6);

// ---- the entries ----
CorvaneNNGraph* pv3_create_graph(void);
CorvaneNNGraph* pv3_create_graph_with_options(optionpair const* options, unsigned n);
int pv3_return_zero_1(void);
CorvaneNNGraph* pv3_deserialize_graph(void const* blob, unsigned length);
CorvaneNNGraph* pv3_deserialize_graph_with_options(void const* blob, unsigned length, optionpair const* options,
                                                   unsigned n);
CorvaneNNGraph* pv3_deserialize_opdefs(void const* blob, unsigned length);
CorvaneNNGraph* pv3_deserialize_opdefs_with_options(void const* blob, unsigned length, optionpair const* options,
                                                    unsigned n);
int pv3_serialize_graph(CorvaneNNGraph* h, void* buffer, unsigned length);
int pv3_serialize_opdefs(CorvaneNNGraph* h, void* buffer, unsigned length);
int pv3_set_option(CorvaneNNGraph* h, char const* name, char const* value);
void pv3_teardown(CorvaneNNGraph* h);
int pv3_set_active_event(CorvaneNNGraph* h, unsigned event);
unsigned long long pv3_get_last_execution_cycles(CorvaneNNGraph* h);
int pv3_get_run_trace_entry(CorvaneNNGraph* h, int index, unsigned* o1, unsigned* o2, unsigned* o3, unsigned* o4,
                            unsigned* o5, unsigned* o6);
int pv3_get_run_trace(CorvaneNNGraph* h, corvane_nn_run_trace_record* out, unsigned max);
int pv3_get_run_trace_info(CorvaneNNGraph* h, unsigned* count, unsigned* exec_tid, void* fetch);
int pv3_get_profiles(CorvaneNNGraph* h, void* events, unsigned event_max, void* yields, unsigned yield_max);
int pv3_get_profile_counts(CorvaneNNGraph* h, unsigned* events, unsigned* yields);
int pv3_return_zero_13(void);
void pv3_get_global_info(void* out);

}  // extern "C"

// Slot types of pv3_load_functions, for packages and tests.
namespace pv3 {
using create_graph_fn = CorvaneNNGraph* (*)();
using return_zero_fn = int (*)();
using deserialize_fn = CorvaneNNGraph* (*)(void const*, unsigned);
using serialize_fn = int (*)(CorvaneNNGraph*, void*, unsigned);
using set_option_fn = int (*)(CorvaneNNGraph*, char const*, char const*);
using teardown_fn = void (*)(CorvaneNNGraph*);
using set_active_event_fn = int (*)(CorvaneNNGraph*, unsigned);
using last_cycles_fn = unsigned long long (*)(CorvaneNNGraph*);
using run_trace_entry_fn = int (*)(CorvaneNNGraph*, int, unsigned*, unsigned*, unsigned*, unsigned*, unsigned*,
                                   unsigned*);
using get_profiles_fn = int (*)(CorvaneNNGraph*, void*, unsigned, void*, unsigned);
using profile_counts_fn = int (*)(CorvaneNNGraph*, unsigned*, unsigned*);
using global_info_fn = void (*)(void*);
inline constexpr unsigned kSlots = 15;
inline constexpr unsigned kOpPackageSlots = 7;
}  // namespace pv3
