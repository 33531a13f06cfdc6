// Shared pieces of the front-door tests (see front_util.h).
#include "front_util.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include <atomic>
#include <chrono>
#include <thread>

#include "graph/graph_registry.h"
#include "nn_os_units.h"
#include "op/typical_op.h"
#include "op/wrapper_ops.h"
#include "platform/aperture_driver.h"
#include "platform/compute_resource.h"
#include "platform/dma_engine.h"
#include "serialize/deserializer.h"
#include "serialize/deserializer_registry.h"

namespace fronttest {

namespace {

// "fronttest::status": a main-list op that spins for a while and returns the
// status of its record. Body: {status, microseconds}.
class StatusOp : public kora::MetaOpBase {
 public:
  // The members are initialized in the order they are declared, so status_ takes the first word of
  // the body and spin_us_ the second. Reordering the two fields would swap them without any error.
  StatusOp(Graph& g, kora::Deserializer& d) : MetaOpBase(g, d), status_(int32_t(d.word())), spin_us_(d.word()) {}
  GraphStatus execute() const override {
    // The exchange lets exactly one run claim the hold. A run that finds it already taken skips
    // both the wait and the spin.
    if (spin_us_ == kStatusOpHoldsOnce) {
      // The first run of a holding op stays until the test lets it go.
      if (!hold_taken().exchange(true)) {
        // Set only after the hold is claimed, so a test that sees it true after arming knows that
        // a run is inside execute() and stays there until release_status_op().
        holding().store(true);
        while (!released()) std::this_thread::yield();
      }
    } else if (spin_us_ != 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(spin_us_);
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    // Recorded on each path, held or spun, just before returning. The value is shared by all
    // status ops, so it tells when the latest run of any of them ended.
    last_end().store(std::chrono::steady_clock::now().time_since_epoch().count());
    return status_;
  }
  // The hold state is static because tests have no pointer to the op inside a deserialized graph.
  // It is atomic because the op and the test use it from different threads.
  static std::atomic<bool>& hold_taken() {
    static std::atomic<bool> b{false};
    return b;
  }
  static std::atomic<bool>& holding() {
    static std::atomic<bool> b{false};
    return b;
  }
  static std::atomic<bool>& released() {
    static std::atomic<bool> b{false};
    return b;
  }
  static std::atomic<int64_t>& last_end() {
    static std::atomic<int64_t> t{0};
    return t;
  }

 private:
  int32_t status_;
  uint32_t spin_us_;
};

}  // namespace

Graph& composing_graph() {
  static Graph g(0u);
  return g;
}

namespace {

uint32_t product(std::array<uint32_t, 4> const& d) { return d[0] * d[1] * d[2] * d[3]; }

// Input i into TCM and from there into output k (8-bit elements, dims d).
void copy_pair(Net& n, Tensor* in, Tensor* out, std::array<uint32_t, 4> const& d, uint32_t i, uint32_t k) {
  Tensor* tcm = n.c.flat_tensor<Tdefs::QuantUint8_TCM>(d, n.c.tcm_block(product(d), 2048));
  Tensor* zero = n.shape({0, 0, 0, 0});
  Tensor* unused = n.shape({1, 1, 1, 1});
  Tensor* geometry = n.shape(d);
  // The ops name the graph's input and output by index, carried in the last dimension of a shape:
  // i here, k for the output op. That is why the tensors in and out go unused.
  n.op("*InputSlice@FB.s4*6.", {zero, zero, unused, n.shape({0, 0, 0, i}), unused, geometry}, {tcm});
  n.op("*Output@FB.s4*2.", {tcm, geometry, n.shape({0, 0, 0, k})}, {});
  (void)in;
  (void)out;
}

}  // namespace

// The composer's callback keeps a raw pointer, so shapes_ owns the tensor and the Net must live
// until blob() has composed. Growing shapes_ moves only the owning pointers, so the tensor's
// address stays valid.
Tensor* Net::shape(std::array<uint32_t, 4> const& d) {
  auto t = std::make_unique<TensorShape<4>>(d.data());
  Tensor* raw = t.get();
  shapes_.push_back(std::move(t));
  blob_desc.unlisted.push_back(blobc::OpEntry{blobc::OpSpec{"Shape", next_id_++}, [raw](blobc::BlobComposer& c) { c.tensor(raw); }});
  return raw;
}

void Net::op(std::string const& signature, std::vector<Tensor const*> const& inputs,
             std::vector<Tensor const*> const& outputs) {
  // The callback runs later, when the blob is composed, so it captures copies of both lists;
  // callers may pass temporaries.
  blob_desc.listed.push_back(blobc::OpEntry{blobc::OpSpec{signature, next_id_++}, [inputs, outputs](blobc::BlobComposer& c) {
                                         // Inputs are counted in the low half and outputs in the
                                         // high half: six inputs and one output give 0x10006.
                                         c.word(uint32_t(inputs.size() | outputs.size() << 16));
                                         for (Tensor const* t : inputs) c.ref(t);
                                         for (Tensor const* t : outputs) c.tensor(t);
                                       }});
}

void Net::status_op(int32_t status, uint32_t spin_us) {
  // The two words must be written in the order the StatusOp constructor reads them.
  blob_desc.listed.push_back(blobc::OpEntry{blobc::OpSpec{"fronttest::status", next_id_++},
                                       [status, spin_us](blobc::BlobComposer& c) {
                                         c.word(uint32_t(status));
                                         c.word(spin_us);
                                       }});
}

std::chrono::steady_clock::time_point last_status_op_end() {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(StatusOp::last_end().load()));
}

// hold_taken is cleared last. If it were cleared first, a run could claim the hold while released
// was still true from an earlier use and go straight through, or have its holding flag wiped.
void arm_status_op_hold() {
  StatusOp::released().store(false);
  StatusOp::holding().store(false);
  StatusOp::hold_taken().store(false);
}
bool status_op_holding() { return StatusOp::holding().load(); }
// This leaves holding true, so status_op_holding() keeps reporting true until the next
// arm_status_op_hold().
void release_status_op() { StatusOp::released().store(true); }

void register_test_ops() {
  kora::deserialize_op_register(&typeid(StatusOp), "fronttest::status", &kora::op_factory<StatusOp>, false);
}

std::vector<uint32_t> identity_blob(std::array<uint32_t, 4> dims) {
  Net n;
  n.c.set_tcm_bytes(product(dims) + 2048);
  Tensor* in = n.c.flat_tensor<Tdefs::QuantUint8>(dims, n.c.main_block(product(dims)));
  Tensor* out = n.c.flat_tensor<Tdefs::QuantUint8>(dims, n.c.main_block(product(dims)));
  n.blob_desc.inputs = {in};
  n.blob_desc.outputs = {out};
  copy_pair(n, in, out, dims, 0, 0);
  return n.blob();
}

std::vector<uint32_t> status_blob(int32_t status, uint32_t spin_us) {
  Net n;
  n.c.set_tcm_bytes(2048);
  n.blob_desc.inputs = {n.c.flat_tensor<Tdefs::QuantUint8>({1, 1, 4, 4}, n.c.main_block(16))};
  n.blob_desc.outputs = {n.c.flat_tensor<Tdefs::QuantUint8>({1, 1, 4, 4}, n.c.main_block(16))};
  n.status_op(status, spin_us);
  return n.blob();
}

std::vector<uint32_t> multi_blob(unsigned n_in, unsigned n_out) {
  Net n;
  const std::array<uint32_t, 4> d{1, 1, 4, 4};
  n.c.set_tcm_bytes(2048 * (n_in + 1));
  for (unsigned i = 0; i < n_in; ++i) n.blob_desc.inputs.push_back(n.c.flat_tensor<Tdefs::QuantUint8>(d, n.c.main_block(16)));
  for (unsigned k = 0; k < n_out; ++k)
    n.blob_desc.outputs.push_back(n.c.flat_tensor<Tdefs::QuantUint8>(d, n.c.main_block(16)));
  // Only indices present on both sides are paired: three inputs and one output give a single copy,
  // and the other two inputs are left unread.
  for (unsigned i = 0; i < n_in && i < n_out; ++i) copy_pair(n, n.blob_desc.inputs[i], n.blob_desc.outputs[i], d, i, i);
  // With no inputs or no outputs there is no pair to copy, so a status op returning 0 keeps the
  // main list from being empty.
  if (n.blob_desc.listed.empty()) n.status_op(0);
  return n.blob();
}

std::vector<uint32_t> rgb_blob(uint32_t rows) { return identity_blob({1, rows, 640, 3}); }

// ---- requests --------------------------------------------------------------------

Deserialized rpc_deserialize(std::vector<uint32_t> const& blob, uint32_t network, uint32_t session, Levels levels) {
  // Seven words: network, blob size in bytes, session, then the four levels at offsets 12 to 24.
  Buf head(28);
  head.put(0, network);
  head.put(4, uint32_t(blob.size() * 4));
  head.put(8, session);
  for (int k = 0; k < 4; ++k) head.put(12 + 4 * k, levels[k]);
  Buf data(blob.size() * 4);
  std::memcpy(data.bytes.data(), blob.data(), data.bytes.size());
  // The 0xEE fill marks the result as untouched, which lets the failure branch below detect any
  // write to it.
  Buf result(8, 0xEE);
  std::vector<remote_arg> args{head.arg(), data.arg(), result.arg()};
  Deserialized d{invoke(skel_scalars(2, 2, 1, 0, 0), args), 0, 0};
  if (d.status == 0) {
    d.graph_id = result.get(0);
    d.power_id = result.get(4);
  } else {
    EXPECT_EQ(result.bytes, std::vector<uint8_t>(8, 0xEE)) << "output written on failure";
  }
  return d;
}

// Each input takes a 28-byte descriptor, each output a 4-byte length and a 24-byte descriptor
// prefilled with 0xAA. Head bytes 20 to 43 stay zero, so a request asks for no votes unless
// votes() is called.
ExecuteRequest::ExecuteRequest(uint32_t graph_id, uint32_t network, uint32_t power_id,
                               std::vector<std::vector<uint8_t>> inputs, std::vector<uint32_t> output_lengths)
    : in_desc(28 * inputs.size()), out_lengths(4 * output_lengths.size()), out_desc(24 * output_lengths.size(), 0xAA) {
  head.put(0, graph_id);
  head.put(4, uint32_t(inputs.size()));
  head.put(8, uint32_t(output_lengths.size()));
  head.put(12, network);
  head.put(16, power_id);
  head.put(44, 192);
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Read the length before the move below empties the vector. A 16-byte input is described as
    // dims 1, 1, 1, 16 and length 16, with the last two words zero.
    const uint32_t len = uint32_t(inputs[i].size());
    in_desc.put(28 * i + 0, 1);
    in_desc.put(28 * i + 4, 1);
    in_desc.put(28 * i + 8, 1);
    in_desc.put(28 * i + 12, len);
    in_desc.put(28 * i + 16, len);
    Buf b;
    b.bytes = std::move(inputs[i]);
    in_data.push_back(std::move(b));
  }
  for (size_t j = 0; j < output_lengths.size(); ++j) {
    out_lengths.put(4 * j, output_lengths[j]);
    out_data.emplace_back(output_lengths[j]);
  }
}

