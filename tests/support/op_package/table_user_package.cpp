// A small op package that drives graphs through the function table the
// runtime hands out (pv3_load_functions, resolved against the program that
// loads the package): it creates a graph and sets an option on it, loads a
// prepared blob, executes it through its handle, serialises it, reads its
// profile state and tears both graphs down.
#include "graph/graph.h"
#include "op/package_function_table.h"

#ifdef KDU_FULL_GRAPH_OBJECT

extern "C" {

struct table_user_report {
  int created;              // entry 0 gave a handle
  int set_option;           // entry 6 on the created graph
  int loaded;               // entry 2 gave a handle
  int status;               // the loaded graph's status
  int executed;             // the loaded graph's execute
  int serialized;           // entry 4 on the loaded graph with no buffer
  int serialized_opdefs;    // entry 5 on the created graph with no buffer
  unsigned run_events;      // entry 12 after the execute
  unsigned yields;
  int profiles;             // entry 11
  unsigned run_events_after;  // entry 12 after entry 11
  unsigned char info[32];   // entry 14
  int zero1, zero13;        // entries 1 and 13
};

__attribute__((visibility("default"))) int table_user_exercise(void const* blob, unsigned length,
                                                               table_user_report* r) {
  pv3_fn s[pv3::kSlots] = {};
  pv3_load_functions(&s[0], &s[1], &s[2], &s[3], &s[4], &s[5], &s[6], &s[7], &s[8], &s[9], &s[10], &s[11], &s[12],
                     &s[13], &s[14]);
  auto create = reinterpret_cast<pv3::create_graph_fn>(s[0]);
  auto deserialize = reinterpret_cast<pv3::deserialize_fn>(s[2]);
  auto serialize = reinterpret_cast<pv3::serialize_fn>(s[4]);
  auto serialize_opdefs = reinterpret_cast<pv3::serialize_fn>(s[5]);
  auto set_option = reinterpret_cast<pv3::set_option_fn>(s[6]);
  auto teardown = reinterpret_cast<pv3::teardown_fn>(s[7]);
  auto get_profiles = reinterpret_cast<pv3::get_profiles_fn>(s[11]);
  auto profile_counts = reinterpret_cast<pv3::profile_counts_fn>(s[12]);
  auto global_info = reinterpret_cast<pv3::global_info_fn>(s[14]);

  r->zero1 = reinterpret_cast<pv3::return_zero_fn>(s[1])();
  r->zero13 = reinterpret_cast<pv3::return_zero_fn>(s[13])();

  CorvaneNNGraph* made = create();
  r->created = made != nullptr;
  r->set_option = set_option(made, "run_trace_size", "64");
  r->serialized_opdefs = serialize_opdefs(made, nullptr, 0);

  CorvaneNNGraph* g = deserialize(blob, length);
  r->loaded = g != nullptr;
  if (g != nullptr) {
    r->status = g->get_status();
    r->executed = g->execute();
    r->serialized = serialize(g, nullptr, 0);
    profile_counts(g, &r->run_events, &r->yields);
    unsigned char events[64 * 4], yields[40 * 4];
    r->profiles = get_profiles(g, events, 4, yields, 4);
    unsigned y = 0;
    profile_counts(g, &r->run_events_after, &y);
  }
  global_info(r->info);
  teardown(g);
  teardown(made);
  return 0;
}

}  // extern "C"

#endif  // KDU_FULL_GRAPH_OBJECT
