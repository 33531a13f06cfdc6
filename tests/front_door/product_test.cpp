// The product interface: open and close, power ids and their clients, the
// RevuvIzod, session and per-execute votes (request images byte for byte),
// the per-network locks, the colour conversion of networks 50 and 51, the
// refusal of network ids, power ids and frames it cannot use, and the undo of
// a deserialize that fails after its graph exists.
#include "front_util.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include <algorithm>
#include <cstdio>

#include "graph/graph_registry.h"
#include "kernels/colour_conversion.h"
#include "platform/tolk.h"

namespace {

using namespace fronttest;

using Bytes = std::array<uint8_t, 120>;

void* client_of(uint32_t power_id) { return reinterpret_cast<void*>(uintptr_t(power_id)); }

// The requests of one client and type, as byte images.
std::vector<Bytes> images(uint32_t power_id, uint8_t type) {
  std::vector<Bytes> out;
  for (KsvRecordedRequest const& r : ksv_test_requests(client_of(power_id), type)) out.push_back(r.bytes);
  return out;
}

bool destroyed(uint32_t power_id) {
  for (void const* c : ksv_test_destroyed_clients())
    if (c == client_of(power_id)) return true;
  return false;
}

struct Network {
  uint32_t graph_id = 0;
  uint32_t power_id = 0;
  int status = 0;
};

Network deserialize(std::vector<uint32_t> const& blob, uint32_t network, uint32_t session = 0,
                    Levels levels = {0, 0, 0, 0}) {
  Network n;
  n.status = domains_deserialize(0, &n.graph_id, network, blob.data(), uint32_t(blob.size() * 4), &n.power_id,
                                 session, levels.data());
  return n;
}

// One execute of a 16-byte-in, 16-byte-out network through the product
// interface; the output record comes back in out.
int execute(Network const& n, uint32_t network, std::vector<uint8_t>& in, std::vector<uint8_t>& out,
            uint32_t session = 0, std::array<uint8_t, 2> votes = {0, 0}, Levels levels = {0, 0, 0, 0},
            IoRecord* out_record = nullptr) {
  IoRecord ir{{1, 1, 1, uint32_t(in.size())}, uint32_t(reinterpret_cast<uintptr_t>(in.data())),
              uint32_t(in.size()), 0, 0};
  IoRecord orec{{0, 0, 0, 0}, uint32_t(reinterpret_cast<uintptr_t>(out.data())), uint32_t(out.size()), 0, 0};
  const int r = domains_execute(0, n.graph_id, &ir, 1, &orec, 1, network, n.power_id, session, votes.data(),
                                levels.data(), 192);
  if (out_record != nullptr) *out_record = orec;
  return r;
}

class Product : public FrontDoorTest {};

TEST_F(Product, OpenDropsTheDefaultVoteAndCloseAlwaysSucceeds) {
  uint64_t handle = 7;
  {
    LogCapture log;
    EXPECT_EQ(domains_open("name", &handle), 0);
    EXPECT_NE(log.text().find("dunor_interface:132:DUNOR KDU version: 4.2.4\n"), std::string::npos);
  }
  EXPECT_EQ(handle, 0xdeadc0deull);
  // The release form of the K7 request to a client of its own, then the
  // client destroyed.
  std::vector<KsvRecordedRequest> all = ksv_test_all_requests();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].bytes, expected_k7(0, 0, 0, false));
  ASSERT_EQ(ksv_test_destroyed_clients().size(), 1u);
  EXPECT_EQ(ksv_test_destroyed_clients()[0], all[0].client);
  // A second open re-initialises; a null handle is logged and still 0.
  EXPECT_EQ(domains_open("name", &handle), 0);
  {
    LogCapture log;
    EXPECT_EQ(domains_open("name", nullptr), 0);
    EXPECT_NE(log.text().find("dunor_interface:136:ERROR:NULL domain handle\n"), std::string::npos);
  }
  EXPECT_EQ(domains_close(handle), 0);
  EXPECT_EQ(domains_close(handle), 0);
  // Operations after close bring the locks back up.
  Network n = deserialize(multi_blob(1, 1), 2);
  ASSERT_EQ(n.status, 0);
  EXPECT_EQ(domains_teardown(0, n.graph_id, 2, n.power_id, 0), 0);
}

