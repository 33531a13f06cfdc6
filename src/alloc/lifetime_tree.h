#pragma once
// fa::lifetime_tree_t: an AVL interval tree of closed intervals [lo, hi]
// over op positions, keyed by interval start. Each node holds the intervals
// that start at its key as {end, value} pairs sorted by end (equal ends keep
// insertion order), its own largest end, and the smallest start and largest
// end of its subtree, so a query only enters subtrees that can overlap.
// Nodes come from slabs of 32 and are recycled through a free list; query
// results stream through a 64-entry buffer into a sink.
#include <cstdint>
#include <utility>
#include <vector>

#include "alloc/vfunctor.h"

namespace fa {

class lifetime_tree_t {
 public:
  using sink_t = kora::vfunctor_base<void, int const*, int>;
  static constexpr unsigned kSlabNodes = 32;
  static constexpr unsigned kSinkBatch = 64;

  lifetime_tree_t() = default;
  lifetime_tree_t(lifetime_tree_t const&) = delete;
  lifetime_tree_t& operator=(lifetime_tree_t const&) = delete;
  ~lifetime_tree_t();

  // Refuses (false, nothing stored) an interval with lo > hi.
  bool insert(uint32_t lo, uint32_t hi, int value);
  // Removes one interval [lo, hi] with that value; false when absent.
  bool remove(uint32_t lo, uint32_t hi, int value);
  // Every value whose interval meets [lo, hi] (closed), in batches of at
  // most 64.
  void query(uint32_t lo, uint32_t hi, sink_t& sink) const;
  // Empties the tree; its nodes go to the free list.
  void clear();

  bool empty() const { return root_ == nullptr; }
  unsigned slab_count() const { return slabs_; }
  int height() const { return h(root_); }
  // Checks the AVL balance, key order and the cached bounds (for tests).
  bool check() const;

 private:
  struct node {
    uint32_t key;
    uint32_t own_max;
    uint32_t sub_min;
    uint32_t sub_max;
    int height;
    node* left;
    node* right;
    std::vector<std::pair<uint32_t, int>> pairs;
  };
  struct slab {
    slab* prev;
    slab* next;
    node nodes[kSlabNodes];
  };

  static int h(node const* n) { return n ? n->height : 0; }
  static void fix(node* n);
  static node* rotate_left(node* n);
  static node* rotate_right(node* n);
  static node* balance(node* n);
  node* take_node();
  void give_node(node* n);
  node* insert_at(node* n, uint32_t lo, uint32_t hi, int value);
  node* remove_at(node* n, uint32_t lo, uint32_t hi, int value, bool& found);
  node* remove_rightmost(node* n, node*& out);
  void release_all(node* n);
  bool check_at(node const* n, uint32_t& mn, uint32_t& mx, int& height) const;

  node* root_ = nullptr;
  node* free_ = nullptr;  // linked through left
  slab* slab_head_ = nullptr;
  unsigned slabs_ = 0;
};

}  // namespace fa
