// The preparation-side op builders: the op each makes, the record it points
// at, and what a taken id does.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "graph/graph.h"
#include "graph/graph_multicore_ops.h"
#include "op/meta_ops_common.h"
#include "op_def.h"

namespace {

// Builds ops straight on an empty graph and checks three things: the op's concrete type, the words
// it keeps, and that the graph finds it again under its id. Ids are one space shared by the op
// kinds tested here, so a builder given a taken id returns null and leaves the first op in the
// table. The sync builder differs: it makes its own id from the graph's counter and so can be
// called twice with the same argument.
std::vector<uint32_t> words_of(uint32_t const* rec, size_t n) { return std::vector<uint32_t>(rec, rec + n); }

Op* op_at(Graph& g, unsigned long long id) { return kora::graph_opdefs(g).get_op_at(id); }

TEST(OpBuilders, SendOpPacksItsRecord) {
  auto g = std::make_unique<Graph>();
  kora::McSendDesc desc;
  desc.ready_count = 2;
  desc.first_slot = 5;
  desc.copies = {{1, 0x100, 0x40, 0x80}, {1, 0x300, 0x0, 0x1000010}};
  desc.signals = {{1, 7}};
  Op* op = g->make_McSendOp(0x42, desc);
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op_at(*g, 0x42), op);
  // dynamic_cast gives null for a null pointer as well as for a wrong type, so the next assertion
  // covers both.
  auto* send = dynamic_cast<kora::McSendOp*>(op);
  ASSERT_NE(send, nullptr);
  EXPECT_EQ(send->id(), 0x42u);
  // 4 + 4 * 2 + 2 * 1 = 14 words; L = 14 * 4 - 4.
  const std::vector<uint32_t> want = {52,    (5u << 16) | 2u, 2, 1, 1, 0x100, 0x40, 0x80, 1, 0x300, 0, 0x1000010,
                                      1,     7};
  // The record is length, ready word, copy count, signal count, then four words per copy and two
  // per signal. The length leaves out its own word. The ready word is (5 << 16) | 2 = 0x50002.
  EXPECT_EQ(words_of(send->record(), want.size()), want);

  // No ready wait: the word stays 0 whatever the first slot; no entries.
  kora::McSendDesc bare;
  bare.first_slot = 9;
  auto* empty = dynamic_cast<kora::McSendOp*>(g->make_McSendOp(0x43, bare));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(words_of(empty->record(), 4), (std::vector<uint32_t>{12, 0, 0, 0}));

  // A taken id: null, the first op stays.
  EXPECT_EQ(g->make_McSendOp(0x42, bare), nullptr);
  EXPECT_EQ(op_at(*g, 0x42), op);
}

TEST(OpBuilders, ReceiveOpsKeepTheirWords) {
  auto g = std::make_unique<Graph>();
  auto* rdy = dynamic_cast<kora::McRecvRdyOp*>(g->make_McRecvRdyOp(7, 3, 11));
  ASSERT_NE(rdy, nullptr);
  EXPECT_EQ(rdy->core(), 3u);
  EXPECT_EQ(rdy->slot(), 11u);
  EXPECT_EQ(rdy->id(), 7u);
  auto* done = dynamic_cast<kora::McRecvDoneOp*>(g->make_McRecvDoneOp(8, 12));
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->slot(), 12u);
  // Id 7 belongs to an op of the other kind, and it is refused all the same.
  EXPECT_EQ(g->make_McRecvDoneOp(7, 1), nullptr);
  EXPECT_EQ(g->make_McRecvRdyOp(8, 1, 1), nullptr);
  EXPECT_EQ(op_at(*g, 7), rdy);
  EXPECT_EQ(op_at(*g, 8), done);
}

TEST(OpBuilders, CheckpointOpOfEitherKind) {
  auto g = std::make_unique<Graph>();
  Op* w = g->make_dma_checkpoint_op(0x10, 4, true);
  Op* s = g->make_dma_checkpoint_op(0x11, 6, false);
  ASSERT_NE(w, nullptr);
  ASSERT_NE(s, nullptr);
  // typeid on the dereferenced pointer compares the exact dynamic type, which also justifies the
  // static_casts below.
  EXPECT_EQ(typeid(*w), typeid(kora::DmaCheckpointWait));
  EXPECT_EQ(typeid(*s), typeid(kora::DmaCheckpointSet));
  EXPECT_EQ(static_cast<kora::DmaCheckpointWait*>(w)->slot_index(), 4u);
  EXPECT_EQ(static_cast<kora::DmaCheckpointSet*>(s)->slot_index(), 6u);
  // The builder stores the index alone; the slot pointer is still null at this point.
  EXPECT_EQ(static_cast<kora::DmaCheckpointWait*>(w)->slot(), nullptr);
  EXPECT_EQ(w->id(), 0x10u);
  EXPECT_EQ(g->make_dma_checkpoint_op(0x10, 1, false), nullptr);
  EXPECT_EQ(op_at(*g, 0x10), w);
}

TEST(OpBuilders, SyncOpTakesAFreshIdAndReplaces) {
  auto g = std::make_unique<Graph>();
  const uint32_t counter = g->next_op_id();
  auto [op, id] = g->make_SyncOp(0xAAAABBBBCCCCDDDDull);
  ASSERT_NE(op, nullptr);
  // The counter becomes the high half and only the low 32 bits of the argument survive: 0xAAAABBBB
  // is dropped.
  EXPECT_EQ(id, (uint64_t(counter) << 32) | 0xCCCCDDDDu);
  EXPECT_EQ(g->next_op_id(), counter + 1);
  EXPECT_EQ(typeid(*op), typeid(SyncOp));
  EXPECT_EQ(op->id(), id);
  EXPECT_EQ(op_at(*g, id), op);
  auto [second, id2] = g->make_SyncOp(0xCCCCDDDDu);
  EXPECT_EQ(id2, (uint64_t(counter + 1) << 32) | 0xCCCCDDDDu);
  EXPECT_EQ(op_at(*g, id2), second);
  EXPECT_EQ(op_at(*g, id), op);
}

TEST(OpBuilders, BlockZapOpCopiesTheRecord) {
  auto g = std::make_unique<Graph>();
  // N = 18 bytes: fill word, command 1 (set the fill) and its word, end, and
  // two bytes more that the copy brings up to a whole word.
  const uint32_t record[] = {18, 0x11223344u, 0x00000001u, 0x0u, 0, 0xAB, 0xEEEEEEEEu};
  Op* op = Graph::make_BlockZapOp(*g, 0x77, record);
  auto* zap = dynamic_cast<kora::BlockZapOp*>(op);
  ASSERT_NE(zap, nullptr);
  // The op points at its own copy, not at the caller's array.
  EXPECT_NE(zap->record(), record);
  // 18 bytes round up to 20, five words, and the length word makes six. The 0xEEEEEEEE after them
  // is no part of the record.
  EXPECT_EQ(words_of(zap->record(), 6), words_of(record, 6));
  EXPECT_EQ(op_at(*g, 0x77), op);
  EXPECT_EQ(Graph::make_BlockZapOp(*g, 0x77, record), nullptr);
  EXPECT_EQ(op_at(*g, 0x77), op);
}

}  // namespace
