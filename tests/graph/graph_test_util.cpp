// The test ops and the fixture of the graph tests.
#include "graph_test_util.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "crate.h"
#include "dma/dma_manager.h"
#include "nn_os.h"
#include "nn_os_units.h"
#include "os/nn_rsrc_perf.h"
#include "platform/aperture_driver.h"
#include "platform/compute_resource.h"
#include "platform/dma_engine.h"
#include "platform/ksv.h"
#include "platform/tolk.h"
#include "serialize/deserializer_registry.h"
#include "tensor/tensor_factory.h"

namespace graphtest {

// The log is made on first use and shared by the whole process. Ops on different threads write to
// it, so access goes through its locking methods, and tests must empty it between runs.
ExecLog& exec_log() {
  static ExecLog log;
  return log;
}

uint32_t this_thread_word() { return tolk_thread_get_id(); }

namespace {

// Counts 4-byte units of storage, whatever the element type: 16 bytes give 4.
uint32_t elements_of(Tensor const* t) { return t->total_storage_bytes() / 4; }
// Casts constness away so that one helper serves both reading inputs and writing outputs.
int32_t* data_of(Tensor const* t) { return static_cast<int32_t*>(const_cast<Tensor*>(t)->raw_data()); }

// One class covers all the test behaviours, chosen at run time by the kind word. Its constructor
// and the body writer in test_op are two halves of one format and must change together.
class TestOp : public Op {
 public:
  // The per-op map is emptied once a blob is loaded, so the op keeps its id.
  TestOp(Graph& g, kora::Deserializer& d) : Op(g, d), id_(d.cur_op_id) {
    kind_ = d.word();
    status_ = d.simple_deserialize<int32_t>();
    param_ = d.word();
    flags_ = d.word();
    // Both counts share one word, inputs in the low half and outputs in the high half: one input
    // and two outputs arrive as 0x00020001.
    const uint32_t counts = d.word();
    const uint32_t n_in = counts & 0xFFFFu;
    const uint32_t n_out = counts >> 16;
    if (n_in > 8 || n_out > 8) d.fail_format("test op with too many tensors");
    // The vector gets its full size first, because read_refs is handed the address of its slots.
    inputs_.assign(n_in, nullptr);
    if (n_in != 0) d.object_index().read_refs(d, reinterpret_cast<void**>(const_cast<Tensor**>(inputs_.data())), n_in);
    // Outputs are owned by this op, whereas inputs are plain pointers to tensors owned elsewhere.
    for (uint32_t i = 0; i < n_out; ++i) outputs_.push_back(kora::deserialize_tensor(this, d, g));
  }