void ExecuteRequest::votes(uint32_t session, uint8_t before, uint8_t after, Levels levels) {
  head.put(20, session);
  // The two flags are single bytes, not words; bytes 26 and 27 stay zero and the levels start at
  // 28.
  head.bytes[24] = before;
  head.bytes[25] = after;
  for (int k = 0; k < 4; ++k) head.put(28 + 4 * k, levels[k]);
}

// Input buffers come first, then output buffers, and the order must agree with the counts in
// scalars(). The output lengths travel as an input. With one input and one output there are four
// input buffers and two output buffers. The entries hold addresses into this object, so it must
// outlive the call.
std::vector<remote_arg> ExecuteRequest::args() {
  std::vector<remote_arg> a{head.arg(), in_desc.arg()};
  for (Buf& b : in_data) a.push_back(b.arg());
  a.push_back(out_lengths.arg());
  a.push_back(out_desc.arg());
  for (Buf& b : out_data) a.push_back(b.arg());
  return a;
}

uint32_t ExecuteRequest::scalars() const {
  return skel_scalars(3, uint32_t(3 + in_data.size()), uint32_t(1 + out_data.size()), 0, 0);
}

int32_t ExecuteRequest::invoke() {
  std::vector<remote_arg> a = args();
  // Qualified because the member invoke() hides the namespace function of the same name.
  return fronttest::invoke(scalars(), a);
}

