#pragma once
// The options record: the text in a blob header's Op record that lists the
// options the graph was prepared with, as key=value; entries in a fixed order.
// A key that shares at least 3 leading characters with one of the last 10 keys
// written is shortened to a back-reference (distance digit, shared-length
// character, rest of the key); text values are escaped and put in angle
// brackets when they could be read as a number or a boolean.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kora {

// The option values the record reads, by key and type. The graph's option set
// implements it; each call names one of the record's keys (a string literal).
class OptionsRecordValues {
 public:
  virtual int int_option(char const* key) const = 0;            // signed integer
  virtual size_t size_option(char const* key) const = 0;        // unsigned size
  virtual bool bool_option(char const* key) const = 0;          // boolean
  virtual double double_option(char const* key) const = 0;      // floating point
  virtual std::string_view text_option(char const* key) const = 0;  // text

 protected:
  ~OptionsRecordValues() = default;
};

// Keys recently written, for back-references.
struct KeyHistory {
  unsigned n = 0;                    // keys written so far
  char const* ring[10] = {};         // slot n mod 10 holds the n-th key

  // Appends the key part of one entry to text and records the key.
  static void append_key(KeyHistory& h, std::string& text, char const* key);
};

// Appends "=", the escaped value and ";".
void append_string_option(std::string_view value, std::string& text);

// The whole record.
std::string make_options_string(OptionsRecordValues const& options);

// The keys of the record in order, with their types ('i', 'u', 'b', 'd', 's')
// and whether they are written only when true or not empty.
struct OptionsRecordKey {
  char const* key;
  char type;
  bool only_when_set;
};
OptionsRecordKey const* options_record_keys(unsigned* count);

}  // namespace kora
