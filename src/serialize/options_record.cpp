// The options record of the blob header: entries key=value; in a fixed order,
// keys shortened by back-references, text values escaped.
#include "serialize/options_record.h"

#include <cstdio>

namespace kora {

namespace {

// Every option the record writes, in order (195 keys).
constexpr OptionsRecordKey kKeys[] = {
    {"O", 'i', false},
    {"initial_sequencer", 's', false},
    {"df_subsequencer", 's', false},
    {"df_dp_op_sort_mode", 's', false},
    {"allocator_version", 's', false},
    {"combined_df_stcut_flow", 'i', false},
    {"sched_perf_range_limit", 'i', false},
    {"can_fine_split", 'i', false},
    {"enable_sched_perf", 'i', false},
    {"enable_cost_based", 'i', false},
    {"enable_supertile", 'i', false},
    {"enable_autothread", 'i', false},
    {"op_pkg", 's', false},
    {"debug_level", 'i', false},
    {"op_debug", 'b', true},
    {"quantize_graph", 'b', false},
    {"skip_optimize", 'b', true},
    {"sequencer", 's', false},
    {"nn_debug_graphs", 'b', true},
    {"nn_debug_tensors", 's', true},
    {"collect_timing", 'b', false},
    {"init_cache_clean", 'i', false},
    {"fold_relu_flag", 'b', false},
    {"ztu_short_conv_flag", 'b', false},
    {"perf_hysteresis", 'b', false},
    {"disable_wide_croutons", 'b', false},
    {"disable_tall_croutons", 'b', false},
    {"min_arch", 'i', false},
    {"tile_height", 'i', false},
    {"big_width_split", 'i', false},
    {"no_scale_weights", 'b', false},
    {"execution_priority", 'i', false},
    {"vtcm_mb", 'i', false},
    {"vtcm_page_mb", 'i', false},
    {"vtcm_size_for_tiling", 'i', false},
    {"vtcm_vwctrl", 'i', false},
    {"largest_memory_alloc_size", 'u', false},
    {"sched_regions", 'i', false},
    {"sched_timeout", 'i', false},
    {"sched_full_retries", 'i', false},
    {"sched_afterburner", 'b', false},
    {"sched_outer_timeout", 'i', false},
    {"sched_abort_on_mistake", 'b', false},
    {"sched_fast_threshold_ratio", 'd', false},
    {"sched_threshold_ratio", 'd', false},
    {"sched_threshold_reduction_list", 's', false},
    {"sched_early_out", 'b', false},
    {"sched_hint_depthwise", 'b', false},
    {"sched_delay_dma", 'b', false},
    {"sched_lower_threshold_ratio", 'd', false},
    {"sched_random_cut_removal", 'i', false},
    {"sched_random_pick_ratio64", 'i', false},
    {"sched_discard_bad_scoring_cuts", 'b', false},
    {"sched_debug", 'i', false},
    {"sched_use_greedy_spill_fill", 'i', false},
    {"sched_regions_list", 's', false},
    {"sched_timeout_list", 's', false},
    {"sched_threshold_ratio_list", 's', false},
    {"sched_early_out_list", 's', false},
    {"sched_hint_depthwise_list", 's', false},
    {"sched_random_pick_ratio64_list", 's', false},
    {"df_por_dp_greedy_fallback_threshold", 'i', false},
    {"df_spill_mode", 's', false},
    {"df_group_break_mode", 's', false},
    {"df_ddr_group_break", 'b', false},
    {"df_pin_mode", 's', false},
    {"df_op_sort_mode", 's', false},
    {"df_generic_sort_mode", 's', false},
    {"df_parallelism_enable", 'i', false},
    {"df_parallelism_num_ztu", 'i', false},
    {"df_parallelism_num_cwu", 'i', false},
    {"df_parallelism_num_other", 'i', false},
    {"df_parallelism_num_total", 'i', false},
    {"df_sv_parallelism_enable", 'b', false},
    {"df_sv_parallelism_num_ztu", 'i', false},
    {"df_sv_parallelism_num_cwu", 'i', false},
    {"df_sv_parallelism_num_other", 'i', false},
    {"df_sv_parallelism_num_total", 'i', false},
    {"df_sv_max_tcm_ratio", 'd', false},
    {"df_max_tcm_ratio", 'd', false},
    {"df_tcm_reduction_list", 's', false},
    {"df_max_ddr_ratio", 'd', false},
    {"df_debug", 'b', false},
    {"df_remove_inplace", 'i', false},
    {"df_inplace_termination_ratio", 'd', false},
    {"df_global_sort", 'b', false},
    {"df_precompute_sort", 'i', false},
    {"df_dp_largest_branch_first", 'b', false},
    {"df_dp_early_exit", 'b', false},
    {"df_max_greedy_perturb", 'u', false},
    {"df_sg_mapping_cost", 's', false},
    {"df_dp_sg_reorder_cfg_sweep", 'b', false},
    {"df_dp_sg_reorder_cfg_sweep_early_exit", 'b', false},
    {"df_dp_sg_reorder_cfg_cost", 's', false},
    {"df_sv_enable_dma_prefetch", 'b', false},
    {"df_sv_parallelism_dma_prefetch_distance", 'i', false},
    {"df_enable_dma_prefetch", 'b', false},
    {"df_parallelism_dma_prefetch_distance", 'i', false},
    {"seq_select_confidence_threshold", 'i', false},
    {"allocator_images", 's', false},
    {"sched_perf_images", 's', false},
    {"source_destructive_ops", 'b', false},
    {"remove_null_exec", 'b', false},
    {"relaxed_precision_flag", 'b', false},
    {"fused_activations_flag", 'b', false},
    {"force_conv_fusion", 'b', false},
    {"enable_dlbc", 'b', false},
    {"multiple_compression_formats", 'b', false},
    {"run_trace_size", 'i', false},
    {"skip_pmus", 'b', false},
    {"is_gather_scatter_disabled", 'b', false},
    {"cortimate", 'b', false},
    {"simulator_cost_source", 's', false},
    {"simulator_debug", 'b', false},
    {"enable_sim_rate_negotiation", 'b', false},
    {"sim_core_freq", 'd', false},
    {"sim_dma_freq", 'd', false},
    {"sim_cnoc_freq", 'd', false},
    {"sim_memnoc_freq", 'd', false},
    {"sim_ddr_freq", 'd', false},
    {"sim_master_port_width", 'u', false},
    {"sim_slave_port_width", 'u', false},
    {"sim_cnoc_width", 'u', false},
    {"sim_memnoc_width", 'u', false},
    {"sim_ddr_width", 'u', false},
    {"sim_master_port_channels", 'u', false},
    {"sim_slave_port_channels", 'u', false},
    {"sim_cnoc_channels", 'u', false},
    {"sim_memnoc_port_channels", 'u', false},
    {"sim_ddr_channels", 'u', false},
    {"sim_cnoc_efficiency", 'd', false},
    {"sim_ddr_efficiency", 'd', false},
    {"force_use_contention_simulator", 'b', false},
    {"simulator_trace_links", 'b', false},
    {"cb_min_eligible_ops", 'i', false},
    {"cb_max_missing_op_costs", 'i', false},
    {"cb_max_runlist_size", 'i', false},
    {"cb_skip_if_svf", 'b', false},
    {"cb_enable_retry", 'b', false},
    {"cb_pre_alloc", 'b', false},
    {"cb_pre_alloc_threshold", 'i', false},
    {"cb_post_alloc", 'b', false},
    {"cb_pre_alloc_debug", 's', false},
    {"cb_post_alloc_debug", 's', false},
    {"cb_tcm_threshold", 'd', false},
    {"use_global_cbo_method", 'b', false},
    {"autothread_size_kb", 'i', false},
    {"supertile_autothread_only", 'b', false},
    {"supertile_max_size_kb", 'i', false},
    {"supertile_verbose", 'b', false},
    {"supertile_cwu_ntiles", 'u', false},
    {"supertile_ztu_ntiles", 'u', false},
    {"tiledist_min_tiles_per_kdu", 'i', false},
    {"tiledist_stats_enable", 'i', false},
    {"tiledist_flow", 'i', false},
    {"group_graph_split_by_input", 'i', false},
    {"tcm_calc_method", 'i', false},
    {"tcm_calc_debug_enable", 'b', false},
    {"tcm_calc_debug_dump", 'b', false},
    {"tcm_calc_checker_diff_enable", 'b', false},
    {"tcm_calc_recorder_enable", 'b', false},
    {"output_kdu_id", 'i', false},
    {"soc_type", 's', false},
    {"num_kdus", 'u', false},
    {"cwu_threads", 'u', false},
    {"ztu_threads", 'u', false},
    {"num_dma", 'u', false},
    {"freq_core", 'd', false},
    {"freq_cnoc", 'd', false},
    {"freq_mnoc", 'd', false},
    {"freq_ddr", 'd', false},
    {"freq_dma", 'd', false},
    {"freq_ztu", 'd', false},
    {"ztu_scale_factor", 'd', false},
    {"training_freq_core", 'd', false},
    {"training_freq_ztu", 'd', false},
    {"width_mp", 'u', false},
    {"width_sp", 'u', false},
    {"width_cnoc", 'u', false},
    {"width_mnoc", 'u', false},
    {"width_ddr", 'u', false},
    {"channel_mp", 'u', false},
    {"channel_sp", 'u', false},
    {"channel_cnoc", 'u', false},
    {"channel_mnoc", 'u', false},
    {"channel_ddr", 'u', false},
    {"efficiency_cnoc", 'd', false},
    {"efficiency_ddr", 'd', false},
    {"kdu_cycle_freq", 'u', false},
    {"cnoc_cycle_freq", 'u', false},
    {"cross_cycle_freq", 'u', false},
    {"payload_factor", 'd', false},
    {"db_read_factor", 'd', false},
    {"db_write_no_mc_factor", 'd', false},
    {"db_write_mc_factor", 'd', false},
};
// The count is taken from the table itself, so the assertion below stops the build when an option
// is added or dropped without updating the expected number. The order of the table matters as much
// as its size, because a shortened key refers to the keys written just before it.
constexpr unsigned kKeyCount = sizeof(kKeys) / sizeof(kKeys[0]);
static_assert(kKeyCount == 195, "the record lists 195 options");

// Ten earlier keys are kept so that the distance back to one of them fits in a single digit, '0'
// to '9'.
constexpr unsigned kHistory = 10;
// The shared length is also written as one character: lengths 3 to 12 become '0' to '9' and 13 to
// 38 become 'A' to 'Z', so 38 is the longest that can be expressed.
constexpr unsigned kMaxShared = 38;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The characters '=', ';', '<', '>' and '%' are not in the set. They carry the structure of the
// record, so inside a value they must be escaped for the entry boundaries to stay clear.
bool is_plain(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '+': case ',': case ':': case '/':
      return true;
    default:
      return false;
  }
}

// Leading characters that key and candidate share, at most 38.
unsigned shared_length(char const* key, char const* candidate) {
  // Only the key's end is tested. If the candidate is shorter, its NUL differs from the key's
  // character and ends the loop, so neither string is read past its end.
  unsigned l = 0;
  while (l < kMaxShared && key[l] != '\0' && key[l] == candidate[l]) ++l;
  return l;
}

}  // namespace

