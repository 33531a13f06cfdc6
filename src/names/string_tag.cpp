// Process-wide string registry: texts in 4096-byte blocks, an ordered set of
// entries over them, one lock word for the tag operations.
#include "string_tag.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "nn_sync.h"

namespace kora {

// Stands for the empty text and also for a failed map_str_checked, so the entry alone does not
// tell these two apart. It lives outside the registry and survives clear.
string_entry const empty_string_node{"", 0, 0};

string_registry* string_tag_t::globalStringReg = nullptr;

namespace {

static_assert(sizeof(void*) != 4 || sizeof(string_entry) == 12, "entry is {text, length, hash}");

// Lock word of the process-wide registry (constant-initialised, so usable
// from any static initialiser).
nn_mutex_t g_string_reg_mutex = 0;

class RegistryLock {
 public:
  RegistryLock() { nn_mutex_lock(&g_string_reg_mutex); }
  ~RegistryLock() { nn_mutex_unlock(&g_string_reg_mutex); }
  RegistryLock(RegistryLock const&) = delete;
  RegistryLock& operator=(RegistryLock const&) = delete;
};

}  // namespace

template <typename Hash>
string_registry_two<Hash>::string_registry_two() {
  // The list is a ring through head_: an empty list points at itself, and linking a block in
  // need_bulk has no null case.
  head_.next = &head_;
  head_.prev = &head_;
  static_assert(sizeof(void*) != 4 || sizeof(block) == 4096, "blocks are 4096 bytes");
}

template <typename Hash>
string_registry_two<Hash>::~string_registry_two() {
  // The entries point at text inside the blocks, so they go first.
  map_.clear();
  free_blocks(false);
}

template <typename Hash>
void string_registry_two<Hash>::free_blocks(bool keep_one) {
  // With keep_one the oldest block stays allocated for reuse. It is filled from the start again
  // with its old bytes still in it, so map_str must write its own NUL.
  link* keep = keep_one && head_.next != &head_ ? head_.next : nullptr;
  link* p = head_.next;
  while (p != &head_) {
    link* next = p->next;
    if (p != keep) delete static_cast<block*>(p);
    p = next;
  }
  if (keep) {
    head_.next = keep;
    head_.prev = keep;
    keep->next = &head_;
    keep->prev = &head_;
    nblocks_ = 1;
    current_ = static_cast<block*>(keep)->data;
  } else {
    head_.next = &head_;
    head_.prev = &head_;
    nblocks_ = 0;
    current_ = nullptr;
  }
  used_ = 0;
}

template <typename Hash>
void* string_registry_two<Hash>::need_bulk(unsigned n) {
  if (n > BULKN) throw std::length_error("string too long");
  // Hands out bytes front to back. When the rest of the current block is too short it is left
  // unused and a new block starts, so a text never spans two blocks.
  if (current_ != nullptr && used_ + n <= BULKN) {
    char* p = current_ + used_;
    used_ += n;
    return p;
  }
  block* b = new block();  // value-initialised: links and data zeroed
  b->prev = head_.prev;
  b->next = &head_;
  head_.prev->next = b;
  head_.prev = b;
  ++nblocks_;
  current_ = b->data;
  used_ = n;
  return b->data;
}

template <typename Hash>
string_entry const* string_registry_two<Hash>::map_str(std::string_view s) {
  if (s.empty()) return &empty_string_node;
  // One search serves as lookup and as insertion hint. Equal texts share one entry and get the
  // same pointer.
  auto it = map_.lower_bound(s);
  if (it != map_.end() && it->view() == s) return &*it;
  // Texts of BULKN bytes or more do not fit a block with their NUL.
  if (s.size() >= BULKN) throw std::length_error("string too long");
  unsigned len = static_cast<unsigned>(s.size());
  char* copy = static_cast<char*>(need_bulk(len + 1));
  std::memcpy(copy, s.data(), len);
  copy[len] = '\0';
  string_entry e{copy, len, get_hash(s)};
  // If the insertion throws, the copied bytes stay unused in the block.
  auto ins = map_.insert(it, e);
  return &*ins;
}

template <typename Hash>
string_entry const* string_registry_two<Hash>::map_str_checked(std::string_view s) const {
  if (s.empty()) return &empty_string_node;
  auto it = map_.find(s);
  return it == map_.end() ? &empty_string_node : &*it;
}

template <typename Hash>
void string_registry_two<Hash>::clear() {
  // Pointers that map_str returned earlier are invalid after this, except the one to
  // empty_string_node.
  map_.clear();
  free_blocks(true);
}

template class string_registry_two<opname_hash_ns::opname_hash_functor>;

string_registry* string_tag_t::get_stringreg_func() {
  static string_registry reg;  // destroyed at process exit
  // Both map functions call this with RegistryLock held, which covers this write as well.
  globalStringReg = &reg;
  return &reg;
}

string_tag_t string_tag_t::map_str(std::string_view s) {
  RegistryLock lock;
  return string_tag_t(get_stringreg_func()->map_str(s));
}

string_tag_t string_tag_t::map_str_checked(std::string_view s) {
  RegistryLock lock;
  return string_tag_t(get_stringreg_func()->map_str_checked(s));
}

// A null s compares as the empty text.
bool string_tag_t::operator==(char const* s) const { return std::strcmp(e_->text, s ? s : "") == 0; }

string_tag_t make_opname(char const* name, char const* pkg) {
  std::string_view n = name ? std::string_view(name) : std::string_view();
  // Names that start with $ or already hold :: are kept as they are; others get the package in
  // front. Add with package q becomes q::Add, q::Add stays the same whatever pkg is, and a null
  // pkg gives ::Add.
  if ((!n.empty() && n.front() == '$') || n.find("::") != std::string_view::npos) {
    return string_tag_t::map_str(n);
  }
  std::string full = pkg ? pkg : "";
  full += "::";
  full += n;
  return string_tag_t::map_str(full);
}

}  // namespace kora