TEST_F(Product, DeserializeVotesRevuvIzodAroundTheLoad) {
  Network n = deserialize(multi_blob(1, 1), 3);
  ASSERT_EQ(n.status, 0);
  EXPECT_EQ(images(n.power_id, 12), (std::vector<Bytes>{expected_k7(9, 9, 9, false), expected_k7(0, 0, 0, false)}));
  EXPECT_TRUE(images(n.power_id, 14).empty());
  EXPECT_EQ(domains_teardown(0, n.graph_id, 3, n.power_id, 0), 0);
  EXPECT_TRUE(destroyed(n.power_id));
}

TEST_F(Product, SessionVotesFromDeserializeToTeardown) {
  Network n = deserialize(multi_blob(1, 1), 4, 1, {5, 7, 4, 6});
  ASSERT_EQ(n.status, 0);
  EXPECT_EQ(images(n.power_id, 12), (std::vector<Bytes>{expected_k7(9, 9, 9, false), expected_k7(0, 0, 0, false),
                                                         expected_k7(5, 7, 4, true)}));
  EXPECT_EQ(images(n.power_id, 14), (std::vector<Bytes>{expected_ztu_clock(512)}));
  // Executes with the session flag ignore both vote bytes.
  std::vector<uint8_t> in = pattern(16, 1), out(16);
  EXPECT_EQ(execute(n, 4, in, out, 1, {1, 1}, {9, 9, 9, 9}), 0);
  EXPECT_EQ(out, in);
  EXPECT_EQ(images(n.power_id, 12).size(), 3u);
  EXPECT_EQ(images(n.power_id, 14).size(), 1u);
  // Teardown releases both with the session form.
  EXPECT_EQ(domains_teardown(0, n.graph_id, 4, n.power_id, 1), 0);
  std::vector<Bytes> k7 = images(n.power_id, 12);
  ASSERT_EQ(k7.size(), 4u);
  EXPECT_EQ(k7[3], expected_k7(0, 0, 0, true));
  std::vector<Bytes> ztu = images(n.power_id, 14);
  ASSERT_EQ(ztu.size(), 2u);
  EXPECT_EQ(ztu[1], expected_ztu_clock(0));
  EXPECT_TRUE(destroyed(n.power_id));
  // A session flag other than 1 casts no session vote. (The new power
  // client may get the old one's address: count only its own requests.)
  const size_t k7_before = k7.size(), ztu_before = ztu.size();
  Network m = deserialize(multi_blob(1, 1), 4, 2, {5, 7, 4, 6});
  ASSERT_EQ(m.status, 0);
  const bool reused = m.power_id == n.power_id;
  EXPECT_EQ(images(m.power_id, 12).size() - (reused ? k7_before : 0u), 2u);
  EXPECT_EQ(images(m.power_id, 14).size() - (reused ? ztu_before : 0u), 0u);
}

TEST_F(Product, PerExecuteVotesAndTheirRelease) {
  Network n = deserialize(multi_blob(1, 1), 5);
  ASSERT_EQ(n.status, 0);
  std::vector<uint8_t> in = pattern(16, 2), out(16);
  // Levels 9, 9, 9: corner 7 everywhere, option 16, latency 100; ZTU level 9
  // is 672 MHz; the release sends the release form and 0 MHz.
  EXPECT_EQ(execute(n, 5, in, out, 0, {1, 1}, {9, 9, 9, 9}), 0);
  EXPECT_EQ(out, in);
  std::vector<Bytes> k7 = images(n.power_id, 12);
  ASSERT_EQ(k7.size(), 4u);
  EXPECT_EQ(k7[2], expected_k7(9, 9, 9, false));
  EXPECT_EQ(k7[3], expected_k7(0, 0, 0, false));
  EXPECT_EQ(images(n.power_id, 14), (std::vector<Bytes>{expected_ztu_clock(672), expected_ztu_clock(0)}));
  // Vote only / release only; levels outside 1..9 give corner 0 and 0 MHz.
  EXPECT_EQ(execute(n, 5, in, out, 0, {1, 0}, {2, 10, 3, 10}), 0);
  EXPECT_EQ(images(n.power_id, 12).back(), expected_k7(2, 10, 3, false));
  EXPECT_EQ(images(n.power_id, 14).back(), expected_ztu_clock(0));
  EXPECT_EQ(execute(n, 5, in, out, 0, {0, 1}, {9, 9, 9, 9}), 0);
  EXPECT_EQ(images(n.power_id, 12).back(), expected_k7(0, 0, 0, false));
  EXPECT_EQ(images(n.power_id, 12).size(), 6u);
  EXPECT_EQ(domains_teardown(0, n.graph_id, 5, n.power_id, 0), 0);
}

