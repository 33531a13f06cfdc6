#pragma once
// Records of the fancy allocator: pools, planned blocks and persistent
// blocks. Addresses are 32-bit words (the runtime's pointers are 32 bits).
#include <cstdint>

namespace fa {

// Memory classes of pools and blocks.
enum : uint16_t {
  kClassMain = 0,       // main memory ("Plain")
  kClassTcm = 1,        // VTCM ("TCM")
  kClassAperture = 2,   // the aperture pool ("Uncached")
  kClassConstant = 15,  // constant pool, its contents stored in the blob
};

// One pool of the plan. Pool numbers are 1-based positions in the pool list;
// pool 1 is the TCM.
struct pool_t {
  uint32_t base;       // address of the pool's memory (0: none)
  uint32_t owned;      // bytes this pool allocated itself (0: memory it does not own)
  uint32_t size;       // bytes
  uint32_t align;      // alignment the pool was made with
  uint16_t mem_class;  // memory class
  uint16_t extra;      // extra field from the blob (bit 0 with class 2: shared pool)
};
static_assert(sizeof(pool_t) == 20, "pool records are five words");

// One planned block; its token is (index << 3) | 1.
struct block_t {
  uint32_t size;         // bytes
  uint32_t align_class;  // alignment in bits 0-23, memory class in bits 24-31
  uint32_t addr;         // 0 until assigned
  uint32_t offset;       // inside its pool
  uint8_t pool;          // 1-based pool number, 0 while not placed
  uint8_t type_class;    // 1 8-bit, 2 16/32-bit integer, 3 float, 0 other

  uint32_t align() const { return align_class & 0xFFFFFFu; }
  uint32_t mem_class() const { return align_class >> 24; }
};
static_assert(sizeof(block_t) == 20, "block records");

// A reference-counted persistent block (constants, clones); the table is
// keyed by the block's address.
struct persistent_block_t {
  uint32_t size;       // as requested
  uint32_t align;      // always 256
  uint32_t serial;     // 1, 2, 3 ... in creation order
  uint32_t refcount0;  // references counted without flag 2
  uint32_t refcount1;  // references counted with flag 2
  uint32_t pool;       // constant pool holding it (0 until packed)
  uint32_t offset;     // inside that pool
};

// Block tokens are odd, so a token never equals an aligned address.
inline constexpr bool is_block_token(uint32_t v) { return (v & 1u) != 0; }
inline constexpr uint32_t block_token(uint32_t index) { return (index << 3) | 1u; }
inline constexpr uint32_t token_index(uint32_t token) { return token >> 3; }

}  // namespace fa
