#pragma once
// Shared pieces of the front-door tests: the fixture that resets every
// process-wide fake and the front door's own state, prepared blobs of small
// networks made of the graph I/O ops (and a status op of the tests), and
// remote requests built the way the RPC framework builds them.
#include "graph/graph.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "blob_composer.h"
#include "c_interface.h"
#include "graph/graph_registry.h"
#include "dunor_interface.h"
#include "platform/ksv.h"
#include "rpc_skel.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor_shape.h"

namespace fronttest {

// ---- networks ------------------------------------------------------------------

// The graph every Net composes against: made once, so composing a blob
// never constructs or destroys a graph (whose destruction drops power votes
// and clients, which these tests watch).
Graph& composing_graph();

// A blob under construction: shapes become unlisted "Shape" ops, graph ops
// are appended to the main list in order.
class Net {
 public:
  explicit Net(unsigned capacity = 4u << 20) : c(capacity, composing_graph()) {}
  Tensor* shape(std::array<uint32_t, 4> const& d);
  // An op record {n_in | n_out << 16, input references, output records}.
  void op(std::string const& signature, std::vector<Tensor const*> const& inputs,
          std::vector<Tensor const*> const& outputs);
  // The status op of the tests: returns status after spinning spin_us
  // microseconds.
  void status_op(int32_t status, uint32_t spin_us = 0);
  // t as an unlisted "Const" op of the blob.
  Tensor* constant(Tensor* t) {
    blob_desc.unlisted.push_back(blobc::OpEntry{blobc::OpSpec{"Const", 9000 + blob_desc.unlisted.size()},
                                                [t](blobc::BlobComposer& comp) { comp.tensor(t); }});
    return t;
  }
  std::vector<uint32_t> blob() { return c.compose(blob_desc); }

  blobc::BlobComposer c;
  blobc::GraphBlobSpec blob_desc;

 private:
  std::vector<std::unique_ptr<Tensor>> shapes_;
  uint64_t next_id_ = 1;
};

// spin_us of a status op whose first run after arm_status_op_hold() waits
// (status_op_holding() true) until release_status_op(); later runs return at once.
constexpr uint32_t kStatusOpHoldsOnce = 0xFFFFFFFFu;
void arm_status_op_hold();
bool status_op_holding();
void release_status_op();

// When the status op last finished its run.
std::chrono::steady_clock::time_point last_status_op_end();

// Registers "fronttest::status" with the op deserializers (idempotent).
void register_test_ops();

// Copies a graph input of dims (8-bit elements) into TCM by one DMA transfer
// and from there into the graph output: the identity network.
std::vector<uint32_t> identity_blob(std::array<uint32_t, 4> dims);
// A network whose only op returns status (after spinning spin_us), with one
// 16-byte input and one 16-byte output that nothing touches.
std::vector<uint32_t> status_blob(int32_t status, uint32_t spin_us = 0);
// A network with n_in inputs and n_out outputs of 16 bytes each, identity on
// the first min(n_in, n_out) pairs.
std::vector<uint32_t> multi_blob(unsigned n_in, unsigned n_out);
// A network taking the RGB888 frame of network 50 or 51 (1 x rows x 640 x 3
// bytes) and handing it back unchanged.
std::vector<uint32_t> rgb_blob(uint32_t rows);

inline std::vector<uint8_t> pattern(size_t n, unsigned seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t((i * 131u + seed * 17u + (i >> 9)) ^ seed);
  return v;
}

// ---- remote requests -----------------------------------------------------------

// A little-endian argument buffer.
struct Buf {
  std::vector<uint8_t> bytes;
  explicit Buf(size_t n = 0, uint8_t fill = 0) : bytes(n, fill) {}
  void put(size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[off + i] = uint8_t(v >> (8 * i));
  }
  uint32_t get(size_t off) const {
    return uint32_t(bytes[off]) | uint32_t(bytes[off + 1]) << 8 | uint32_t(bytes[off + 2]) << 16 |
           uint32_t(bytes[off + 3]) << 24;
  }
  remote_arg arg() {
    remote_arg a{};
    a.buf.pv = bytes.empty() ? 0u : uint32_t(reinterpret_cast<uintptr_t>(bytes.data()));
    a.buf.len = uint32_t(bytes.size());
    return a;
  }
};

inline int32_t invoke(uint32_t scalars, std::vector<remote_arg>& args, uint64_t handle = 0xdeadc0deu) {
  return dunor_kdu_v2_domains_skel_handle_invoke(handle, scalars, args.empty() ? nullptr : args.data());
}

// The four vote levels as they travel: K7 levels 1 to 3 and the ZTU level.
using Levels = std::array<uint32_t, 4>;

struct Deserialized {
  int32_t status;
  uint32_t graph_id;
  uint32_t power_id;
};
// Method 2 through the skeleton.
Deserialized rpc_deserialize(std::vector<uint32_t> const& blob, uint32_t network, uint32_t session = 0,
                             Levels levels = {0, 0, 0, 0});

// One execute request (method 3) and its buffers.
struct ExecuteRequest {
  Buf head{48};
  Buf in_desc;
  std::vector<Buf> in_data;
  Buf out_lengths;
  Buf out_desc;
  std::vector<Buf> out_data;

  // Inputs and output buffer lengths; the head carries the ids.
  ExecuteRequest(uint32_t graph_id, uint32_t network, uint32_t power_id, std::vector<std::vector<uint8_t>> inputs,
                 std::vector<uint32_t> output_lengths);
  void votes(uint32_t session, uint8_t before, uint8_t after, Levels levels);
  void priority(int32_t p) { head.put(44, uint32_t(p)); }
  // The argument array and scalars word (counts from the buffers).
  std::vector<remote_arg> args();
  uint32_t scalars() const;
  int32_t invoke();
};

int32_t rpc_teardown(uint32_t graph_id, uint32_t network, uint32_t power_id, uint32_t session = 0);
int32_t rpc_open(uint64_t* handle = nullptr);
int32_t rpc_close();

// ---- fixture ---------------------------------------------------------------------

// Resets the platform fakes, the graph unit, the registry and the front
// door before and after every test; registers the test ops.
class FrontDoorTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// Captures what the runtime prints during a scope.
class LogCapture {
 public:
  LogCapture() { testing::internal::CaptureStdout(); }
  ~LogCapture() { (void)text(); }
  std::string const& text() {
    if (!done_) {
      text_ = testing::internal::GetCapturedStdout();
      done_ = true;
    }
    return text_;
  }

 private:
  bool done_ = false;
  std::string text_;
};

// The K7 request bytes as the product interface must send them: every byte
// of the 120, written out from the request table.
std::array<uint8_t, 120> expected_k7(uint32_t l1, uint32_t l2, uint32_t l3, bool session);
// The matrix-unit clock request for mhz (the power id's ZTU clock votes).
std::array<uint8_t, 120> expected_ztu_clock(uint32_t mhz);

}  // namespace fronttest

#endif  // KDU_FULL_GRAPH_OBJECT
