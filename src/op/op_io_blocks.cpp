// The memory blocks of an op's inputs or outputs, collected into one record.
#include "op/op.h"

namespace {

class CollectBlocks : public kora::MemBlockEnumerator {
 public:
  CollectBlocks(kora::OpIoBlocks& out, int memory_class) : out_(&out), filter_(memory_class) {}
  void supply_blocks_func(Tensor const* t, int memory_class, void* const* blocks, unsigned count) override {
    // A filter of -1 accepts every class. The record holds a single memory_class, so with mixed
    // classes it ends up as that of the last tensor accepted.
    if (filter_ != -1 && memory_class != filter_) return;
    out_->tensors.push_back(t);
    out_->blocks.insert(out_->blocks.end(), blocks, blocks + count);
    out_->count += count;
    out_->memory_class = memory_class;
  }

 private:
  kora::OpIoBlocks* out_;
  int filter_;
};

}  // namespace

// Relies on the op's enumerate_blocks, so an op that keeps the default gets an empty record.
kora::OpIoBlocks Op::input_output_blocks(bool inputs, int memory_class) const {
  kora::OpIoBlocks result;
  CollectBlocks collect(result, memory_class);
  enumerate_blocks(collect, inputs);
  return result;
}
