// allocate_oplist over small dependency objects: the default TCM planner,
// main-memory placement, refusals and allocation images.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "alloc/fancy_allocator.h"
#include "alloc/plan_deps.h"
#include "graph/graph_options.h"
#include "graph/graph.h"

namespace {

struct FakeGraph {
  Graph graph{0u};
  Graph* get() { return &graph; }
};

// A planner with a TCM of tcm_units x 2048 bytes and a dependency object
// built entry by entry.
struct PlanFixture {
  FakeGraph g;
  fa::FancyAllocator a{kora::Allocator::Mode0, g.get()};
  grdep deps;
  std::vector<char> tcm_window;
  explicit PlanFixture(uint32_t tcm_units, uint32_t nops) : tcm_window(size_t(tcm_units) * 2048) {
    a.set_tcm_pool(tcm_window.data(), unsigned(tcm_window.size()));
    deps.ops.resize(nops);
  }
  // An entry of blocks of the given sizes, produced at p and consumed at the
  // given positions.
  uint32_t entry(bool tcm, std::vector<uint32_t> sizes, uint32_t p, std::vector<uint32_t> consumers) {
    grdep::entry_record r;
    r.tcm = tcm;
    for (size_t i = 0; i < sizes.size(); ++i) {
      const uint32_t id = fa::token_index(a.new_block(sizes[i], 256, tcm ? fa::kClassTcm : fa::kClassMain, 1));
      if (i == 0) r.first_block = id;
      r.end_block = id + 1;
    }
    const uint32_t e = uint32_t(deps.entries.size());
    deps.entries.push_back(r);
    deps.ops[p].produces.push_back(e);
    for (uint32_t c : consumers) deps.ops[c].consumes.push_back(e);
    return e;
  }
  int plan(GraphOptions const* o = nullptr) { return a.allocate_oplist(&deps, {}, o); }
  fa::block_t const& block(uint32_t id) const { return a.blocks()[id]; }
};

// Lifetimes [first, last] of every block, from the dependency object.
std::vector<std::pair<uint32_t, uint32_t>> lifetimes(PlanFixture const& f) {
  std::vector<std::pair<uint32_t, uint32_t>> life(f.a.blocks().size(), {0, 0});
  for (uint32_t p = 0; p < f.deps.ops.size(); ++p)
    for (uint32_t e : f.deps.ops[p].produces)
      for (uint32_t b = f.deps.entries[e].first_block; b < f.deps.entries[e].end_block; ++b) life[b] = {p, p};
  for (uint32_t p = 0; p < f.deps.ops.size(); ++p)
    for (uint32_t e : f.deps.ops[p].consumes)
      for (uint32_t b = f.deps.entries[e].first_block; b < f.deps.entries[e].end_block; ++b)
        life[b].second = std::max(life[b].second, p);
  return life;
}

// Checks the placement: every placed block inside its pool, and no two
// blocks of one pool that live at once share a byte.
void expect_sound_plan(PlanFixture const& f, uint32_t tcm_bytes) {
  auto const life = lifetimes(f);
  auto const& t = f.a.blocks();
  auto const& pools = f.a.pools();
  for (uint32_t i = 1; i < t.size(); ++i) {
    if (t[i].pool == 0) continue;
    const uint32_t psize = t[i].pool == 1 ? tcm_bytes : pools[t[i].pool - 1u].size;
    ASSERT_LE(uint64_t(t[i].offset) + t[i].size, psize) << "block " << i;
    for (uint32_t j = i + 1; j < t.size(); ++j) {
      if (t[j].pool != t[i].pool) continue;
      if (!(life[i].first <= life[j].second && life[j].first <= life[i].second)) continue;
      const bool apart = t[i].offset + t[i].size <= t[j].offset || t[j].offset + t[j].size <= t[i].offset;
      ASSERT_TRUE(apart) << "blocks " << i << " and " << j << " in pool " << unsigned(t[i].pool);
    }
  }
}

TEST(AllocateOplist, EverythingFitsFirstTime) {
  PlanFixture f(8, 4);
  f.entry(true, {4096}, 0, {1});
  f.entry(true, {2048, 2048}, 1, {2});
  f.entry(true, {1}, 2, {3});
  f.entry(false, {5000}, 0, {3});
  f.entry(false, {5000}, 1, {2});
  testing::internal::CaptureStdout();
  EXPECT_EQ(f.plan(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  for (uint32_t id = 1; id < f.a.blocks().size(); ++id) EXPECT_NE(f.block(id).pool, 0u) << id;
  EXPECT_EQ(f.block(1).pool, 1u);
  expect_sound_plan(f, 8 * 2048);
}

// Three groups live at once need 12 units of an 8-unit TCM: after six
// attempts the result is 14, without a message.
TEST(AllocateOplist, TcmTooSmallGives14) {
  PlanFixture f(8, 3);
  f.entry(true, {8192}, 0, {2});
  f.entry(true, {8192}, 1, {2});
  f.entry(true, {8192}, 2, {});
  testing::internal::CaptureStdout();
  EXPECT_EQ(f.plan(), fa::FancyAllocator::kPlanDoesNotFit);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(AllocateOplist, UnplannableBlocksAreRefusedNotPlaced) {
  PlanFixture f(4, 3);
  const uint32_t big = f.entry(true, {5 * 2048}, 0, {1});
  const uint32_t zero = f.entry(true, {0}, 0, {1});
  const uint32_t backwards = f.entry(true, {2048}, 2, {1});  // consumed before produced
  const uint32_t fine = f.entry(true, {2048}, 1, {2});
  testing::internal::CaptureStdout();
  EXPECT_EQ(f.plan(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("larger than the pool"), std::string::npos) << out;
  EXPECT_NE(out.find("zero size"), std::string::npos) << out;
  EXPECT_NE(out.find("first use 2 after last use 1"), std::string::npos) << out;
  EXPECT_EQ(f.block(f.deps.entries[big].first_block).pool, 0u);
  EXPECT_EQ(f.block(f.deps.entries[zero].first_block).pool, 0u);
  EXPECT_EQ(f.block(f.deps.entries[backwards].first_block).pool, 0u);
  EXPECT_EQ(f.block(f.deps.entries[fine].first_block).pool, 1u);
}

TEST(AllocateOplist, OverlapGroupMembersShareTheirGroupsPlace) {
  PlanFixture f(8, 3);
  const uint32_t e0 = f.entry(true, {4096}, 0, {1});
  const uint32_t e1 = f.entry(true, {4096}, 1, {2});
  const uint32_t e2 = f.entry(true, {4096}, 1, {2});
  const uint32_t x = f.deps.entries[e0].first_block, y = f.deps.entries[e1].first_block;
  f.a.merge_blocks(x, y);
  EXPECT_EQ(f.plan(), 0);
  EXPECT_EQ(f.block(x).offset, f.block(y).offset);
  const uint32_t z = f.deps.entries[e2].first_block;
  EXPECT_TRUE(f.block(z).offset + 4096 <= f.block(x).offset || f.block(x).offset + 4096 <= f.block(z).offset);
}

// Three blocks live at once fill an 8-unit TCM exactly: planned, by either
// planner.
TEST(AllocateOplist, ExactFitIsPlanned) {
  for (char const* version : {"default", "reserving"}) {
    PlanFixture f(8, 2);
    const uint32_t e0 = f.entry(true, {8192}, 0, {1});
    const uint32_t e1 = f.entry(true, {4096, 4096}, 0, {1});
    GraphOptions o;
    ASSERT_EQ(o.set("allocator_version", version), 0);
    testing::internal::CaptureStdout();
    const int r = f.plan(&o);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(r, 0) << version;
    EXPECT_EQ(f.block(f.deps.entries[e0].first_block).pool, 1u) << version;
    EXPECT_EQ(f.block(f.deps.entries[e1].first_block).pool, 1u) << version;
    expect_sound_plan(f, 8 * 2048);
  }
}

// A group block lives until its latest-ending member, whichever member comes
// last: here the member produced first ends last (position 3), the one
// produced after it ends at 1, and a third block lives over [2, 3]. The
// group must not share its units with the third block.
TEST(AllocateOplist, GroupLivesUntilItsLatestEndingMember) {
  for (bool long_first : {true, false}) {
    PlanFixture f(4, 4);
    const uint32_t a = f.entry(true, {4096}, 0, {long_first ? 3u : 1u});
    const uint32_t b = f.entry(true, {4096}, 1, {long_first ? 1u : 3u});
    const uint32_t c = f.entry(true, {4096}, 2, {3});
    const uint32_t x = f.deps.entries[a].first_block, y = f.deps.entries[b].first_block;
    f.a.merge_blocks(x, y);
    ASSERT_EQ(f.plan(), 0) << long_first;
    const uint32_t z = f.deps.entries[c].first_block;
    EXPECT_EQ(f.block(x).offset, f.block(y).offset);
    EXPECT_TRUE(f.block(z).offset + 4096 <= f.block(x).offset || f.block(x).offset + 4096 <= f.block(z).offset)
        << long_first << ": group at " << f.block(x).offset << ", third block at " << f.block(z).offset;
  }
}

// Random block tables over random op lists: whenever the result is 0, every
// block is placed and the plan is sound.
TEST(AllocateOplist, RandomTablesGiveSoundPlans) {
  std::mt19937 rng(17);
  int fitted = 0;
  for (int round = 0; round < 60; ++round) {
    const uint32_t nops = 5 + rng() % 40;
    const uint32_t units = 16 + rng() % 48;
    PlanFixture f(units, nops);
    const uint32_t nent = 5 + rng() % 60;
    for (uint32_t i = 0; i < nent; ++i) {
      const uint32_t p = rng() % nops;
      std::vector<uint32_t> consumers;
      for (uint32_t c = 0, nc = rng() % 3; c < nc; ++c) consumers.push_back(p + rng() % (nops - p));
      std::vector<uint32_t> sizes(1 + rng() % 3);
      const bool tcm = rng() % 2;
      for (uint32_t& s : sizes) s = tcm ? 1 + rng() % (3 * 2048) : 1 + rng() % 300000;
      f.entry(tcm, sizes, p, consumers);
    }
    const int r = f.plan();
    ASSERT_TRUE(r == 0 || r == fa::FancyAllocator::kPlanDoesNotFit);
    if (r != 0) continue;
    ++fitted;
    for (uint32_t i = 1; i < f.a.blocks().size(); ++i) ASSERT_NE(f.block(i).pool, 0u) << "block " << i;
    expect_sound_plan(f, units * 2048);
  }
  EXPECT_GT(fitted, 20);
}

// Runs in a fresh directory (image paths are relative, one level deep).
struct ImageDir {
  std::string old_cwd;
  std::string root;
  ImageDir() {
    char buf[4096];
    old_cwd = getcwd(buf, sizeof buf) ? buf : ".";
    char tmpl[] = "/tmp/fa_images_XXXXXX";
    root = mkdtemp(tmpl);
    EXPECT_EQ(chdir(root.c_str()), 0);
    mkdir("img", 0755);
  }
  ~ImageDir() {
    [[maybe_unused]] int rc = chdir(old_cwd.c_str());
    rc = std::system(("rm -rf " + root).c_str());
  }
  static std::string read(std::string const& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static unsigned count(char const* dir) {
    unsigned n = 0;
    if (DIR* d = opendir(dir)) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
      closedir(d);
    }
    return n;
  }
};

// 16 one-block groups of distinct lifetimes that all fit: images before
// groups 2, 4, ..., 14 and after the last, each listing the groups placed so
// far.
TEST(AllocateOplist, ImagesBeforeTheRightGroups) {
  ImageDir dir;
  PlanFixture f(64, 16);
  for (uint32_t p = 0; p < 16; ++p) f.entry(true, {2048}, p, {});
  GraphOptions o;
  ASSERT_EQ(o.set("allocator_images", "img"), 0);
  const unsigned n0 = fa::FancyAllocator::next_image_number();
  EXPECT_EQ(f.plan(&o), 0);
  ASSERT_EQ(fa::FancyAllocator::next_image_number(), n0 + 8);
  EXPECT_EQ(ImageDir::count("img"), 8u);
  for (unsigned k = 0; k < 8; ++k) {
    const std::string text = ImageDir::read("img/alloc_" + std::to_string(n0 + k) + ".txt");
    unsigned lines = 0;
    for (char c : text) lines += c == '\n';
    EXPECT_EQ(lines, k < 7 ? 2 * (k + 1) : 16u) << k;
    EXPECT_EQ(text.rfind("0:", 0), 0u);
  }
  // Later last use first: the first group placed is the one at position 15.
  EXPECT_EQ(ImageDir::read("img/alloc_" + std::to_string(n0) + ".txt"), "0:15-15x0-0\n0:14-14x0-0\n");
}

TEST(AllocateOplist, NoImagesWithoutDirectory) {
  ImageDir dir;
  for (char const* d : {"", "missing"}) {
    PlanFixture f(64, 4);
    for (uint32_t p = 0; p < 4; ++p) f.entry(true, {2048}, p, {});
    GraphOptions o;
    ASSERT_EQ(o.set("allocator_images", d), 0);
    const unsigned n0 = fa::FancyAllocator::next_image_number();
    testing::internal::CaptureStdout();
    EXPECT_EQ(f.plan(&o), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(fa::FancyAllocator::next_image_number(), n0);
  }
  EXPECT_EQ(ImageDir::count("img"), 0u);
}

}  // namespace
