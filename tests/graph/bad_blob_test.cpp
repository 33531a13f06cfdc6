// Malformed blobs end in the error states (5, 6, 9) with their messages,
// never in an access outside the blob.
#include <gtest/gtest.h>

#include "graph_test_util.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include <string>

#include "platform/compute_resource.h"
#include "serialize/pickle_header.h"

namespace graphtest {
namespace {

using blobc::BlobComposer;
using blobc::GraphBlobSpec;
using blobc::OpSpec;

// Fixture for loading damaged blobs. A test composes the good blob, asks the same composer where a
// section starts, changes or cuts words there, and lets expect_state load the result and compare
// the final state, the printed message and the status.
class BadBlobTest : public GraphTest {
 protected:
  // A small graph with tensors, references, counters and ops of both lists.
  std::vector<uint32_t> good_blob(BlobComposer& c) {
    // The composer belongs to the caller because its marks, the word positions of the sections,
    // are needed after composing.
    c.set_tcm_bytes(2048);
    // Eight Int32 elements take 32 bytes, the size of the block behind each of these tensors; the
    // constant has four elements and 16 bytes.
    Tensor* in = c.flat_tensor<Tdefs::Int32>({1, 1, 2, 4}, c.main_block(32));
    Tensor* out = c.flat_tensor<Tdefs::Int32>({1, 1, 2, 4}, c.main_block(32));
    Tensor* a = c.flat_tensor<Tdefs::Int32_TCM>({1, 1, 2, 4}, c.tcm_block(32));
    int32_t k[4] = {1, 2, 3, 4};
    Tensor* cst = c.flat_tensor<Tdefs::Int32>({1, 1, 1, 4}, c.const_block(k, 16));
    GraphBlobSpec blob_desc;
    blob_desc.inputs = {in};
    blob_desc.outputs = {out};
    blob_desc.counters = {0, 1, 1};
    TestOpArgs first;
    first.kind = kInput;
    first.outputs = {a};
    TestOpArgs second;
    second.kind = kStep;
    second.inputs = {a, cst};
    TestOpArgs holder;
    holder.kind = kStep;
    holder.outputs = {cst};
    // This op and the four listed ones give the op counts that the section tests rely on: five in
    // total, three main and one vector, with the unlisted op as the remaining one.
    blob_desc.unlisted = {step_op(0x801, 0, -1, false)};
    // The constant's holder comes after its consumer: a forward reference.
    blob_desc.listed = {test_op(OpSpec{"", 0x802, 0, 1, -1, false}, first), step_op(0x803, 1, 2, true),
                   test_op(OpSpec{"", 0x804, 2, -1, -1, false}, second),
                   test_op(OpSpec{"", 0x805, 2, -1, -1, false}, holder)};
    return c.compose(blob_desc);
  }

