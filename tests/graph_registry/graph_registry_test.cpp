/*
 * Runs GraphRegistry on a table of fake operations, so that id handout, locking, container lookup
 * and cleanup can be tested without a real graph. A test puts a control word at the start of a
 * blob, the registry hands that stream to the fake loader, and the loader obeys the word. What the
 * fakes did is read back from the shared `world` and from the fake graphs themselves. The fixture
 * clears `world` before a test and checks for leaked graphs after it. One test borrows the
 * process-wide registry and must leave it empty of fakes; the others use a local one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "graph/graph_options.h"
#include "graph/graph_registry.h"
#include "serialize/deserializer.h"

namespace {

// Stand-in graphs: the registry only passes the pointers around, so fakes of
// their own type are handed to it as opaque graph pointers.
//
// A stream's first word steers the fake: kWordError leaves an error text in
// the stream, kWordThrow throws, kWordStatus | s reports status s; any other
// stream reports status 0.
constexpr uint32_t kWordError = 0xE0E0E0E0u;
constexpr uint32_t kWordThrow = 0x7E7E7E7Eu;
// Only the top byte is compared, so the low 24 bits carry the status: 0x5A000100 gives status
// 0x100. The other control words have other top bytes and can't be mistaken for a status.
constexpr uint32_t kWordStatus = 0x5A000000u;
// Reads the registry while the stream is read (which runs without its lock).
constexpr uint32_t kWordLookup = 0x100C0000u;
// Set only while one test loads its blob. When it is null, a kWordLookup stream is an ordinary
// stream with status 0.
GraphRegistry* reader_registry = nullptr;
constexpr uint32_t kFakeAlive = 0x600DF00Du;

// new_fake fills this as an aggregate, so the order of the first six fields must match its
// initializer list.
struct FakeGraph {
  uint32_t alive = kFakeAlive;
  uint32_t id;
  int status;
  bool prepared;
  // Position and length of the stream as the loader received it. The pointer leads into the
  // caller's blob, so a test can compare addresses to see which bytes were passed on; fake_make
  // leaves it null.
  char const* stream_start;
  unsigned stream_size;
  // A test clears this on a finished fake to make fake_as_graph answer null for it.
  bool is_graph = true;
};

// The counters are atomic and the mutex guards the other members, because the concurrent test
// creates graphs from several threads. clear() takes no lock, so it may run only while no other
// thread uses the fakes.
struct FakeWorld {
  std::atomic<int> live{0};
  std::atomic<int> made{0};
  std::mutex m;
  std::vector<bool> init_once_flags;
  FakeGraph* last = nullptr;

  void clear() {
    live = 0;
    made = 0;
    init_once_flags.clear();
    last = nullptr;
  }
};
FakeWorld world;

// Valid only for pointers that came from opaque(); nothing checks that the object really is a
// FakeGraph.
FakeGraph* fake(CorvaneNNGraph* g) { return reinterpret_cast<FakeGraph*>(g); }
CorvaneNNGraph* opaque(FakeGraph* f) { return reinterpret_cast<CorvaneNNGraph*>(f); }

void fake_init_once(bool prepared) {
  std::lock_guard<std::mutex> l(world.m);
  world.init_once_flags.push_back(prepared);
}

// `live` goes up here and down in fake_destroy, while `made` only goes up. Together they tell a
// graph that was built and destroyed from one that was never built.
FakeGraph* new_fake(uint32_t id, int status, bool prepared, char const* start, unsigned size) {
  auto* f = new FakeGraph{kFakeAlive, id, status, prepared, start, size};
  ++world.live;
  ++world.made;
  std::lock_guard<std::mutex> l(world.m);
  world.last = f;
  return f;
}

CorvaneNNGraph* fake_make(uint32_t id, optionpair const* options, unsigned n) {
  // The throw comes before new_fake, so a failed construction leaves both counters untouched.
  for (unsigned i = 0; i < n; ++i)
    if (std::strcmp(options[i].name, "throw") == 0) throw std::runtime_error("constructor failed");
  return opaque(new_fake(id, 0, false, nullptr, 0));
}

CorvaneNNGraph* fake_make_from_stream(uint32_t id, kora::Deserializer& d, bool prepared, optionpair const*, unsigned) {
  // Taken before the first word is read, so that they describe the stream as it was handed over.
  char const* start = d.read_position();
  unsigned size = d.bytes_left();
  int status = 0;
  // A stream too short for a control word is accepted with status 0.
  if (size >= 4) {
    uint32_t w = d.word();
    if (w == kWordThrow) throw std::runtime_error("loader failed");
    // Setting the error does not stop the loader: a graph with status 0 is still returned, so only
    // the error text can make the registry refuse it.
    if (w == kWordError) d.set_error("stream went wrong");
    // The second word is the id to look up. A miss becomes status 1, which the registry refuses,
    // so the test sees id 0.
    if (w == kWordLookup && reader_registry) status = reader_registry->lookup(d.word()) ? 0 : 1;
    if ((w & 0xFF000000u) == kWordStatus) status = int(w & 0xFFFFFFu);
  }
  return opaque(new_fake(id, status, prepared, start, size));
}

int fake_status(CorvaneNNGraph* g) { return fake(g)->status; }

void fake_destroy(CorvaneNNGraph* g) {
  FakeGraph* f = fake(g);
  // ASSERT_EQ returns from this function when it fails, so the delete and the count below are then
  // skipped.
  ASSERT_EQ(f->alive, kFakeAlive) << "graph destroyed twice";
  f->alive = 0;
  delete f;
  --world.live;
}

// The Graph pointer has the same address as the fake. Tests may compare it but must not
// dereference it.
Graph* fake_as_graph(CorvaneNNGraph* g) { return fake(g)->is_graph ? reinterpret_cast<Graph*>(g) : nullptr; }

constexpr GraphRegistryOps kFakeOps = {fake_init_once, fake_make,    fake_make_from_stream,
                                       fake_status,    fake_destroy, fake_as_graph};

// Little-endian words as a blob.
std::vector<char> blob_of(std::vector<uint32_t> const& words) {
  std::vector<char> b(words.size() * 4);
  std::memcpy(b.data(), words.data(), b.size());
  return b;
}

// A multi-core container with one contained blob of four words under the
// given blob id, placed 48 bytes from the start.
std::vector<char> container_with(uint32_t blob_id, uint32_t first_word) {
  // Twelve words stand before the contained blob: 12 x 4 = 48 bytes = 3 x 16, the start given in
  // the table. An added word would need the padding, the start and the header length changed to
  // match; that length, 10, equals the ten words between the second word and the blob.
  std::vector<uint32_t> w = {
      0x3790FA5Cu, (0x8001u << 16) | 10,  // magic, content type and header length
      (0x6354u << 16) | 7,                // Tc record: header word + 6 payload words
      0, 3,                               // unused, first blob at 3 x 16 bytes
      blob_id, 1,                         // entry: id, size 1 x 16 bytes
      0, 0,                               // end of the table
      0x7A5A0001u,                        // end record
      0, 0,                               // padding up to byte 48
      first_word, 0, 0, 0};               // the contained blob
  return blob_of(w);
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { world.clear(); }
  // Runs after the test body has ended, so a local registry is already destroyed and should have
  // taken its graphs with it.
  void TearDown() override { EXPECT_EQ(world.live.load(), 0) << "graphs leaked"; }
};

// A refused load returns 0 but still uses up its id: the bad blob takes 256, so the next calls
// give 257, 258 and 259. The registry counts as empty only after the reserved ids are removed too.
TEST_F(RegistryTest, IdsStartAt256AndIncreaseAlsoAfterFailedCreation) {
  GraphRegistry r(&kFakeOps);
  EXPECT_TRUE(r.empty());
  const std::vector<char> bad = blob_of({kWordStatus | 5});  // refused
  EXPECT_EQ(r.create_from_blob(bad.data(), unsigned(bad.size()), true, nullptr, 0), 0u);
  EXPECT_EQ(world.live.load(), 0);
  EXPECT_FALSE(r.empty());  // 256 stays reserved
  EXPECT_EQ(r.create(nullptr, 0), 257u);
  EXPECT_EQ(r.new_id(), 258u);
  const std::vector<char> good = blob_of({0});
  EXPECT_EQ(r.create_from_blob(good.data(), unsigned(good.size()), true, nullptr, 0), 259u);
  EXPECT_EQ(r.lookup(256), nullptr);
  EXPECT_EQ(r.lookup(258), nullptr);
  ASSERT_NE(r.lookup(257), nullptr);
  EXPECT_EQ(fake(r.lookup(257))->id, 257u);
  EXPECT_EQ(fake(r.lookup(259))->id, 259u);
  EXPECT_EQ(r.remove(256), 0);  // reserved without a graph
  EXPECT_EQ(r.remove(257), 0);
  // A second removal answers -1, unlike the removal of an id that is reserved without a graph.
  EXPECT_EQ(r.remove(257), -1);
  EXPECT_EQ(r.remove(258), 0);
  EXPECT_EQ(r.remove(259), 0);
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(r.remove(0), -1);
  EXPECT_EQ(r.lookup(0), nullptr);
}

TEST_F(RegistryTest, InitOnceGetsThePreparedFlag) {
  GraphRegistry r(&kFakeOps);
  const std::vector<char> b = blob_of({0});
  uint32_t a = r.create(nullptr, 0);
  uint32_t p = r.create_from_blob(b.data(), unsigned(b.size()), true, nullptr, 0);
  uint32_t u = r.create_from_blob(b.data(), unsigned(b.size()), false, nullptr, 0);
  // The hook is called for each creation, in order: create passes false, having no blob, and
  // create_from_blob passes its own flag on.
  EXPECT_EQ(world.init_once_flags, (std::vector<bool>{false, true, false}));
  EXPECT_TRUE(fake(r.lookup(p))->prepared);
  EXPECT_FALSE(fake(r.lookup(u))->prepared);
  for (uint32_t id : {a, p, u}) EXPECT_EQ(r.remove(id), 0);
}

TEST_F(RegistryTest, StatusLowByteDecidesWhetherAGraphIsKept) {
  GraphRegistry r(&kFakeOps);
  const std::vector<char> refused = blob_of({kWordStatus | 255});
  const std::vector<char> kept = blob_of({kWordStatus | 0x100});  // low byte 0
  EXPECT_EQ(r.create_from_blob(refused.data(), unsigned(refused.size()), true, nullptr, 0), 0u);
  // One made and none live shows that the refused graph was built first and then destroyed.
  EXPECT_EQ(world.made.load(), 1);
  EXPECT_EQ(world.live.load(), 0);
  uint32_t id = r.create_from_blob(kept.data(), unsigned(kept.size()), true, nullptr, 0);
  EXPECT_EQ(id, 257u);  // 256 was taken by the refused graph
  EXPECT_NE(r.lookup(id), nullptr);
  EXPECT_EQ(r.remove(id), 0);
}

TEST_F(RegistryTest, StreamErrorTextIsLoggedAndTheGraphDestroyed) {
  GraphRegistry r(&kFakeOps);
  const std::vector<char> b = blob_of({kWordError, 1, 2});
  testing::internal::CaptureStdout();
  EXPECT_EQ(r.create_from_blob(b.data(), unsigned(b.size()), true, nullptr, 0), 0u);
  // The whole line is compared, its number included, so any change to the logged text or number
  // breaks this expectation.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "graph_registry:190:ERROR:Deserialize error: stream went wrong\n");
  EXPECT_EQ(world.live.load(), 0);
  EXPECT_EQ(r.lookup(256), nullptr);
  EXPECT_EQ(r.remove(256), 0);
}

TEST_F(RegistryTest, StreamIsReadWithoutTheLock) {
  GraphRegistry r(&kFakeOps);
  // The lookup runs on the same thread, inside create_from_blob. If the registry held a plain
  // mutex at that point, the test would hang rather than report a failed expectation.
  reader_registry = &r;
  uint32_t first = r.create(nullptr, 0);
  const std::vector<char> b = blob_of({kWordLookup, first});
  uint32_t id = r.create_from_blob(b.data(), unsigned(b.size()), true, nullptr, 0);
  // Cleared before `r` goes out of scope, so that no later load can reach a dead registry.
  reader_registry = nullptr;
  EXPECT_EQ(id, first + 1);  // the lookup inside found the first graph
  EXPECT_EQ(r.remove(first), 0);
  EXPECT_EQ(r.remove(id), 0);
}

TEST_F(RegistryTest, ConstructorExceptionsPassAndLeaveTheIdReserved) {
  GraphRegistry r(&kFakeOps);
  // With a count of 2 the fake meets "throw"; with a count of 1 only the first option is passed,
  // and the same array creates a graph.
  optionpair bad[] = {{"vtcm_mb", 0, "2", 0}, {"throw", 0, "1", 0}};
  EXPECT_THROW(r.create(bad, 2), std::runtime_error);
  const std::vector<char> b = blob_of({kWordThrow});
  EXPECT_THROW(r.create_from_blob(b.data(), unsigned(b.size()), true, nullptr, 0), std::runtime_error);
  // The lock was given back and both ids stay reserved.
  EXPECT_EQ(r.create(bad, 1), 258u);
  EXPECT_EQ(r.lookup(256), nullptr);
  EXPECT_EQ(r.lookup(257), nullptr);
  EXPECT_EQ(r.remove(256), 0);
  EXPECT_EQ(r.remove(257), 0);
  EXPECT_EQ(r.remove(258), 0);
}

TEST_F(RegistryTest, ContainerIsReadFromSubBlobOne) {
  GraphRegistry r(&kFakeOps);
  // Status 0x4200 has a low byte of 0, so the graph is kept, and its upper bits show that the word
  // came from the contained blob.
  const std::vector<char> c = container_with(1, kWordStatus | 0x4200);
  uint32_t id = r.create_from_blob(c.data(), unsigned(c.size()), true, nullptr, 0);
  ASSERT_EQ(id, 256u);
  FakeGraph* g = fake(r.lookup(id));
  // Equal addresses show that the contained blob is read in place. The 16 bytes are the table's
  // size entry, 1 x 16.
  EXPECT_EQ(g->stream_start, c.data() + 48);
  EXPECT_EQ(g->stream_size, 16u);
  EXPECT_EQ(g->status, 0x4200);
  EXPECT_EQ(r.remove(id), 0);
}

TEST_F(RegistryTest, ContainerWithoutSubBlobOneTakesNoId) {
  GraphRegistry r(&kFakeOps);
  const std::vector<char> c = container_with(2, 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(r.create_from_blob(c.data(), unsigned(c.size()), true, nullptr, 0), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "graph_registry:179:ERROR:cannot locate subpickle blob_id = 0x1\n");
  // The lookup in the container fails before the loader is called and before an id is drawn, so
  // the next id is still 256.
  EXPECT_EQ(world.made.load(), 0);
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(r.new_id(), 256u);
  EXPECT_EQ(r.remove(256), 0);
}

TEST_F(RegistryTest, BlobsThatAreNoContainerAreReadWhole) {
  GraphRegistry r(&kFakeOps);
  // Not prepared: the container magic is not looked at.
  const std::vector<char> c = container_with(2, 0);
  // The loader sees the container's magic as its first word, which matches no control word, so the
  // graph gets status 0 and is kept.
  uint32_t a = r.create_from_blob(c.data(), unsigned(c.size()), false, nullptr, 0);
  ASSERT_NE(a, 0u);
  FakeGraph* g = fake(r.lookup(a));
  EXPECT_EQ(g->stream_start, c.data());
  EXPECT_EQ(g->stream_size, unsigned(c.size()));
  // Seven bytes are never a container.
  std::vector<char> seven = blob_of({0x3790FA5Cu, 0});
  // The magic stays whole; only the last byte of the second word is cut off.
  seven.resize(7);
  testing::internal::CaptureStdout();
  uint32_t b = r.create_from_blob(seven.data(), 7, true, nullptr, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_NE(b, 0u);
  g = fake(r.lookup(b));
  EXPECT_EQ(g->stream_start, seven.data());
  EXPECT_EQ(g->stream_size, 7u);
  EXPECT_EQ(r.remove(a), 0);
  EXPECT_EQ(r.remove(b), 0);
}

TEST_F(RegistryTest, WrapSkipsZeroAndIdsStillRegistered) {
  GraphRegistry r(&kFakeOps);
  r.set_next_id_for_test(1);
  EXPECT_EQ(r.new_id(), 1u);
  EXPECT_EQ(r.create(nullptr, 0), 2u);
  r.set_next_id_for_test(0xFFFFFFFEu);
  EXPECT_EQ(r.new_id(), 0xFFFFFFFEu);
  EXPECT_EQ(r.create(nullptr, 0), 0xFFFFFFFFu);
  // The counter itself wraps to 0. Skipping happens when the next id is drawn, not when the
  // counter moves on.
  EXPECT_EQ(r.next_id_for_test(), 0u);
  EXPECT_EQ(r.new_id(), 3u);  // 0 skipped, 1 and 2 still registered
  EXPECT_EQ(r.remove(1), 0);
  r.set_next_id_for_test(0);
  EXPECT_EQ(r.new_id(), 1u);  // free again
  // Skipping also without a wrap.
  r.set_next_id_for_test(0xFFFFFFFEu);
  EXPECT_EQ(r.new_id(), 4u);  // 0xFFFFFFFE, 0xFFFFFFFF, 0, 1, 2, 3 are taken or skipped
  for (uint32_t id : {1u, 2u, 3u, 4u, 0xFFFFFFFEu, 0xFFFFFFFFu}) EXPECT_EQ(r.remove(id), 0) << id;
  EXPECT_TRUE(r.empty());
}

TEST_F(RegistryTest, AllGraphsListsGraphsButNotReservedIds) {
  GraphRegistry r(&kFakeOps);
  uint32_t a = r.create(nullptr, 0);
  uint32_t reserved = r.new_id();
  uint32_t b = r.create(nullptr, 0);
  uint32_t c = r.create(nullptr, 0);
  fake(r.lookup(c))->is_graph = false;  // an interface that is no Graph
  std::vector<Graph*> out;
  r.all_graphs(out);
  std::set<Graph*> got(out.begin(), out.end());
  // The size is checked on the vector because the set would hide a graph listed twice. The set is
  // compared because the order of the list is not part of the test.
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(got, (std::set<Graph*>{r.lookup_graph(a), r.lookup_graph(b)}));
  EXPECT_EQ(r.lookup_graph(reserved), nullptr);
  EXPECT_EQ(r.lookup_graph(c), nullptr);
  EXPECT_NE(r.lookup(c), nullptr);
  for (uint32_t id : {a, reserved, b, c}) EXPECT_EQ(r.remove(id), 0);
}

TEST_F(RegistryTest, DestroyingTheRegistryDestroysItsGraphs) {
  {
    GraphRegistry r(&kFakeOps);
    r.create(nullptr, 0);
    r.create(nullptr, 0);
    r.new_id();
    EXPECT_EQ(world.live.load(), 2);
  }
  EXPECT_EQ(world.live.load(), 0);
}

TEST_F(RegistryTest, ProcessRegistryFormsAndResetHook) {
  GraphRegistry& g = graph_registry::instance();
  // The fakes must be in place before the first creation and stay until the last graph is
  // destroyed, since the same table supplies both operations.
  g.set_ops_for_test(&kFakeOps);
  g.reset_for_test();
  EXPECT_TRUE(graph_registry::empty());
  EXPECT_EQ(graph_registry::create(nullptr, 0), 256u);
  EXPECT_EQ(graph_registry::new_id(), 257u);
  const std::vector<char> b = blob_of({0});
  EXPECT_EQ(graph_registry::create_from_blob(b.data(), unsigned(b.size()), true, nullptr, 0), 258u);
  EXPECT_NE(graph_registry::lookup(256), nullptr);
  EXPECT_EQ(graph_registry::lookup_graph(256), reinterpret_cast<Graph*>(graph_registry::lookup(256)));
  std::vector<Graph*> all;
  graph_registry::all_graphs(all);
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(graph_registry::remove(256), 0);
  EXPECT_EQ(graph_registry::remove(256), -1);
  g.reset_for_test();  // destroys 258, forgets 257
  EXPECT_EQ(world.live.load(), 0);
  EXPECT_TRUE(graph_registry::empty());
  EXPECT_EQ(graph_registry::new_id(), 256u);
  // Reset while the fake operations are still set, so that the registry holds nothing of this test
  // when the table is dropped.
  g.reset_for_test();
  g.set_ops_for_test(nullptr);
}

// Threads creating, looking up and removing graphs at once: ids are unique,
// each lookup finds its own graph, and everything is gone at the end.
TEST_F(RegistryTest, ConcurrentCreateLookupRemove) {
  GraphRegistry r(&kFakeOps);
  constexpr int kThreads = 4;
  constexpr int kRounds = 1000;
  std::vector<std::vector<uint32_t>> ids(kThreads);
  // The threads only count mismatches; the main thread checks the sum after joining them.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  const std::vector<char> blob = blob_of({0, 1, 2, 3});
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends only to its own `ids[t]`, and the outer vector is sized beforehand, so
    // no lock is needed.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        uint32_t id = 0;
        switch ((t + i) % 3) {
          case 0: id = r.create(nullptr, 0); break;
          case 1: id = r.create_from_blob(blob.data(), unsigned(blob.size()), true, nullptr, 0); break;
          default: id = r.new_id(); break;
        }
        ids[t].push_back(id);
        CorvaneNNGraph* g = r.lookup(id);
        // The graph may be read after lookup returns because only the thread that made an id
        // removes it. Rounds with remainder 2 only reserve an id and are left out of the check.
        if ((t + i) % 3 != 2 && (g == nullptr || fake(g)->id != id)) ++wrong;
        // Odd rounds remove their id at once, even rounds leave it for the cleanup below.
        if (i % 2 == 1) {
          if (r.remove(id) != 0) ++wrong;
          if (r.remove(id) != -1) ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  std::set<uint32_t> all;
  for (auto const& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), size_t(kThreads * kRounds));
  EXPECT_EQ(*all.begin(), 256u);
  // 4000 distinct ids from 256 to 4255 leave no gap, so no id was lost or given twice.
  EXPECT_EQ(*all.rbegin(), 256u + kThreads * kRounds - 1);
  std::vector<Graph*> left;
  r.all_graphs(left);
  EXPECT_EQ(left.size(), size_t(world.live.load()));
  // The result is ignored: ids from odd rounds are already gone and answer -1.
  for (uint32_t id : all) r.remove(id);
  EXPECT_TRUE(r.empty());
}

}  // namespace