TEST_F(Product, FailedVoteSkipsTheRunButStillReleases) {
  Network n = deserialize(multi_blob(1, 1), 6);
  ASSERT_EQ(n.status, 0);
  std::vector<uint8_t> in = pattern(16, 3), out(16, 0x11);
  ksv_test_fail_power_set_next(1, 77);
  EXPECT_EQ(execute(n, 6, in, out, 0, {1, 1}, {5, 5, 5, 5}), 77);
  EXPECT_EQ(out, std::vector<uint8_t>(16, 0x11)) << "the graph ran";
  std::vector<Bytes> k7 = images(n.power_id, 12);
  EXPECT_EQ(k7.back(), expected_k7(0, 0, 0, false));
  // A failing ZTU clock vote: 10, and the run is skipped.
  ksv_test_fail_power_set_type(14, 5);
  EXPECT_EQ(execute(n, 6, in, out, 0, {1, 0}, {5, 5, 5, 5}), 10);
  EXPECT_EQ(out, std::vector<uint8_t>(16, 0x11));
  // A failing release after a good run replaces the result.
  ksv_test_fail_power_set_type(14, 0);
  ksv_test_fail_power_set_next(0, 0);
  EXPECT_EQ(execute(n, 6, in, out, 0, {0, 0}, {0, 0, 0, 0}), 0);
  EXPECT_EQ(out, in);
  ksv_test_fail_power_set_type(12, 33);
  EXPECT_EQ(execute(n, 6, in, out, 0, {0, 1}, {0, 0, 0, 0}), 33);
  ksv_test_fail_power_set_type(12, 0);
  EXPECT_EQ(domains_teardown(0, n.graph_id, 6, n.power_id, 0), 0);
}

TEST_F(Product, ExecuteFillsTheOutputRecordsEvenOnFailure) {
  Network n = deserialize(multi_blob(1, 1), 8);
  ASSERT_EQ(n.status, 0);
  std::vector<uint8_t> in = pattern(16, 4), out(16);
  IoRecord rec{};
  EXPECT_EQ(execute(n, 8, in, out, 0, {0, 0}, {0, 0, 0, 0}, &rec), 0);
  EXPECT_EQ(rec.dims[0], 1u);
  EXPECT_EQ(rec.dims[2], 4u);
  EXPECT_EQ(rec.dims[3], 4u);
  EXPECT_EQ(rec.length, 16u);
  EXPECT_EQ(rec.word6, 16u);
  EXPECT_EQ(rec.word7, 1u);
  // A short input: 6, and the output record still carries the data length
  // the output needs.
  std::vector<uint8_t> short_in(15);
  IoRecord srec{};
  EXPECT_EQ(execute(n, 8, short_in, out, 0, {0, 0}, {0, 0, 0, 0}, &srec), 6);
  EXPECT_EQ(srec.length, 16u);
  EXPECT_EQ(domains_teardown(0, n.graph_id, 8, n.power_id, 0), 0);
}

TEST_F(Product, NetworkIdsOutsideTheTableAreRefused) {
  const std::vector<uint32_t> blob = multi_blob(1, 1);
  for (uint32_t id : {100u, 0xFFFFFFFFu}) {
    Network n = deserialize(blob, id);
    EXPECT_EQ(n.status, -1);
    EXPECT_EQ(n.graph_id, 0u);
    EXPECT_EQ(n.power_id, 0u);
    EXPECT_TRUE(ksv_test_all_requests().empty());
    EXPECT_TRUE(graph_registry::empty());
  }
  Network n = deserialize(blob, 99);
  ASSERT_EQ(n.status, 0);
  std::vector<uint8_t> in = pattern(16, 5), out(16);
  EXPECT_EQ(execute(n, 100, in, out), -1);
  EXPECT_EQ(out, std::vector<uint8_t>(16, 0));
  EXPECT_EQ(domains_teardown(0, n.graph_id, 100, n.power_id, 0), -1);
  EXPECT_EQ(execute(n, 99, in, out), 0);
  EXPECT_EQ(domains_teardown(0, n.graph_id, 99, n.power_id, 0), 0);
}

