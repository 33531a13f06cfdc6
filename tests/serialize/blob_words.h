#pragma once
// Small helpers for the stream tests: word blobs and readers over them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "serialize/deserializer.h"
#include "serialize/serializer.h"

namespace blobtest {

using Words = std::vector<uint32_t>;

// Writes into a generous buffer and returns the words written.
template <typename F>
Words write_words(F&& f, unsigned capacity_words = 4096) {
  Words buf(capacity_words);
  kora::Serializer s(buf.data(), capacity_words * 4);
  f(s);
  EXPECT_FALSE(s.overflowed());
  EXPECT_EQ(s.total_bytes() % 4, 0u);
  buf.resize(s.total_bytes() / 4);
  return buf;
}

inline char const* bytes(Words const& w) { return reinterpret_cast<char const*>(w.data()); }
inline unsigned size_bytes(Words const& w) { return unsigned(w.size() * 4); }

// A reader that knows no registries.
struct Reader {
  explicit Reader(Words const& w, unsigned len_bytes = ~0u)
      : d(bytes(w), len_bytes == ~0u ? size_bytes(w) : len_bytes, nullptr, kora::DeserializerRegistryLinks{}) {}
  Reader(Words const& w, kora::DeserializerRegistryLinks const& links)
      : d(bytes(w), size_bytes(w), nullptr, links) {}
  kora::Deserializer d;
};

// What one reader call did: the exception type and text, the stream's error
// text and the captured standard output.
struct Outcome {
  std::string exception;  // "length_error", "out_of_range", "runtime_error" or "" (none)
  std::string what;
  std::string error_text;
  std::string out;
};

template <typename F>
Outcome run_reader(kora::Deserializer& d, F&& f) {
  Outcome o;
  testing::internal::CaptureStdout();
  try {
    f(d);
  } catch (std::length_error const& e) {
    o.exception = "length_error";
    o.what = e.what();
  } catch (std::out_of_range const& e) {
    o.exception = "out_of_range";
    o.what = e.what();
  } catch (std::runtime_error const& e) {
    o.exception = "runtime_error";
    o.what = e.what();
  }
  o.out = testing::internal::GetCapturedStdout();
  o.error_text = d.error_text() ? d.error_text() : "";
  return o;
}

}  // namespace blobtest
