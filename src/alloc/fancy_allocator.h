#pragma once
// fa::FancyAllocator: the memory planner of every graph.
//
// It keeps the graph's memory plan: the pool list (the TCM pool first, then
// main-memory pools, the aperture pool and constant pools), a table of planned
// blocks that tensors refer to by token while a plan is made, a table of
// reference-counted persistent blocks, and a bump allocator for main memory.
// The mode byte decides what a tensor's allocation request yields: a block
// token (0, planning), an address inside the pools (1), a freshly
// bump-allocated main-memory address (2), or nothing (3, 4).
//
// Loading a prepared graph restores the pool list from the blob's allocator
// section (deserialize) and leaves the allocator in mode 4 (AllocComplete);
// every block pointer of the tensor and op records that follow is decoded
// through deserialize_blocks. serialize writes the section back, packing the
// persistent blocks into constant pools first.
//
// Placement (allocate_oplist) gives planned blocks their pools and offsets:
// TCM blocks through groups placed over a lifetime interval tree, main-memory
// blocks through the flat allocators. It runs at graph preparation, which
// this runtime does not provide, so nothing here calls it.
//
// One thread at a time uses an allocator; there is no lock. Messages carry
// the unit name "fa_alloc.cc".
#include <cstdint>
#include <string>
#include <utility>
#include <map>
#include <vector>

#include "alloc/allocator.h"
#include "alloc/fa_types.h"
#include "alloc/main_placement.h"
#include "alloc/tcm_placement.h"
#include "minobj_hashmap.h"

class Tensor;
class Op;
class GraphOptions;
class grdep;

namespace fa {

class KDU_EXPORT FancyAllocator : public kora::Allocator {
 public:
  // Bytes of one main-memory chunk of the bump allocator.
  static constexpr uint32_t kChunkBytes = 8388608;
  // Requests above this get a chunk of their own.
  static constexpr uint32_t kOwnChunkAbove = 6291455;
  // Persistent blocks of this size or more become constant pools of their own.
  static constexpr uint32_t kOwnPoolFrom = 2097152;
  // Largest constant pool packed from smaller persistent blocks.
  static constexpr uint32_t kBatchBytes = 8388608;
  // Pool counts a blob may declare.
  static constexpr uint32_t kMaxPools = 0x4000000;
  // Memory a blob's plan may ask for in total (pools allocated by this
  // allocator); a larger plan is refused as a bad blob.
  static constexpr uint64_t kMaxPlanBytes = 0x40000000;
  // Result of allocate_oplist when the TCM does not hold the plan.
  static constexpr int kPlanDoesNotFit = 14;
  // Attempts of the default TCM planner.
  static constexpr int kDefaultAttempts = 6;

  // A set of block addresses (the same type as kora::BlockSet of the tensor model).
  using BlockSet = kora::minObj::hashset<void*, true>;
  using PersistentTable = kora::minObj::hashmap<void*, persistent_block_t, true>;
  using GroupMap = kora::minObj::hashmap<uint32_t, uint32_t, true>;
  using MemberSet = kora::minObj::hashset<uint32_t, true>;
  using GroupMembers = kora::minObj::hashmap<uint32_t, MemberSet, true>;

  // Saved state of one planning slot.
  struct slot_record {
    uint8_t mode = 0;
    bool table_read = false;
    uint32_t aperture_size[3] = {0, 0, 0};
  };

  FancyAllocator(Mode mode, Graph* owner);
  FancyAllocator(Mode mode, Graph& owner) : FancyAllocator(mode, &owner) {}
  ~FancyAllocator() override;

