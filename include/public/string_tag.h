#pragma once
// Interned names. Each distinct text is stored once in a process-wide string
// registry; a kora::string_tag_t is the address of the stored entry, so two
// names are equal exactly when their tags are equal and comparing a name
// costs one word. Texts are copied into 4096-byte blocks that live until the
// registry is cleared or destroyed: entries never move, and reading a tag's
// text needs no lock.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "kdu_export.h"

namespace kora {

// What a tag points to: the NUL-terminated text, its length without the NUL
// and its 16-bit name hash.
struct string_entry {
  char const* text;
  uint32_t length;
  uint32_t hash;

  std::string_view view() const { return {text, length}; }
};

// The entry of the empty text (not in any registry's map).
KDU_EXPORT extern string_entry const empty_string_node;

namespace opname_hash_ns {
// Name hash: h = h * 897 + byte over the unsigned bytes, 32-bit arithmetic,
// result h & 0xFFFF; 0 for the empty text.
struct opname_hash_functor {
  uint32_t operator()(char const* s, unsigned n) const {
    uint32_t h = 0;
    for (unsigned i = 0; i < n; ++i) h = h * 897u + static_cast<unsigned char>(s[i]);
    return h & 0xFFFFu;
  }
};
}  // namespace opname_hash_ns

// Storage and index of interned texts. Callers of the registry operations
// hold the registry mutex (the tag operations below take it).
template <typename Hash>
class KDU_EXPORT string_registry_two {
 public:
  static constexpr unsigned BULKN = 4088;  // data bytes of one 4096-byte block

  string_registry_two();
  ~string_registry_two();
  string_registry_two(string_registry_two const&) = delete;
  string_registry_two& operator=(string_registry_two const&) = delete;

  // Interns s: the existing entry, or a copy of s in block storage. The
  // empty text gives the empty entry. A text of BULKN bytes or more throws
  // std::length_error("string too long") and changes nothing.
  string_entry const* map_str(std::string_view s);
  string_entry const* map_str(std::string const& s) { return map_str(std::string_view(s)); }
  string_entry const* map_str(char const* s) { return map_str(s ? std::string_view(s) : std::string_view()); }
  // The entry of s when it is interned, else the empty entry.
  string_entry const* map_str_checked(std::string_view s) const;

  // n free bytes of block storage; a new zeroed block when the current one
  // has not enough room left (the rest of the old block stays unused).
  void* need_bulk(unsigned n);

  static uint32_t get_hash(std::string_view s) { return Hash()(s.data(), static_cast<unsigned>(s.size())); }
  unsigned size() const { return static_cast<unsigned>(map_.size()); }
  static char const* c_str(string_entry const* e) { return e->text; }
  static std::string unmap(string_entry const* e) { return std::string(e->text, e->length); }
  static std::string_view unmap_sv(string_entry const* e) { return e->view(); }
  static string_entry const* map_empty_str() { return &empty_string_node; }

  // Forgets every text and frees all blocks but one, which is reused from its
  // start. Invalidates every entry except the empty one.
  void clear();

  unsigned block_count() const { return nblocks_; }
  unsigned bytes_used() const { return used_; }

 private:
  struct link {
    link* next;
    link* prev;
  };
  struct block : link {
    char data[BULKN];
  };
  // Map order: bytes of the common prefix, then the shorter text first.
  struct entry_less {
    using is_transparent = void;
    bool operator()(string_entry const& a, string_entry const& b) const { return a.view() < b.view(); }
    bool operator()(string_entry const& a, std::string_view b) const { return a.view() < b; }
    bool operator()(std::string_view a, string_entry const& b) const { return a < b.view(); }
  };

  void free_blocks(bool keep_one);

  link head_;          // circular list of blocks, oldest first
  unsigned nblocks_ = 0;
  char* current_ = nullptr;  // data area of the block taking new strings
  unsigned used_ = 0;        // bytes used in it
  std::set<string_entry, entry_less> map_;  // nodes are the entries tags point to
};

using string_registry = string_registry_two<opname_hash_ns::opname_hash_functor>;
extern template class string_registry_two<opname_hash_ns::opname_hash_functor>;

// Handle of an interned name.
class KDU_EXPORT string_tag_t {
 public:
  constexpr string_tag_t() : e_(&empty_string_node) {}
  constexpr explicit string_tag_t(string_entry const* e) : e_(e) {}

  // Intern a text under the registry mutex (released on every exit path).
  static string_tag_t map_str(std::string_view s);
  static string_tag_t map_str(std::string const& s) { return map_str(std::string_view(s)); }
  static string_tag_t map_str(char const* s) { return map_str(s ? std::string_view(s) : std::string_view()); }
  // Look a text up without interning it: its tag, or the empty tag.
  static string_tag_t map_str_checked(std::string_view s);
  // The process-wide registry, created on first use.
  static string_registry* get_stringreg_func();
  // Address of the process-wide registry once it exists.
  static string_registry* globalStringReg;

  string_entry const* entry() const { return e_; }
  char const* c_str() const { return e_->text; }
  uint32_t length() const { return e_->length; }
  uint32_t hash() const { return e_->hash; }
  std::string_view view() const { return e_->view(); }
  std::string str() const { return std::string(e_->text, e_->length); }
  bool empty() const { return e_->length == 0; }

  bool operator==(string_tag_t o) const { return e_ == o.e_; }
  bool operator<(string_tag_t o) const { return e_ < o.e_; }  // by address, not by text
  bool operator==(std::string_view s) const { return view() == s; }
  bool operator==(std::string const& s) const { return view() == std::string_view(s); }
  bool operator==(char const* s) const;

 private:
  string_entry const* e_;
};

// Qualified op name: name unchanged when it starts with "$" or already holds
// "::", else pkg + "::" + name ("Softmax", "z" -> "z::Softmax").
KDU_EXPORT string_tag_t make_opname(char const* name, char const* pkg);

}  // namespace kora