TEST_F(Product, OnlyIssuedPowerIdsAreUsedOrFreed) {
  Network n = deserialize(multi_blob(1, 1), 9);
  ASSERT_EQ(n.status, 0);
  uint8_t on_stack = 0;
  const uint32_t foreign = uint32_t(reinterpret_cast<uintptr_t>(&on_stack));
  std::vector<uint8_t> in = pattern(16, 6), out(16);
  Network stranger = n;
  stranger.power_id = foreign;
  const size_t before = ksv_test_all_requests().size();
  EXPECT_EQ(execute(stranger, 9, in, out, 0, {1, 1}, {5, 5, 5, 5}), -1);
  EXPECT_EQ(ksv_test_all_requests().size(), before) << "a vote through a foreign power id";
  // Teardown with a foreign id is refused and leaves the network working.
  EXPECT_EQ(domains_teardown(0, n.graph_id, 9, foreign, 1), -1);
  EXPECT_EQ(ksv_test_destroy_calls(), 0);
  EXPECT_EQ(execute(n, 9, in, out), 0);
  EXPECT_EQ(out, in);
  EXPECT_EQ(domains_teardown(0, n.graph_id, 9, n.power_id, 0), 0);
  // A second teardown with the same (now retired) id is refused too.
  EXPECT_EQ(domains_teardown(0, n.graph_id, 9, n.power_id, 0), -1);
  EXPECT_EQ(execute(n, 9, in, out), -1);
}

TEST_F(Product, TeardownWithoutClientDestructionStillFreesTheId) {
  Network n = deserialize(multi_blob(1, 1), 10);
  ASSERT_EQ(n.status, 0);
  ksv_test_set_destroy_client_present(0);
  LogCapture log;
  EXPECT_EQ(domains_teardown(0, n.graph_id, 10, n.power_id, 0), 0);
  char want[128];
  std::snprintf(want, sizeof want, "dunor_interface:458:ERROR:Failed to destroy KSV client %d, result %d\n",
                int(n.power_id), int(0x8000046Cu));
  EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
  EXPECT_FALSE(dunor::power_id_known_for_test(n.power_id));
  // Teardown's result is the graph teardown's alone.
  ksv_test_set_destroy_client_present(1);
  Network m = deserialize(multi_blob(1, 1), 10);
  ASSERT_EQ(m.status, 0);
  ksv_test_fail_destroy_next(1, 9);
  EXPECT_EQ(domains_teardown(0, m.graph_id, 10, m.power_id, 1), 0);
  Network k = deserialize(multi_blob(1, 1), 10);
  ASSERT_EQ(k.status, 0);
  EXPECT_EQ(domains_teardown(0, k.graph_id + 77, 10, k.power_id, 0), -1);
}

TEST_F(Product, FailedDeserializeUndoesWhatItMade) {
  // A blob that makes no graph: -1, and the power client is gone again.
  std::vector<uint32_t> bad = multi_blob(1, 1);
  bad[0] ^= 1;
  Network n = deserialize(bad, 11);
  EXPECT_EQ(n.status, -1);
  EXPECT_EQ(n.power_id, 0u);
  ASSERT_FALSE(ksv_test_all_requests().empty());
  void const* first_client = ksv_test_all_requests()[0].client;
  EXPECT_EQ(ksv_test_requests(first_client, 12).size(), 2u);  // RevuvIzod vote and release
  std::vector<void const*> gone = ksv_test_destroyed_clients();
  EXPECT_NE(std::find(gone.begin(), gone.end(), first_client), gone.end());
  EXPECT_TRUE(graph_registry::empty() || graph_registry::lookup(n.graph_id) == nullptr);

  // A failing session ZTU vote after the graph exists: 10, the graph torn
  // down, the session K7 vote released, the client destroyed.
  ksv_test_fail_power_set_type(14, 3);
  std::vector<KsvRecordedRequest> before = ksv_test_all_requests();
  Network m = deserialize(multi_blob(1, 1), 11, 1, {6, 6, 6, 6});
  EXPECT_EQ(m.status, 10);
  EXPECT_EQ(m.graph_id, 0u);
  EXPECT_EQ(m.power_id, 0u);
  std::vector<KsvRecordedRequest> all = ksv_test_all_requests();
  ASSERT_GE(all.size(), before.size() + 5);
  void const* client = all[before.size()].client;
  std::vector<Bytes> k7;
  for (KsvRecordedRequest const& r : ksv_test_requests(client, 12)) k7.push_back(r.bytes);
  EXPECT_EQ(k7, (std::vector<Bytes>{expected_k7(9, 9, 9, false), expected_k7(0, 0, 0, false),
                                    expected_k7(6, 6, 6, true), expected_k7(0, 0, 0, true)}));
  EXPECT_EQ(ksv_test_destroyed_clients().back(), client);
  std::vector<Graph*> graphs;
  graph_registry::all_graphs(graphs);
  EXPECT_TRUE(graphs.empty());
  ksv_test_fail_power_set_type(14, 0);

  // A failing session K7 vote: its code (the failing RevuvIzod vote and
  // release before it are only logged).
  ksv_test_fail_power_set_type(12, 44);
  Network k = deserialize(multi_blob(1, 1), 11, 1, {6, 6, 6, 6});
  EXPECT_EQ(k.status, 44);
  graph_registry::all_graphs(graphs);
  EXPECT_TRUE(graphs.empty());
  ksv_test_fail_power_set_type(12, 0);
}

