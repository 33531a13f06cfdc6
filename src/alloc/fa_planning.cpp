// fa::FancyAllocator: the planning passes (allocate_oplist), the default TCM
// planner and the allocation images.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

#include "alloc/fancy_allocator.h"
#include "alloc/plan_deps.h"
#include "graph/graph_options.h"
#include "nn_debug.h"
#include "util/logging.h"

// Plans block placement for a list of ops. allocate_oplist runs plan_slot once for all ops, or
// once per slot until a result has a nonzero low byte. plan_slot turns the producing and consuming
// positions of entries into block lifetimes, gathers blocks of equal lifetime into groups and
// hands these to one of two TCM planners, which retry with a new group order until the highest
// unit used fits. Offsets reach blocks_ only after a planner returns 0, and main memory is placed
// last. plan_ holds the per-block records meanwhile, and image files can trace each pass.
static constexpr char kLogUnit[] = "fa_alloc.cc";

namespace fa {

namespace {
// Shared by all allocators in the process. It advances only after an image has been written, so a
// failed open uses up no number.
std::atomic<unsigned> g_image_counter{0};
}  // namespace

unsigned FancyAllocator::next_image_number() { return g_image_counter.load(); }

// Writes one text picture of the plan so far, op positions by TCM units, both ends inclusive. A
// block used by ops 3 to 7 at unit 16 with 4 units gives "0:3-7x16-19". Lines starting with 1 show
// units a group holds outside its own lifetime, before its start or after its end.
void FancyAllocator::write_alloc_image(std::vector<block_group_t> const& groups, std::vector<char> const& placed,
                                       std::vector<plan_record> const& recs) {
  if (image_dir_.empty()) return;
  const unsigned n = g_image_counter.load();
  const std::string path = image_dir_ + "/alloc_" + std::to_string(n) + ".txt";
  const int fd = nn_debug::open_dump_file(path);  // a file that cannot be opened gets no image
  if (fd < 0) return;
  std::FILE* f = ::fdopen(fd, "w");
  // The stream has not taken over the descriptor when fdopen fails, so it must be closed here;
  // otherwise fclose closes both.
  if (!f) {
    ::close(fd);
    return;
  }
  for (block_group_t const& g : groups) {
    for (uint32_t id : g.members) {
      if (id >= placed.size() || !placed[id]) continue;
      plan_record const& r = recs[id];
      std::fprintf(f, "0:%d-%dx%u-%u\n", int(r.first_use), int(r.last_use), unsigned(r.tcm_unit),
                   unsigned(r.tcm_unit + r.units - 1));
    }
    for (auto const& [s, e] : g.taken.ranges()) {
      if (g.wstart < g.start)
        std::fprintf(f, "1:%d-%dx%u-%u\n", int(g.wstart), int(g.start - 1), unsigned(s), unsigned(e - 1));
      if (g.wend > g.end)
        std::fprintf(f, "1:%d-%dx%u-%u\n", int(g.end + 1), int(g.wend), unsigned(s), unsigned(e - 1));
    }
  }
  std::fclose(f);
  g_image_counter.fetch_add(1);
}

// Places the groups one by one, each around the units of groups live at the same time, and accepts
// the pass if the highest end fits the TCM. After a failed pass the groups that ended above U move
// forward, so that they choose their units earlier in the next one.
int FancyAllocator::plan_tcm_default(std::vector<block_group_t>& groups, std::vector<plan_record>& recs,
                                     uint32_t U) {
  const size_t n = groups.size();
  const bool images = !image_dir_.empty();
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = uint32_t(i);
  std::vector<uint32_t> top(n, 0);
  size_t P = 0;
  lifetime_tree_t tree;
  std::vector<char> placed;
  for (int attempt = 1; attempt <= kDefaultAttempts; ++attempt) {
    tree.clear();
    // Each attempt starts from nothing: windows shrink back to the lifetimes and units of the
    // previous pass are dropped, as they would otherwise count as taken.
    for (block_group_t& g : groups) {
      g.wstart = g.start;
      g.wend = g.end;
      g.taken.clear();
    }
    if (images) placed.assign(recs.size(), 0);
    uint32_t M = 0;
    for (size_t i = 0; i < n; ++i) {
      block_group_t& g = groups[order[i]];
      if (images) {
        bool point = (i == P && P != 0);
        // Seven progress images split the part behind the front into eighths: with P = 0 and n =
        // 16 they come before groups 2, 4, 6 and so on up to 14.
        for (size_t j = 1; j < 8 && !point; ++j) point = (i == P + (n - P) * j / 8);
        if (point) write_alloc_image(groups, placed, recs);
      }
      TakenRanges taken;
      find_live_taken_ranges(taken, tree, groups, g.start, g.end);
      place_group(taken, U, g, recs);
      tree.insert(g.start, g.end, int(order[i]));
      top[order[i]] = g.taken.last_end();
      M = std::max(M, top[order[i]]);
      if (images)
        for (uint32_t id : g.members) placed[id] = 1;
    }
    if (images) write_alloc_image(groups, placed, recs);
    // The product is taken in 64 bits because M may lie above U, where the byte count could exceed
    // 32 bits.
    if (uint64_t(M) * kTcmUnitBytes <= tcm_size_) return 0;
    if (attempt == kDefaultAttempts) break;
    // The first P groups keep their places, then come the others that ended above U, then the
    // rest, each in its old relative order. With order 0,1,2,3, P = 0 and groups 1 and 3 too high,
    // the next order is 1,3,0,2 with P = 2.
    std::vector<uint32_t> next(order.begin(), order.begin() + long(P));
    for (size_t i = P; i < n; ++i)
      if (top[order[i]] > U) next.push_back(order[i]);
    const size_t front = next.size();
    for (size_t i = P; i < n; ++i)
      if (top[order[i]] <= U) next.push_back(order[i]);
    order.swap(next);
    P = front;
  }
  return kPlanDoesNotFit;
}

// Plans the ops of slot k, or every op when k is 0. A nonzero planner result returns before any
// offset or pool is written.
int FancyAllocator::plan_slot(grdep const& deps, unsigned k, GraphOptions const* options) {
  if (options) {
    std::string const* dir = options->string_field("allocator_images");
    image_dir_ = dir ? *dir : std::string();
  }
  std::string const* version = options ? options->string_field("allocator_version") : nullptr;
  const bool reserving = version && *version == "reserving";
  const uint32_t nops = uint32_t(deps.ops.size());
  const uint32_t nent = uint32_t(deps.entries.size());
  const uint32_t U = tcm_size_ / kTcmUnitBytes;
  auto in_slot = [&](uint32_t p) { return k == 0 || deps.ops[p].slot == k; };
  auto entry_ok = [&](uint32_t e) {
    if (e >= nent) {
      NN_LOG("%s:1760:ERROR:op refers to entry %u of %u\n", unsigned(e), unsigned(nent));
      return false;
    }
    grdep::entry_record const& r = deps.entries[e];
    // Block 0 is never a valid start, and end_block is exclusive, so it may equal blocks_.size().
    // An empty range passes and adds no blocks.
    if (r.first_block == 0 || r.first_block > r.end_block || r.end_block > blocks_.size()) {
      NN_LOG("%s:1765:ERROR:entry %u has bad block range %u:%u\n", unsigned(e), unsigned(r.first_block),
             unsigned(r.end_block));
      return false;
    }
    return true;
  };

  // TCM entries with their first and last use.
  constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> first(nent, kNone), last(nent, kNone);
  std::vector<uint32_t> tcm_entries;
  tcm_entries.reserve(2048);
  for (uint32_t p = 0; p < nops; ++p) {
    if (!in_slot(p)) continue;
    // The first producing op in the slot fixes the start of the lifetime, and the kNone test also
    // keeps an entry from being listed twice.
    for (uint32_t e : deps.ops[p].produces)
      if (entry_ok(e) && deps.entries[e].tcm && first[e] == kNone) {
        first[e] = p;
        tcm_entries.push_back(e);
      }
    for (uint32_t e : deps.ops[p].consumes)
      if (e < nent && deps.entries[e].tcm) last[e] = last[e] == kNone ? p : std::max(last[e], p);
  }
  // An entry that no op of the slot consumes lives for its producing op alone.
  for (uint32_t e : tcm_entries)
    if (last[e] == kNone) last[e] = first[e];

  // Per-block records; blocks joined by allow_tensor_overlap plan through
  // their group block.
  std::vector<uint32_t> ids;
  std::vector<char> seen(blocks_.size(), 0);
  std::vector<std::pair<uint32_t, uint32_t>> members;  // {member, group block}
  for (uint32_t e : tcm_entries) {
    for (uint32_t b = deps.entries[e].first_block; b < deps.entries[e].end_block; ++b) {
      const uint32_t gb = group_of(b);
      const uint32_t t = (gb != 0 && gb < blocks_.size()) ? gb : b;
      if (t != b) members.push_back({b, t});
      // All blocks that share a group block share this record, so its lifetime must cover every
      // one of their entries: uses 2-5 and 4-9 merge to 2-9. The size comes from the group block
      // alone.
      plan_record& r = plan_[t];
      if (!seen[t]) {
        seen[t] = 1;
        ids.push_back(t);
        r.units = tcm_units(blocks_[t].size);
        r.first_use = first[e];
        r.last_use = last[e];
        r.entry = e;
      } else {
        r.first_use = std::min(r.first_use, first[e]);
        r.last_use = std::max(r.last_use, last[e]);
      }
    }
  }
  std::vector<uint32_t> good;
  good.reserve(ids.size());
  for (uint32_t id : ids)
    if (plannable_block(id, blocks_[id].size, plan_[id], U)) good.push_back(id);
  // Later last use comes first, then earlier first use. Equal lifetimes end up adjacent, which the
  // grouping loop below relies on since it compares only with the last group, and
  // plan_tcm_reserving needs the falling end order for its end_list. Entry and block id make the
  // order deterministic.
  std::sort(good.begin(), good.end(), [&](uint32_t a, uint32_t b) {
    plan_record const& x = plan_[a];
    plan_record const& y = plan_[b];
    if (x.last_use != y.last_use) return x.last_use > y.last_use;
    if (x.first_use != y.first_use) return x.first_use < y.first_use;
    if (x.entry != y.entry) return x.entry < y.entry;
    return a < b;
  });
  std::vector<block_group_t> groups;
  for (uint32_t id : good) {
    plan_record const& r = plan_[id];
    if (groups.empty() || groups.back().start != r.first_use || groups.back().end != r.last_use) {
      groups.emplace_back();
      groups.back().start = groups.back().wstart = r.first_use;
      groups.back().end = groups.back().wend = r.last_use;
    }
    groups.back().members.push_back(id);
    groups.back().units += r.units;
  }
  const int result = reserving ? plan_tcm_reserving(groups, plan_, U, nops) : plan_tcm_default(groups, plan_, U);
  if (result != 0) return result;
  for (uint32_t id : good) {
    blocks_[id].offset = plan_[id].tcm_unit * kTcmUnitBytes;
    blocks_[id].pool = 1;
  }
  // Joined blocks take over the address of their group block, so this must follow the loop that
  // stores the planned offsets. Members of a group block without a pool are left alone.
  for (auto const& [m, gb] : members) {
    if (!blocks_[gb].pool) continue;
    blocks_[m].offset = blocks_[gb].offset;
    blocks_[m].pool = 1;
  }

  // Main memory: lifetimes from the op positions, then the replay.
  std::vector<main_block> mains;
  // Index of each block's record in mains, or -1 for a block no op of this slot has produced so
  // far; consuming such a block records nothing.
  std::vector<int> slot_of(blocks_.size(), -1);
  for (uint32_t p = 0; p < nops; ++p) {
    if (!in_slot(p)) continue;
    for (uint32_t e : deps.ops[p].produces) {
      if (!entry_ok(e) || deps.entries[e].tcm) continue;
      for (uint32_t b = deps.entries[e].first_block; b < deps.entries[e].end_block; ++b) {
        if (slot_of[b] < 0) {
          slot_of[b] = int(mains.size());
          mains.push_back({b, 0, p, p});
        } else {
          mains[size_t(slot_of[b])].first_use = p;
          mains[size_t(slot_of[b])].last_use = p;
        }
        blocks_[b].pool = 0;
      }
    }
    for (uint32_t e : deps.ops[p].consumes) {
      if (e >= nent || deps.entries[e].tcm || !entry_ok(e)) continue;
      for (uint32_t b = deps.entries[e].first_block; b < deps.entries[e].end_block; ++b)
        if (slot_of[b] >= 0) mains[size_t(slot_of[b])].last_use = p;
    }
  }
  place_main_blocks(mains);
  return 0;
}

int FancyAllocator::allocate_oplist(grdep const* deps, std::vector<Op*> const&, GraphOptions const* options) {
  if (!deps) {
    NN_LOG("%s:1750:ERROR:allocate_oplist without a dependency object\n");
    return kPlanDoesNotFit;
  }
  // Records are indexed by block id, so the table needs an element for every block. It is emptied
  // again on each way out, including exceptions.
  plan_.assign(blocks_.size(), plan_record{});
  int result = 0;
  try {
    if (deps->n_slots == 0) {
      result = plan_slot(*deps, 0, options);
    } else {
      for (unsigned k = 1; k <= deps->n_slots; ++k) {
        select_slot(k);
        result = plan_slot(*deps, k, options);
        // Only a nonzero low byte ends the loop early; the caller gets the result of the last slot
        // that ran.
        if (result & 0xFF) break;
      }
    }
  } catch (...) {
    plan_.clear();
    throw;
  }
  plan_.clear();
  plan_.shrink_to_fit();
  return result;
}

}  // namespace fa

