// fa::lifetime_tree_t.
#include "alloc/lifetime_tree.h"

#include <algorithm>
#include <cstdlib>

namespace fa {

lifetime_tree_t::~lifetime_tree_t() {
  clear();
  // Nodes live inside their slabs, so deleting the slabs also destroys the nodes that clear put on
  // the free list.
  while (slab_head_) {
    slab* s = slab_head_;
    slab_head_ = s->next;
    delete s;
  }
}

// The returned node still has its free-list link in left and old values in other fields, so
// insert_at sets them before linking it into the tree.
lifetime_tree_t::node* lifetime_tree_t::take_node() {
  if (!free_) {
    slab* s = new slab;
    s->prev = nullptr;
    s->next = slab_head_;
    if (slab_head_) slab_head_->prev = s;
    slab_head_ = s;
    ++slabs_;
    // This runs only when free_ is null, so the first node threaded ends the list and the last one
    // is handed out first.
    for (unsigned i = 0; i < kSlabNodes; ++i) {
      s->nodes[i].left = free_;
      free_ = &s->nodes[i];
    }
  }
  node* n = free_;
  free_ = n->left;
  return n;
}

// Overwrites left with the free-list link, so a caller must have read or released the children
// beforehand.
void lifetime_tree_t::give_node(node* n) {
  n->pairs.clear();
  n->right = nullptr;
  n->left = free_;
  free_ = n;
}

void lifetime_tree_t::release_all(node* n) {
  if (!n) return;
  release_all(n->left);
  release_all(n->right);
  give_node(n);
}

void lifetime_tree_t::clear() {
  release_all(root_);
  root_ = nullptr;
}

// Recomputes the cached fields from the direct children, which must already be correct; updates
// therefore run from the bottom up. Only the left child can lower sub_min, since keys to the right
// are larger.
void lifetime_tree_t::fix(node* n) {
  n->height = 1 + std::max(h(n->left), h(n->right));
  n->sub_min = n->left ? std::min(n->key, n->left->sub_min) : n->key;
  uint32_t mx = n->own_max;
  if (n->left) mx = std::max(mx, n->left->sub_max);
  if (n->right) mx = std::max(mx, n->right->sub_max);
  n->sub_max = mx;
}

lifetime_tree_t::node* lifetime_tree_t::rotate_left(node* n) {
  node* r = n->right;
  n->right = r->left;
  r->left = n;
  // n is now a child of r, so it has to be fixed first for r to read correct bounds.
  fix(n);
  fix(r);
  return r;
}

lifetime_tree_t::node* lifetime_tree_t::rotate_right(node* n) {
  node* l = n->left;
  n->left = l->right;
  l->right = n;
  fix(n);
  fix(l);
  return l;
}

lifetime_tree_t::node* lifetime_tree_t::balance(node* n) {
  fix(n);
  const int d = h(n->left) - h(n->right);
  if (d <= -2) {
    // A taller inner grandchild needs two rotations. Inserting starts 1, 3, 2 leaves 3 under 1
    // with 2 on its left: turning 3 right and then 1 left makes 2 the root. With equal heights the
    // single rotation is enough.
    if (h(n->right->left) > h(n->right->right)) n->right = rotate_right(n->right);
    return rotate_left(n);
  }
  if (d >= 2) {
    if (h(n->left->right) > h(n->left->left)) n->left = rotate_left(n->left);
    return rotate_right(n);
  }
  return n;
}

lifetime_tree_t::node* lifetime_tree_t::insert_at(node* n, uint32_t lo, uint32_t hi, int value) {
  if (!n) {
    node* m = take_node();
    m->key = lo;
    m->own_max = hi;
    m->left = m->right = nullptr;
    m->pairs.clear();
    m->pairs.push_back({hi, value});
    fix(m);
    return m;
  }
  if (lo < n->key) {
    n->left = insert_at(n->left, lo, hi, value);
  } else if (lo > n->key) {
    n->right = insert_at(n->right, lo, hi, value);
  } else {
    // Searching for the first end above hi places a new pair after those with an equal end, which
    // keeps their insertion order.
    auto it = std::upper_bound(n->pairs.begin(), n->pairs.end(), hi,
                               [](uint32_t v, std::pair<uint32_t, int> const& p) { return v < p.first; });
    n->pairs.insert(it, {hi, value});
    n->own_max = std::max(n->own_max, hi);
  }
  // Needed even when no node was added, because a larger own_max must reach sub_max in the
  // ancestors.
  return balance(n);
}

bool lifetime_tree_t::insert(uint32_t lo, uint32_t hi, int value) {
  if (lo > hi) return false;
  root_ = insert_at(root_, lo, hi, value);
  return true;
}

// Unlinks the node with the largest key and hands it back through out. Its left child takes its
// place, and the nodes above are rebalanced as the recursion returns.
lifetime_tree_t::node* lifetime_tree_t::remove_rightmost(node* n, node*& out) {
  if (!n->right) {
    out = n;
    return n->left;
  }
  n->right = remove_rightmost(n->right, out);
  return balance(n);
}

lifetime_tree_t::node* lifetime_tree_t::remove_at(node* n, uint32_t lo, uint32_t hi, int value, bool& found) {
  if (!n) return nullptr;
  if (lo < n->key) {
    n->left = remove_at(n->left, lo, hi, value, found);
  } else if (lo > n->key) {
    n->right = remove_at(n->right, lo, hi, value, found);
  } else {
    auto it = std::lower_bound(n->pairs.begin(), n->pairs.end(), hi,
                               [](std::pair<uint32_t, int> const& p, uint32_t v) { return p.first < v; });
    while (it != n->pairs.end() && it->second != value) ++it;
    if (it == n->pairs.end()) return n;
    found = true;
    n->pairs.erase(it);
    if (!n->pairs.empty()) {
      // Pairs are sorted by end, so the last one holds the new maximum.
      n->own_max = n->pairs.back().first;
      return balance(n);
    }
    // Both children are saved here because give_node overwrites the links of n.
    node* l = n->left;
    node* r = n->right;
    if (!l || !r) {
      give_node(n);
      return l ? l : r;
    }
    // Two children: the rightmost node of the left subtree takes the place.
    node* pred = nullptr;
    l = remove_rightmost(l, pred);
    // pred is relinked with its own pairs rather than copied. Its left link is set only after the
    // removal, when l is the rebalanced subtree without it.
    pred->left = l;
    pred->right = r;
    give_node(n);
    return balance(pred);
  }
  return balance(n);
}

bool lifetime_tree_t::remove(uint32_t lo, uint32_t hi, int value) {
  bool found = false;
  root_ = remove_at(root_, lo, hi, value, found);
  return found;
}

void lifetime_tree_t::query(uint32_t lo, uint32_t hi, sink_t& sink) const {
  if (!root_ || root_->sub_min > hi || lo > root_->sub_max) return;
  int buf[kSinkBatch];
  int count = 0;
  // Explicit stack: the height of an AVL tree of 2^32 nodes stays below 48.
  node const* stack[96];
  int sp = 0;
  stack[sp++] = root_;
  while (sp > 0) {
    node const* n = stack[--sp];
    if (n->key <= hi && lo <= n->own_max) {
      // The key is at most hi, so a pair overlaps when its end reaches lo. With key 5, ends 6, 9
      // and 12 and the query [8, 10], the scan starts at 9 and reports the values of 9 and 12.
      auto it = std::lower_bound(n->pairs.begin(), n->pairs.end(), lo,
                                 [](std::pair<uint32_t, int> const& p, uint32_t v) { return p.first < v; });
      for (; it != n->pairs.end(); ++it) {
        buf[count++] = it->second;
        if (count == int(kSinkBatch)) {
          // The buffer is on the stack and is refilled after this call, so a sink that needs the
          // values later has to copy them.
          sink(buf, count);
          count = 0;
        }
      }
    }
    // Pushing right before left means the left subtree is visited first. A node is reported before
    // its children, so results are not sorted by start.
    if (n->right && n->right->sub_min <= hi && lo <= n->right->sub_max) stack[sp++] = n->right;
    if (n->left && n->left->sub_min <= hi && lo <= n->left->sub_max) stack[sp++] = n->left;
  }
  if (count > 0) sink(buf, count);
}

bool lifetime_tree_t::check_at(node const* n, uint32_t& mn, uint32_t& mx, int& height) const {
  if (!n) {
    height = 0;
    return true;
  }
  uint32_t lmn = 0, lmx = 0, rmn = 0, rmx = 0;
  int lh = 0, rh = 0;
  // Children are checked first, and the values recomputed for them, not their cached fields, feed
  // the comparisons of height and bounds here.
  if (!check_at(n->left, lmn, lmx, lh) || !check_at(n->right, rmn, rmx, rh)) return false;
  if (n->left && n->left->key >= n->key) return false;
  if (n->right && n->right->key <= n->key) return false;
  if (std::abs(lh - rh) > 1) return false;
  height = 1 + std::max(lh, rh);
  if (height != n->height || n->pairs.empty()) return false;
  uint32_t own = 0;
  for (size_t i = 0; i < n->pairs.size(); ++i) {
    own = std::max(own, n->pairs[i].first);
    if (i && n->pairs[i - 1].first > n->pairs[i].first) return false;
  }
  if (own != n->own_max) return false;
  mn = n->left ? std::min(n->key, lmn) : n->key;
  mx = std::max({own, n->left ? lmx : 0u, n->right ? rmx : 0u});
  return mn == n->sub_min && mx == n->sub_max;
}

bool lifetime_tree_t::check() const {
  uint32_t mn = 0, mx = 0;
  int height = 0;
  return check_at(root_, mn, mx, height);
}

}  // namespace fa
