// Compiling the run lists: one 16-byte entry per op with work, bound to its
// wait and signal counters, the fixed entries that start and end a run, the
// op-debug records, the trace decoder and the checkpoint counters with their
// restore by DMA.
//
// Main list:   start-of-run {counter 0, counter 0}, the main ops, end-of-list
//              {last counter}, one guard {last counter}.
// Vector list: the vector ops (vec_list_count of them), then one guard per
//              vector worker thread.
// The executors read every entry's wait counter and the vector executor
// releases every vector entry's signal counter without looking, so an op
// whose entry would carry a null wait counter (a negative wait index), or a
// vector op without a signal counter, is refused here, and so are lists that
// could not run to their end from the initial counter values.
#include "graph/graph.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include <stdexcept>

#include "dma/overlapped_dma.h"
#include "nn_os.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "graph";

namespace kora {

GraphStatus runlist_start_of_run(void const* graph, Graph*) {
  auto* g = static_cast<Graph*>(const_cast<void*>(graph));
  __atomic_and_fetch(&g->exec_state().exec_flags, ~Graph::kFlagDone, __ATOMIC_ACQ_REL);
  return 0;
}

GraphStatus runlist_end_of_list(void const* graph, Graph*) {
  auto* g = static_cast<Graph*>(const_cast<void*>(graph));
  __atomic_or_fetch(&g->exec_state().exec_flags, Graph::kFlagDone, __ATOMIC_ACQ_REL);
  g->exec_state().resume_index = 0;
  return 0;
}

GraphStatus runlist_guard(void const*, Graph*) { return 255; }

}  // namespace kora

namespace {

// Status of a compile that refused an op's checkpoint indices.
constexpr GraphStatus kUnusableIndex = 9;

// Thrown by compile_exec_list for an entry the executors could not run.
struct UnusableIndex {};

uint32_t volatile* counter_at(std::vector<uint32_t>& live, int index) {
  if (index < 0) return nullptr;
  if (unsigned(index) >= live.size()) throw std::out_of_range("vector");
  return &live[unsigned(index)];
}

}  // namespace

GraphStatus Graph::compile(std::vector<kora::OpExtraInfo> const& main_extra,
                           std::vector<kora::OpExtraInfo> const& vector_extra) {
  if (chkpt_slots().size() < chkpt_count()) chkpt_slots().resize(chkpt_count(), 0u);

  const bool debug = options().op_debug;
  op_debug_records_.clear();
  if (debug) op_debug_records_.reserve(main_ops_.size() + 3 + vector_ops_.size());

  main_list_.clear();
  main_list_.reserve(main_ops_.size() + 3);
  std::vector<uint32_t>& live = chkpt_counters();
  if (live.empty()) throw std::out_of_range("vector");
  uint32_t volatile* first = &live.front();
  uint32_t volatile* last = &live.back();
  main_list_.push_back(RunListEntry{&kora::runlist_start_of_run, this, first, first});
  const unsigned n = unsigned(nn_os_num_cwu_threads());
  vector_list_.clear();
  vector_list_.reserve(n + vector_ops_.size());
  try {
    compile_exec_list(main_list_, main_ops_, main_extra, MainList);
    compile_exec_list(vector_list_, vector_ops_, vector_extra, VectorList);
  } catch (UnusableIndex const&) {
    main_list_.clear();
    vector_list_.clear();
    op_debug_records_.clear();
    return kUnusableIndex;
  }
  main_list_.push_back(RunListEntry{&kora::runlist_end_of_list, this, last, nullptr});
  main_list_.push_back(RunListEntry{&kora::runlist_guard, nullptr, last, nullptr});
  es_.exec_list = main_list_.data();

  es_.vec_list_count = uint32_t(vector_list_.size());
  for (unsigned i = 0; i < n; ++i) vector_list_.push_back(RunListEntry{&kora::runlist_guard, nullptr, last, nullptr});
  es_.vec_list = vector_list_.data();
  if (!run_lists_reach_their_end()) {
    NN_LOG("%s:7470:ERROR:run lists cannot reach their end from the initial counter values\n");
    main_list_.clear();
    vector_list_.clear();
    op_debug_records_.clear();
    es_.exec_list = nullptr;
    es_.vec_list = nullptr;
    es_.vec_list_count = 0;
    return kUnusableIndex;
  }
  return 0;
}

GraphStatus Graph::compile() {
  std::vector<kora::OpExtraInfo> main_extra;
  std::vector<kora::OpExtraInfo> vector_extra;
  main_extra.reserve(main_ops_.size());
  vector_extra.reserve(vector_ops_.size());
  for (Op* op : main_ops_) main_extra.push_back(op_map().at(op));
  for (Op* op : vector_ops_) vector_extra.push_back(op_map().at(op));
  main_extra_info_ = std::move(main_extra);
  vector_extra_info_ = std::move(vector_extra);
  return compile(main_extra_info_, vector_extra_info_);
}

