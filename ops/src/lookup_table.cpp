// Byte lookup tables: the ops that apply a 256-entry table to an 8-bit tensor
// (z::TableLookup, plain, aligned crouton and reference forms), the op that
// composes two tables (z::Merge_TableGen), and the table generators of the
// activations and of the binary ops with a constant operand. The generators
// have op-table entries without a factory: a prepared graph carries their
// tables as constants, and the generator functions define what those tables
// hold. Table storage order and the common generator: byte_table.h.
//
// Shapes come from the blob and are checked before any access: a lookup
// whose input and output dimensions differ, or whose table holds fewer than
// 256 bytes, logs "Oops: bad dims for table lookup" and returns 255.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <typeinfo>

#include "byte_lookup.h"
#include "byte_table.h"
#include "op_costs.h"
#include "table_generators.h"
#include "graph/graph.h"
#include "op/op_table.h"
#include "scalar_param.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tile.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "tablegen";

namespace {

using namespace Tdefs;
template <typename T>
using CT = ConcreteTensor<T>;
using Table = CT<QuantUint8>;
using kora::ops::scalar_float;
using kora::ops::table_pos;
using kora::ops::tablegen_fill_u8;

using kora::ops::lookup_bytes;

int bad_dims() {
  NN_LOG("%s:118:ERROR:Oops: bad dims for table lookup\n");
  return 255;
}

template <typename TT>
bool same_padded(TT const& a, TT const& b) {
  for (unsigned i = 0; i < 4; ++i)
    if (a.shape()->padded[i] != b.shape()->padded[i] || a.shape()->pad[i] != b.shape()->pad[i]) return false;
  return true;
}

// Flat tensors: one pass over the padded storage when both tensors have the
// same geometry, else row by row over the dimensions.
template <typename TT>
int table_lookup_flat(TT& out, TT const& in, Table const& table) {
  if (!kora::ops::same_dims4(in, out) || !kora::ops::table_holds_256(table)) return bad_dims();
  uint8_t logical[256];
  kora::ops::table_logical(table.data_ptr(), logical);
  if (same_padded(in, out)) {
    lookup_bytes(out.data_ptr(), in.data_ptr(), logical, out.total_storage_elements());
    return 0;
  }
  const uint32_t D = in.dim(3);
  if (kora::ops::no_elements4(in)) return 0;
  for (long b = 0; b < long(in.dim(0)); ++b)
    for (long h = 0; h < long(in.dim(1)); ++h)
      for (long w = 0; w < long(in.dim(2)); ++w) {
        const long idx[4] = {b, h, w, 0};
        lookup_bytes(out.element_ptr(4, idx), in.element_ptr(4, idx), logical, D);
      }
  return 0;
}

// Crouton block path: whole 256-byte block rows, output rows from row 0 of
// the output's blocks, input rows from the input's leading height pad on.
// Columns up to the leading width pad plus the width (equal in both), all
// 32 channels of every depth chunk.
template <typename TT>
void table_lookup_crouton_blocks(TT& out, TT const& in, uint8_t const* logical) {
  auto const& si = *in.shape();
  auto const& so = *out.shape();
  const uint32_t H = in.dim(1), chunks = (in.dim(3) + 31) / 32;
  const uint32_t col_blocks = (si.pad[2] + in.dim(2) + 7) / 8;
  const uint32_t in_dc = si.padded[3] / 32, out_dc = so.padded[3] / 32;
  const uint32_t in_rowblk = (si.padded[2] / 8) * in_dc, out_rowblk = (so.padded[2] / 8) * out_dc;
  const uint32_t in_batch = (si.padded[1] / 8) * in_rowblk, out_batch = (so.padded[1] / 8) * out_rowblk;
  uint8_t* const* itab = reinterpret_cast<uint8_t* const*>(in.blocktab_ptr());
  uint8_t* const* otab = reinterpret_cast<uint8_t* const*>(out.blocktab_ptr());
  const uint32_t in_row0 = si.pad[1];
  for (uint32_t b = 0; b < in.dim(0); ++b) {
    for (uint32_t r = 0; r < H; ++r) {
      const uint32_t ir = in_row0 + r;
      for (uint32_t cb = 0; cb < col_blocks; ++cb) {
        for (uint32_t c = 0; c < chunks; ++c) {
          uint8_t const* src = itab[(b + si.pad[0]) * in_batch + (ir / 8) * in_rowblk + cb * in_dc + c] + 256 * (ir % 8);
          uint8_t* dst = otab[b * out_batch + (r / 8) * out_rowblk + cb * out_dc + c] + 256 * (r % 8);
          lookup_bytes(dst, src, logical, 256);
        }
      }
    }
  }
}

// Crouton tile path, for any pads.
template <typename TT>
void table_lookup_crouton_tiles(TT& out, TT const& in, uint8_t const* logical) {
  alignas(128) uint8_t src_buf[2048];
  alignas(128) uint8_t dst_buf[2048];
  const bool direct = (out.tile_support_bits() & 0x20u) != 0;
  const uint32_t B = in.dim(0), H = in.dim(1), W = in.dim(2), D = in.dim(3);
  for (uint32_t b = 0; b < B; ++b)
    for (uint32_t h = 0; h < H; h += 8)
      for (uint32_t w = 0; w < W; w += 8)
        for (uint32_t d = 0; d < D; d += 32) {
          const uint32_t rows = H - h < 8 ? H - h : 8;
          uint8_t const* src = in.read_tile(rows, src_buf, b, int(h), int(w), int(d));
          uint8_t* dst = dst_buf;
          if (direct) dst = const_cast<uint8_t*>(out.read_tile((rows & 0x5Fu) | 0x100u, dst_buf, b, int(h), int(w), int(d)));
          if (src == nullptr || dst == nullptr) continue;
          lookup_bytes(dst, src, logical, 256 * rows);
          if (dst == dst_buf) out.write_tile(rows, dst_buf, b, int(h), int(w), int(d));
        }
}

template <typename TT>
int table_lookup_crouton(TT& out, TT const& in, Table const& table) {
  if (!kora::ops::same_dims4(in, out) || !kora::ops::table_holds_256(table)) return bad_dims();
  uint8_t logical[256];
  kora::ops::table_logical(table.data_ptr(), logical);
  auto const& si = *in.shape();
  auto const& so = *out.shape();
  const bool blocks = so.pad[1] == 0 && si.pad[2] == so.pad[2] && si.pad[3] == 0 && so.pad[3] == 0 && so.pad[0] == 0;
  if (blocks) {
    table_lookup_crouton_blocks(out, in, logical);
  } else {
    table_lookup_crouton_tiles(out, in, logical);
  }
  return 0;
}

template <typename TT>
int table_lookup_impl_cwu(TT& out, TT const& in, Table const& table) {
  if constexpr (TT::layout::chunked) {
    return table_lookup_crouton(out, in, table);
  } else {
    return table_lookup_flat(out, in, table);
  }
}

// Reference: element by element over the input's dimensions, each tensor
// addressed with its own geometry.
template <typename TT>
int table_lookup_impl(TT& out, TT const& in, Table const& table) {
  if (!kora::ops::same_dims4(in, out) || !kora::ops::table_holds_256(table)) return bad_dims();
  if (kora::ops::no_elements4(in)) return 0;
  uint8_t const* t = table.data_ptr();
  for (long b = 0; b < long(in.dim(0)); ++b)
    for (long h = 0; h < long(in.dim(1)); ++h)
      for (long w = 0; w < long(in.dim(2)); ++w)
        for (long d = 0; d < long(in.dim(3)); ++d) {
          const long idx[8] = {b, h, w, d, 0, 0, 0, 0};
          *out.element_ptr(4, idx) = t[table_pos(*in.element_ptr(4, idx))];
        }
  return 0;
}

// The output table applies the first table, then the second.
int merge_table_impl(Table& out, Table const& first, Table const& second) {
  if (!kora::ops::table_holds_256(out) || !kora::ops::table_holds_256(first) || !kora::ops::table_holds_256(second))
    return bad_dims();
  uint8_t a[256], c[256];
  std::memcpy(a, first.data_ptr(), 256);
  std::memcpy(c, second.data_ptr(), 256);
  uint8_t* o = out.data_ptr();
  for (uint32_t v = 0; v < 256; ++v) o[table_pos(v)] = c[table_pos(a[table_pos(v)])];
  return 0;
}

// The aligned crouton variant's output gets storage of its own.
template <typename Base, typename TT>
GraphStatus table_aligned_alloc(Base& op) {
  TT& out = dynamic_cast<TT&>(*op.output(0));
  out.allocate_func(*op.graph()->allocator(), 0);
  return 0;
}

// ---- generators of the binary ops with a constant operand ----

float max_keep_nan(float c, float x) {
  if (std::isnan(c)) return x;
  if (std::isnan(x)) return c;
  if (c == x) return std::signbit(c) ? x : c;
  return c > x ? c : x;
}
float min_keep_nan(float c, float x) {
  if (std::isnan(c)) return x;
  if (std::isnan(x)) return c;
  if (c == x) return std::signbit(c) ? c : x;
  return c < x ? c : x;
}

int max_tablegen_impl(Table& table, Tensor const& c_t, Tensor const& step, Tensor const& offset) {
  const float c = scalar_float(c_t);
  tablegen_fill_u8(table, step, offset, [c](float x) { return max_keep_nan(c, x); });
  return 0;
}
int min_tablegen_impl(Table& table, Tensor const& c_t, Tensor const& step, Tensor const& offset) {
  const float c = scalar_float(c_t);
  tablegen_fill_u8(table, step, offset, [c](float x) { return min_keep_nan(c, x); });
  return 0;
}
int add_tablegen_impl(Table& table, Tensor const& c_t, Tensor const& step, Tensor const& offset) {
  const float c = scalar_float(c_t);
  tablegen_fill_u8(table, step, offset, [c](float x) { return c + x; });
  return 0;
}
int sub_tablegen_impl(Table& table, Tensor const& c_t, Tensor const& step, Tensor const& offset,
                      Tensor const& flag_t) {
  const float c = scalar_float(c_t);
  const int32_t flag = kora::sat_trunc<int32_t>(scalar_float(flag_t));
  if (flag != 0) {
    tablegen_fill_u8(table, step, offset, [c](float x) { return c - x; });
  } else {
    tablegen_fill_u8(table, step, offset, [c](float x) { return x - c; });
  }
  return 0;
}
int mul_tablegen_impl(Table& table, Tensor const& c_t, Tensor const& step, Tensor const& offset) {
  const float c = scalar_float(c_t);
  tablegen_fill_u8(table, step, offset, [c](float x) { return c * x; });
  return 0;
}

// ---- generators of the 8-bit activations ----

float sigmoid_f(float x) {
  if (x > 16.65f) return 1.0f;
  const float e = std::exp(-std::fabs(x));
  const float d = e + 1.0f;
  return x < 0.0f ? e / d : 1.0f / d;
}
float rsqrt_f(float x) {
  if (x <= 0.0f) return 255.0f;
  return 1.0f / std::sqrt(x);
}

int atan_tablegen_impl(Table& table, Tensor const& step, Tensor const& offset) {
  tablegen_fill_u8(table, step, offset, [](float x) { return std::atan(x); });
  return 0;
}
int cos_tablegen_impl(Table& table, Tensor const& step, Tensor const& offset) {
  tablegen_fill_u8(table, step, offset, [](float x) { return std::cos(x); });
  return 0;
}
int sin_tablegen_impl(Table& table, Tensor const& step, Tensor const& offset) {
  tablegen_fill_u8(table, step, offset, [](float x) { return std::sin(x); });
  return 0;
}
int tanh_tablegen_impl(Table& table, Tensor const& step, Tensor const& offset) {
  tablegen_fill_u8(table, step, offset, [](float x) { return std::tanh(x); });
  return 0;
}
int sigmoid_tablegen_impl(Table& table, Tensor const& step, Tensor const& offset) {
  tablegen_fill_u8(table, step, offset, sigmoid_f);
  return 0;
}
int rsqrt_tablegen_impl(Table& table, Tensor const& step, Tensor const& offset) {
  tablegen_fill_u8(table, step, offset, rsqrt_f);
  return 0;
}

// ---- the op table ----

// An entry without a factory: its signature is registered with nothing.
template <kora::fixed_string Variant, auto F>
constexpr kora::op_table_row generator_row(char const* name) {
  return kora::op_table_row{nullptr, nullptr, name, kora::op_signature<Variant, F>::value.data()};
}

template <typename TT>
using AlignedLookup =
    PlacementOp<kora::TypicalOp<&table_lookup_impl_cwu<TT>, 0x4u>,
                &table_aligned_alloc<kora::TypicalOp<&table_lookup_impl_cwu<TT>, 0x4u>, TT>>;

constexpr kora::op_table_row kTableOps[] = {
    OP_TABLE_ENTRY("z::TableLookup", "TableLookup", table_lookup_impl_cwu<CT<QuantUint8>>),
    OP_TABLE_ENTRY("z::TableLookup", "TableLookup", table_lookup_impl_cwu<CT<QuantUint8_TCM>>),
    OP_TABLE_ENTRY_CLASS("z::TableLookup", "TableLookup_aligned", nullptr, AlignedLookup<CT<QUint8Crouton>>),
    OP_TABLE_ENTRY_CLASS("z::TableLookup", "TableLookup_aligned", nullptr, AlignedLookup<CT<QUint8Crouton_TCM>>),
    OP_TABLE_ENTRY("z::Merge_TableGen", "Merge_TableGen", merge_table_impl),
    OP_TABLE_ENTRY("z::TableLookup", "TableLookup_ref", table_lookup_impl<CT<QuantUint8>>),
    OP_TABLE_ENTRY("z::TableLookup", "TableLookup_ref", table_lookup_impl<CT<QUint8Crouton>>),
    // Binary ops with a constant operand.
    generator_row<"Max_TableGen", &max_tablegen_impl>("z::Max_TableGen"),
    generator_row<"Min_TableGen", &min_tablegen_impl>("z::Min_TableGen"),
    generator_row<"Add_TableGen", &add_tablegen_impl>("z::Add_TableGen"),
    generator_row<"Sub_TableGen", &sub_tablegen_impl>("z::Sub_TableGen"),
    generator_row<"Mul_TableGen", &mul_tablegen_impl>("z::Mul_TableGen"),
    // Activations.
    generator_row<"Atan_TableGen", &atan_tablegen_impl>("z::Atan_TableGen"),
    generator_row<"Cos_TableGen", &cos_tablegen_impl>("z::Cos_TableGen"),
    generator_row<"Sin_TableGen", &sin_tablegen_impl>("z::Sin_TableGen"),
    generator_row<"Tanh_TableGen", &tanh_tablegen_impl>("z::Tanh_TableGen"),
    generator_row<"Sigmoid_TableGen", &sigmoid_tablegen_impl>("z::Sigmoid_TableGen"),
    generator_row<"RSqrt_TableGen", &rsqrt_tablegen_impl>("z::RSqrt_TableGen"),
};

}  // namespace

