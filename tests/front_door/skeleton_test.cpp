// The RPC skeleton over raw remote buffers: the five methods end to end, the
// decoding of the scalars word, the checks of every count, length and
// offset, and what it writes back (and does not write) into the output
// buffers and the output handle.
#include "front_util.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include "graph/graph_registry.h"
#include "platform/tolk.h"

namespace {

using namespace fronttest;

class Skeleton : public FrontDoorTest {};

// The sizeof check counts the terminating NUL: 83 characters and the NUL make 84. It also pins the
// symbol as an array, because the sizeof of a pointer would not depend on the text.
TEST_F(Skeleton, ExportedCompanions) {
  EXPECT_STREQ(dunor_kdu_v2_domains_skel_handle_invoke_uri,
               "file:///libdunor_kdu_v2_skel.so?dunor_kdu_v2_domains_skel_handle_invoke&_modver=1.0");
  EXPECT_EQ(sizeof dunor_kdu_v2_domains_skel_handle_invoke_uri, 84u);
  EXPECT_EQ(dunor_kdu_v2_domains_skel_handle_invoke_vemc_version, 10046);
}

// The whole life of one graph through the RPC entry. The ids that deserialize returns, together
// with the caller's 7, are what execute and teardown must be given again.
TEST_F(Skeleton, OpenDeserializeExecuteTeardownClose) {
  uint64_t handle = 0;
  ASSERT_EQ(rpc_open(&handle), 0);
  EXPECT_EQ(handle, 0xdeadc0deull);

  Deserialized d = rpc_deserialize(identity_blob({1, 4, 8, 32}), 7);
  ASSERT_EQ(d.status, 0);
  EXPECT_GE(d.graph_id, 256u);
  EXPECT_TRUE(dunor::power_id_known_for_test(d.power_id));

  // The shape 1 x 4 x 8 x 32 has 1024 elements and the descriptor reports a data length of 1024,
  // so one byte per element. The identity graph must hand these bytes back unchanged.
  const std::vector<uint8_t> data = pattern(1024, 3);
  // Repeated runs show that executing does not use up the graph or its power id.
  for (int run = 0; run < 3; ++run) {
    ExecuteRequest x(d.graph_id, 7, d.power_id, {data}, {1024});
    ASSERT_EQ(x.invoke(), 0) << "run " << run;
    EXPECT_EQ(x.out_data[0].bytes, data);
    // Descriptor: dims, data length, element type.
    EXPECT_EQ(x.out_desc.get(0), 1u);
    EXPECT_EQ(x.out_desc.get(4), 4u);
    EXPECT_EQ(x.out_desc.get(8), 8u);
    EXPECT_EQ(x.out_desc.get(12), 32u);
    EXPECT_EQ(x.out_desc.get(16), 1024u);
    EXPECT_EQ(x.out_desc.get(20), 1u);
  }
  EXPECT_EQ(rpc_teardown(d.graph_id, 7, d.power_id), 0);
  EXPECT_FALSE(dunor::power_id_known_for_test(d.power_id));
  // The first teardown removed the graph and its power id, so the same ids now give -1 instead of
  // a second success.
  EXPECT_EQ(rpc_teardown(d.graph_id, 7, d.power_id), -1);
  EXPECT_EQ(rpc_close(), 0);
}

// The argument list is empty although the scalars announce two inputs and one output handle. The
// method number must therefore be judged before any argument is looked at. 31 is the largest value
// the field below bit 29 can hold.
TEST_F(Skeleton, MethodAboveFourIsRefusedFirst) {
  for (uint32_t m : {5u, 7u, 31u}) {
    std::vector<remote_arg> none;
    EXPECT_EQ(invoke(skel_scalars(m, 2, 0, 0, 1), none), kSkelBadMethod) << m;
  }
  // Bits 31..29 are not examined.
  std::vector<remote_arg> args(1);
  args[0].h = 0;
  // 0xE0000000 sets exactly the top three bits. The call must still be taken as method 1, close,
  // with its one input handle.
  EXPECT_EQ(invoke(skel_scalars(1, 0, 0, 1, 0) | 0xE0000000u, args), 0);
}

// skel_scalars takes the method, input buffers, output buffers, input handles and output handles.
// Methods 0, 1, 2 and 4 accept one exact combination: 2,0,0,1 for open, 0,0,1,0 for close, 2,1,0,0
// for deserialize and 1,0,0,0 for teardown. Execute (3) needs at least three inputs and one
// output, and no handles.
TEST_F(Skeleton, WrongCountsAreRefused) {
  const uint32_t cases[] = {
      skel_scalars(0, 1, 0, 0, 1), skel_scalars(0, 2, 1, 0, 1), skel_scalars(0, 2, 0, 1, 1),
      skel_scalars(0, 2, 0, 0, 0), skel_scalars(1, 1, 0, 1, 0), skel_scalars(1, 0, 0, 0, 0),
      skel_scalars(1, 0, 0, 1, 1), skel_scalars(2, 2, 0, 0, 0), skel_scalars(2, 3, 1, 0, 0),
      skel_scalars(2, 2, 1, 1, 0), skel_scalars(3, 2, 2, 0, 0), skel_scalars(3, 3, 0, 0, 0),
      skel_scalars(3, 3, 1, 1, 0), skel_scalars(3, 3, 1, 0, 1), skel_scalars(4, 0, 0, 0, 0),
      skel_scalars(4, 1, 1, 0, 0), skel_scalars(4, 1, 0, 0, 1),
  };
  for (uint32_t sc : cases) {
    // Enough well-formed, long buffers for any count.
    std::vector<Buf> bufs(8, Buf(64));
    // The largest case announces five arguments, so eight entries cover each of them and no
    // refusal can come from a missing or short buffer.
    std::vector<remote_arg> args;
    for (Buf& b : bufs) args.push_back(b.arg());
    EXPECT_EQ(invoke(sc, args), kSkelBadParameter) << std::hex << sc;
  }
}

// Input 0 carries the announced length and input 1 the name. The length includes the NUL, so 1
// with a single zero byte is a valid empty name, and 2 with 'a', 0, 'x' passes because the NUL
// stands at index 1 and the byte after it does not matter.
TEST_F(Skeleton, OpenChecksTheName) {
  struct Case {
    uint32_t announced;
    std::vector<uint8_t> name;
    uint32_t len0;
    int32_t expected;
  };
  const Case cases[] = {
      {0, {'a', 0}, 4, kSkelBadParameter},                  // no length
      {3, {'a', 'b', 'c'}, 4, kSkelBadParameter},           // no NUL at the announced end
      {3, {'a', 'b'}, 4, kSkelBadParameter},                // beyond the buffer
      {2, {'a', 0}, 3, kSkelBadParameter},                  // length buffer too short
      {2, {'a', 0, 'x'}, 4, 0},                             // NUL at name length - 1
      {1, {0}, 4, 0},
  };
  for (Case const& c : cases) {
    Buf len(c.len0);
    // A length buffer of three bytes has no room for the word, so it stays unfilled and only its
    // size is under test.
    if (c.len0 >= 4) len.put(0, c.announced);
    Buf name;
    name.bytes = c.name;
    std::vector<remote_arg> args{len.arg(), name.arg(), remote_arg{}};
    // A recognisable value in the handle slot makes a write on a refused call visible.
    args[2].h = 0x1122334455667788ull;
    EXPECT_EQ(invoke(skel_scalars(0, 2, 0, 0, 1), args), c.expected) << c.announced;
    if (c.expected != 0) {
      EXPECT_EQ(args[2].h, 0x1122334455667788ull) << "handle written on failure";
    } else {
      // The eight bytes of the handle, low word first.
      uint8_t b[8];
      std::memcpy(b, &args[2], 8);
      // 0xdeadc0de in little-endian order, followed by a high word of zero.
      const uint8_t want[8] = {0xde, 0xc0, 0xad, 0xde, 0, 0, 0, 0};
      EXPECT_EQ(std::memcmp(b, want, 8), 0);
    }
  }
}

TEST_F(Skeleton, BufferWithLengthButNoAddressIsRefused) {
  Buf len(4);
  len.put(0, 2);
  std::vector<remote_arg> args{len.arg(), remote_arg{}, remote_arg{}};
  args[1].buf.pv = 0;
  args[1].buf.len = 2;
  EXPECT_EQ(invoke(skel_scalars(0, 2, 0, 0, 1), args), kSkelBadParameter);
  // The entry point is called directly here, to pass no argument array at all while the scalars
  // announce three arguments.
  EXPECT_EQ(dunor_kdu_v2_domains_skel_handle_invoke(0, skel_scalars(0, 2, 0, 0, 1), nullptr), kSkelBadParameter);
}

// Each case misses one limit by a single byte: the head needs 28 bytes, the announced blob length
// must not exceed the blob buffer, and the result needs 8 bytes.
TEST_F(Skeleton, DeserializeChecksLengths) {
  const std::vector<uint32_t> blob = identity_blob({1, 1, 4, 4});
  Buf data(blob.size() * 4);
  std::memcpy(data.bytes.data(), blob.data(), data.bytes.size());
  struct Case {
    uint32_t head_len, blob_announced, out_len;
  };
  const uint32_t n = uint32_t(data.bytes.size());
  const Case cases[] = {{27, n, 8}, {28, n + 1, 8}, {28, n, 7}};
  for (Case const& c : cases) {
    Buf head(c.head_len);
    // The blob length sits at offset 4 of the head, so writing it needs eight bytes.
    if (c.head_len >= 8) head.put(4, c.blob_announced);
    Buf out(c.out_len, 0xEE);
    std::vector<remote_arg> args{head.arg(), data.arg(), out.arg()};
    EXPECT_EQ(invoke(skel_scalars(2, 2, 1, 0, 0), args), kSkelBadParameter);
    EXPECT_EQ(out.bytes, std::vector<uint8_t>(c.out_len, 0xEE));
  }
  // The refused calls must not leave a graph behind in the registry.
  EXPECT_TRUE(graph_registry::empty());
  // A blob that makes no graph: the product interface's -1, output untouched.
  std::vector<uint32_t> bad = blob;
  // Only the content of the first word changes. All lengths stay right, so the skeleton passes the
  // blob on and the failure comes from below it.
  bad[0] ^= 0xFFFFu;
  EXPECT_EQ(rpc_deserialize(bad, 1).status, -1);
}

TEST_F(Skeleton, ExecuteChecksCountsAndLengths) {
  Deserialized d = rpc_deserialize(multi_blob(2, 2), 3);
  ASSERT_EQ(d.status, 0);
  // Each case alters its own request, so each starts from a valid one. The unchanged request is
  // run first, which ties the later refusals to the alteration. With two inputs and two outputs
  // the arguments are: 0 head, 1 input descriptors, 2 and 3 input data, 4 output lengths, 5 output
  // descriptors, 6 and 7 output data.
  auto fresh = [&] { return ExecuteRequest(d.graph_id, 3, d.power_id, {pattern(16, 1), pattern(16, 2)}, {16, 16}); };
  {
    ExecuteRequest x = fresh();
    ASSERT_EQ(x.invoke(), 0);
    EXPECT_EQ(x.out_data[0].bytes, pattern(16, 1));
    EXPECT_EQ(x.out_data[1].bytes, pattern(16, 2));
  }
  struct Case {
    char const* what;
    std::function<void(ExecuteRequest&, std::vector<remote_arg>&, uint32_t&)> change;
    int32_t expected;
  };
  // Limits are again missed by one: 48 bytes of head, 28 per input descriptor, 4 per output length
  // and 24 per output descriptor, so 55, 7 and 47 are too short for two.
  const Case cases[] = {
      {"head 47 bytes", [](ExecuteRequest&, std::vector<remote_arg>& a, uint32_t&) { a[0].buf.len = 47; },
       kSkelBadParameter},
      {"n_in beyond descriptors",
       [](ExecuteRequest&, std::vector<remote_arg>& a, uint32_t&) { a[1].buf.len = 28 * 2 - 1; }, kSkelBadParameter},
      {"one input buffer fewer",
       [](ExecuteRequest&, std::vector<remote_arg>& a, uint32_t& sc) {
         // The scalars have to follow the shortened list; otherwise the outputs would be taken
         // from the wrong positions.
         a.erase(a.begin() + 3);
         sc = skel_scalars(3, 4, 3, 0, 0);
       },
       kSkelBadParameter},
      {"input data beyond its buffer",
       [](ExecuteRequest&, std::vector<remote_arg>& a, uint32_t&) { a[3].buf.len = 15; }, kSkelBadParameter},
      {"n_out beyond the length buffer",
       [](ExecuteRequest&, std::vector<remote_arg>& a, uint32_t&) { a[4].buf.len = 7; }, kSkelBadParameter},
      {"n_out beyond the descriptor buffer",
       [](ExecuteRequest&, std::vector<remote_arg>& a, uint32_t&) { a[5].buf.len = 47; }, kSkelBadParameter},
      {"one output buffer fewer",
       [](ExecuteRequest&, std::vector<remote_arg>& a, uint32_t& sc) {
         a.pop_back();
         sc = skel_scalars(3, 5, 2, 0, 0);
       },
       kSkelBadParameter},
      {"output length beyond its buffer",
       [](ExecuteRequest&, std::vector<remote_arg>& a, uint32_t&) { a[7].buf.len = 15; }, kSkelBadParameter},
      {"32 x n_in negative",
       [](ExecuteRequest& x, std::vector<remote_arg>& a, uint32_t&) {
         // 32 x 0x04000000 is 0x80000000, negative as a signed 32-bit value. The buffer length is
         // raised to its maximum so that the descriptor check, which needs 28 x 0x04000000 =
         // 0x70000000 bytes, passes and the later failure, -1, is reached.
         x.head.put(4, 0x04000000u);
         a[1].buf.len = 0xFFFFFFFFu;
       },
       -1},
      {"32 x n_out negative",
       [](ExecuteRequest& x, std::vector<remote_arg>& a, uint32_t&) {
         x.head.put(8, 0x04000000u);
         // Both output tables must look large enough, since the count is checked against each:
         // 0x10000000 bytes of lengths and 0x60000000 bytes of descriptors.
         a[4].buf.len = 0xFFFFFFFFu;
         a[5].buf.len = 0xFFFFFFFFu;
       },
       -1},
      {"handles present",
       [](ExecuteRequest&, std::vector<remote_arg>& a, uint32_t& sc) {
         a.push_back(remote_arg{});
         sc |= 1u << 4;
       },
       kSkelBadParameter},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    ExecuteRequest x = fresh();
    std::vector<remote_arg> a = x.args();
    uint32_t sc = x.scalars();
    c.change(x, a, sc);
    const std::vector<uint8_t> desc_before = x.out_desc.bytes;
    EXPECT_EQ(invoke(sc, a), c.expected);
    // A refused request must leave the descriptors and the output data as they were, whichever
    // check stopped it.
    EXPECT_EQ(x.out_desc.bytes, desc_before);
    EXPECT_EQ(x.out_data[0].bytes, std::vector<uint8_t>(16, 0));
  }
  EXPECT_EQ(rpc_teardown(d.graph_id, 3, d.power_id), 0);
}

// Only too few buffers are refused: an input buffer after the output
// lengths and an output buffer after the last output are not read.
TEST_F(Skeleton, ExecuteIgnoresSurplusBuffers) {
  Deserialized d = rpc_deserialize(multi_blob(2, 2), 3);
  ASSERT_EQ(d.status, 0);
  ExecuteRequest x(d.graph_id, 3, d.power_id, {pattern(16, 1), pattern(16, 2)}, {16, 16});
  std::vector<remote_arg> a = x.args();
  Buf spare_in{8}, spare_out{8};
  a.insert(a.begin() + 5, spare_in.arg());  // after buffer 4, the output lengths
  a.push_back(spare_out.arg());
  // Six inputs are the head, descriptors, two data buffers, lengths and the spare; four outputs
  // are the descriptors, two data buffers and the spare.
  EXPECT_EQ(invoke(skel_scalars(3, 6, 4, 0, 0), a), 0);
  EXPECT_EQ(x.out_data[0].bytes, pattern(16, 1));
  EXPECT_EQ(x.out_data[1].bytes, pattern(16, 2));
  EXPECT_EQ(spare_out.bytes, std::vector<uint8_t>(8, 0));
  EXPECT_EQ(rpc_teardown(d.graph_id, 3, d.power_id), 0);
}

TEST_F(Skeleton, ExecuteWithoutInputsOrOutputs) {
  // No inputs: the output lengths come from input buffer 2.
  Deserialized d = rpc_deserialize(multi_blob(0, 1), 4);
  ASSERT_EQ(d.status, 0);
  ExecuteRequest x(d.graph_id, 4, d.power_id, {}, {16});
  // Three inputs (head, descriptors, output lengths) and two outputs (descriptors, data). The
  // descriptor buffer is still passed when there are no inputs.
  EXPECT_EQ(x.args().size(), 5u);
  EXPECT_EQ(x.invoke(), 0);
  EXPECT_EQ(x.out_desc.get(16), 16u);
  EXPECT_EQ(rpc_teardown(d.graph_id, 4, d.power_id), 0);

  // No outputs: nothing is written into output buffer 0, even on success.
  d = rpc_deserialize(multi_blob(1, 0), 4);
  ASSERT_EQ(d.status, 0);
  ExecuteRequest y(d.graph_id, 4, d.power_id, {pattern(16, 1)}, {});
  // Room for one whole descriptor, filled with a pattern, so that a stray write would show.
  y.out_desc = Buf(24, 0xAA);
  std::vector<remote_arg> a = y.args();
  EXPECT_EQ(invoke(skel_scalars(3, 4, 1, 0, 0), a), 0);
  EXPECT_EQ(y.out_desc.bytes, std::vector<uint8_t>(24, 0xAA));
  EXPECT_EQ(rpc_teardown(d.graph_id, 4, d.power_id), 0);
}

TEST_F(Skeleton, FailedExecuteLeavesOutputsAlone) {
  Deserialized d = rpc_deserialize(multi_blob(1, 1), 5);
  ASSERT_EQ(d.status, 0);
  // An unknown graph id: the product interface's -1 comes back unchanged.
  ExecuteRequest x(d.graph_id + 1000, 5, d.power_id, {pattern(16, 1)}, {16});
  // The skeleton's own checks pass here, so the result is -1 and not kSkelBadParameter.
  EXPECT_EQ(x.invoke(), -1);
  EXPECT_EQ(x.out_desc.bytes, std::vector<uint8_t>(24, 0xAA));
  // Record blocks the heap cannot supply: -1, nothing called.
  tolk_test_fail_next_malloc(1);
  ExecuteRequest y(d.graph_id, 5, d.power_id, {pattern(16, 1)}, {16});
  EXPECT_EQ(y.invoke(), -1);
  EXPECT_EQ(y.out_desc.bytes, std::vector<uint8_t>(24, 0xAA));
  // Neither failure harmed the graph: it is still registered and can be torn down normally.
  EXPECT_EQ(rpc_teardown(d.graph_id, 5, d.power_id), 0);
}

// Results from below the skeleton, 0 or -1, arrive unchanged, while a request buffer of fifteen
// bytes is stopped by the skeleton with its own code.
TEST_F(Skeleton, CloseAndTeardownPassResultsThrough) {
  EXPECT_EQ(rpc_close(), 0);
  EXPECT_EQ(rpc_teardown(999, 1, 12345), -1);
  Buf shortbuf(15);
  std::vector<remote_arg> args{shortbuf.arg()};
  EXPECT_EQ(invoke(skel_scalars(4, 1, 0, 0, 0), args), kSkelBadParameter);
}

}  // namespace

#endif  // KDU_FULL_GRAPH_OBJECT