// ---- NPXR networks ----

// A camera frame: 640 x 480 luma, then chroma rows.
std::vector<uint8_t> frame(uint32_t chroma_rows, unsigned seed) {
  return pattern(640u * 480u + 640u * chroma_rows, seed);
}

std::vector<uint8_t> converted(std::vector<uint8_t> const& f, uint32_t rows) {
  std::vector<uint8_t> rgb(size_t(rows) * 1920);
  convert_ycbcr420_rgb888(640, rows, 640, 640, f.data(), f.data() + 640 * 480, rgb.data(), 1920);
  return rgb;
}

int execute_frame(Network const& n, uint32_t network, std::vector<uint8_t>& f, std::vector<uint8_t>& out,
                  uint32_t n_inputs = 1) {
  IoRecord ir[2] = {{{1, 480, 640, 1}, uint32_t(reinterpret_cast<uintptr_t>(f.data())), uint32_t(f.size()), 0, 0},
                    {{1, 1, 1, 1}, uint32_t(reinterpret_cast<uintptr_t>(f.data())), 1, 0, 0}};
  IoRecord orec{{0, 0, 0, 0}, uint32_t(reinterpret_cast<uintptr_t>(out.data())), uint32_t(out.size()), 0, 0};
  const uint8_t votes[2] = {0, 0};
  const uint32_t levels[4] = {0, 0, 0, 0};
  return domains_execute(0, n.graph_id, ir, n_inputs, &orec, 1, network, n.power_id, 0, votes, levels, 192);
}

TEST_F(Product, Network50ConvertsItsFrame) {
  Network n = deserialize(rgb_blob(480), 50);
  ASSERT_EQ(n.status, 0);
  IoRecord const* rgb = dunor::npxr_record_for_test(50);
  ASSERT_NE(rgb, nullptr);
  EXPECT_EQ(rgb->dims[0], 1u);
  EXPECT_EQ(rgb->dims[1], 480u);
  EXPECT_EQ(rgb->dims[2], 640u);
  EXPECT_EQ(rgb->dims[3], 3u);
  EXPECT_EQ(rgb->length, 921600u);
  EXPECT_EQ(rgb->data % 128, 0u);
  auto const* px = reinterpret_cast<uint8_t const*>(uintptr_t(rgb->data));
  EXPECT_EQ(std::count(px, px + 921600, 0), 921600) << "the buffer starts zeroed";
  const uint32_t data = rgb->data;

  std::vector<uint8_t> f = frame(240, 1), out(921600);
  ASSERT_EQ(execute_frame(n, 50, f, out), 0);
  EXPECT_EQ(out, converted(f, 480));

  // A second deserialize of network 50 reuses the buffer.
  Network m = deserialize(rgb_blob(480), 50);
  ASSERT_EQ(m.status, 0);
  EXPECT_EQ(dunor::npxr_record_for_test(50)->data, data);

  // Frames the conversion cannot read, and input lists it cannot stand in for.
  std::vector<uint8_t> short_frame(640 * 480 + 640 * 240 - 1);
  EXPECT_EQ(execute_frame(n, 50, short_frame, out), 6);
  EXPECT_EQ(execute_frame(n, 50, f, out, 2), -1);
  EXPECT_EQ(execute_frame(n, 50, f, out, 0), -1);

  // Teardown frees it; an execute without it is refused.
  EXPECT_EQ(domains_teardown(0, m.graph_id, 50, m.power_id, 0), 0);
  EXPECT_EQ(dunor::npxr_record_for_test(50), nullptr);
  EXPECT_EQ(execute_frame(n, 50, f, out), -1);
  EXPECT_EQ(domains_teardown(0, n.graph_id, 50, n.power_id, 0), 0);
}