// The generators, for the programs that build tables (and the tests).
namespace kora::ops {
int max_tablegen(Table& t, Tensor const& c, Tensor const& s, Tensor const& o) { return max_tablegen_impl(t, c, s, o); }
int min_tablegen(Table& t, Tensor const& c, Tensor const& s, Tensor const& o) { return min_tablegen_impl(t, c, s, o); }
int add_tablegen(Table& t, Tensor const& c, Tensor const& s, Tensor const& o) { return add_tablegen_impl(t, c, s, o); }
int sub_tablegen(Table& t, Tensor const& c, Tensor const& s, Tensor const& o, Tensor const& f) {
  return sub_tablegen_impl(t, c, s, o, f);
}
int mul_tablegen(Table& t, Tensor const& c, Tensor const& s, Tensor const& o) { return mul_tablegen_impl(t, c, s, o); }
int atan_tablegen(Table& t, Tensor const& s, Tensor const& o) { return atan_tablegen_impl(t, s, o); }
int cos_tablegen(Table& t, Tensor const& s, Tensor const& o) { return cos_tablegen_impl(t, s, o); }
int sin_tablegen(Table& t, Tensor const& s, Tensor const& o) { return sin_tablegen_impl(t, s, o); }
int tanh_tablegen(Table& t, Tensor const& s, Tensor const& o) { return tanh_tablegen_impl(t, s, o); }
int sigmoid_tablegen(Table& t, Tensor const& s, Tensor const& o) { return sigmoid_tablegen_impl(t, s, o); }
int rsqrt_tablegen(Table& t, Tensor const& s, Tensor const& o) { return rsqrt_tablegen_impl(t, s, o); }
float table_lookup_cost(cost_function_t const&, Op const* op) { return first_output_elements(op); }
}  // namespace kora::ops

KDU_OP_TABLE(tablegen, kTableOps);
