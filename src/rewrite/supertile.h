#pragma once
// Supertiles: after an op has been split into pieces along one dimension,
// consecutive pieces of one split are regrouped into one SuperTileOp, a
// prepare-time meta op that stands for its members in the op map. It answers
// the prepare-time queries (name, split history, cost, flags) for the group
// and forwards allocation, input binding, block enumeration and tensor
// access to its members. Graph::make_supertiles builds them.
//
// Grouping (Graph::make_supertiles): nodes with a split-history key, not one
// of the boundary ops (slice, pad, concat and staging ops), with an op whose
// flag word has 0x8 (matrix unit, with "supertile_ztu_ntiles" above 1) or
// 0x4 without 0x2000 and 0x20000 (with "supertile_cwu_ntiles" above 1), are
// grouped by (split entry, op name). A group of a split made by automatic
// threading becomes one supertile; any other group must hold consecutive
// positions, members within "supertile_max_size_kb" and a tile count of at
// least 2 that divides the pieces' start, and is cut into supertiles of that
// count under a new split entry. A group whose largest member has no bytes
// is dropped. Positions in the run order are those of the graph's node
// ordering when it is sorted, else of the node map in id order.
#include <cstdint>
#include <vector>

#include "kdu_export.h"
#include "op/wrapper_ops.h"
#include "op_def.h"

namespace kora {

class KDU_EXPORT SuperTileOp : public SpecialPrepOpBase {
 public:
  // Takes the members over (in chunk order); sums their input and output
  // counts; volatile when a member's node has flag 0x8.
  SuperTileOp(Graph& g, unsigned long long anchor_id, std::vector<op_uptr>&& members, uint32_t split_key);
  ~SuperTileOp() override;

  GraphStatus execute() const override { return 0; }
  ItemType compile() const override { return {&Executable::no_op_function, nullptr}; }
  GraphStatus prepare(OpIoPtrs const&, bool) override { return 0; }
  GraphStatus allocate() override;
  bool set_input(unsigned index, Tensor const* t) const override;
  bool is_valid() const override { return false; }
  std::pair<uint32_t, uint32_t> num_inputs_outputs() const override { return {n_inputs_, n_outputs_}; }
  void enumerate_blocks(MemBlockEnumerator& e, bool inputs) const override;
  void serialize(Serializer&) const override {}
  Tensor const* get_input_output(unsigned index, bool is_input) const override;

  bool get_opdef_name(unsigned long long, string_tag_t& out) const override;
  bool get_splithist(unsigned long long, splithist_t& out) const override;
  bool get_is_volatile(unsigned long long, bool& out) const override;
  bool get_cost(unsigned long long, float& out) const override;
  bool get_flags_word(unsigned long long, unsigned long& out) const override;

  std::vector<op_uptr> const& members() const { return members_; }
  uint32_t split_key() const { return key_; }

 private:
  std::vector<op_uptr> members_;
  uint32_t n_inputs_ = 0;
  uint32_t n_outputs_ = 0;
  uint32_t key_ = 0;
  bool volatile_ = false;
};

}  // namespace kora
