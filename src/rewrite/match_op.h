#pragma once
// Match patterns: the tree a rule-definition function builds (MatchAstNode),
// its compiled, table-driven form (MatchOpBase: MatchOpSimple for one op over
// distinct parameters, MatchOpGeneral for everything else) and the match
// state the compiled form fills.
//
// Slots: 0 is the root, 1..n the other op nodes in preorder, then the
// parameters in the order of their first occurrence; at most 80.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kdu_export.h"
#include "op_def.h"
#include "string_tag.h"

namespace kora {

class MatchOpBase;
struct MatchAstSubnode;

constexpr int kMatchMaxSlots = 80;
constexpr uint16_t kMatchVariadicMax = 60000;

class KDU_EXPORT MatchAstNode {
 public:
  enum node_variant : uint8_t { fixed = 0, variadic = 1 };

  // A name that neither starts with "$" nor holds "::" is qualified as
  // package "::" name. A null op name throws std::invalid_argument. The n
  // entries' sub-nodes are taken over (cleared in the source array).
  MatchAstNode(char const* op_name, char const* package, node_variant variant, int n, MatchAstSubnode* entries);
  virtual ~MatchAstNode();
  MatchAstNode(MatchAstNode const&) = delete;
  MatchAstNode& operator=(MatchAstNode const&) = delete;

  // The LET tag, an entry's name, or anything below equals tag.
  bool contains_optag(string_tag_t tag) const;
  // Numbers this node n and its sub-nodes in preorder, entering LET tags in
  // map; the count after them, or -1 on a refusal (logged).
  int enumerate_ops(std::map<string_tag_t, int>& map, int n);

  string_tag_t let_tag;
  string_tag_t op_tag;
  node_variant variant = fixed;
  std::vector<MatchAstSubnode> entries;
};

struct KDU_EXPORT MatchAstSubnode {
  std::unique_ptr<MatchAstNode> node;  // null for a parameter
  string_tag_t name;                   // the parameter's name

  MatchAstSubnode() = default;
  explicit MatchAstSubnode(std::unique_ptr<MatchAstNode>&& n) : node(std::move(n)) {}
  explicit MatchAstSubnode(char const* parm) : name(string_tag_t::map_str(parm)) {}
  explicit MatchAstSubnode(string_tag_t parm) : name(parm) {}
};

// What a match binds; the constraint view and the rule-application context
// are this object.
class KDU_EXPORT MatchOpState {
 public:
  explicit MatchOpState(Graph* g) : ctx{g} {}
  virtual ~MatchOpState() = default;

  AnyGraphContext ctx;
  MatchOpBase const* matched = nullptr;
  OpRef refs[kMatchMaxSlots]{};
  OpDef const* defs[kMatchMaxSlots]{};
  bool single_op_input = false;
  unsigned tcm_size = 0;
  unsigned tcm_size_for_tiling = 0;

  // ---- name resolution ----
  OpDef const* get_opdef_from_idx(int slot);
  // A name the matched pattern does not know logs and throws
  // std::runtime_error "match parm not found".
  OpDef const* get_opdef(string_tag_t name);
  OutputDef const& get_outdef(string_tag_t name);
  OpRef get_opref(string_tag_t name) const;
  // std::runtime_error "Unable to get OpDef with specified id" when absent.
  OpDef const* lookup_opdef(unsigned long long id) const;

 protected:
  int slot_of(string_tag_t name) const;
};

struct MatchOpRecord {
  uint32_t op_tag;  // the tag's handle
  uint16_t parent_slot;
  uint16_t position;
  uint16_t min_inputs;
  uint16_t max_inputs;
};

struct MatchParmRecord {
  uint16_t op_slot;
  uint16_t position;
  uint16_t same_as;  // 0: bind a new slot
};

class KDU_EXPORT MatchOpBase {
 public:
  using name_table_t = std::vector<std::pair<string_tag_t, int>>;

  MatchOpBase(string_tag_t root, uint16_t min_in, uint16_t max_in, int slots, name_table_t&& names)
      : root_tag(root), min_inputs(min_in), max_inputs(max_in), slot_count(slots), name_table(std::move(names)) {}
  virtual bool try_match(MatchOpState& state, OpDef const& root) const = 0;
  virtual ~MatchOpBase();
  virtual int op_record_count() const = 0;

  // The slot of a name, or -1.
  int lookup_opertag(string_tag_t tag) const;
  std::map<int, std::string> get_inverse_map(MatchOpState const&) const { return {}; }

  // Compiles a tree (once: the root is tagged "*"). Throws
  // std::runtime_error "bad match rule", "ref is root op?", "op counts
  // don't match", std::length_error "match pattern".
  static std::unique_ptr<MatchOpBase> build_MatchOp(MatchAstNode* root);

  string_tag_t root_tag;
  uint16_t min_inputs;
  uint16_t max_inputs;
  int slot_count;
  name_table_t name_table;
};

class KDU_EXPORT MatchOpSimple final : public MatchOpBase {
 public:
  using MatchOpBase::MatchOpBase;
  bool try_match(MatchOpState& state, OpDef const& root) const override;
  int op_record_count() const override { return 1; }
};

class KDU_EXPORT MatchOpGeneral final : public MatchOpBase {
 public:
  MatchOpGeneral(string_tag_t root, uint16_t min_in, uint16_t max_in, int slots, name_table_t&& names,
                 std::vector<MatchOpRecord>&& ops, std::vector<MatchParmRecord>&& parms)
      : MatchOpBase(root, min_in, max_in, slots, std::move(names)),
        n_op_records(uint32_t(ops.size())),
        op_records(std::move(ops)),
        parm_records(std::move(parms)) {}
  bool try_match(MatchOpState& state, OpDef const& root) const override;
  int op_record_count() const override { return int(n_op_records); }

  uint32_t n_op_records;
  std::vector<MatchOpRecord> op_records;
  std::vector<MatchParmRecord> parm_records;
};

}  // namespace kora

struct KDU_EXPORT MatchBuilder {
  // The package whose rules are being registered.
  static std::string pkg_flag;
  // Sets the node's LET tag; refusals are logged and leave it unchanged.
  static void implement_LET(kora::string_tag_t tag, std::unique_ptr<kora::MatchAstNode>& node);
  static std::unique_ptr<kora::MatchOpBase> build_matcher(std::unique_ptr<kora::MatchAstNode>& root);
};