namespace fa {

namespace {

// Image progress points of a pass over n groups with p at the front.
bool image_point(size_t i, size_t p, size_t n) {
  if (i == p && p != 0) return true;
  for (size_t j = 1; j < 8; ++j)
    if (i == p + (n - p) * j / 8) return true;
  return false;
}

// Size in units of the biggest single block of the group, not the group's total; 0 for a group
// without members.
uint32_t largest_member(block_group_t const& g, std::vector<plan_record> const& recs) {
  uint32_t m = 0;
  for (uint32_t id : g.members) m = std::max(m, recs[id].units);
  return m;
}

}  // namespace

// Lets a group hold its units beyond its lifetime, through the window wstart to wend, and takes
// that reservation back when a later group needs the space. Failed passes step through A, B and
// the limit L before the order changes. If limits is given, it receives the L of each pass.
int FancyAllocator::plan_tcm_reserving(std::vector<block_group_t>& groups, std::vector<plan_record>& recs,
                                       uint32_t U, uint32_t nops, std::vector<int64_t>* limits) {
  const size_t n = groups.size();
  const bool images = !image_dir_.empty();
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = uint32_t(i);
  size_t P = 0;
  // L keeps a sixteenth of the TCM free at first and drops by U / 4 later. With U = 4096 it runs
  // 3840, 2816, 1792, 768, and the next step is negative and gives up, after 12 passes at most.
  int64_t L = int64_t(15) * U / 16;
  // State of the retries. A lets front groups reserve and holds them to L; without it they may use
  // all of U and keep just their lifetime. B marks that L has not yet been lowered for the current
  // order.
  bool A = true, B = false, first = true;
  std::vector<uint32_t> top(n, 0);
  lifetime_tree_t tree;
  std::vector<char> placed;
  struct keyed {
    uint32_t key;
    uint32_t group;
  };
  std::vector<keyed> end_list, start_list;
  // Front groups sorted: longer lifetime, larger size, later end, lower index.
  auto front_order = [&](uint32_t a, uint32_t b) {
    block_group_t const& x = groups[a];
    block_group_t const& y = groups[b];
    const uint32_t lx = x.end - x.start, ly = y.end - y.start;
    if (lx != ly) return lx > ly;
    if (x.units != y.units) return x.units > y.units;
    if (x.end != y.end) return x.end > y.end;
    return a < b;
  };
  for (;;) {
    if (limits) limits->push_back(L);
    tree.clear();
    end_list.clear();
    start_list.clear();
    std::fill(top.begin(), top.end(), 0u);
    for (block_group_t& g : groups) {
      g.wstart = g.start;
      g.wend = g.end;
      g.taken.clear();
    }
    if (images) placed.assign(recs.size(), 0);
    uint32_t M = 0;
    const uint32_t bound_L = uint32_t(std::max<int64_t>(L, 0));
    for (size_t i = 0; i < n; ++i) {
      const uint32_t gi = order[i];
      block_group_t& g = groups[gi];
      if (images && image_point(i, P, n)) write_alloc_image(groups, placed, recs);
      const bool front = i < P;
      const uint32_t bound = (front && !A) ? U : bound_L;
      TakenRanges live, before, after;
      std::vector<int> bids, aids;
      find_chopping_blocks(live, before, after, bids, aids, tree, groups, g.start, g.end);
      // Units of live groups can never be given up, while those in before and after are mere
      // reservations that the loop below releases one group at a time.
      auto taken_now = [&] {
        TakenRanges t = live;
        t.unite(before);
        t.unite(after);
        return t;
      };
      bool ok = place_group(taken_now(), bound, g, recs);
      size_t bi = 0, ai = 0;
      std::vector<std::pair<int, bool>> chopped;  // {group, is a before group}
      while (!ok && (bi < bids.size() || ai < aids.size())) {
        bool take_after;
        if (bi >= bids.size())
          take_after = true;
        else if (ai >= aids.size())
          take_after = false;
        else
          take_after = groups[size_t(aids[ai])].start - g.end >= g.start - groups[size_t(bids[bi])].end;
        if (take_after) {
          chopped.push_back({aids[ai++], false});
          after.clear();
          // The union is rebuilt from the remaining groups instead of subtracting, since another
          // group may reserve the same units.
          for (size_t j = ai; j < aids.size(); ++j) after.unite(groups[size_t(aids[j])].taken);
        } else {
          chopped.push_back({bids[bi++], true});
          before.clear();
          for (size_t j = bi; j < bids.size(); ++j) before.unite(groups[size_t(bids[j])].taken);
        }
        ok = place_group(taken_now(), bound, g, recs);
      }
      // Last resort with every reservation released and the bound raised to U; a group that still
      // ends above U shows up in top and M.
      if (!ok) place_group(taken_now(), U, g, recs);
      for (auto const& [c, is_before] : chopped) {
        block_group_t& cg = groups[size_t(c)];
        // A released group whose units g did not use keeps its whole window.
        if (!cg.taken.overlaps(g.taken)) continue;
        // The tree holds the group under its old window, so it is removed before the window
        // changes and inserted again afterwards.
        tree.remove(cg.wstart, cg.wend, c);
        if (is_before)
          cg.wend = g.start - 1;
        else
          cg.wstart = g.end + 1;
        tree.insert(cg.wstart, cg.wend, c);
      }
      const uint32_t t = g.taken.last_end();
      top[gi] = t;
      M = std::max(M, t);
      if (front) {
        auto it = std::find_if(end_list.begin(), end_list.end(), [&](keyed const& k) { return k.key <= g.end; });
        // Only front groups enter this list, kept by falling end. Groups behind the front arrive
        // with ends that never rise, so the entries erased below, ending at or after g.end, cannot
        // precede a later one of them.
        end_list.insert(it, {g.end, gi});
      } else {
        auto it = end_list.begin();
        while (it != end_list.end() && it->key >= g.end) ++it;
        end_list.erase(end_list.begin(), it);
      }
      {
        auto it =
            std::find_if(start_list.begin(), start_list.end(), [&](keyed const& k) { return k.key >= g.start; });
        start_list.insert(it, {g.start, gi});
      }
      // First op from which g can hold its units: just after the latest front group in the list
      // that ended before g and shares units with it, or 0 if there is none.
      auto reach_back = [&] {
        for (keyed const& k : end_list)
          if (k.key < g.start && groups[k.group].taken.overlaps(g.taken)) return k.key + 1;
        return 0u;
      };
      // A front group at or below L reserves in both directions, forward until the op before the
      // next placed group that shares its units. Groups behind the front reserve only backwards,
      // and a group above L not at all.
      if (front && A && t <= L) {
        g.wstart = reach_back();
        g.wend = nops;
        for (keyed const& k : start_list)
          if (k.key > g.end && groups[k.group].taken.overlaps(g.taken)) {
            g.wend = k.key - 1;
            break;
          }
      } else if (front || t > L) {
        g.wstart = g.start;
        g.wend = g.end;
      } else {
        g.wstart = reach_back();
        g.wend = g.end;
      }
      tree.insert(g.wstart, g.wend, int(gi));
      if (images)
        for (uint32_t id : g.members) placed[id] = 1;
      // A pass that is already too high stops early, except the one with A and B both off, which
      // must run to the end because its top values choose the groups to move forward.
      if (uint64_t(M) * kTcmUnitBytes > tcm_size_ && (first || A || B)) break;
    }
    if (images) write_alloc_image(groups, placed, recs);
    if (uint64_t(M) * kTcmUnitBytes <= tcm_size_) return 0;
    if (first) {
      std::vector<uint32_t> fr, rest;
      for (uint32_t gi : order) {
        block_group_t const& g = groups[gi];
        // Big or long-lived groups go to the front. With U = 4096 and 800 ops that means a block
        // of at least 128 units or a lifetime of at least 100 ops; below 8 ops every group
        // qualifies.
        const bool big = largest_member(g, recs) >= U / 32 || g.end - g.start + 1 >= nops / 8;
        (big ? fr : rest).push_back(gi);
      }
      std::sort(fr.begin(), fr.end(), front_order);
      P = fr.size();
      fr.insert(fr.end(), rest.begin(), rest.end());
      order.swap(fr);
      A = B = true;
      first = false;
    } else if (A) {
      A = false;
    } else if (B) {
      L -= U / 4;
      if (L < 0) return kPlanDoesNotFit;
      B = false;
    } else {
      std::vector<uint32_t> fr(order.begin(), order.begin() + long(P)), added, rest;
      // Groups that ended above U join behind the existing front, which keeps its order. L stays
      // lowered while A and B start again.
      for (size_t i = P; i < n; ++i) (top[order[i]] > U ? added : rest).push_back(order[i]);
      std::sort(added.begin(), added.end(), front_order);
      fr.insert(fr.end(), added.begin(), added.end());
      P = fr.size();
      fr.insert(fr.end(), rest.begin(), rest.end());
      order.swap(fr);
      A = B = true;
    }
  }
}

}  // namespace fa