void Graph::compile_exec_list(std::vector<RunListEntry>& list, std::vector<Op*> const& ops,
                              std::vector<kora::OpExtraInfo> const& extra, ListType type) {
  std::vector<uint32_t>& live = chkpt_counters();
  const bool debug = options().op_debug;
  for (size_t i = 0; i < ops.size(); ++i) {
    Op* op = ops[i];
    const kora::Executable::ItemType item = op->compile();
    kora::OpExtraInfo const& e = extra.at(i);
    RunListEntry entry{item.first, item.second, counter_at(live, e.chkpts.first), counter_at(live, e.chkpts.second)};
    if (item.first == &kora::Executable::no_op_function) continue;  // no place in the list
    if (entry.wait == nullptr || (type == VectorList && entry.signal == nullptr)) throw UnusableIndex{};
    if (debug) {
      op_debug_records_.push_back(OpDebugRecord{item.first, item.second, op, uint8_t(type)});
      entry.function = &op_debug_execute;
      entry.argument = &op_debug_records_.back();
      auto* slot = op_map().insert(op);
      if (op_map().is_free(slot)) op_map().commit(slot, op, kora::OpExtraInfo{});
      slot->value = e;
    }
    list.push_back(entry);
  }
}

void Graph::update_optrace_decoder(std::vector<RunListEntry> const& list, std::vector<Op*> const& ops,
                                   unsigned first) {
  unsigned k = first;
  for (Op* op : ops) {
    if ((op->get_flag_word() & 0x200u) != 0) continue;
    if (k >= list.size()) break;
    optrace_decoder_[&list[k]] = op;
    ++k;
  }
}

void Graph::update_extra_info_map() {
  auto enter = [this](std::vector<Op*> const& ops, std::vector<kora::OpExtraInfo> const& extra) {
    for (size_t i = 0; i < ops.size() && i < extra.size(); ++i) {
      auto* slot = op_map().insert(ops[i]);
      if (op_map().is_free(slot)) op_map().commit(slot, ops[i], kora::OpExtraInfo{});
      slot->value = extra[i];
    }
  };
  enter(main_ops_, main_extra_info_);
  enter(vector_ops_, vector_extra_info_);
}

Op* Graph::locate_op(void const* p) {
  if (op_map().empty()) update_extra_info_map();
  if (optrace_decoder_.empty()) {
    update_optrace_decoder(main_list_, main_ops_, 1);
    update_optrace_decoder(vector_list_, vector_ops_, 0);
  }
  auto it = optrace_decoder_.find(p);
  if (it != optrace_decoder_.end()) return it->second;
  auto* slot = op_map().find(static_cast<Op const*>(p));
  if (slot == op_map().end_marker()) return nullptr;
  return op_by_id_.count(slot->value.id) != 0 ? static_cast<Op*>(const_cast<void*>(p)) : nullptr;
}

// ---- checkpoint counters -------------------------------------------------------------

void Graph::restore_counters_start() {
  std::vector<uint32_t>& live = chkpt_counters();
  const size_t n = pristine_counters_.size() < live.size() ? pristine_counters_.size() : live.size();
  if (n == 0) return;
  restore_dma_id_ = dma_manager().do_memcpy(live.data(), pristine_counters_.data(), unsigned(n * 4), 0);
  restore_pending_ = true;
}

void Graph::restore_counters_wait() {
  if (!restore_pending_) return;
  dma_manager().wait_for(restore_dma_id_);
  restore_pending_ = false;
}

void Graph::clear_counters() {
  pristine_counters_.clear();
  chkpt_counters().clear();
}

void Graph::set_counters(std::vector<uint32_t> const& pristine) {
  pristine_counters_ = pristine;
  chkpt_counters().assign(pristine.size(), 0u);
}

void Graph::restore_counters_overlapped() {
  std::vector<uint32_t>& live = chkpt_counters();
  const size_t n = pristine_counters_.size() < live.size() ? pristine_counters_.size() : live.size();
  if (n == 0) return;
  kora::OverlappedDMA<16u> copier;
  copier.do_memcpy(live.data(), pristine_counters_.data(), unsigned(n * 4));
}

uint32_t Graph::counter_value(std::vector<uint32_t> const& arr, int index) {
  if (index < 0) return 0;
  if (unsigned(index) >= arr.size()) throw std::out_of_range("vector");
  return arr[unsigned(index)];
}

#endif  // KDU_FULL_GRAPH_OBJECT
