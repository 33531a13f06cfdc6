// The op tables of the space, depth, batch and frame rearrangement files: the
// rebuilt signatures pinned against the one builder, and every table's rows
// in table order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "op/op_table.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"

namespace kora::op_tables {
// These records are declared by hand here, so each name and namespace must match its definition or
// the test does not link.
extern op_registration_record frame_to_depth;
extern op_registration_record depth_to_frame;
extern op_registration_record space_to_depth;
extern op_registration_record space_to_batch;
extern op_registration_record rearrange;
extern op_registration_record depth_to_space;
extern op_registration_record batch_to_space;
extern op_registration_record batch_to_space_opt;
}  // namespace kora::op_tables

namespace {

using kora::op_signature;
using namespace Tdefs;
// The alias keeps the parameter types of with_block in the wrapped form that op_signature reads
// from a function's type.
template <typename T>
using CT = ConcreteTensor<T>;

// A stand-in with the implementations' parameter types: (output, data input,
// Int32 block tensor).
template <typename O, typename I>
int with_block(CT<O>&, CT<I> const&, CT<Int32> const&) {
  // The body does not matter: PIN takes only the address of an instance, as a template argument,
  // and the signature comes from its parameter types.
  return 0;
}

// The function comes last and variadic because the comma in with_block<O, I> would otherwise split
// it into two macro arguments; __VA_ARGS__ joins them again. A mismatch stops the build instead of
// failing a test.
#define PIN(variant, sig, ...) static_assert(op_signature<variant, &__VA_ARGS__>::view == sig)

// Short-depth space-to-depth: crouton output from a flat input (6 rebuilt).
PIN("s2d.shortd.crtout", "s2d.shortd.crtout@cB.fB.fi", with_block<QUint8Crouton, QuantUint8>);
// After the @ the codes follow the parameter order: output, data input, block tensor. An upper
// case first letter marks a TCM type, B, H and e mark 8-bit, 16-bit and float16 elements, c is
// crouton and f flat. CB.FB.fi is thus a TCM crouton written from a TCM flat tensor, with an Int32
// block.
PIN("s2d.shortd.crtout", "s2d.shortd.crtout@CB.FB.fi", with_block<QUint8Crouton_TCM, QuantUint8_TCM>);
PIN("s2d.shortd.crtout", "s2d.shortd.crtout@cH.fH.fi", with_block<QUint16Crouton, QuantUint16>);
PIN("s2d.shortd.crtout", "s2d.shortd.crtout@CH.FH.fi", with_block<QUint16Crouton_TCM, QuantUint16_TCM>);
PIN("s2d.shortd.crtout", "s2d.shortd.crtout@ce.fe.fi", with_block<F16Crouton, PlainFloat16>);
PIN("s2d.shortd.crtout", "s2d.shortd.crtout@Ce.Fe.fi", with_block<F16Crouton_TCM, PlainFloat16_TCM>);
// CRD flat output from a short-depth crouton input (6 rebuilt).
PIN("d2s_crd.shortD.flatout", "d2s_crd.shortD.flatout@fB.cB.fi", with_block<QuantUint8, QUint8Crouton>);
// The output still leads, so the flat code now stands before the crouton code, the reverse of the
// space-to-depth group.
PIN("d2s_crd.shortD.flatout", "d2s_crd.shortD.flatout@FB.CB.fi", with_block<QuantUint8_TCM, QUint8Crouton_TCM>);
PIN("d2s_crd.shortD.flatout", "d2s_crd.shortD.flatout@fH.cH.fi", with_block<QuantUint16, QUint16Crouton>);
PIN("d2s_crd.shortD.flatout", "d2s_crd.shortD.flatout@FH.CH.fi", with_block<QuantUint16_TCM, QUint16Crouton_TCM>);
PIN("d2s_crd.shortD.flatout", "d2s_crd.shortD.flatout@fe.ce.fi", with_block<PlainFloat16, F16Crouton>);
PIN("d2s_crd.shortD.flatout", "d2s_crd.shortD.flatout@Fe.Ce.fi", with_block<PlainFloat16_TCM, F16Crouton_TCM>);
// Default-order flat output from a short-depth crouton input (6 rebuilt).
PIN("d2s.shortD.flatout", "d2s.shortD.flatout@fB.cB.fi", with_block<QuantUint8, QUint8Crouton>);
PIN("d2s.shortD.flatout", "d2s.shortD.flatout@FB.CB.fi", with_block<QuantUint8_TCM, QUint8Crouton_TCM>);
PIN("d2s.shortD.flatout", "d2s.shortD.flatout@fH.cH.fi", with_block<QuantUint16, QUint16Crouton>);
PIN("d2s.shortD.flatout", "d2s.shortD.flatout@FH.CH.fi", with_block<QuantUint16_TCM, QUint16Crouton_TCM>);
PIN("d2s.shortD.flatout", "d2s.shortD.flatout@fe.ce.fi", with_block<PlainFloat16, F16Crouton>);
PIN("d2s.shortD.flatout", "d2s.shortD.flatout@Fe.Ce.fi", with_block<PlainFloat16_TCM, F16Crouton_TCM>);

#undef PIN

// The high 16 bits of a row's offsets word give the start of its zero-terminated text inside the
// shared signatures block: a word of 0x00140003 would start at byte 20. The low half plays no part
// here.
std::vector<std::string> signatures_of(kora::op_registration_record const& r) {
  std::vector<std::string> v;
  for (uint32_t i = 0; i < r.count; ++i) v.emplace_back(r.signatures + (r.table[i].offsets >> 16));
  return v;
}

// Puts one op name before each code, so "FrameToDepth" and "fB*2.fi" give "FrameToDepth@fB*2.fi".
std::vector<std::string> with(std::string const& variant, std::vector<std::string> const& codes) {
  std::vector<std::string> v;
  for (auto const& c : codes) v.push_back(variant + "@" + c);
  return v;
}
// Joins the groups without sorting, since the comparisons below depend on row position as well as
// on content.
std::vector<std::string> cat(std::vector<std::vector<std::string>> const& parts) {
  std::vector<std::string> v;
  for (auto const& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

// The vector comparisons fail on a row that is added, dropped, renamed or moved. In a code, *2
// repeats the type before it, so cB*2.fi stands for cB.cB.fi.
TEST(SpaceDepthTables, RowsInTableOrder) {
  // The in-place ops have crouton rows only, and list the TCM code before the plain one, unlike
  // the regular frame rows. Both frame tables share this list.
  const std::vector<std::string> ip = {"CB*2.fi", "cB*2.fi", "CH*2.fi", "cH*2.fi", "Ce*2.fi", "ce*2.fi"};
  EXPECT_EQ(signatures_of(kora::op_tables::frame_to_depth),
            cat({with("FrameToDepth", {"fB*2.fi", "FB*2.fi", "fH*2.fi", "FH*2.fi", "cB*2.fi", "CB*2.fi", "cH*2.fi",
                                       "CH*2.fi", "fe*2.fi", "Fe*2.fi", "ce*2.fi", "Ce*2.fi"}),
                 with("FrameToDepth_inplace", ip)}));
  // The order differs from FrameToDepth: here the 8-bit crouton rows come before the 16-bit flat
  // ones.
  EXPECT_EQ(signatures_of(kora::op_tables::depth_to_frame),
            cat({with("DepthToFrame", {"fB*2.fi", "FB*2.fi", "cB*2.fi", "CB*2.fi", "fH*2.fi", "FH*2.fi", "cH*2.fi",
                                       "CH*2.fi", "fe*2.fi", "Fe*2.fi", "ce*2.fi", "Ce*2.fi"}),
                 with("DepthToFrame_inplace", ip)}));
  // One generic row, t*2.fi, precedes the six typed rows that are pinned at compile time above.
  EXPECT_EQ(signatures_of(kora::op_tables::space_to_depth),
            cat({with("SpaceToDepth", {"t*2.fi"}),
                 with("s2d.shortd.crtout", {"t*2.fi", "cB.fB.fi", "CB.FB.fi", "cH.fH.fi", "CH.FH.fi", "ce.fe.fi",
                                            "Ce.Fe.fi"})}));
  // The two variants cover different types: the first has a flat float row and no Fe row, while
  // .opt adds the crouton rows and takes an Int32 block.
  EXPECT_EQ(signatures_of(kora::op_tables::space_to_batch),
            cat({with("SpaceToBatch", {"t*4", "ff*2.t*2", "fe*2.t*2", "fB*2.t*2", "FB*2.t*2", "fH*2.t*2", "FH*2.t*2"}),
                 with("SpaceToBatch.opt", {"t*2.fi.t", "fB*2.fi.t", "FB*2.fi.t", "fH*2.fi.t", "FH*2.fi.t",
                                           "fe*2.fi.t", "Fe*2.fi.t", "cB*2.fi.t", "CB*2.fi.t", "cH*2.fi.t",
                                           "CH*2.fi.t", "Ce*2.fi.t", "ce*2.fi.t"})}));
  EXPECT_EQ(signatures_of(kora::op_tables::rearrange), with("space_rearrange", {"cB*2", "CB*2", "t*2"}));
  // Shared by DepthToSpace and DepthToSpace_crd, whose rows must stay in the same order; among the
  // 8-bit and 16-bit crouton rows the TCM code comes first.
  const std::vector<std::string> d2s_rows = {"t*3",    "ff*2.t", "fB*2.t", "FB*2.t", "CB*2.t",
                                             "cB*2.t", "fH*2.t", "FH*2.t", "CH*2.t", "cH*2.t",
                                             "ce*2.t", "Ce*2.t", "fe*2.t", "Fe*2.t"};
  EXPECT_EQ(signatures_of(kora::op_tables::depth_to_space),
            cat({with("DepthToSpace", d2s_rows), with("DepthToSpace_crd", d2s_rows),
                 with("d2s_crd_opt", {"t*2.fi", "ff*2.fi", "fB*2.fi", "FB*2.fi", "fH*2.fi", "FH*2.fi", "fe*2.fi",
                                      "Fe*2.fi", "cB*2.fi", "CB*2.fi", "cH*2.fi", "CH*2.fi", "ce*2.fi", "Ce*2.fi"}),
                 with("d2s_crd.shortD.flatout",
                      {"t*2.fi", "fB.cB.fi", "FB.CB.fi", "fH.cH.fi", "FH.CH.fi", "fe.ce.fi", "Fe.Ce.fi"})}));
  // BatchToSpace fills rows 0 to 7, which puts BatchToSpace_ref at index 8; the factory test below
  // relies on that index.
  EXPECT_EQ(signatures_of(kora::op_tables::batch_to_space),
            cat({with("BatchToSpace", {"t*3", "ff*2.t", "fB*2.t", "FB*2.t", "fH*2.t", "FH*2.t", "Fe*2.t", "fe*2.t"}),
                 with("BatchToSpace_ref", {"t*3"})}));
  // Used twice: unchanged for d2s.shortD, and with one more trailing tensor for x2s_opt.
  const std::vector<std::string> x2s_rows = {"t*2.fi",  "ff*2.fi", "fB*2.fi", "FB*2.fi", "fH*2.fi",
                                             "FH*2.fi", "cB*2.fi", "CB*2.fi", "cH*2.fi", "CH*2.fi",
                                             "ce*2.fi", "Ce*2.fi", "fe*2.fi", "Fe*2.fi"};
  std::vector<std::string> x2s;
  // The suffix is added by hand because with() only prefixes: t*2.fi becomes x2s_opt@t*2.fi.t.
  for (auto const& r : x2s_rows) x2s.push_back("x2s_opt@" + r + ".t");
  EXPECT_EQ(signatures_of(kora::op_tables::batch_to_space_opt),
            cat({x2s, with("d2s.shortD", x2s_rows),
                 with("d2s.shortD.flatout",
                      {"t*2.fi", "fB.cB.fi", "FB.CB.fi", "fH.cH.fi", "FH.CH.fi", "fe.ce.fi", "Fe.Ce.fi"}),
                 with("D2sConvPad", {"t*4"})}));
}

// Every row has a factory; the two batch-to-space reference names share one.
TEST(SpaceDepthTables, EveryRowIsRegistered) {
  // Registration is requested before any factory is read, so the result does not depend on another
  // test having run first.
  kora::ensure_op_tables_registered();
  for (auto* r : {&kora::op_tables::frame_to_depth, &kora::op_tables::depth_to_frame,
                  &kora::op_tables::space_to_depth, &kora::op_tables::space_to_batch, &kora::op_tables::rearrange,
                  &kora::op_tables::depth_to_space, &kora::op_tables::batch_to_space,
                  &kora::op_tables::batch_to_space_opt})
    for (uint32_t i = 0; i < r->count; ++i) EXPECT_NE(r->table[i].factory, nullptr) << i;
  // BatchToSpace and BatchToSpace_ref share one op class.
  EXPECT_EQ(kora::op_tables::batch_to_space.table[0].factory, kora::op_tables::batch_to_space.table[8].factory);
}

}  // namespace