  // ---- kora::Allocator ----
  void allocate_n(void** ptrs, unsigned n, unsigned size, unsigned align, MemoryClass mc, unsigned flags,
                  DType dtype) override;
  // flags: 1 new even when the slot holds a pointer, 2 count in reference
  // count 1 instead of 0, 4 add a reference to the slot's block, 8 drop a
  // reference, 16 a new block's count starts at 0x80000000.
  void allocate_persistent_blocks(void** ptrs, unsigned n, unsigned size, unsigned align, unsigned flags) override;
  void set_mode(Mode m) override;
  void set_tcm_pool(void* base, unsigned size) override;
  void set_largest_memory_alloc_size(unsigned size) override;
  // The allocator section of a blob.
  void serialize(kora::Serializer& s) const override;
  void deserialize(kora::Deserializer& d) override;
  // Block pointers in the pool-and-offset encoding.
  void serialize_block(kora::Serializer& s, void const* block, unsigned block_bytes) const override;
  void const* deserialize_block(kora::Deserializer& d) override;
  void serialize_blocks(kora::Serializer& s, void const* const* blocks, unsigned block_bytes,
                        unsigned n) const override;
  // A pointer word that does not decode stores the reason as the stream's
  // error text and throws (std::runtime_error; std::out_of_range for a pool
  // number past the pool table): the load ends there, and the entries not
  // decoded are null.
  void deserialize_blocks(kora::Deserializer& d, void const** out, unsigned n) override;
  bool blocks_within_plan(void const* const* blocks, unsigned n, unsigned block_bytes) const override;
  // slot 13: in mode 0, lets the blocks of a share the memory of b's.
  virtual void allow_tensor_overlap(Tensor const* a, Tensor const* b);

  // ---- pools ----
  // Appends a pool: alignment max(align, 256); size 0 gives base 0; with no
  // address the size is rounded up to the alignment and zeroed memory comes
  // from the graph's tracked allocation. Returns {base, pool number}.
  std::pair<void*, unsigned> add_pool(unsigned align, unsigned size, unsigned mem_class, void* address = nullptr);
  // Back to pool 1 alone (freeing the pools' own memory), no saved slots,
  // table not read.
  void reset_pools();
  std::vector<pool_t> const& pools() const { return pools_; }
  pool_t const* pool_table() const { return pools_.data(); }
  unsigned pool_count() const { return unsigned(pools_.size()); }
  // Whether the pool list came from a blob or the persistent blocks were packed.
  bool table_read() const { return table_read_; }

  // ---- planned blocks ----
  uint32_t new_block(unsigned size, unsigned align, unsigned mem_class, unsigned type_class);
  std::vector<block_t> const& blocks() const { return blocks_; }
  // The group block of a block id joined by allow_tensor_overlap (0: none).
  uint32_t group_of(uint32_t block_id) const;
  void merge_blocks(uint32_t x, uint32_t y);
  // Planning slots: makes slot k current; returns the previous slot number.
  unsigned select_slot(unsigned k);
  unsigned current_slot() const { return cur_slot_; }

  // ---- persistent blocks ----
  // Packs persistent blocks into constant pools (once; nothing while the
  // table counts as read). With a set, exactly those blocks; with none,
  // every block whose reference count 1 is not 0.
  void make_persistent_pools(BlockSet const* set = nullptr);
  PersistentTable const& persistent_blocks() const { return persistent_; }
  persistent_block_t const* find_persistent(void const* p) const;

  // ---- main memory ----
  // 256-aligned main memory from the open chunk (or a chunk of its own).
  void* ddr_bump_alloc(unsigned size);
  std::vector<void*> const& ddr_chunks() const { return chunks_; }
  uint32_t ddr_used() const { return chunk_used_; }