int32_t rpc_teardown(uint32_t graph_id, uint32_t network, uint32_t power_id, uint32_t session) {
  Buf b(16);
  b.put(0, graph_id);
  b.put(4, network);
  b.put(8, power_id);
  b.put(12, session);
  std::vector<remote_arg> args{b.arg()};
  return invoke(skel_scalars(4, 1, 0, 0, 0), args);
}

int32_t rpc_open(uint64_t* handle) {
  static const char name[] = "file:///libdunor_kdu_v2_skel.so?dunor_kdu_v2_domains_skel_handle_invoke&_modver=1.0";
  Buf len(4);
  // sizeof counts the terminating null, and the same length is used for the name buffer.
  len.put(0, sizeof name);
  Buf n(sizeof name);
  std::memcpy(n.bytes.data(), name, sizeof name);
  std::vector<remote_arg> args{len.arg(), n.arg(), remote_arg{}};
  // Open is sent on handle 0, unlike the other requests, which use the default. The zeroed third
  // argument receives the new handle, and it is copied out whatever the status.
  const int32_t r = invoke(skel_scalars(0, 2, 0, 0, 1), args, 0);
  if (handle != nullptr) *handle = args[2].h;
  return r;
}

int32_t rpc_close() {
  std::vector<remote_arg> args(1);
  args[0].h = 0xdeadc0deu;
  return invoke(skel_scalars(1, 0, 0, 1, 0), args);
}