// The table is static, so the returned pointer stays valid for the life of the program; count may
// be null when the caller does not need it.
OptionsRecordKey const* options_record_keys(unsigned* count) {
  if (count != nullptr) *count = kKeyCount;
  return kKeys;
}

// Writes the key either in full or as a distance digit, a length character and the remaining
// characters. After "sched_threshold_ratio", the key "sched_threshold_reduction_list" shares 17
// characters with the entry at distance 0, so it becomes "0Eeduction_list". The keys in the table
// start with letters, so a leading digit marks a reference. The history keeps the pointer and not
// the text, so the key's characters must outlive it.
void KeyHistory::append_key(KeyHistory& h, std::string& text, char const* key) {
  // Before ten keys have been added, only the filled slots are searched. This also keeps h.n - 1 -
  // d from going below zero.
  const unsigned look = h.n < kHistory ? h.n : kHistory;
  int best = -1;
  unsigned best_len = 0;
  for (unsigned d = 0; d < look; ++d) {
    char const* cand = h.ring[(h.n - 1 - d) % kHistory];
    // The first-character test is a shortcut: a candidate that fails it shares nothing and could
    // not reach the minimum of three.
    if (cand == nullptr || cand[0] != key[0]) continue;
    const unsigned l = shared_length(key, cand);
    // A reference costs two characters, so sharing three is the least that saves anything. The
    // strict comparison keeps the nearest key when several share the same length.
    if (l >= 3 && l > best_len) {
      best = int(d);
      best_len = l;
    }
  }
  if (best >= 0) {
    text.push_back(char('0' + best));
    // "df_dp_op_sort_mode" straight after "df_subsequencer" shares "df_", length 3, which gives
    // '0' here and "00dp_op_sort_mode" in all.
    text.push_back(best_len <= 12 ? char('0' + (best_len - 3)) : char('A' + (best_len - 13)));
    text.append(key + best_len);
  } else {
    text.append(key);
  }
  // The full key is stored even when a shortened form was written, so later keys are compared with
  // whole names. From the eleventh key on, this replaces the oldest one.
  h.ring[h.n % kHistory] = key;
  ++h.n;
}

