/*
 * Checks a table of 221 named options against a second, hand-written list, then drives the options
 * object through its public routes. Values are pulled out as a variant through two read() helpers,
 * so one comparison covers both type and content, and differing() turns two option sets into the
 * list of keys that moved. The tests go from the key table and the defaults, through setting by
 * text, to typed access, the options record, the tag-based descriptors, and finally the steps that
 * fill defaults by level and by chip. Each test builds its own option objects, so they can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "graph/graph_options.h"
#include "serialize/options_record.h"
#include "string_tag.h"

namespace {

using Value = std::variant<int32_t, bool, double, std::string>;

// The documented keys in field order, each with its kind and its default.
struct ListedKey {
  // The pointer is used for lookup by name as well as for comparison with the key at the same
  // position in the real table.
  char const* name;
  // Compared separately from the default, so a key whose kind changes is reported even before its
  // value is read.
  GraphOptionKind kind;
  // The alternative held must agree with kind, because variants compare unequal when their
  // alternatives differ: int32_t(0) does not equal false, although both are zero.
  Value def;
};

// Order matters here: entry i is compared with key i of the real table, so a new option goes in at
// the position of its field, not at the end. Texts are spelled as std::string because under older
// variant rules a bare literal, being a pointer, would choose the bool alternative. The length
// assertion below, the count in the first test and its per-kind totals have to change along with
// an added or removed entry.
ListedKey const kListed[] = {
    {"O", GraphOptionKind::INT, int32_t(2)},
    {"initial_sequencer", GraphOptionKind::STRING, std::string()},
    {"df_subsequencer", GraphOptionKind::STRING, std::string()},
    {"df_dp_op_sort_mode", GraphOptionKind::STRING, std::string()},
    {"allocator_version", GraphOptionKind::STRING, std::string()},
    {"combined_df_stcut_flow", GraphOptionKind::INT, int32_t(-1)},
    {"sched_perf_range_limit", GraphOptionKind::INT, int32_t(-1)},
    {"can_fine_split", GraphOptionKind::INT, int32_t(0)},
    {"enable_sched_perf", GraphOptionKind::INT, int32_t(-1)},
    {"enable_cost_based", GraphOptionKind::INT, int32_t(-1)},
    {"enable_supertile", GraphOptionKind::INT, int32_t(-1)},
    {"enable_autothread", GraphOptionKind::INT, int32_t(-1)},
    {"op_pkg", GraphOptionKind::STRING, std::string()},
    {"debug_level", GraphOptionKind::INT, int32_t(-1)},
    {"op_debug", GraphOptionKind::BOOL, false},
    {"op_debug_dumpdir", GraphOptionKind::STRING, std::string()},
    {"quantize_graph", GraphOptionKind::BOOL, false},
    {"skip_optimize", GraphOptionKind::BOOL, false},
    {"graphviz_const", GraphOptionKind::BOOL, false},
    {"graphviz_before", GraphOptionKind::STRING, std::string()},
    {"graphviz_after", GraphOptionKind::STRING, std::string()},
    {"python_out", GraphOptionKind::STRING, std::string()},
    {"ocf_json_out", GraphOptionKind::STRING, std::string()},
    {"ocf_runlist_in", GraphOptionKind::STRING, std::string()},
    {"ocf_validate", GraphOptionKind::BOOL, false},
    {"python_detail", GraphOptionKind::BOOL, false},
    {"sequencer", GraphOptionKind::STRING, std::string()},
    {"serialize_out", GraphOptionKind::STRING, std::string()},
    {"serialize_in", GraphOptionKind::STRING, std::string()},
    {"nn_debug_graphs", GraphOptionKind::BOOL, false},
    {"nn_debug_tensors", GraphOptionKind::STRING, std::string()},
    {"defopt_log", GraphOptionKind::STRING, std::string()},
    {"graph_by_dependency_pprint", GraphOptionKind::STRING, std::string()},
    {"dump_graph_opt_passes", GraphOptionKind::BOOL, false},
    {"collect_timing", GraphOptionKind::BOOL, false},
    {"init_cache_clean", GraphOptionKind::INT, int32_t(0)},
    {"fold_relu_flag", GraphOptionKind::BOOL, true},
    {"ztu_short_conv_flag", GraphOptionKind::BOOL, true},
    {"perf_hysteresis", GraphOptionKind::BOOL, false},
    {"disable_wide_croutons", GraphOptionKind::BOOL, true},
    {"disable_tall_croutons", GraphOptionKind::BOOL, false},
    {"min_arch", GraphOptionKind::INT, int32_t(68)},
    {"tile_height", GraphOptionKind::INT, int32_t(8)},
    {"big_width_split", GraphOptionKind::INT, int32_t(256)},
    {"no_scale_weights", GraphOptionKind::BOOL, false},
    {"execution_priority", GraphOptionKind::INT, int32_t(192)},
    {"vtcm_mb", GraphOptionKind::INT, int32_t(4)},
    {"vtcm_page_mb", GraphOptionKind::INT, int32_t(0)},
    {"vtcm_size_for_tiling", GraphOptionKind::INT, int32_t(0)},
    {"vtcm_vwctrl", GraphOptionKind::INT, int32_t(0)},
    {"largest_memory_alloc_size", GraphOptionKind::INT, int32_t(1073741824)},
    {"sched_regions", GraphOptionKind::INT, int32_t(200)},
    {"sched_timeout", GraphOptionKind::INT, int32_t(1200000)},
    {"sched_full_retries", GraphOptionKind::INT, int32_t(3)},
    {"sched_afterburner", GraphOptionKind::BOOL, true},
    {"sched_outer_timeout", GraphOptionKind::INT, int32_t(3600000)},
    {"sched_abort_on_mistake", GraphOptionKind::BOOL, false},
    {"sched_fast_threshold_ratio", GraphOptionKind::DOUBLE, 0.75},
    {"sched_threshold_ratio", GraphOptionKind::DOUBLE, 0.75},
    {"sched_threshold_reduction_list", GraphOptionKind::STRING, std::string("0.15,0.15,0.15,0.15")},
    {"sched_early_out", GraphOptionKind::BOOL, true},
    {"sched_hint_depthwise", GraphOptionKind::BOOL, false},
    {"sched_delay_dma", GraphOptionKind::BOOL, true},
    {"sched_lower_threshold_ratio", GraphOptionKind::DOUBLE, 0.75},
    {"sched_random_cut_removal", GraphOptionKind::INT, int32_t(0)},
    {"sched_random_pick_ratio64", GraphOptionKind::INT, int32_t(0)},
    {"sched_discard_bad_scoring_cuts", GraphOptionKind::BOOL, false},
    {"sched_debug", GraphOptionKind::INT, int32_t(0)},
    {"sched_use_greedy_spill_fill", GraphOptionKind::INT, int32_t(2)},
    {"sched_regions_list", GraphOptionKind::STRING, std::string("200,400,200")},
    {"sched_timeout_list", GraphOptionKind::STRING, std::string()},
    {"sched_threshold_ratio_list", GraphOptionKind::STRING, std::string()},
    {"sched_early_out_list", GraphOptionKind::STRING, std::string()},
    {"sched_hint_depthwise_list", GraphOptionKind::STRING, std::string()},
    {"sched_random_pick_ratio64_list", GraphOptionKind::STRING, std::string()},
    {"df_por_dp_greedy_fallback_threshold", GraphOptionKind::INT, int32_t(5000)},
    {"df_spill_mode", GraphOptionKind::STRING, std::string("spill_furthest")},
    {"df_group_break_mode", GraphOptionKind::STRING, std::string("noast_yesbrk")},
    {"df_ddr_group_break", GraphOptionKind::BOOL, true},
    {"df_pin_mode", GraphOptionKind::STRING, std::string("default_pin")},
    {"df_op_sort_mode", GraphOptionKind::STRING, std::string("name")},
    {"df_generic_sort_mode", GraphOptionKind::STRING, std::string("name")},
    {"df_parallelism_enable", GraphOptionKind::INT, int32_t(-1)},
    {"df_parallelism_num_ztu", GraphOptionKind::INT, int32_t(4)},
    {"df_parallelism_num_cwu", GraphOptionKind::INT, int32_t(8)},
    {"df_parallelism_num_other", GraphOptionKind::INT, int32_t(8)},
    {"df_parallelism_num_total", GraphOptionKind::INT, int32_t(0)},
    {"df_sv_parallelism_enable", GraphOptionKind::BOOL, true},
    {"df_sv_parallelism_num_ztu", GraphOptionKind::INT, int32_t(8)},
    {"df_sv_parallelism_num_cwu", GraphOptionKind::INT, int32_t(8)},
    {"df_sv_parallelism_num_other", GraphOptionKind::INT, int32_t(8)},
    {"df_sv_parallelism_num_total", GraphOptionKind::INT, int32_t(0)},
    {"df_sv_max_tcm_ratio", GraphOptionKind::DOUBLE, 0.97},
    {"df_max_tcm_ratio", GraphOptionKind::DOUBLE, 0.9375},
    {"df_tcm_reduction_list", GraphOptionKind::STRING, std::string("0.0375,0.05,0.1,0.15")},
    {"df_max_ddr_ratio", GraphOptionKind::DOUBLE, 1.0},
    {"df_debug", GraphOptionKind::BOOL, false},
    {"df_remove_inplace", GraphOptionKind::INT, int32_t(-1)},
    {"df_inplace_termination_ratio", GraphOptionKind::DOUBLE, 0.0},
    {"df_global_sort", GraphOptionKind::BOOL, false},
    {"df_precompute_sort", GraphOptionKind::INT, int32_t(-1)},
    {"df_dp_largest_branch_first", GraphOptionKind::BOOL, false},
    {"df_dp_early_exit", GraphOptionKind::BOOL, true},
    {"df_max_greedy_perturb", GraphOptionKind::INT, int32_t(0)},
    {"df_sg_mapping_cost", GraphOptionKind::STRING, std::string("ddr_bytes")},
    {"df_dp_sg_reorder_cfg_sweep", GraphOptionKind::BOOL, false},
    {"df_dp_sg_reorder_cfg_sweep_early_exit", GraphOptionKind::BOOL, true},
    {"df_dp_sg_reorder_cfg_cost", GraphOptionKind::STRING, std::string("ddr_bytes")},
    {"df_sv_enable_dma_prefetch", GraphOptionKind::BOOL, true},
    {"df_sv_parallelism_dma_prefetch_distance", GraphOptionKind::INT, int32_t(4)},
    {"df_enable_dma_prefetch", GraphOptionKind::BOOL, false},
    {"df_parallelism_dma_prefetch_distance", GraphOptionKind::INT, int32_t(4)},
    {"seq_select_confidence_threshold", GraphOptionKind::INT, int32_t(0)},
    {"allocator_images", GraphOptionKind::STRING, std::string()},
    {"sched_perf_images", GraphOptionKind::STRING, std::string()},
    {"source_destructive_ops", GraphOptionKind::BOOL, false},
    {"remove_null_exec", GraphOptionKind::BOOL, true},
    {"relaxed_precision_flag", GraphOptionKind::BOOL, false},
    {"fused_activations_flag", GraphOptionKind::BOOL, false},
    {"force_conv_fusion", GraphOptionKind::BOOL, false},
    {"enable_dlbc", GraphOptionKind::BOOL, false},
    {"multiple_compression_formats", GraphOptionKind::BOOL, false},
    {"run_trace_size", GraphOptionKind::INT, int32_t(0)},
    {"skip_pmus", GraphOptionKind::BOOL, false},
    {"is_gather_scatter_disabled", GraphOptionKind::BOOL, false},
    {"cortimate", GraphOptionKind::BOOL, false},
    {"simulator_cost_source", GraphOptionKind::STRING, std::string("model")},
    {"simulator_cost_file", GraphOptionKind::STRING, std::string()},
    {"simulator_cost_file_path_prefix", GraphOptionKind::STRING, std::string()},
    {"simulator_cost_csv_cost_column_name", GraphOptionKind::STRING, std::string("used cost")},
    {"simulator_debug", GraphOptionKind::BOOL, false},
    {"simulator_model_stats", GraphOptionKind::STRING, std::string()},
    {"enable_sim_rate_negotiation", GraphOptionKind::BOOL, true},
    {"sim_chip_params", GraphOptionKind::STRING, std::string()},
    {"sim_core_freq", GraphOptionKind::DOUBLE, 0.0},
    {"sim_dma_freq", GraphOptionKind::DOUBLE, 0.0},
    {"sim_cnoc_freq", GraphOptionKind::DOUBLE, 0.0},
    {"sim_memnoc_freq", GraphOptionKind::DOUBLE, 0.0},
    {"sim_ddr_freq", GraphOptionKind::DOUBLE, 0.0},
    {"sim_master_port_width", GraphOptionKind::INT, int32_t(0)},
    {"sim_slave_port_width", GraphOptionKind::INT, int32_t(0)},
    {"sim_cnoc_width", GraphOptionKind::INT, int32_t(0)},
    {"sim_memnoc_width", GraphOptionKind::INT, int32_t(0)},
    {"sim_ddr_width", GraphOptionKind::INT, int32_t(0)},
    {"sim_master_port_channels", GraphOptionKind::INT, int32_t(0)},
    {"sim_slave_port_channels", GraphOptionKind::INT, int32_t(0)},
    {"sim_cnoc_channels", GraphOptionKind::INT, int32_t(0)},
    {"sim_memnoc_port_channels", GraphOptionKind::INT, int32_t(0)},
    {"sim_ddr_channels", GraphOptionKind::INT, int32_t(0)},
    {"sim_cnoc_efficiency", GraphOptionKind::DOUBLE, 0.0},
    {"sim_ddr_efficiency", GraphOptionKind::DOUBLE, 0.0},
    {"force_use_contention_simulator", GraphOptionKind::BOOL, false},
    {"simulator_trace_initial", GraphOptionKind::STRING, std::string()},
    {"simulator_trace_post_alloc", GraphOptionKind::STRING, std::string()},
    {"simulator_trace_final", GraphOptionKind::STRING, std::string()},
    {"simulator_trace_links", GraphOptionKind::BOOL, false},
    {"cb_min_eligible_ops", GraphOptionKind::INT, int32_t(531)},
    {"cb_max_missing_op_costs", GraphOptionKind::INT, int32_t(-1)},
    {"cb_max_runlist_size", GraphOptionKind::INT, int32_t(400000)},
    {"cb_skip_if_svf", GraphOptionKind::BOOL, false},
    {"cb_enable_retry", GraphOptionKind::BOOL, true},
    {"cb_pre_alloc", GraphOptionKind::BOOL, true},
    {"cb_pre_alloc_threshold", GraphOptionKind::INT, int32_t(530000000)},
    {"cb_post_alloc", GraphOptionKind::BOOL, true},
    {"cb_pre_alloc_debug", GraphOptionKind::STRING, std::string()},
    {"cb_post_alloc_debug", GraphOptionKind::STRING, std::string()},
    {"cb_tcm_threshold", GraphOptionKind::DOUBLE, 0.85},
    {"use_global_cbo_method", GraphOptionKind::BOOL, false},
    {"autothread_size_kb", GraphOptionKind::INT, int32_t(256)},
    {"supertile_autothread_only", GraphOptionKind::BOOL, false},
    {"supertile_max_size_kb", GraphOptionKind::INT, int32_t(256)},
    {"supertile_verbose", GraphOptionKind::BOOL, false},
    {"supertile_cwu_ntiles", GraphOptionKind::INT, int32_t(0)},
    {"supertile_ztu_ntiles", GraphOptionKind::INT, int32_t(0)},
    {"tiledist_min_tiles_per_kdu", GraphOptionKind::INT, int32_t(1)},
    {"tiledist_stats_enable", GraphOptionKind::INT, int32_t(0)},
    {"tiledist_flow", GraphOptionKind::INT, int32_t(0)},
    {"group_graph_split_by_input", GraphOptionKind::INT, int32_t(0)},
    {"tcm_calc_method", GraphOptionKind::INT, int32_t(1)},
    {"tcm_calc_debug_enable", GraphOptionKind::BOOL, true},
    {"tcm_calc_debug_dump", GraphOptionKind::BOOL, false},
    {"tcm_calc_checker_diff_enable", GraphOptionKind::BOOL, false},
    {"tcm_calc_recorder_enable", GraphOptionKind::BOOL, false},
    {"output_kdu_id", GraphOptionKind::INT, int32_t(0)},
    {"serialize_filename", GraphOptionKind::STRING, std::string()},
    {"tiledist_sideload_file", GraphOptionKind::STRING, std::string()},
    {"rewrite_log", GraphOptionKind::STRING, std::string()},
    {"optimizer_only", GraphOptionKind::BOOL, false},
    {"soc_type", GraphOptionKind::STRING, std::string()},
    {"num_kdus", GraphOptionKind::INT, int32_t(1)},
    {"cwu_threads", GraphOptionKind::INT, int32_t(0)},
    {"ztu_threads", GraphOptionKind::INT, int32_t(0)},
    {"num_dma", GraphOptionKind::INT, int32_t(0)},
    {"freq_core", GraphOptionKind::DOUBLE, 0.0},
    {"freq_cnoc", GraphOptionKind::DOUBLE, 0.0},
    {"freq_mnoc", GraphOptionKind::DOUBLE, 0.0},
    {"freq_ddr", GraphOptionKind::DOUBLE, 0.0},
    {"freq_dma", GraphOptionKind::DOUBLE, 0.0},
    {"freq_ztu", GraphOptionKind::DOUBLE, 0.0},
    {"ztu_scale_factor", GraphOptionKind::DOUBLE, 0.0},
    {"training_freq_core", GraphOptionKind::DOUBLE, 0.0},
    {"training_freq_ztu", GraphOptionKind::DOUBLE, 0.0},
    {"width_mp", GraphOptionKind::INT, int32_t(0)},
    {"width_sp", GraphOptionKind::INT, int32_t(0)},
    {"width_cnoc", GraphOptionKind::INT, int32_t(0)},
    {"width_mnoc", GraphOptionKind::INT, int32_t(0)},
    {"width_ddr", GraphOptionKind::INT, int32_t(0)},
    {"channel_mp", GraphOptionKind::INT, int32_t(0)},
    {"channel_sp", GraphOptionKind::INT, int32_t(0)},
    {"channel_cnoc", GraphOptionKind::INT, int32_t(0)},
    {"channel_mnoc", GraphOptionKind::INT, int32_t(0)},
    {"channel_ddr", GraphOptionKind::INT, int32_t(0)},
    {"efficiency_cnoc", GraphOptionKind::DOUBLE, 0.0},
    {"efficiency_ddr", GraphOptionKind::DOUBLE, 0.0},
    {"kdu_cycle_freq", GraphOptionKind::INT, int32_t(17000)},
    {"cnoc_cycle_freq", GraphOptionKind::INT, int32_t(17000)},
    {"cross_cycle_freq", GraphOptionKind::INT, int32_t(17000)},
    {"payload_factor", GraphOptionKind::DOUBLE, 1.0},
    {"db_read_factor", GraphOptionKind::DOUBLE, 1.0},
    {"db_write_no_mc_factor", GraphOptionKind::DOUBLE, 1.0},
    {"db_write_mc_factor", GraphOptionKind::DOUBLE, 1.0},
};
// The first test indexes this table with positions from the real key table, whose size it asserts
// to be 221. Together the two checks keep that index inside the array.
static_assert(std::size(kListed) == 221);

// Reads one field through its untyped address. The kind alone decides the cast, so a key whose
// kind disagreed with the type of its field would be read as the wrong type. The returned
// alternative follows the kind: an INT key gives int32_t, a BOOL key gives bool, and so on.
Value read(GraphOptions const& o, GraphOptionKey const& k) {
  void const* f = k.field_of(o);
  switch (k.kind) {
    case GraphOptionKind::INT:
      return *static_cast<int32_t const*>(f);
    case GraphOptionKind::BOOL:
      return *static_cast<bool const*>(f);
    case GraphOptionKind::DOUBLE:
      return *static_cast<double const*>(f);
    case GraphOptionKind::STRING:
      return *static_cast<std::string const*>(f);
  }
  // Reached only for a kind outside the four cases. The empty braces give the first alternative,
  // int32_t(0).
  return {};
}

// Finds the key by name and hands over to the overload above. An unknown name is recorded with
// EXPECT_NE, since the fatal ASSERT forms need a function returning void. The fallback Value() is
// int32_t(0), which could equal an expected integer, so it is the recorded failure and not the
// returned value that exposes a wrong name.
Value read(GraphOptions const& o, char const* name) {
  GraphOptionKey const* k = find_graph_option_key(name);
  EXPECT_NE(k, nullptr) << name;
  return k ? read(o, *k) : Value();
}

// Keys whose value differs between two option sets.
std::vector<std::string> differing(GraphOptions const& a, GraphOptions const& b) {
  // Names are collected in key-table order, which lets callers compare the result with an exact
  // vector. Both sides are read through the same key and so hold the same alternative; only the
  // content can differ.
  std::vector<std::string> out;
  for (GraphOptionKey const& k : graph_option_keys())
    if (read(a, k) != read(b, k)) out.push_back(k.name);
  return out;
}

// Walks the real key table and the listed one in step, and checks that names, kinds, lookup and
// field addresses agree.
TEST(GraphOptionKeys, ListHas221KeysOfTheStatedKindsInFieldOrder) {
  ASSERT_EQ(kGraphOptionCount, 221u);
  auto keys = graph_option_keys();
  // Fatal on purpose: the loop below uses the index on kListed as well, and a longer key table
  // would run past its end.
  ASSERT_EQ(keys.size(), 221u);
  // Indexed by the numeric value of the kind, which requires the four kinds to have the values 0
  // to 3. A fifth kind needs a larger array.
  unsigned counts[4] = {};
  std::set<std::string> names;
  // Needed only for its addresses; no value is read from it in this test.
  GraphOptions o;
  // Null marks the first key, which has no predecessor to be compared with.
  char const* prev = nullptr;
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_STREQ(keys[i].name, kListed[i].name);
    EXPECT_EQ(keys[i].kind, kListed[i].kind) << keys[i].name;
    // Compares addresses, not contents: the lookup has to return the entry inside the table
    // itself. The chip test further down relies on this when it subtracts the start of the table
    // to get an index. Two entries with the same name would also fail here, since one lookup
    // cannot return both.
    EXPECT_EQ(find_graph_option_key(keys[i].name), &keys[i]);
    names.insert(keys[i].name);
    ++counts[unsigned(keys[i].kind)];
    // Fields are laid out in key order.
    char const* f = static_cast<char const*>(keys[i].field_of(o));
    // This check and the next keep the address within the object, so a field_of that pointed into
    // other storage would be noticed.
    EXPECT_GE(f, reinterpret_cast<char const*>(&o));
    EXPECT_LT(f, reinterpret_cast<char const*>(&o) + sizeof(o));
    if (prev) {
      // Strictly increasing addresses also prove that no two keys share a field.
      EXPECT_LT(prev, f) << keys[i].name;
    }
    prev = f;
  }
  // The set drops duplicates, so a size of 221 means that the names are distinct.
  EXPECT_EQ(names.size(), 221u);
  // The four totals add up to the whole table: 85 + 57 + 30 + 49 = 221. Changing the kind of one
  // option moves two of them.
  EXPECT_EQ(counts[unsigned(GraphOptionKind::INT)], 85u);
  EXPECT_EQ(counts[unsigned(GraphOptionKind::BOOL)], 57u);
  EXPECT_EQ(counts[unsigned(GraphOptionKind::DOUBLE)], 30u);
  EXPECT_EQ(counts[unsigned(GraphOptionKind::STRING)], 49u);
  EXPECT_STREQ(keys.front().name, "O");
  EXPECT_STREQ(keys.back().name, "db_write_mc_factor");
}

// Looks each key up by name rather than by position, so a default is still checked against the
// right field if the order has gone wrong. Doubles are compared exactly, which holds because both
// sides come from the same decimal literal when the default is right.
TEST(GraphOptionKeys, EveryFieldStartsAtItsListedDefault) {
  GraphOptions o;
  for (ListedKey const& k : kListed) EXPECT_EQ(read(o, k.name), k.def) << k.name;
}

// Repeats some of the defaults as a second set of literals. Changing one of these defaults
// therefore means editing this list as well as kListed, which makes an accidental change of both
// the code and the table harder to overlook.
TEST(GraphOptionKeys, SpotDefaults) {
  GraphOptions o;
  struct Spot {
    char const* name;
    Value v;
  };
  const Spot spots[] = {
      {"O", int32_t(2)},
      {"combined_df_stcut_flow", int32_t(-1)},
      {"can_fine_split", int32_t(0)},
      {"debug_level", int32_t(-1)},
      {"op_debug", false},
      {"fold_relu_flag", true},
      {"ztu_short_conv_flag", true},
      {"disable_wide_croutons", true},
      {"disable_tall_croutons", false},
      {"min_arch", int32_t(68)},
      {"tile_height", int32_t(8)},
      {"big_width_split", int32_t(256)},
      {"execution_priority", int32_t(192)},
      {"vtcm_mb", int32_t(4)},
      {"vtcm_page_mb", int32_t(0)},
      {"largest_memory_alloc_size", int32_t(1073741824)},
      {"sched_timeout", int32_t(1200000)},
      {"sched_outer_timeout", int32_t(3600000)},
      {"sched_fast_threshold_ratio", 0.75},
      {"sched_threshold_reduction_list", std::string("0.15,0.15,0.15,0.15")},
      {"sched_regions_list", std::string("200,400,200")},
      {"sched_timeout_list", std::string()},
      {"df_spill_mode", std::string("spill_furthest")},
      {"df_group_break_mode", std::string("noast_yesbrk")},
      {"df_sv_max_tcm_ratio", 0.97},
      {"df_max_tcm_ratio", 0.9375},
      {"df_tcm_reduction_list", std::string("0.0375,0.05,0.1,0.15")},
      {"df_max_ddr_ratio", 1.0},
      {"df_inplace_termination_ratio", 0.0},
      {"simulator_cost_csv_cost_column_name", std::string("used cost")},
      {"cb_min_eligible_ops", int32_t(531)},
      {"cb_pre_alloc_threshold", int32_t(530000000)},
      {"cb_tcm_threshold", 0.85},
      {"op_pkg", std::string()},
      {"nn_debug_graphs", false},
      {"nn_debug_tensors", std::string()},
      {"perf_hysteresis", false},
      {"enable_dlbc", false},
      {"run_trace_size", int32_t(0)},
      {"cwu_threads", int32_t(0)},
      {"num_kdus", int32_t(1)},
      {"kdu_cycle_freq", int32_t(17000)},
      {"db_write_mc_factor", 1.0},
  };
  for (Spot const& s : spots) EXPECT_EQ(read(o, s.name), s.v) << s.name;
  // Fields by name, as the graph reads them.
  EXPECT_EQ(o.vtcm_mb, 4);
  // Uses the member directly, so renaming the field breaks the build here even if its text key
  // stays the same.
  EXPECT_EQ(o.O, 2);
  EXPECT_TRUE(o.op_pkg.empty());
}

// Pins the layout to 16 bytes, four 32-bit words, with the name in the first two and the value
// starting at the third. Adding, reordering or resizing a member fails here.
TEST(GraphOptionPair, IsFourWords) {
  EXPECT_EQ(sizeof(optionpair), 16u);
  EXPECT_EQ(offsetof(optionpair, name), 0u);
  EXPECT_EQ(offsetof(optionpair, value), 8u);
}

// Fixes what set() stores for a given text, depending on the kind of the key. Text that is no
// number is accepted and converts to zero, so the return value tells only whether the key was
// found.
TEST(GraphOptionsSet, ConvertsTextByKind) {
  struct Case {
    char const* name;
    char const* text;
    Value v;
  };
  // Integers follow C prefix rules: "010" is octal and gives 8, while "08" stops at the 8, no
  // octal digit, and gives 0. The conversion is done in 64 bits and then cut: 4294967295 is
  // 0xFFFFFFFF and becomes -1, 0x100000005 keeps its low half and becomes 5. Flags are tested
  // before any cut, which is why 0x100000000 is true for a flag although the same kind of cut
  // would leave 0 for an integer.
  const Case cases[] = {
      // integers: automatic base, sign, no error detection, cut to 32 bits
      {"vtcm_mb", "0x10", int32_t(16)},
      {"vtcm_mb", "abc", int32_t(0)},
      {"vtcm_mb", "", int32_t(0)},
      {"vtcm_mb", "010", int32_t(8)},
      {"vtcm_mb", "08", int32_t(0)},
      {"vtcm_mb", "12abc", int32_t(12)},
      {"vtcm_mb", "  42", int32_t(42)},
      {"vtcm_mb", "+7", int32_t(7)},
      {"execution_priority", "-1", int32_t(-1)},
      {"execution_priority", "-2147483648", int32_t(INT_MIN)},
      {"execution_priority", "4294967295", int32_t(-1)},
      {"execution_priority", "4294967296", int32_t(0)},
      {"execution_priority", "0x100000005", int32_t(5)},
      {"execution_priority", "99999999999999999999999", int32_t(-1)},  // saturates, then cut
      // flags: nonzero 64-bit value
      {"op_debug", "2", true},
      {"op_debug", "0", false},
      {"op_debug", "-1", true},
      {"op_debug", "0x100000000", true},  // low 32 bits are zero
      {"op_debug", "true", false},
      {"fold_relu_flag", "0", false},
      // floating point
      {"sched_threshold_ratio", "0.5", 0.5},
      {"sched_threshold_ratio", "-2.5e-1", -0.25},
      {"sched_threshold_ratio", "1e3xyz", 1000.0},
      {"sched_threshold_ratio", "x", 0.0},
      // text: unchanged, lists not split
      {"op_pkg", "a.so, b.so", std::string("a.so, b.so")},
      {"sched_regions_list", "1,2,3", std::string("1,2,3")},
      {"df_spill_mode", "", std::string()},
  };
  for (Case const& c : cases) {
    // A fresh object for each case, so that a value left by an earlier case for the same key
    // cannot satisfy a later one.
    GraphOptions o;
    // Zero is expected even for texts such as "abc" or the empty one, because a conversion that
    // finds no digits is not an error.
    EXPECT_EQ(o.set(c.name, c.text), 0) << c.name << "=" << c.text;
    EXPECT_EQ(read(o, c.name), c.v) << c.name << "=" << c.text;
  }
}

// The second call replaces the first value outright, whichever notation each used: 3 is stored
// first, then 0x2 leaves 2.
TEST(GraphOptionsSet, LaterValueOverridesEarlier) {
  GraphOptions o;
  EXPECT_EQ(o.set("cwu_threads", "3"), 0);
  EXPECT_EQ(o.set("cwu_threads", "0x2"), 0);
  EXPECT_EQ(o.cwu_threads, 2);
}

// Names have to match exactly. The list tries another letter case, blanks and a tab around the
// name, a mere prefix of a key, the empty name, and "o" where the key is "O".
TEST(GraphOptionsSet, NameThatIsNoKeyChangesNothing) {
  const GraphOptions pristine;
  for (char const* name : {"VTCM_MB", "vtcm_mb ", " vtcm_mb", "vtcm", "", "o", "vtcm_mb\t"}) {
    GraphOptions o;
    // The text "7" would convert for any kind of key, so the -1 can only come from the name.
    EXPECT_EQ(o.set(name, "7"), -1) << '"' << name << '"';
    EXPECT_TRUE(differing(o, pristine).empty()) << name;
  }
  GraphOptions o;
  // A null name is answered like an unknown one, with -1 and no field touched.
  EXPECT_EQ(o.set(nullptr, "7"), -1);
  EXPECT_TRUE(differing(o, pristine).empty());
}

// A null value counts as a real assignment and does not mean "keep the default": vtcm_mb goes from
// 4 to 0, and df_spill_mode loses its default text.
TEST(GraphOptionsSet, NullValueReadsAsEmptyText) {
  GraphOptions o;
  EXPECT_EQ(o.set("vtcm_mb", nullptr), 0);
  EXPECT_EQ(o.vtcm_mb, 0);
  EXPECT_EQ(o.set("df_spill_mode", nullptr), 0);
  EXPECT_EQ(o.df_spill_mode, "");
}

// Setting a key changes its own field and no other.
TEST(GraphOptionsSet, EveryKeyReachesOnlyItsField) {
  // Kept untouched as the reference; each pass below changes one key of a new object and compares
  // the two.
  const GraphOptions pristine;
  for (GraphOptionKey const& k : graph_option_keys()) {
    GraphOptions o;
    Value want;
    // Given a value in each of the four cases below. The new value must differ from the default in
    // every case, otherwise differing() would return an empty list and the last check would fail.
    char const* text = nullptr;
    switch (k.kind) {
      case GraphOptionKind::INT:
        text = "12345";
        want = int32_t(12345);
        // Switches to a second number should an option ever have 12345 as its default.
        if (read(pristine, k) == want) text = "54321", want = int32_t(54321);
        break;
      case GraphOptionKind::BOOL:
        // Flags start out as true in some keys and false in others, so the opposite of the default
        // is computed instead of using a fixed value.
        want = !std::get<bool>(read(pristine, k));
        text = std::get<bool>(want) ? "1" : "0";
        break;
      case GraphOptionKind::DOUBLE:
        // 0.125 is a power of two and so has an exact binary form, which makes the equality check
        // exact. No listed double has it as its default; a new option that did would need another
        // number here.
        text = "0.125";
        want = 0.125;
        break;
      case GraphOptionKind::STRING:
        text = "changed";
        want = std::string("changed");
        break;
    }
    ASSERT_EQ(o.set(k.name, text), 0) << k.name;
    EXPECT_EQ(read(o, k), want) << k.name;
    // Compares the entire list, not just whether the key is in it. A write that spilled into a
    // neighbouring field would add a second name and fail.
    EXPECT_EQ(differing(o, pristine), std::vector<std::string>{k.name});
  }
}

// The typed accessors return the address of the member itself, not of a copy, and null when the
// key is unknown or is of another kind. Callers have to check for null before they dereference the
// result.
TEST(GraphOptionsFields, TypedAccessByName) {
  GraphOptions o;
  ASSERT_NE(o.int_field("vtcm_mb"), nullptr);
  EXPECT_EQ(o.int_field("vtcm_mb"), &o.vtcm_mb);
  EXPECT_EQ(o.bool_field("op_debug"), &o.op_debug);
  EXPECT_EQ(o.double_field("payload_factor"), &o.payload_factor);
  EXPECT_EQ(o.string_field("op_pkg"), &o.op_pkg);
  // No conversion between kinds takes place: a flag is not offered as an integer, even though its
  // value could be expressed as one.
  EXPECT_EQ(o.int_field("op_debug"), nullptr);      // a flag, not an int
  EXPECT_EQ(o.string_field("vtcm_mb"), nullptr);    // an int, not a text
  EXPECT_EQ(o.double_field("no_such_key"), nullptr);
  // Goes through a const reference to show that read-only access reaches the same member.
  GraphOptions const& c = o;
  EXPECT_EQ(c.bool_field("perf_hysteresis"), &o.perf_hysteresis);
}

// Reads the options through the interface from which the options record is written. Unlike the
// pointer accessors above, it reports a wrong kind or an unknown name as a zero, false or empty
// value, so a caller cannot tell such a key from one that really holds that value.
TEST(GraphOptionsFields, AnswerTheOptionsRecordByKeyAndType) {
  GraphOptions o;
  // A reference to the same object, not a snapshot: the set() further down is seen through v.
  kora::OptionsRecordValues const& v = o;
  EXPECT_EQ(v.int_option("vtcm_mb"), 4);
  EXPECT_EQ(v.size_option("largest_memory_alloc_size"), size_t(1073741824));
  EXPECT_TRUE(v.bool_option("fold_relu_flag"));
  EXPECT_EQ(v.double_option("df_max_tcm_ratio"), 0.9375);
  EXPECT_EQ(v.text_option("df_spill_mode"), "spill_furthest");
  // A key of another kind, or none, reads as nothing.
  EXPECT_EQ(v.int_option("op_debug"), 0);
  // vtcm_mb holds 4 here, so a conversion from integer to flag would give true. False shows that
  // the kind is checked first.
  EXPECT_FALSE(v.bool_option("vtcm_mb"));
  EXPECT_EQ(v.double_option("nope"), 0.0);
  EXPECT_EQ(v.text_option("vtcm_mb"), "");
  o.set("largest_memory_alloc_size", "-1");
  // The stored -1 passes through an unsigned 32-bit value on its way to size_t. Widening it with
  // its sign would set all 64 bits where size_t is that wide, and the result would be a different
  // number.
  EXPECT_EQ(v.size_option("largest_memory_alloc_size"), size_t(0xFFFFFFFFu));

  // Every key the record writes is an option of the matching kind.
  unsigned n = 0;
  kora::OptionsRecordKey const* keys = kora::options_record_keys(&n);
  // Without at least one key the loop below would check nothing and still pass.
  ASSERT_GT(n, 0u);
  for (unsigned i = 0; i < n; ++i) {
    GraphOptionKey const* k = find_graph_option_key(keys[i].key);
    ASSERT_NE(k, nullptr) << keys[i].key;
    // INT is the expectation for any type letter other than the three handled in the switch, so a
    // record key with a new letter is required to be an integer option until a case is added for
    // it.
    GraphOptionKind want = GraphOptionKind::INT;
    switch (keys[i].type) {
      case 'b': want = GraphOptionKind::BOOL; break;
      case 'd': want = GraphOptionKind::DOUBLE; break;
      case 's': want = GraphOptionKind::STRING; break;
      default: break;
    }
    EXPECT_EQ(k->kind, want) << keys[i].key;
  }
  GraphOptions changed;
  changed.set("vtcm_mb", "8");
  // Changing vtcm_mb from 4 to 8 has to show up in the text, which proves that the string is built
  // from the values passed in and not from the defaults.
  EXPECT_NE(kora::make_options_string(o), kora::make_options_string(changed));
}

// Only a small part of the options can also be found by string tag. By the table above, the
// registered ones are five integers and nine flags, with no text or floating-point option among
// them.
TEST(GraphOptionDescriptors, FourteenRegisteredNames) {
  char const* const registered[] = {
      "can_fine_split",         "min_arch",          "tile_height",         "big_width_split",
      "autothread_size_kb",     "fold_relu_flag",    "ztu_short_conv_flag", "disable_wide_croutons",
      "disable_tall_croutons",  "no_scale_weights",  "relaxed_precision_flag", "fused_activations_flag",
      "force_conv_fusion",      "is_gather_scatter_disabled"};
  // Collects the field offsets to show that no two descriptors point at the same field. A copied
  // entry with its old offset would leave fewer than 14.
  std::set<unsigned> offsets;
  for (char const* name : registered) {
    kora::GraphOptionDescriptor const* d = kora::find_graph_option(kora::string_tag_t::map_str(name));
    ASSERT_NE(d, nullptr) << name;
    offsets.insert(d->offset);
  }
  EXPECT_EQ(offsets.size(), 14u);
  // The first four are valid option keys without a descriptor, so being accepted by set() does not
  // imply being found by tag.
  for (char const* name : {"vtcm_mb", "cwu_threads", "op_pkg", "sched_threshold_ratio", ""})
    EXPECT_EQ(kora::find_graph_option(kora::string_tag_t::map_str(name)), nullptr) << name;
}

// The caller picks the result type and the accessor converts the stored integer or flag to it. The
// return value tells whether anything was found and converted.
TEST(GraphOptionDescriptors, ReadConvertedByType) {
  using kora::get_graph_option;
  using kora::string_tag_t;
  GraphOptions o;
  // Starts at a value that no step here expects, so the 1.0 below must have been written by the
  // call.
  float f = -5.0f;
  EXPECT_TRUE(get_graph_option<float>(o, string_tag_t::map_str("fold_relu_flag"), &f));
  EXPECT_EQ(f, 1.0f);
  int i = 77;
  // A name that is not registered returns false but still writes to the output, which goes from 77
  // to 0. Code that wants to keep its own default must therefore test the result before using the
  // variable.
  EXPECT_FALSE(get_graph_option<int>(o, string_tag_t::map_str("vtcm_mb"), &i));  // not registered
  EXPECT_EQ(i, 0);
  EXPECT_TRUE(get_graph_option<int>(o, string_tag_t::map_str("min_arch"), &i));
  EXPECT_EQ(i, 68);
  EXPECT_TRUE(get_graph_option<float>(o, string_tag_t::map_str("big_width_split"), &f));
  EXPECT_EQ(f, 256.0f);

  o.set("tile_height", "-1");
  unsigned u = 0;
  EXPECT_TRUE(get_graph_option<unsigned>(o, string_tag_t::map_str("tile_height"), &u));
  // The same stored -1 is read twice: as unsigned it wraps to 0xFFFFFFFF, as int it stays -1.
  EXPECT_EQ(u, 0xFFFFFFFFu);
  EXPECT_TRUE(get_graph_option<int>(o, string_tag_t::map_str("tile_height"), &i));
  EXPECT_EQ(i, -1);

  o.set("fold_relu_flag", "0");
  o.set("is_gather_scatter_disabled", "5");
  EXPECT_TRUE(get_graph_option<int>(o, string_tag_t::map_str("fold_relu_flag"), &i));
  EXPECT_EQ(i, 0);
  EXPECT_TRUE(get_graph_option<unsigned>(o, string_tag_t::map_str("is_gather_scatter_disabled"), &u));
  // The flag was set from "5" but keeps only true, so it reads back as 1 and the original number
  // is lost.
  EXPECT_EQ(u, 1u);

  // Each descriptor reads its own field.
  o.set("can_fine_split", "11");
  // Two different numbers in two fields, so that descriptors with swapped offsets would be
  // noticed.
  o.set("autothread_size_kb", "12");
  EXPECT_TRUE(get_graph_option<int>(o, string_tag_t::map_str("can_fine_split"), &i));
  EXPECT_EQ(i, 11);
  EXPECT_TRUE(get_graph_option<int>(o, string_tag_t::map_str("autothread_size_kb"), &i));
  EXPECT_EQ(i, 12);

  // A type code the accessors do not know converts nothing.
  kora::GraphOptionDescriptor const* d = kora::find_graph_option(string_tag_t::map_str("min_arch"));
  ASSERT_NE(d, nullptr);
  int out = 3;
  // Calls the accessor directly with a type code it does not handle. It returns false and leaves
  // the output alone, in contrast to the lookup of an unregistered name above, which clears it.
  // Had min_arch been converted, the output would be 68.
  EXPECT_FALSE(d->accessor(o, d->offset, 3, &out));
  EXPECT_EQ(out, 3);
}

// Looks up a tag after the registry has been built again and expects the default of 8. The
// variable starts at 0, so the 8 must come from the lookup.
TEST(GraphOptionDescriptors, RebuildHookKeepsTheRegistry) {
  kora::rebuild_graph_option_registry_for_test();
  GraphOptions o;
  int i = 0;
  EXPECT_TRUE(kora::get_graph_option<int>(o, kora::string_tag_t::map_str("tile_height"), &i));
  EXPECT_EQ(i, 8);
}

// Ten fields depend on the level, and their listed defaults, the empty text or -1, stand for "not
// set". The first part lets the level fill all ten for levels 0 to 3; the second sets four of them
// beforehand and checks that these survive.
TEST(GraphOptionDefaults, LevelFillsOnlyUnsetFields) {
  struct Case {
    int level;
    char const *sub, *sort, *alloc;
    // The cost column serves three fields, since enable_cost_based, enable_supertile and
    // enable_autothread are expected to be equal at each level.
    int stcut, sched_perf, cost;
  };
  const Case cases[] = {
      {0, "por_maximal_perturbed", "name", "simple", 0, 1, 0},
      {1, "por_maximal_perturbed", "name", "reserving", 0, 1, 0},
      {2, "por_dp", "overlap", "reserving", 1, 1, 0},
      {3, "por_dp", "overlap", "reserving", 1, 0, 1},
  };
  for (Case const& c : cases) {
    GraphOptions o;
    // The level must be in place before the defaults are applied, because the call reads it to
    // choose the values.
    o.O = c.level;
    o.apply_level_defaults();
    EXPECT_EQ(o.initial_sequencer, "df");
    EXPECT_EQ(o.df_subsequencer, c.sub) << c.level;
    EXPECT_EQ(o.df_dp_op_sort_mode, c.sort) << c.level;
    EXPECT_EQ(o.allocator_version, c.alloc) << c.level;
    EXPECT_EQ(o.combined_df_stcut_flow, c.stcut) << c.level;
    EXPECT_EQ(o.sched_perf_range_limit, 96);
    EXPECT_EQ(o.enable_sched_perf, c.sched_perf) << c.level;
    EXPECT_EQ(o.enable_cost_based, c.cost) << c.level;
    EXPECT_EQ(o.enable_supertile, c.cost) << c.level;
    EXPECT_EQ(o.enable_autothread, c.cost) << c.level;
  }
  GraphOptions o;
  o.set("initial_sequencer", "mine");
  o.set("allocator_version", "simple");
  o.set("enable_supertile", "0");
  o.set("sched_perf_range_limit", "5");
  // The copy is taken after the explicit settings and before the defaults are applied, so the
  // difference computed below contains only what apply_level_defaults() changed. The six names
  // allowed there are the ten level-dependent fields less the four set above.
  GraphOptions before = o;
  o.apply_level_defaults();
  EXPECT_EQ(o.initial_sequencer, "mine");
  EXPECT_EQ(o.allocator_version, "simple");
  EXPECT_EQ(o.enable_supertile, 0);
  EXPECT_EQ(o.sched_perf_range_limit, 5);
  EXPECT_EQ(o.enable_cost_based, 0);  // level 2
  // Nothing outside the level-dependent settings moves.
  for (std::string const& name : differing(before, o))
    EXPECT_TRUE(name == "df_subsequencer" || name == "df_dp_op_sort_mode" || name == "combined_df_stcut_flow" ||
                name == "enable_sched_perf" || name == "enable_cost_based" || name == "enable_autothread")
        << name;
}

// Covers the calls that must fail first, with an empty and then an unknown chip name, and
// afterwards a match. A failed call must leave the other fields as they were, which is checked by
// comparing the full set of keys.
TEST(GraphOptionDefaults, ChipRowFillsTheHardwareDescription) {
  GraphOptions o;
  const GraphOptions pristine;
  EXPECT_FALSE(o.apply_chip_defaults());  // no soc_type
  o.set("soc_type", "cv8450");           // names compare exactly
  EXPECT_FALSE(o.apply_chip_defaults());
  EXPECT_EQ(differing(o, pristine), std::vector<std::string>{"soc_type"});

  o.set("soc_type", "CV8450");
  // This key comes right after efficiency_ddr in field order, just outside the range the chip row
  // fills, so it would be the first to be overwritten if the range ran too far.
  o.set("kdu_cycle_freq", "5");
  ASSERT_TRUE(o.apply_chip_defaults());
  EXPECT_EQ(o.num_kdus, 2);
  // The listed defaults of this field and the next two checked are zero, so a positive value shows
  // that the row was applied without tying the test to the exact figures.
  EXPECT_GT(o.cwu_threads, 0);
  EXPECT_GT(o.freq_core, 0.0);
  EXPECT_GT(o.efficiency_ddr, 0.0);
  EXPECT_EQ(o.soc_type, "CV8450");
  EXPECT_EQ(o.kdu_cycle_freq, 5);  // after the described range
  // Only the fields from num_kdus to efficiency_ddr (and those set above) move.
  auto keys = graph_option_keys();
  // The bounds are found by name, so options added before or inside the range do not break the
  // test. If efficiency_ddr were not found, last would stay 0 and the assertion after the loop
  // would stop the test.
  size_t first = 0, last = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (std::strcmp(keys[i].name, "num_kdus") == 0) first = i;
    if (std::strcmp(keys[i].name, "efficiency_ddr") == 0) last = i;
  }
  ASSERT_LT(first, last);
  for (std::string const& name : differing(o, pristine)) {
    // Turns the found key into its position by subtracting the start of the table. This works only
    // because the lookup returns a pointer into that same table.
    size_t idx = size_t(find_graph_option_key(name) - keys.data());
    EXPECT_TRUE((idx >= first && idx <= last) || name == "soc_type" || name == "kdu_cycle_freq") << name;
  }
}

}  // namespace