  GraphStatus execute() const override {
    Graph* g = graph();
    switch (kind_) {
      case kStep:
        exec_log().add(id_, this_thread_word());
        return status_;
      case kSpin: {
        // The timer runs at 19.2 ticks per microsecond, written as 192 / 10 to stay in integers:
        // 1000 microseconds are 19200 ticks. The cast to 64 bits keeps a large param from
        // overflowing the product.
        const uint64_t until = tolk_read_timer() + uint64_t(param_) * 192u / 10u;
        while (tolk_read_timer() < until) {
        }
        exec_log().add(id_, this_thread_word());
        return status_;
      }
      case kAwaitLogged: {
        // The deadline turns a missing op into a late result instead of a hang. When it passes,
        // the op still logs itself and returns its status, so a test has to detect the timeout
        // from the order of the log.
        const uint64_t deadline = tolk_read_timer() + 10u * 19200000u;
        while (!exec_log().has(param_) && tolk_read_timer() < deadline) {
        }
        // A further 2000 * 192 / 10 = 38400 ticks, which is 2 ms, after the awaited op has logged.
        const uint64_t until = tolk_read_timer() + 2000u * 192u / 10u;
        while (tolk_read_timer() < until) {
        }
        exec_log().add(id_, this_thread_word());
        return status_;
      }
      case kInput: {
        Tensor* src = g->get_input_output_tensor(int(param_), true);
        // The smaller of the two sizes bounds the copy, so tensors of unequal size are not
        // overrun. The three data-moving kinds do not write to the log.
        const uint32_t n = std::min(elements_of(src), elements_of(outputs_[0].get()));
        std::memcpy(data_of(outputs_[0].get()), data_of(src), n * 4);
        return status_;
      }
      case kAddConst: {
        const uint32_t n = std::min(elements_of(inputs_[0]), elements_of(outputs_[0].get()));
        int32_t const* in = data_of(inputs_[0]);
        int32_t* out = data_of(outputs_[0].get());
        for (uint32_t i = 0; i < n; ++i) out[i] = in[i] + int32_t(param_);
        return status_;
      }
      case kOutput: {
        Tensor* dst = g->get_input_output_tensor(int(param_), false);
        const uint32_t n = std::min(elements_of(inputs_[0]), elements_of(dst));
        std::memcpy(data_of(dst), data_of(inputs_[0]), n * 4);
        return status_;
      }
      case kThrow:
        // Thrown before any logging, so a throwing op leaves no entry.
        throw std::runtime_error("test op failure");
      case kRaiseRelease:
        compute_resource_test_raise_release_request(0, 1);
        exec_log().add(id_, this_thread_word());
        return status_;
      case kAbort:
        // With param 0 every run aborts and runs_ is not touched. Otherwise only the first run
        // does: runs_ is 0 then and 1 on the next.
        if (param_ == 0 || runs_++ == 0) g->trigger_abort();
        exec_log().add(id_, this_thread_word());
        return status_;
      case kYieldOnce:
        exec_log().add(id_, this_thread_word());
        // The old value of runs_ decides: the first run returns 101, later ones the status word.
        // Both runs are logged, so an op that is run again appears twice.
        return runs_++ == 0 ? 101 : status_;
      case kRequestYield:
        g->request_yield();
        exec_log().add(id_, this_thread_word());
        return status_;
      default:
        return 2;
    }
  }
  GraphStatus prepare(kora::OpIoPtrs const&, bool) override { return 0; }
  GraphStatus allocate() override { return 0; }
  bool is_valid() const override { return true; }
  std::pair<uint32_t, uint32_t> num_inputs_outputs() const override {
    return {uint32_t(inputs_.size()), uint32_t(outputs_.size())};
  }
  uint32_t get_flag_word() const override { return flags_; }
  void serialize(kora::Serializer&) const override {}
  // An index past the end gives null rather than reading beyond the vector.
  Tensor const* get_input_output(unsigned i, bool is_input) const override {
    if (is_input) return i < inputs_.size() ? inputs_[i] : nullptr;
    return i < outputs_.size() ? outputs_[i].get() : nullptr;
  }

 private:
  uint64_t id_;
  uint32_t kind_ = 0;
  int32_t status_ = 0;
  uint32_t param_ = 0;
  uint32_t flags_ = 0;
  // Mutable because execute is const, yet the run count has to survive from one run to the next.
  mutable uint32_t runs_ = 0;
  std::vector<Tensor const*> inputs_;
  std::vector<tensor_uptr> outputs_;
};

// Compiling to the shared no-op function is what lets the run list builder recognise this op and
// drop its entry. The flag word is passed in by the factory, so one class serves both registered
// names.
class TestNopOp : public kora::MetaOpBase {
 public:
  TestNopOp(Graph& g, kora::Deserializer& d, uint32_t flags) : MetaOpBase(g, d), flags_(flags) {}
  GraphStatus execute() const override { return 0; }
  ItemType compile() const override { return {&kora::Executable::no_op_function, nullptr}; }
  uint32_t get_flag_word() const override { return flags_; }