  void expect_state(std::vector<uint32_t> const& blob, uint32_t state, std::string const& message = "",
                    std::vector<optionpair> const& options = {}) {
    // The capture spans only the load and ends before the checks, so their own failure output is
    // not swallowed.
    testing::internal::CaptureStdout();
    auto g = load(blob, options);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g->state(), state) << out;
    // The message is matched as a substring, so a caller may give just a part such as "7528". An
    // empty one skips the check.
    if (!message.empty()) {
      EXPECT_NE(out.find(message), std::string::npos) << out;
    }
    if (state != Graph::kPrepared) {
      // A load that fails must also show in the low byte of the status, not only in the state.
      EXPECT_NE(g->get_status() & 0xFF, 0);
    }
  }
};

// The baseline for the other tests: the unchanged blob loads and runs, so their failures come from
// the change they make. The buffers hold eight values, as the 1 x 1 x 2 x 4 tensors require.
TEST_F(BadBlobTest, TheGoodBlobLoadsAndRuns) {
  BlobComposer c;
  auto g = load(good_blob(c));
  ASSERT_EQ(g->state(), Graph::kPrepared);
  EXPECT_EQ(last_error(), nullptr);
  std::vector<int32_t> in(8, 1), out(8, 0);
  g->set_input_ptr_despite_danger(0, in.data());
  g->set_output_ptr_despite_danger(0, out.data());
  EXPECT_EQ(g->execute(), 0);
}

TEST_F(BadBlobTest, HeaderFaults) {
  BlobComposer c;
  auto blob = good_blob(c);
  expect_state(blobc::patched(blob, 0, 0x12345678), Graph::kBadBlob, "graph:7296:ERROR:bad header, code = -1");
  // The content type is the upper half of word 1. The lower half is kept, so nothing but the type
  // goes from 1 to 2.
  expect_state(blobc::patched(blob, 1, (2u << 16) | (blob[1] & 0xFFFFu)), Graph::kBadBlob,
               "graph:7301:ERROR:Expected content type 1, got 2");
  // A header cut after three words ends in kError through an exception, unlike the wrong values
  // above, which are recognised and give kBadBlob.
  expect_state(blobc::truncated(blob, 3), Graph::kError, "graph:7528:ERROR:Exception during Deserialize Graph with");
}

TEST_F(BadBlobTest, VtcmNeedAboveTheHardwareEndsInState6) {
  const uint32_t pages[] = {2u << 20};
  // One page of 2 MiB is all the hardware offers, half of what the blob asks for.
  compute_resource_test_set_layout(2u << 20, 2u << 20, pages, 1);
  BlobComposer c;
  GraphBlobSpec blob_desc;
  // The need is counted in units of 256 bytes: 0x4000 x 256 = 4194304, the figure in the expected
  // message.
  blob_desc.vtcm_need_units = 0x4000;  // 4 MiB
  testing::internal::CaptureStdout();
  auto g = load(c.compose(blob_desc));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(g->state(), Graph::kVtcmTooSmall);
  EXPECT_EQ(g->get_status(), 97);
  EXPECT_NE(out.find("graph:7309:ERROR:Deserialize VTCM check failed. Hardware size 2097152, pickle needs 4194304"),
            std::string::npos)
      << out;
}

TEST_F(BadBlobTest, VtcmPageSmallerThanTheNeedFailsTheSetUp) {
  BlobComposer c;
  GraphBlobSpec blob_desc;
  // 5 MiB in units of 256 bytes is 20480. This need passes the hardware check, so the refusal
  // comes later, from the 4 MB page option, and ends in kError instead of kVtcmTooSmall.
  blob_desc.vtcm_need_units = (5u << 20) / 256;
  expect_state(c.compose(blob_desc), Graph::kError,
               "graph:294:ERROR:Requesting VTCM page size 4MB smaller than used space 5MB is not supported",
               {optionpair{"vtcm_page_mb", 0, "4", 0}});
  BlobComposer c2;
  // The same need loads when the option is 0, which shows that the page size and not the need was
  // the cause.
  expect_state(c2.compose(blob_desc), Graph::kPrepared, "", {optionpair{"vtcm_page_mb", 0, "0", 0}});
}

TEST_F(BadBlobTest, SectionFaults) {
  BlobComposer c;
  auto blob = good_blob(c);
  // Gives the word index of a named section. The marks belong to the blob composed just before, so
  // the lookup is valid only after good_blob.
  auto at = [&](char const* m) { return c.mark_of(m); };
  struct Case {
    char const* what;
    std::vector<uint32_t> blob;
    uint32_t state;
    char const* message;
  };
  const uint32_t end = at("end");
  // The patched counts below are chosen for exactly these values. If the good blob gains or loses
  // an op, this stops the test before the cases lose their meaning.
  ASSERT_EQ(blob[at("op_counts")], 5u);
  ASSERT_EQ(blob[at("op_counts") + 1], 3u);
  ASSERT_EQ(blob[at("op_counts") + 2], 1u);
  // Counts that reach past the blob and the cut blob end in kError, while values that contradict
  // the format or each other end in kBadBlob; an unknown op name is a kError with its own message.
  // For the wrapping count, 3 + 0xFFFFFFFF is 2 in 32 bits, which is below the total of 5, so a
  // plain 32-bit sum would let it through.
  std::vector<Case> cases = {
      {"aux record with a bad header word", blobc::patched(blob, at("allocator"), 0x00410041u), Graph::kBadBlob,
       "graph_auxdata"},
      {"pool count 0", blobc::patched(blob, at("allocator") + 3, 0), Graph::kBadBlob,
       "deserialize failed: failed to deserialize pools"},
      {"input count beyond the blob", blobc::patched(blob, at("inputs"), 0x7FFFFFFFu), Graph::kError, "7528"},
      {"output count beyond the blob", blobc::patched(blob, at("outputs"), 0x10000000u), Graph::kError, "7528"},
      {"counter count beyond the blob", blobc::patched(blob, at("counters"), 0x40000000u), Graph::kError, "7528"},
      {"op total beyond the blob", blobc::patched(blob, at("op_counts"), 0x01000000u), Graph::kError, "7528"},
      {"main and vector counts above the total", blobc::patched(blob, at("op_counts") + 1, 9), Graph::kBadBlob,
       "deserialize failed: op counts do not add up"},
      // Five ops (one unlisted, three main, one vector): each count alone
      // fits the total, only their sum exceeds it, by one.
      {"main and vector counts each within the total, their sum one above it",
       blobc::patched(blobc::patched(blob, at("op_counts") + 1, 4), at("op_counts") + 2, 2), Graph::kBadBlob,
       "deserialize failed: op counts do not add up"},
      {"a vector count that wraps the sum", blobc::patched(blob, at("op_counts") + 2, 0xFFFFFFFFu), Graph::kBadBlob,
       "deserialize failed: op counts do not add up"},
      {"unknown op name", blobc::patched(blob, at("op0") + 3, 0x78787878u /* "xxxx" */), Graph::kError,
       "Op deserialization failed"},
      {"reference table not closed", blobc::patched(blob, at("references"), 5), Graph::kBadBlob, "deserialize failed"},
      {"end marker replaced", blobc::patched(blob, end, 0x12345678u), Graph::kBadBlob, "graph_auxdata"},
      {"end marker missing", blobc::truncated(blob, end), Graph::kError, "7528"},
  };
  for (Case const& k : cases) {
    SCOPED_TRACE(k.what);
    expect_state(k.blob, k.state, k.message);
  }
}

// A counter count whose words run past the blob is refused by the count
// check, before anything is allocated or read: one word more than is left
// (no read is attempted, so no read message), and a count whose arrays
// could not even be allocated (the length error, not an allocation failure).
// A count of exactly the words left passes.
TEST_F(BadBlobTest, CounterCountBeyondTheBlobIsRefusedBeforeAnyRead) {
  BlobComposer c;
  auto blob = good_blob(c);
  const uint32_t at = c.mark_of("counters");
  // The words after the count word itself, hence the + 1.
  const uint32_t words_left = uint32_t(blob.size()) - (at + 1);
  // 0x40000000 words of four bytes are 0x100000000 bytes, which is 0 in 32 bits, so a check on a
  // 32-bit byte size would miss it.
  for (uint32_t count : {words_left + 1, 0x40000000u}) {
    SCOPED_TRACE(count);
    testing::internal::CaptureStdout();
    auto g = load(blobc::patched(blob, at, count));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g->state(), Graph::kError) << out;
    EXPECT_NE(out.find("graph:7528:ERROR:Exception during Deserialize Graph with deserialize underflow"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find(":481:ERROR:"), std::string::npos) << out;
  }
  // Exactly the words left: the count passes and the counters are read to
  // the end of the blob, and the next word read is the one that fails.
  testing::internal::CaptureStdout();
  auto g = load(blobc::patched(blob, at, words_left));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(g->state(), Graph::kError) << out;
  // A different message from the one in the loop: the count was accepted, and it was a read past
  // the end that failed.
  EXPECT_NE(out.find(":812:ERROR:deserialize error: data pos"), std::string::npos) << out;
}

TEST_F(BadBlobTest, UnresolvedForwardReferenceIsRefused) {
  BlobComposer c;
  c.set_tcm_bytes(2048);
  // No op outputs this tensor and it is not a graph input or output. The op below only refers to
  // it, so the reference stays open to the end of the blob.
  Tensor* never = c.flat_tensor<Tdefs::Int32>({1, 1, 1, 4}, c.main_block(16));
  TestOpArgs user;
  user.kind = kStep;
  user.inputs = {never};
  GraphBlobSpec blob_desc;
  blob_desc.listed = {test_op(OpSpec{"", 0x901, 0, -1, -1, false}, user)};
  expect_state(c.compose(blob_desc), Graph::kBadBlob, "deserialize failed: tensor reference table incomplete");
}

TEST_F(BadBlobTest, EveryTruncationFails) {
  BlobComposer c;
  auto blob = good_blob(c);
  const uint32_t from = c.mark_of("allocator");
  // Starts with an empty blob and stops one word short of the whole one. Before the allocator
  // section only each seventh length is tried; from there on no length is skipped, apart from up
  // to six words where the coarse step crosses the boundary.
  for (uint32_t n = 0; n < blob.size(); n += (n < from ? 7u : 1u)) {
    SCOPED_TRACE(n);
    testing::internal::CaptureStdout();
    auto g = load(blobc::truncated(blob, n));
    testing::internal::GetCapturedStdout();
    // Where the cut falls decides which of the two states results, so both are accepted, but the
    // graph must never be prepared.
    EXPECT_TRUE(g->state() == Graph::kError || g->state() == Graph::kBadBlob) << g->state();
    EXPECT_NE(g->get_status(), 0);
  }
}

TEST_F(BadBlobTest, CorruptedWordsAreRefusedOrHarmless) {
  BlobComposer c;
  auto blob = good_blob(c);
  // Every word from the input tensors on, with a few values.
  const uint32_t values[] = {0u, 0xFFFFFFFFu, 0x40000001u, 0x80000003u};
  // One word is changed at a time, and each variant starts again from the good blob.
  for (uint32_t i = c.mark_of("inputs"); i < blob.size(); ++i) {
    for (uint32_t v : values) {
      SCOPED_TRACE(std::to_string(i) + " := " + std::to_string(v));
      testing::internal::CaptureStdout();
      // For 0x40000001 the second byte of the original word is mixed in, so that this part of the
      // word survives: 0x00001234 becomes 0x40001201. The other values replace the word entirely.
      // The trace shows the value before mixing.
      auto g = load(blobc::patched(blob, i, v ^ (v == 0x40000001u ? blob[i] & 0xFF00u : 0u)));
      testing::internal::GetCapturedStdout();
      const uint32_t s = g->state();
      // kPrepared is allowed because a change can be harmless, for instance when 0 replaces a word
      // that was already 0. The load must come back in one of these three states.
      EXPECT_TRUE(s == Graph::kPrepared || s == Graph::kError || s == Graph::kBadBlob) << s;
    }
  }
}

}  // namespace
}  // namespace graphtest

#endif  // KDU_FULL_GRAPH_OBJECT
