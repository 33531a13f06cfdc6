// fa::FancyAllocator: block pointers in the pool-and-offset encoding.
//
// A pointer array is a run of words read against a current pool (none at the
// start of each array) and a current address:
//   bit 0 clear                   offset in the current pool
//   low bits 01, bits 22-31 zero  k = word >> 2: a null pointer (k = 0) or k
//                                 pointers of the marker value 2; no current pool
//   low bits 01, bits 22-31 set   pool word >> 22, offset (word << 6) & 0x0FFFFF00
//   3, then x                     x >> 16 further pointers, each the previous one
//                                 plus x as a signed 16-bit step (multiple of 64)
//   low bits 011, above 7, then o pool word >> 3, offset o
//   low bits 111                  invalid
// Every offset must lie inside its pool.
#include <algorithm>
#include <stdexcept>

#include "alloc/fancy_allocator.h"
#include "serialize/deserializer.h"
#include "serialize/serializer.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "fa_alloc.cc";

namespace fa {

namespace {

inline uint32_t addr_word(void const* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }
inline void const* word_addr(uint32_t w) { return reinterpret_cast<void const*>(uintptr_t(w)); }
constexpr unsigned kMaxRun = 255;

inline bool in_pool(pool_t const& p, uint32_t v) { return p.size != 0 && v >= p.base && v - p.base <= p.size - 1u; }

}  // namespace

void FancyAllocator::serialize_block(kora::Serializer& s, void const* block, unsigned block_bytes) const {
  serialize_blocks(s, &block, block_bytes, 1);
}

void FancyAllocator::serialize_blocks(kora::Serializer& s, void const* const* ptrs, unsigned /*block_bytes*/,
                                      unsigned count) const {
  unsigned last_pool = 0;
  uint32_t prev = 0;
  unsigned i = 0;
  while (i < count) {
    const uint32_t v = addr_word(ptrs[i]);
    const unsigned left = count - i;
    if (v == 2) {
      unsigned run = 1;
      while (run < left && run < kMaxRun && addr_word(ptrs[i + run]) == 2) ++run;
      s.simple_serialize(uint32_t((run << 2) | 1u));
      last_pool = 0;
      i += run;
      continue;
    }
    if (v == 0) {
      s.simple_serialize(uint32_t(1));
      last_pool = 0;
      ++i;
      continue;
    }
    const auto [pool, off] = find_pool_offset(ptrs[i]);
    if (pool == 0) {
      NN_LOG("%s:1052:ERROR:<<<Unrecognized ptr= %p. Deserialization will FAIL>>>>\n", ptrs[i]);
      s.set_error("Unrecognized pointer");
      s.simple_serialize(uint32_t(1));
      last_pool = 0;
      ++i;
      continue;
    }
    if (pool == last_pool && (off & 1u) == 0) {
      pool_t const& p = pools_[pool - 1u];
      const int64_t delta = int64_t(v) - int64_t(prev);
      // A run repeats the step from addresses that lie in the pool itself
      // (a packed persistent block is written by its pool offset instead).
      if (left >= 4 && delta >= -32768 && delta <= 32767 && delta % 64 == 0 && in_pool(p, prev) && in_pool(p, v) &&
          int64_t(addr_word(ptrs[i + 1])) == int64_t(v) + delta) {
        const unsigned limit = std::min(left, kMaxRun);
        unsigned m = 1;
        uint32_t cur = v;
        while (m < limit) {
          const uint32_t next = addr_word(ptrs[i + m]);
          if (int64_t(next) != int64_t(cur) + delta || !in_pool(p, next)) break;
          cur = next;
          ++m;
        }
        if (m > 2) {
          s.serialize_uint32(3u, (uint32_t(m) << 16) | (uint32_t(delta) & 0xFFFFu));
          prev = cur;
          i += m;
          continue;
        }
      }
      s.simple_serialize(off);
      prev = v;
      ++i;
      continue;
    }
    if (pool <= 1023 && (off & 255u) == 0 && off < (1u << 28)) {
      s.simple_serialize(uint32_t((pool << 22) | (off >> 6) | 1u));
    } else {
      s.serialize_uint32(uint32_t((pool << 3) | 3u), off);
    }
    last_pool = pool;
    prev = v;
    ++i;
  }
}

void FancyAllocator::fail_decode(kora::Deserializer& d, char const* text) const { d.fail_format(text); }

pool_t const& FancyAllocator::pool_at(kora::Deserializer& d, uint32_t number) const {
  if (number == 0 || number > pools_.size()) {
    NN_LOG("%s:1172:ERROR:pool %u not in the pool table (%u pools)\n", unsigned(number), unsigned(pools_.size()));
    d.set_error("bad pool number");
    throw std::out_of_range("pool number");
  }
  return pools_[number - 1u];
}

void const* FancyAllocator::deserialize_block(kora::Deserializer& d) {
  void const* p = nullptr;
  deserialize_blocks(d, &p, 1);
  return p;
}

void FancyAllocator::deserialize_blocks(kora::Deserializer& d, void const** out, unsigned count) {
  // Nothing stale survives a failure: every entry not decoded stays null.
  std::fill(out, out + count, nullptr);
  pool_t const* cur = nullptr;
  uint32_t cur_off = 0;
  unsigned i = 0;
  while (i < count) {
    const uint32_t w = d.word();
    const unsigned left = count - i;
    if ((w & 1u) == 0) {
      if (cur == nullptr || w >= cur->size) {
        NN_LOG("%s:1107:ERROR:bad encoding\n");
        fail_decode(d, "bad encoding");
      }
      cur_off = w;
      out[i++] = word_addr(cur->base + cur_off);
      continue;
    }
    if ((w & 3u) == 1) {
      if ((w >> 22) == 0) {
        const uint32_t k = w >> 2;
        if (k == 0) {
          out[i++] = nullptr;
        } else {
          if (k > std::min(left, kMaxRun)) {
            NN_LOG("%s:1128:ERROR:bad encoding\n");
            fail_decode(d, "bad encoding");
          }
          for (uint32_t j = 0; j < k; ++j) out[i++] = word_addr(2);
        }
        cur = nullptr;
        continue;
      }
      pool_t const& p = pool_at(d, w >> 22);
      const uint32_t off = (w << 6) & 0x0FFFFF00u;
      if (off >= p.size) {
        NN_LOG("%s:1180:ERROR:bad offset\n");
        fail_decode(d, "bad offset");
      }
      cur = &p;
      cur_off = off;
      out[i++] = word_addr(p.base + off);
      continue;
    }
    if ((w & 7u) == 7) {
      NN_LOG("%s:1142:ERROR:bad encoding\n");
      fail_decode(d, "bad encoding");
    }
    if (w == 3) {
      const uint32_t x = d.word();
      const uint32_t m = x >> 16;
      const int32_t delta = int16_t(uint16_t(x & 0xFFFFu));
      if (m < 3 || m > std::min(left, kMaxRun) || delta % 64 != 0 || cur == nullptr) {
        NN_LOG("%s:1153:ERROR:bad encoding\n");
        fail_decode(d, "bad encoding");
      }
      const int64_t last = int64_t(cur_off) + int64_t(m) * delta;
      if (last < 0 || last >= int64_t(cur->size)) {
        NN_LOG("%s:1164:ERROR:bad format-4\n");
        fail_decode(d, "bad format-4");
      }
      for (uint32_t j = 0; j < m; ++j) {
        cur_off = uint32_t(int64_t(cur_off) + delta);
        out[i++] = word_addr(cur->base + cur_off);
      }
      continue;
    }
    const uint32_t off = d.word();
    pool_t const& p = pool_at(d, w >> 3);
    if (off >= p.size) {
      NN_LOG("%s:1180:ERROR:bad offset\n");
      fail_decode(d, "bad offset");
    }
    cur = &p;
    cur_off = off;
    out[i++] = word_addr(p.base + off);
  }
}

}  // namespace fa
