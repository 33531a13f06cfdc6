#pragma once
// Rewrite rules and the process-wide registry of rewrite passes.
//
// A rule (GraphOptInfo) belongs to its package's rule list; registering the
// list compiles each rule's pattern and files the rule in the pass of its
// priority under the op name its pattern's root carries. The closures of
// constraints and builders live in the lambda crate until a reset.
//
// Registration, reset, the lambda crate and the once-flag of the first
// graph's default-package registration are guarded by one process-wide
// (recursive) mutex, so graphs may be built from several threads while a
// package registers its rules.
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crate.h"
#include "kdu_export.h"
#include "rewrite/constraint.h"
#include "rewrite/match_op.h"
#include "rewrite/opt_function.h"

namespace kora {

class GraphOptContext;
using Replacement = GraphOptContext;
using replacement_fn = OptFunction<OpRef(Replacement&, OpDef const&)>;

struct entire_defopt {
  std::unique_ptr<MatchAstNode> root;
  constraint_fn constraint;
  replacement_fn replacement;
};

class GraphOptPass;
using GraphOptPassMap = std::map<int, GraphOptPass>;

class KDU_EXPORT GraphOptInfo {
 public:
  GraphOptInfo(int priority, unsigned long flags, entire_defopt (*fn)());
  ~GraphOptInfo();
  GraphOptInfo(GraphOptInfo const&) = delete;
  GraphOptInfo& operator=(GraphOptInfo const&) = delete;

  // Inserts every rule of the list, in order (the pass map is made first).
  static void populate_package_optimization_map(std::vector<std::unique_ptr<GraphOptInfo>>& list);
  // Compiles the rule and files it; an exception leaves the map unchanged.
  static void insert_optimization(GraphOptPassMap& passes, GraphOptInfo* rule);
  // Calls the definition function and takes its pattern, constraint and
  // replacement. A rule without definition function, pattern root or
  // replacement, or with a constraint without invoker, throws
  // std::runtime_error and keeps what it had.
  void build_matchop();
  char const* get_debug_filepos() const { return "<none>"; }

  int priority;
  unsigned long flags;
  entire_defopt (*definition)();
  std::unique_ptr<MatchOpBase> pattern;
  constraint_fn constraint;
  replacement_fn replacement;
  GraphOptInfo* next = nullptr;
};

using package_opt_list = std::vector<std::unique_ptr<GraphOptInfo>>;

// Root op name -> first rule of its chain: open addressing, power-of-two
// capacity, at most about half full.
class KDU_EXPORT OpNameIndex {
 public:
  struct entry {
    string_entry const* tag = nullptr;  // null: free
    GraphOptInfo* first = nullptr;
  };
  // The entry of t (entered when absent, growing first when needed);
  // std::runtime_error "hash lookup failed" when every probe is taken.
  entry& find_or_enter(string_tag_t t);
  // The entry of t, or null.
  entry const* find(string_tag_t t) const;

  uint32_t capacity = 0;
  int log2_capacity = -1;
  uint32_t n_names = 0;
  std::vector<entry> entries;

 private:
  entry* lookup(string_entry const* t);
  void rebuild();
};

class KDU_EXPORT GraphOptPass {
 public:
  explicit GraphOptPass(int p) : priority(p) {}
  // The newest rule of the op name, or null.
  GraphOptInfo* first_rule(string_tag_t op) const;

  int priority;
  uint32_t flags = 0;
  uint32_t rule_count = 0;
  OpNameIndex index;
  uint64_t name_mask = 0;
};

KDU_EXPORT GraphOptPassMap& get_optimization_passes();
// Empties the pass map (clearing every filed rule's constraint and
// replacement first), clears the lambda crate and the first graph's
// once-flag.
KDU_EXPORT void reset_optimization_passes();
KDU_EXPORT Crate& get_lambda_crate();
KDU_EXPORT void clear_lambda_crate();

// The mutex over the pass map, the lambda crate and the once-flag.
KDU_EXPORT std::recursive_mutex& optimization_registry_mutex();
// The once-flag of the default package's registration by the first graph.
KDU_EXPORT bool& default_package_once_flag();

// Appends a new rule to the list (which owns it from then on).
KDU_EXPORT void add_package_opt(package_opt_list& list, int priority, unsigned long flags, entire_defopt (*fn)());

// Debug hooks of a debugging rule driver (no instance in this system).
class KDU_EXPORT OptDebugBase {
 public:
  virtual ~OptDebugBase();
  virtual char const* get_debug_desc() const = 0;
  virtual OpRef get_bound_opref(unsigned slot) const = 0;
  virtual OpDef const* get_bound_opdef(unsigned slot) const = 0;
  virtual unsigned long long saved_opid() const { return saved_id_; }
  virtual std::map<unsigned, std::string> get_id_to_parmname_map() const = 0;
  virtual char const* get_debug_filepos() const = 0;
  void show_optim(std::FILE* f, int level) const;
  void show_optim_replace(std::FILE* f, unsigned long long id, int level) const;

 protected:
  unsigned long long saved_id_ = 0;
};

class KDU_EXPORT OptDebugForMatch : public OptDebugBase {
 public:
  char const* get_debug_desc() const override { return nullptr; }
  OpRef get_bound_opref(unsigned) const override { return OpRef(0); }
  OpDef const* get_bound_opdef(unsigned) const override { return nullptr; }
  std::map<unsigned, std::string> get_id_to_parmname_map() const override { return {}; }
  char const* get_debug_filepos() const override { return "<none>"; }
};

}  // namespace kora
