// z::Sink: takes one tensor of any type and does nothing with it (it keeps a
// result alive in the graph without a consumer).
#include "op/op_table.h"

namespace {

int sink_impl(Tensor const&) { return 0; }

constexpr kora::op_table_row kSinkOps[] = {
    OP_TABLE_ENTRY("z::Sink", "Sink", sink_impl),
};

}  // namespace

KDU_OP_TABLE(sink, kSinkOps);