  // ---- apertures ----
  void set_aperture_sizes(uint32_t s0, uint32_t s1, uint32_t s2);
  uint32_t aperture_base(unsigned i) const { return aperture_base_[i]; }
  uint32_t aperture_size(unsigned i) const { return aperture_size_[i]; }
  // The first nonzero aperture base (0, else 1, else 2).
  uint32_t first_aperture_base() const;
  // Makes the aperture pool of a plan: each nonzero aperture size is rounded
  // up to 65536, and one pool of class 2 and alignment 65536 holds each
  // nonzero aperture followed by a 65536-byte gap; the aperture bases are
  // laid out in it as loading lays them out. The pool goes to slot 0 (the
  // current slot is selected again afterwards). Returns {base, pool number};
  // {null, 0} when every aperture size is 0, or with a message when the
  // apertures do not fit 32-bit addresses.
  std::pair<void*, unsigned> make_aperture_pool();
  // Makes a shared pool: class 2, alignment 65536, no memory of its own (the
  // platform gives it when the plan is loaded), the size rounded up to 65536
  // and extra 1. The size is remembered for shared_pool_size(). Returns the
  // pool number; 0 with a message when the rounded size passes 32 bits.
  unsigned make_shared_pool(unsigned size);
  // The size of the last shared pool made (0: none).
  uint32_t shared_pool_size() const { return shared_size_; }

  // ---- pointer lookup ----
  // {pool number, offset} of an address, from the lookup table (built when
  // the section is written or read) or the persistent table; {0, 0} when
  // the address lies in no pool.
  std::pair<unsigned, uint32_t> find_pool_offset(void const* p) const;

  // Main-memory address of a planned block: bump-allocated for its size on
  // first use and remembered in the block; 0 for an id past the table.
  uint32_t block_main_address(uint32_t id);

  void* tcm_base() const { return tcm_base_; }
  unsigned tcm_size() const { return tcm_size_; }
  unsigned largest_memory_alloc_size() const { return largest_alloc_; }

  // Memory planning (TCM and main-memory placement) of the op list described
  // by deps, one pass per planning slot (slots 1..n, or slot 0 when there are
  // none), stopping at the first pass whose result's low byte is not 0.
  // Options: "allocator_version" ("reserving" selects the reserving planner),
  // "allocator_images" (a directory: allocation images are written there).
  // Result 0, or 14 when the TCM does not hold the plan. Blocks that cannot
  // be planned (zero size, first use after last use, larger than the TCM)
  // are refused with a message and left unplaced.
  int allocate_oplist(grdep const* deps, std::vector<Op*> const& ops, GraphOptions const* options);
  // The default TCM planner over groups (first fit, splitting, up to six
  // attempts with the failed groups moved to the front): 0 or 14. Member
  // offsets go to recs; with images on, images are written at the progress
  // points and after each attempt.
  int plan_tcm_default(std::vector<block_group_t>& groups, std::vector<plan_record>& recs, uint32_t U);
  // The reserving TCM planner ("allocator_version" "reserving"): placed
  // groups keep their units reserved over working windows that later groups
  // chop back; the reservation limit starts at 15 U / 16 and is lowered by
  // U / 4 until it falls below 0 (result 14). nops is the op count. Each
  // attempt's limit is appended to limits when given.
  int plan_tcm_reserving(std::vector<block_group_t>& groups, std::vector<plan_record>& recs, uint32_t U,
                         uint32_t nops, std::vector<int64_t>* limits = nullptr);
  // Writes one allocation image ("<dir>/alloc_<n>.txt") of the groups' placed
  // members; nothing when the image directory is empty or the file cannot be
  // made.
  void write_alloc_image(std::vector<block_group_t> const& groups, std::vector<char> const& placed,
                         std::vector<plan_record> const& recs);
  void set_image_dir(std::string dir) { image_dir_ = std::move(dir); }
  std::string const& image_dir() const { return image_dir_; }
  // Process-wide number of the next allocation image.
  static unsigned next_image_number();

  // Main-memory placement of planned blocks ({id, size, first use, last
  // use}; the size is taken from the block table): the lifetimes are
  // replayed against the bitmap and range allocators, a main-memory pool is
  // added per allocator that was used, and each block gets its pool number
  // and its offset in that pool. A block of zero size or with its first use
  // after its last use is refused with a message and left unplaced. Returns
  // the number of blocks placed; throws std::length_error("flat allocation")
  // when the space overflows, std::runtime_error("alloc error") when a block
  // is left without a pool.
  unsigned place_main_blocks(std::vector<main_block> const& blocks);