 private:
  uint32_t flags_;
};

// The op is built inside the graph's crate, not by a separate heap allocation, so the owning
// pointer needs a deleter made for that instead of a plain delete.
kora::op_uptr make_test_op(kora::Deserializer& d, Graph& g) {
  return kora::op_uptr(kora::graph_crate(g).emplace<TestOp>(g, d), kora::DeleterWithDisable<Op>(true));
}
kora::op_uptr make_nop(kora::Deserializer& d, Graph& g) {
  return kora::op_uptr(kora::graph_crate(g).emplace<TestNopOp>(g, d, 0x200u), kora::DeleterWithDisable<Op>(true));
}
kora::op_uptr make_nop_unflagged(kora::Deserializer& d, Graph& g) {
  return kora::op_uptr(kora::graph_crate(g).emplace<TestNopOp>(g, d, 0u), kora::DeleterWithDisable<Op>(true));
}

}  // namespace

// The fixture calls this before every test, but registration is process-wide, so the static flag
// lets only the first call through. Both nop names share one type and differ only in their
// factory.
void register_test_ops() {
  static bool done = false;
  if (done) return;
  kora::deserialize_op_register(&typeid(TestOp), "test::op", &make_test_op, false);
  kora::deserialize_op_register(&typeid(TestNopOp), "test::nop", &make_nop, false);
  kora::deserialize_op_register(&typeid(TestNopOp), "test::nop_unflagged", &make_nop_unflagged, false);
  done = true;
}

blobc::OpEntry test_op(blobc::OpSpec blob_desc, TestOpArgs args) {
  blob_desc.name = "test::op";
  // The arguments are captured by value because the writer runs later, when the blob is composed.
  // The tensors they point to must still exist by then.
  return blobc::OpEntry{blob_desc, [args](blobc::BlobComposer& c) {
                          c.word(uint32_t(args.kind));
                          c.word(uint32_t(args.status));
                          c.word(args.param);
                          c.word(args.flags);
                          // The shift binds tighter than the bitwise or, so the output count lands
                          // in the upper 16 bits as the constructor expects.
                          c.word(uint32_t(args.inputs.size()) | uint32_t(args.outputs.size()) << 16);
                          for (Tensor const* t : args.inputs) c.ref(t);
                          for (Tensor const* t : args.outputs) c.tensor(t);
                        }};
}

blobc::OpEntry step_op(uint64_t id, int wait, int signal, bool vector, int32_t status, uint32_t spin_us) {
  TestOpArgs a;
  // A spin time of 0 gives the plain logging op; any other value gives the busy-waiting one, with
  // that time as its param.
  a.kind = spin_us != 0 ? kSpin : kStep;
  a.status = status;
  a.param = spin_us;
  return test_op(blobc::OpSpec{"", id, wait, signal, -1, vector}, a);
}

// There is no body writer, because TestNopOp reads no words of its own from the blob.
blobc::OpEntry nop_op(uint64_t id, char const* name) { return blobc::OpEntry{blobc::OpSpec{name, id, 0, -1, -1, false}, nullptr}; }

// Runs before each test, so one that replaced a fake's function or failed halfway does not affect
// the next.
void GraphTest::SetUp() {
  compute_resource_test_reset();
  dma_engine_test_reset();
  aperture_test_reset();
  ksv_test_reset();
  rsrc_perf_test_reset();
  nn_os_units_test_reset();
  tolk_test_reset_pcycles();
  tolk_test_reset_timer();
  Graph::reset_process_state_for_test();
  kora::dma_wait_cycles_reset_for_test();
  register_test_ops();
  exec_log().take();
}

// Test bodies keep their graphs in locals, which are destroyed before this runs, so their clean-up
// still sees the fakes as the test left them.
void GraphTest::TearDown() {
  compute_resource_test_reset();
  Graph::reset_process_state_for_test();
  tolk_test_reset_pcycles();
  tolk_test_reset_timer();
  exec_log().take();
}

std::unique_ptr<Graph> GraphTest::load(std::vector<uint32_t> const& blob, std::vector<optionpair> const& options) {
  kora::Deserializer d(reinterpret_cast<char const*>(blob.data()), unsigned(blob.size() * 4), nullptr);
  // A blob that fails to load still yields a graph object, so callers must look at its state
  // instead of testing for null.
  auto g = std::make_unique<Graph>(1000ul, d, true, options.data(), unsigned(options.size()));
  last_error_ = d.error_text();
  return g;
}

}  // namespace graphtest

#endif  // KDU_FULL_GRAPH_OBJECT