// Appends '=', the escaped value and ';'. Text that could be taken for a boolean or a number is
// put in angle brackets, which tells it apart from the entries of typed options: the text 8
// becomes "=<8>;", while v8 stays "=v8;". An empty value gives "=;".
void append_string_option(std::string_view value, std::string& text) {
  bool wrap = false;
  if (!value.empty()) {
    if (value == "true" || value == "false") {
      wrap = true;
    } else if (is_digit(value.back())) {
      // Text counts as number-like when it ends in a digit and starts with a digit or with a minus
      // sign and a digit. That takes in "-5" and also lists such as "1,2,3", but not "3x" or ".5".
      wrap = value.size() == 1 || is_digit(value[0]) || (value[0] == '-' && value.size() >= 2 && is_digit(value[1]));
    }
  }
  text.push_back('=');
  if (wrap) text.push_back('<');
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : value) {
    // The byte is made unsigned before it is shifted; where char is signed, a byte of 0x80 or more
    // would otherwise give a negative index into kHex. A space, 0x20, comes out as "%20".
    const auto c = static_cast<unsigned char>(ch);
    if (is_plain(c)) {
      text.push_back(ch);
    } else {
      text.push_back('%');
      text.push_back(kHex[c >> 4]);
      text.push_back(kHex[c & 15]);
    }
  }
  if (wrap) text.push_back('>');
  text.push_back(';');
}

