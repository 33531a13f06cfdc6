#pragma once
// The dependency object of memory planning (grdep): what graph preparation
// knows about the op list. One op record per position of the op list, with
// its planning slot and the tensor entries it produces and consumes; one
// entry record per tensor entry, with the half-open range of block ids that
// make it up and whether it lives in TCM. n_slots is the number of planning
// slots (0: one pass over slot 0 with every op). spans_cores marks a graph
// that preparation split over several cores (the graph writer then writes
// only sub-blobs, and outputs only into the sub-blob of the core that owns
// them).
#include <cstdint>
#include <vector>

class grdep {
 public:
  struct op_record {
    uint32_t slot = 0;
    std::vector<uint32_t> produces;  // entry numbers
    std::vector<uint32_t> consumes;
  };
  struct entry_record {
    uint32_t first_block = 0;  // block ids [first_block, end_block)
    uint32_t end_block = 0;
    bool tcm = false;
  };

  uint32_t n_slots = 0;
  bool spans_cores = false;
  std::vector<op_record> ops;
  std::vector<entry_record> entries;
};