TEST_F(Product, Network51Converts360RowsWithChromaAfter480) {
  Network n = deserialize(rgb_blob(360), 51);
  ASSERT_EQ(n.status, 0);
  ASSERT_NE(dunor::npxr_record_for_test(51), nullptr);
  EXPECT_EQ(dunor::npxr_record_for_test(51)->length, 691200u);
  EXPECT_EQ(dunor::npxr_record_for_test(51)->dims[1], 360u);
  EXPECT_EQ(dunor::npxr_record_for_test(50), nullptr);
  // The frame holds 480 luma rows; the chroma plane (180 rows) follows them.
  std::vector<uint8_t> f = frame(180, 2), out(691200);
  ASSERT_EQ(execute_frame(n, 51, f, out), 0);
  EXPECT_EQ(out, converted(f, 360));
  std::vector<uint8_t> short_frame(640 * 480 + 640 * 180 - 1);
  EXPECT_EQ(execute_frame(n, 51, short_frame, out), 6);
  EXPECT_EQ(domains_teardown(0, n.graph_id, 51, n.power_id, 0), 0);
}

TEST_F(Product, NpxrBufferThatCannotBeMadeUndoesTheDeserialize) {
  tolk_test_fail_next_malloc(1);
  Network n = deserialize(rgb_blob(480), 50);
  EXPECT_EQ(n.status, 0x10000001);
  EXPECT_EQ(n.graph_id, 0u);
  std::vector<Graph*> graphs;
  graph_registry::all_graphs(graphs);
  EXPECT_TRUE(graphs.empty());
  EXPECT_EQ(dunor::npxr_record_for_test(50), nullptr);
  // The next deserialize makes it.
  Network m = deserialize(rgb_blob(480), 50);
  ASSERT_EQ(m.status, 0);
  ASSERT_NE(dunor::npxr_record_for_test(50), nullptr);
  EXPECT_EQ(domains_teardown(0, m.graph_id, 50, m.power_id, 0), 0);
}

TEST_F(Product, DefinitionArraysThatCannotBeMadeRefuseTheExecute) {
  Network n = deserialize(multi_blob(1, 1), 12);
  ASSERT_EQ(n.status, 0);
  std::vector<uint8_t> in = pattern(16, 7), out(16, 0x22);
  tolk_test_fail_next_malloc(1);
  EXPECT_EQ(execute(n, 12, in, out), -1);
  EXPECT_EQ(out, std::vector<uint8_t>(16, 0x22));
  EXPECT_EQ(execute(n, 12, in, out), 0);
  EXPECT_EQ(domains_teardown(0, n.graph_id, 12, n.power_id, 0), 0);
}

TEST_F(Product, ExecuteLogsItsSteps) {
  Network n = deserialize(multi_blob(1, 1), 13);
  ASSERT_EQ(n.status, 0);
  std::vector<uint8_t> in = pattern(16, 8), out(16);
  LogCapture log;
  EXPECT_EQ(execute(n, 13, in, out, 0, {1, 1}, {4, 4, 4, 4}), 0);
  std::string const& t = log.text();
  const size_t start = t.find("dunor_interface:272:<4.2.4> Start exe 13, prio 192\n");
  const size_t run = t.find("dunor_interface:365:Start n/w exe 13\n");
  const size_t ran = t.find("dunor_interface:367:End n/w exe 13, 0\n");
  const size_t end = t.find("dunor_interface:417:End exe 13, ");
  ASSERT_NE(start, std::string::npos) << t;
  EXPECT_LT(start, run);
  EXPECT_LT(run, ran);
  EXPECT_LT(ran, end);
  EXPECT_NE(end, std::string::npos);
  // The caller's thread runs at the priority the request gave.
  EXPECT_EQ(tolk_thread_get_priority(tolk_thread_get_id()), 192);
  EXPECT_EQ(domains_teardown(0, n.graph_id, 13, n.power_id, 0), 0);
}

}  // namespace

#endif  // KDU_FULL_GRAPH_OBJECT
