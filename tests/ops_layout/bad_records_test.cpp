// Records whose tensors do not fit their op: each is refused when the blob
// is loaded, with a message, and nothing runs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "layout_harness.h"
#include "tensor/layout_crouton.h"
#include "tensor/layout_weight.h"
#include "tensor/tdefs_flat.h"

namespace {

using layouttest::Chain;
using layouttest::OpSpec;
using namespace Tdefs;

// Feeds the loader one single-op blob per case, each with a tensor of the wrong size or rank for
// its op, and checks that loading yields no ops and that the log names the reason. Each row of the
// case table is a recipe whose function builds the tensors inside the Chain it is given. The loop
// makes a new Chain per row, so no graph, pool or tensor carries over from one case to the next.
struct Bad {
  char const* what;
  // Run inside the loop, not when the table is built, because the OpSpec it returns holds raw
  // pointers to tensors owned by the Chain passed in.
  std::function<OpSpec(Chain&)> make;
  // A fragment to be found somewhere in the log, not the whole message.
  char const* message;
};

TEST(BadRecords, RefusedAtLoad) {
  const Bad cases[] = {
      {"relabel output larger", [](Chain& c) {
         // 1*2*2*3 = 12 elements of 4 bytes need 48 bytes, but the shared input storage has 32.
         return OpSpec{"ForceFormat_Flat_free@Fi*2", {c.flat<Int32_TCM>({1, 2, 2, 2})}, {c.flat<Int32_TCM>({1, 2, 2, 3})}, {}};
       }, "flat relabel output"},
      {"free flatten output larger", [](Chain& c) {
         return OpSpec{"Flatten_free@F5B*2", {c.flat<QuantUint8_5D_TCM>({1, 1, 2, 2, 2})},
                       {c.flat<QuantUint8_5D_TCM>({1, 1, 1, 1, 9})}, {}};
       }, "in-place flatten output"},
      {"tile translation output beyond the input", [](Chain& c) {
         // Only the third dim is wrong, 5 against 4.
         return OpSpec{"ForceFormat_Flat@fB.cB", {c.crouton<QUint8Crouton>({1, 4, 4, 8})}, {c.flat<QuantUint8>({1, 4, 5, 8})}, {}};
       }, "exceeds input dim"},
      {"c2f output too small", [](Chain& c) {
         return OpSpec{"ForceFormat_Flat_c2f@FH.CH", {c.crouton<QUint16Crouton_TCM>({1, 4, 4, 8})},
                       {c.flat<QuantUint16_TCM>({1, 4, 4, 7})}, {}};
       }, "cannot hold"},
      {"f2c output smaller than the input", [](Chain& c) {
         return OpSpec{"ForceFormat_Crouton_f2c@CB.FB", {c.flat<QuantUint8_TCM>({2, 4, 4, 8})},
                       {c.crouton<QUint8Crouton_TCM>({1, 4, 4, 8})}, {}};
       }, "does not cover"},
      {"realignment output beyond the input", [](Chain& c) {
         // The input's 3 leading pad rows do not count as data: it has 4 rows, and the output asks
         // for 5.
         return OpSpec{"ForceFormat_Crouton@cH*2", {c.crouton<QUint16Crouton>({1, 4, 4, 8}, {0, 3, 1, 0})},
                       {c.crouton<QUint16Crouton>({1, 5, 4, 8})}, {}};
       }, "exceeds input dim"},
      {"flatten row too short", [](Chain& c) {
         // 2*3*4*5 = 120 elements, and the row is one short.
         return OpSpec{"Flatten@t*2", {c.flat<QuantUint8>({2, 3, 4, 5})}, {c.flat<QuantUint8>({1, 1, 1, 119})}, {}};
       }, "cannot hold 120 elements"},
      {"flatten of a rank-5 input", [](Chain& c) {
         // The element counts agree at 120, so the rank is the only thing left to refuse.
         return OpSpec{"Flatten@t*2", {c.flat<QuantUint8_5D>({1, 2, 3, 4, 5})}, {c.flat<QuantUint8>({1, 1, 1, 120})}, {}};
       }, "rank-4 input"},
      {"5-D flatten row too short", [](Chain& c) {
         return OpSpec{"Flatten5D@t*2", {c.flat<QuantUint8_5D>({1, 2, 3, 4, 5})}, {c.flat<QuantUint8>({1, 1, 1, 100})}, {}};
       }, "cannot hold 120 elements"},
      {"unflatten count mismatch", [](Chain& c) {
         // The output takes 3*4 = 12 elements, but the row supplies 10.
         return OpSpec{"UnFlatten5D@f5f.t", {c.flat<PlainFloat>({1, 1, 1, 10})}, {c.flat<PlainFloat5D>({1, 1, 1, 3, 4})}, {}};
       }, "unflatten input"},
      {"crouton flatten output too small", [](Chain& c) {
         // 1*2*2*40 = 160 elements against a row of 159.
         return OpSpec{"Flatten@fH.cH", {c.crouton<QUint16Crouton>({1, 2, 2, 40})}, {c.flat<QuantUint16>({1, 1, 1, 159})}, {}};
       }, "cannot hold the input"},
      {"whole copy output smaller", [](Chain& c) {
         return OpSpec{"flat_to_vtcm@Fi.fi.", {c.flat<Int32>({1, 2, 3, 4})}, {c.flat<Int32_TCM>({1, 2, 3, 3})}, {}};
       }, "smaller than its input"},
      {"5-D whole copy output smaller", [](Chain& c) {
         return OpSpec{"flat_from_vtcm@f5f.F5f.", {c.flat<PlainFloat_5D_TCM>({1, 2, 3, 4, 2})},
                       {c.flat<PlainFloat5D>({1, 2, 3, 4, 1})}, {}};
       }, "smaller than its input"},
      {"element loop output smaller", [](Chain& c) {
         return OpSpec{"flat_from_vtcm@fb.Fb.", {c.flat<QuantInt8_TCM>({1, 2, 3, 4})}, {c.flat<QuantInt8>({1, 2, 2, 4})}, {}};
       }, "is smaller than the input's"},
      {"crouton pack output smaller", [](Chain& c) {
         return OpSpec{"ConvLayer.opt.activations_to_vtcm@CB.fB.", {c.flat<QuantUint8>({1, 9, 3, 4})},
                       {c.crouton<QUint8Crouton_TCM>({1, 8, 3, 4})}, {}};
       }, "is smaller than the input's"},
      {"weights output smaller", [](Chain& c) {
         // Only the last dim is short, 31 against 32.
         return OpSpec{"ConvLayer.opt.weights_to_vtcm@Fe.fe.", {c.flat<PlainFloat16>({3, 3, 8, 32})},
                       {c.flat<PlainFloat16_TCM>({3, 3, 8, 31})}, {}};
       }, "smaller than its input"},
      {"bias output smaller", [](Chain& c) {
         return OpSpec{"ConvLayer.opt.bias_to_vtcm@Fs.fs.", {c.flat<QuantInt32>({1, 1, 1, 64})},
                       {c.flat<QuantInt32_TCM>({1, 1, 1, 63})}, {}};
       }, "smaller than its input"},
      {"crouton copy output beyond the input", [](Chain& c) {
         // The mismatch is reversed compared with the copies above: here the output is the larger
         // one, 9 against 8 in the last dim.
         return OpSpec{"ConvLayer.opt.activations_from_vtcm@ci.Ci.", {c.crouton<Int32Crouton_TCM>({1, 4, 4, 8})},
                       {c.crouton<Int32Crouton>({1, 4, 4, 9})}, {}};
       }, "exceeds the input's"},
  };
  for (Bad const& k : cases) {
    // Declared before the OpSpec so that the tensors outlive the pointers to them.
    Chain c;
    OpSpec op = k.make(c);
    // Has to exist before load, since the messages are written while the blob is being read.
    iotest::LogCapture log;
    std::string err;
    // The second argument tells load that a refusal is expected; it then adds a failure of its own
    // if the blob is accepted. EXPECT lets the remaining cases run after one fails.
    EXPECT_TRUE(c.load({op}, true, &err).empty()) << k.what;
    EXPECT_NE(log.text().find(k.message), std::string::npos) << k.what << ": " << log.text();
  }
}

}  // namespace