// ---- fixture -----------------------------------------------------------------------

namespace {
void reset_everything() {
  // The runtime's own state goes first and the platform fakes after it, so anything those first
  // resets record in the fakes is cleared as well.
  dunor::reset_for_test();
  graph_registry::instance().reset_for_test();
  c_interface::reset_for_test();
  Graph::reset_process_state_for_test();
  ksv_test_reset();
  compute_resource_test_reset();
  dma_engine_test_reset();
  aperture_test_reset();
  nn_os_units_test_reset();
}
}  // namespace

void FrontDoorTest::SetUp() {
  reset_everything();
  register_test_ops();
}

void FrontDoorTest::TearDown() { reset_everything(); }

// ---- expected requests ---------------------------------------------------------------

std::array<uint8_t, 120> expected_k7(uint32_t l1, uint32_t l2, uint32_t l3, bool session) {
  // Levels 3 to 9 map to corners 1 to 7; anything else, such as 2 or 10, gives 0.
  auto corner = [](uint32_t l) -> uint8_t { return l >= 3 && l <= 9 ? uint8_t(l - 2) : 0; };
  std::array<uint8_t, 120> r{};
  r[0] = 12;
  r[8] = 1;
  r[9] = 1;
  r[11] = 1;
  r[16] = 1;
  r[36] = 1;
  // A first level of 0 selects the release form, in which the other levels and the session flag
  // make no difference.
  if (l1 == 0) {
    r[10] = 4;
    r[12] = 0xFF;
    r[13] = 0xFF;
  } else {
    r[10] = session ? 32 : 16;
    // Level 6 and above give 100, level 5 and below 65535, stored low byte first.
    const uint32_t latency = l1 > 5 ? 100 : 65535;
    r[12] = uint8_t(latency);
    r[13] = uint8_t(latency >> 8);
    r[20] = r[40] = corner(l1);
    // The third level comes before the second here. Levels 5, 7, 4 give corners 3, 5, 2, so bytes
    // 20 to 22 hold 3, 2, 5, repeated at 40 to 42.
    r[21] = r[41] = corner(l3);
    r[22] = r[42] = corner(l2);
  }
  return r;
}

std::array<uint8_t, 120> expected_ztu_clock(uint32_t mhz) {
  std::array<uint8_t, 120> r{};
  r[0] = 14;
  r[10] = 1;
  // The clock is written three times, low byte first: 672 MHz becomes 0xA0, 0x02 in each pair. For
  // 0 MHz these bytes stay zero.
  for (int k = 0; k < 3; ++k) {
    r[12 + 2 * k] = uint8_t(mhz);
    r[13 + 2 * k] = uint8_t(mhz >> 8);
  }
  return r;
}

}  // namespace fronttest

#endif  // KDU_FULL_GRAPH_OBJECT