// Walks the table once and asks the options object for each value by its full key, using the
// accessor that matches the type letter. The history lives for one call, so the first key is
// written in full and each record can be decoded by itself.
std::string make_options_string(OptionsRecordValues const& options) {
  std::string text;
  text.reserve(2048);
  KeyHistory history;
  // The longest number fits: a double in hexadecimal form takes up to 24 characters, and '=', ';'
  // and the NUL bring it to 27.
  char scratch[32];
  for (OptionsRecordKey const& k : kKeys) {
    switch (k.type) {
      case 'i':
        KeyHistory::append_key(history, text, k.key);
        std::snprintf(scratch, sizeof(scratch), "=%d;", options.int_option(k.key));
        text.append(scratch);
        break;
      case 'u':
        KeyHistory::append_key(history, text, k.key);
        std::snprintf(scratch, sizeof(scratch), "=%zu;", options.size_option(k.key));
        text.append(scratch);
        break;
      case 'd':
        KeyHistory::append_key(history, text, k.key);
        // The hexadecimal form keeps the exact bits of a finite double, which a short decimal form
        // could round.
        std::snprintf(scratch, sizeof(scratch), "=%a;", options.double_option(k.key));
        text.append(scratch);
        break;
      case 'b': {
        const bool v = options.bool_option(k.key);
        // A left-out option must not reach append_key. The history then holds just the keys
        // present in the record, and a decoder can rebuild the same distances from the text alone.
        if (k.only_when_set && !v) break;
        KeyHistory::append_key(history, text, k.key);
        text.append(v ? "=true;" : "=false;");
        break;
      }
      default: {
        const std::string_view v = options.text_option(k.key);
        // As with the booleans, this test comes before the key is written, so an empty value
        // leaves no trace in the text or the history. Options without the mark are written even
        // when empty.
        if (k.only_when_set && v.empty()) break;
        KeyHistory::append_key(history, text, k.key);
        append_string_option(v, text);
        break;
      }
    }
  }
  return text;
}

}  // namespace kora
