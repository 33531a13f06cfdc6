// Rule registration, the pass map, the lambda crate and their reset.
#include "rewrite/optimize.h"

#include <stdexcept>

#include "op/op_package.h"

namespace kora {

namespace {

// Files rewrite rules by priority and, within a pass, by root op name, so that the candidates for
// a node are found without scanning all rules. add_package_opt collects rules in a package's list,
// and register_package_rule_list compiles them and links them into the passes. The passes hold
// plain pointers to rules owned by those lists, so the lists must still be alive when
// reset_optimization_passes walks the chains. Registration and reset run under one registry mutex.
uint32_t handle_of(string_entry const* e) { return uint32_t(reinterpret_cast<uintptr_t>(e)); }

}  // namespace

// Recursive because register_package_rule_list holds it while populate_package_optimization_map
// locks it again.
std::recursive_mutex& optimization_registry_mutex() {
  static std::recursive_mutex* m = new std::recursive_mutex;  // outlives every static destructor
  return *m;
}

bool& default_package_once_flag() {
  static bool done = false;
  return done;
}

// ---- rules ----

GraphOptInfo::GraphOptInfo(int p, unsigned long f, entire_defopt (*fn)()) : priority(p), flags(f | 1ul), definition(fn) {}

GraphOptInfo::~GraphOptInfo() = default;

void GraphOptInfo::build_matchop() {
  if (definition == nullptr) throw std::runtime_error("rule without definition function");
  entire_defopt d = definition();
  if (!d.root) throw std::runtime_error("bad match rule");
  if (!d.replacement.callable()) throw std::runtime_error("rule without replacement");
  if (!d.constraint.is_null() && !d.constraint.callable()) throw std::runtime_error("rule with a malformed constraint");
  // Compiling can throw, so the members are assigned only afterwards and a failed rule keeps its
  // former pattern and functions.
  std::unique_ptr<MatchOpBase> p = MatchBuilder::build_matcher(d.root);
  pattern = std::move(p);
  // A constraint known to be true is stored as null, the same as an absent one, so null means that
  // there is no condition to call. A constant false one is kept.
  if (constant_constraint_value(d.constraint) == 1) {
    constraint.clear();
  } else {
    constraint = d.constraint;
  }
  replacement = d.replacement;
  // d.root (the tree) goes with d.
}

void GraphOptInfo::insert_optimization(GraphOptPassMap& passes, GraphOptInfo* rule) {
  rule->build_matchop();
  auto it = passes.find(rule->priority);
  if (it == passes.end()) it = passes.emplace(rule->priority, GraphOptPass(rule->priority)).first;
  GraphOptPass& pass = it->second;
  const string_tag_t root = rule->pattern->root_tag;
  // The entry may still be empty, with a null tag, and is filled below. The reference lasts only
  // until the index is next rebuilt.
  OpNameIndex::entry& e = pass.index.find_or_enter(root);  // may throw before anything changed
  pass.flags |= uint32_t(rule->flags & 0x112u);
  for (GraphOptInfo const* r = e.tag != nullptr ? e.first : nullptr; r != nullptr; r = r->next) {
    if (r == rule) return;  // filed already: a second link would make the chain a loop
  }
  if (e.tag != nullptr) {
    // New rules go to the head of the chain: after A and then B are filed for one op, B is met
    // first.
    rule->next = e.first;
    e.first = rule;
  } else {
    e.tag = root.entry();
    e.first = rule;
    ++pass.index.n_names;
    rule->next = nullptr;
  }
  ++pass.rule_count;
  // One of 64 bits stands for the name: a hash of 70 sets bit 6. Names can share a bit, so a set
  // bit means the name may be present and a clear bit that it is absent.
  pass.name_mask |= uint64_t(1) << (root.hash() & 63u);
}

void GraphOptInfo::populate_package_optimization_map(std::vector<std::unique_ptr<GraphOptInfo>>& list) {
  std::lock_guard<std::recursive_mutex> l(optimization_registry_mutex());
  GraphOptPassMap& passes = get_optimization_passes();
  for (auto& r : list) {
    if (r) insert_optimization(passes, r.get());
  }
}

void add_package_opt(package_opt_list& list, int priority, unsigned long flags, entire_defopt (*fn)()) {
  // Only the definition function is stored here; it first runs when the list is registered.
  auto rule = std::make_unique<GraphOptInfo>(priority, flags, fn);
  std::lock_guard<std::recursive_mutex> l(optimization_registry_mutex());
  list.push_back(std::move(rule));
}

// A package's rules, inserted in list order under the package's name. A
// rule that fails to compile (or whose definition function throws) passes
// its error out; the rules before it stay inserted.
void register_package_rule_list(std::string const& package, package_opt_list& rules) {
  std::lock_guard<std::recursive_mutex> l(optimization_registry_mutex());
  // Set under the lock and before any definition function runs, so those functions can read the
  // package they are registered for.
  MatchBuilder::pkg_flag = package;
  GraphOptInfo::populate_package_optimization_map(rules);
}

// ---- op-name index ----

OpNameIndex::entry* OpNameIndex::lookup(string_entry const* t) {
  if (t == nullptr) return &entries[0];
  const uint64_t p = uint64_t(handle_of(t)) * 0x740F1DE9ull;
  const uint32_t g = uint32_t(p >> 32) ^ uint32_t(p);
  const uint32_t mask = capacity - 1;
  uint32_t slot = g & mask;
  // The step is odd and the capacity a power of two, so probing reaches every slot before it
  // repeats one. With the table kept about half full, the search normally ends at the tag or at an
  // empty slot.
  const uint32_t step = 1u | (g >> 15);
  for (uint32_t probe = 0;; ++probe) {
    entry& e = entries[slot];
    if (e.tag == nullptr || e.tag == t) return &e;
    if (probe >= capacity - 2) throw std::runtime_error("hash lookup failed");
    slot = (slot + step) & mask;
  }
}

void OpNameIndex::rebuild() {
  const uint32_t n = n_names;
  // The capacity is at least 64. When 33 names outgrow that, (33 | 15) - 1 is 46, which has 26
  // leading zeros, so lg is 8 and the new capacity 256.
  const int lg = 34 - __builtin_clz((n | 15u) - 1u);
  std::vector<entry> old = std::move(entries);
  // Capacity and the empty table must be in place before the old entries are put back, because
  // lookup reads both. The name count does not change.
  capacity = 1u << lg;
  log2_capacity = lg;
  entries.assign(capacity, entry{});
  for (entry const& e : old) {
    if (e.tag != nullptr) *lookup(e.tag) = e;
  }
}

OpNameIndex::entry& OpNameIndex::find_or_enter(string_tag_t t) {
  string_entry const* h = t.entry();
  for (;;) {
    if (capacity == 0) {
      rebuild();
      continue;
    }
    entry* e = lookup(h);
    // Growth is considered only for a name that is not present yet. The lookup is repeated after a
    // rebuild, since e points into the replaced table.
    if (e->tag == nullptr && 2 * n_names > capacity) {
      rebuild();
      return *lookup(h);
    }
    return *e;
  }
}

OpNameIndex::entry const* OpNameIndex::find(string_tag_t t) const {
  if (capacity == 0) return nullptr;
  // The cast only reaches the non-const lookup, which changes nothing itself; an absent name is
  // not entered.
  entry const* e = const_cast<OpNameIndex*>(this)->lookup(t.entry());
  return e->tag == nullptr ? nullptr : e;
}

GraphOptInfo* GraphOptPass::first_rule(string_tag_t op) const {
  // A clear bit rules the name out without probing the index; a set bit still needs the lookup
  // because of shared bits.
  if ((name_mask & (uint64_t(1) << (op.hash() & 63u))) == 0) return nullptr;
  OpNameIndex::entry const* e = index.find(op);
  return e != nullptr ? e->first : nullptr;
}

// ---- process-wide state ----

GraphOptPassMap& get_optimization_passes() {
  static GraphOptPassMap passes;  // destroyed at exit
  return passes;
}

Crate& get_lambda_crate() {
  static Crate crate;  // destroyed at exit
  return crate;
}

// Leaves filed rules untouched, unlike the full reset, so it must not be used while a rule whose
// functions point into the crate can still run.
void clear_lambda_crate() {
  std::lock_guard<std::recursive_mutex> l(optimization_registry_mutex());
  get_lambda_crate().clear();
}

void reset_optimization_passes() {
  std::lock_guard<std::recursive_mutex> l(optimization_registry_mutex());
  GraphOptPassMap& passes = get_optimization_passes();
  // The closures go with the crate: no filed rule may keep pointing at them.
  for (auto& [prio, pass] : passes) {
    (void)prio;
    for (OpNameIndex::entry const& e : pass.index.entries) {
      for (GraphOptInfo* r = e.first; r != nullptr; r = r->next) {
        r->constraint.clear();
        r->replacement.clear();
      }
    }
  }
  // Drops the index but not the rule objects. Filing a rule again runs its definition anew, which
  // supplies fresh functions, and sets its chain link again.
  passes.clear();
  get_lambda_crate().clear();
  default_package_once_flag() = false;
}

// ---- debug hooks ----

OptDebugBase::~OptDebugBase() = default;

void OptDebugBase::show_optim(std::FILE* f, int) const { std::fputs("<show_optim not in build>\n", f); }
void OptDebugBase::show_optim_replace(std::FILE* f, unsigned long long, int) const {
  std::fputs("<show_optim not in build>\n", f);
}

}  // namespace kora