  // Type class of an element type: 1 8-bit, 2 16 and 32-bit integers, 3 floats, 0 other.
  static unsigned type_class_of(DType dt);
  // Printed name of a memory class.
  static char const* class_name(unsigned mem_class);

  // ---- pad fills (pad-zap placement) ----
  // One border block of a pad-fill job: the input and output block
  // addresses divided by 8 and the pad descriptor bytes that apply to it.
  struct pad_fill_entry {
    uint32_t in_block8;
    uint32_t out_block8;
    uint32_t descriptor;
  };
  struct pad_fill_job {
    uint32_t flags = 0;
    uint32_t pattern = 0;
    std::vector<pad_fill_entry> entries;
  };
  // In modes 0 and 2: out's table (nb_b x nb_h x nb_w x nb_d entries) takes
  // in's pad-free blocks and fresh blocks for the border ones; in mode 0,
  // with non-zero fill flags and out in TCM, the border blocks are kept as
  // the pad-fill job of op_id. Other modes: nothing.
  void record_pad_fill(unsigned long long op_id, uint32_t pattern, uint32_t flags, uint32_t descriptor,
                       void* const* in_blocks, Tensor& out, unsigned nb_b, unsigned nb_h, unsigned nb_w,
                       unsigned nb_d);
  // The pad-fill job recorded for an op, or null.
  pad_fill_job const* find_pad_fill(unsigned long long op_id) const;
  // A job whose block addresses the plan has resolved into the TCM at
  // tcm_base, as the record of a "@BlockZap" meta op: {program bytes,
  // program}, the program starting with the fill pattern; per border block
  // one copying command (input to output) with its first descriptor byte,
  // then one in-place command on the output per further byte. Empty for a
  // job with fill flags 0 or without entries.
  static std::vector<uint32_t> pad_fill_blockzap_record(pad_fill_job const& job, uint8_t const* tcm_base);

 private:
  // One planning pass for slot k.
  int plan_slot(grdep const& deps, unsigned k, GraphOptions const* options);
  // Reads the pool table and the constant-pool contents; 0 or -1.
  int deserialize_pools(kora::Deserializer& d);
  // Places the apertures in a (non-shared) aperture pool.
  void place_apertures(pool_t const& pool);
  // Sorted {base - 1, pool number} of every pool with memory.
  void build_lookup() const;
  void free_chunks();
  void free_persistent();
  // A pool by 1-based number; throws std::out_of_range past the list.
  pool_t const& pool_at(kora::Deserializer& d, uint32_t number) const;
  // Stores text as the stream's error text and throws.
  [[noreturn]] void fail_decode(kora::Deserializer& d, char const* text) const;

  std::vector<block_t> blocks_;
  std::vector<plan_record> plan_;
  GroupMap group_of_;
  GroupMembers group_members_;
  std::vector<void*> chunks_;
  uint32_t chunk_used_ = kChunkBytes;
  uint32_t serial_ = 0;
  PersistentTable persistent_;
  void* tcm_base_ = nullptr;
  unsigned tcm_size_ = 0;
  unsigned largest_alloc_ = 0;
  unsigned cur_slot_ = 0;
  std::vector<pool_t> pools_;
  std::vector<std::vector<pool_t>> slot_pools_;
  std::vector<slot_record> slot_records_;
  bool table_read_ = false;
  mutable std::vector<std::pair<uint32_t, uint32_t>> lookup_;
  uint32_t aperture_base_[3] = {0, 0, 0};
  uint32_t aperture_size_[3] = {0, 0, 0};
  std::string image_dir_;
  uint32_t shared_size_ = 0;
  std::map<unsigned long long, pad_fill_job> pad_fills_;
};

}  // namespace fa
