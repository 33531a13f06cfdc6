// z::Add on two quantised crouton tensors of one type (8-bit in main memory
// or TCM, 16-bit in TCM). Its compile step turns the three quantisations
// into the nine-word record once, when the run lists are built, and the run
// list then calls the block kernel straight with it; execute holds the same
// computation with its checks and the tile and float paths.
#include "crouton_add.h"
#include "op/op_table.h"
#include "op/typical_op_with_compiler.h"
#include "util/logging.h"

namespace kora::ew {
namespace {
constexpr char kLogUnit[] = "elementwise";
}
void log_add_q16_range() { NN_LOG("%s:1204:ERROR:add or sub q16 out of scaling range\n"); }
}  // namespace kora::ew

namespace {

using namespace kora::ew;
template <typename T>
using CT = ConcreteTensor<T>;

template <typename T>
int cwu_add(CT<T>& out, CT<T> const& a, CT<T> const& b) {
  return cwu_add_weighted(out, a, b, 1.0f, 1.0f);
}

template <typename T>
GraphStatus cwu_add_run(void const* arg, Graph*) {
  auto const& p = *static_cast<eltwiseAdd_params const*>(arg);
  void* const* tables[3] = {p.a_blocks, p.b_blocks, p.out_blocks};
  for (void* const* t : tables)
    for (uint32_t i = 0; i < p.block_count * 4u; i += 64) __builtin_prefetch(reinterpret_cast<char const*>(t) + i);
  crouton_add_kernel<T>(p);
  return 0;
}

template <typename T, uint32_t Flags>
using AddBase = kora::TypicalOp<&cwu_add<T>, Flags>;

template <typename T, uint32_t Flags>
kora::Executable::ItemType cwu_add_compile(AddBase<T, Flags> const& op, eltwiseAdd_params& p) {
  auto const& a = static_cast<CT<T> const&>(*op.input(0));
  auto const& b = static_cast<CT<T> const&>(*op.input(1));
  auto const& out = static_cast<CT<T> const&>(*op.output(0));
  const CroutonAddMults m = crouton_add_mults(out, a, b, 1.0f, 1.0f);
  p = eltwiseAdd_params{a.blocktab_ptr(), b.blocktab_ptr(), out.blocktab_ptr(), out.blocktab_len(), m.wa, m.wb,
                        m.shift, m.bias, kernel_height_word(out)};
  const bool ok = m.kernel && a.blocktab_len() == out.blocktab_len() && b.blocktab_len() == out.blocktab_len() &&
                  crouton_add_kernel_ok(out, a, b);
  if (!ok) return op.kora::Executable::compile();
  return {&cwu_add_run<T>, &p};
}

template <typename T, uint32_t Flags>
using AddOp = kora::TypicalOpWithCompiler<AddBase<T, Flags>, eltwiseAdd_params, &cwu_add_compile<T, Flags>>;

using namespace Tdefs;

constexpr kora::op_table_row kCroutonAddOps[] = {
    OP_TABLE_ENTRY_CLASS("z::Add", "Add", nullptr, AddOp<QUint8Crouton, 0x4u>),
    OP_TABLE_ENTRY_CLASS("z::Add.tcm", "Add.tcm", nullptr, AddOp<QUint8Crouton_TCM, 0x40004u>),
    OP_TABLE_ENTRY_CLASS("z::Add.tcm", "Add.tcm", nullptr, AddOp<QUint16Crouton_TCM, 0x40004u>),
};

}  // namespace

KDU_OP_TABLE(crouton_add, kCroutonAddOps);
