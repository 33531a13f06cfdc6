// The host runner's op names: every op record of a composed blob, in blob
// order, with the id and signature the composer was given, a type used
// again named from its first record, and a cut blob giving the records that
// are whole.
#include <gtest/gtest.h>

#include "front_util.h"
#include "tools/blob_op_names.h"

#ifdef KDU_FULL_GRAPH_OBJECT

namespace {

using fronttest::Net;

struct Named {
  uint32_t id_lo;
  std::string name;
  bool operator==(Named const&) const = default;
};

std::vector<Named> scan(std::vector<uint32_t> const& blob, size_t bytes) {
  std::vector<Named> out;
  for (auto const& n : kdu_tools::blob_op_names(reinterpret_cast<uint8_t const*>(blob.data()), bytes))
    out.push_back(Named{n.id_lo, n.name});
  return out;
}

TEST(RunnerOpNames, EveryRecordInBlobOrderWithItsIdAndSignature) {
  Net n;
  n.c.set_tcm_bytes(4096);
  const std::array<uint32_t, 4> d{1, 2, 4, 16};
  Tensor* in = n.c.flat_tensor<Tdefs::QuantUint8>(d, n.c.main_block(128));
  Tensor* out = n.c.flat_tensor<Tdefs::QuantUint8>(d, n.c.main_block(128));
  Tensor* tcm = n.c.flat_tensor<Tdefs::QuantUint8_TCM>(d, n.c.tcm_block(128, 2048));
  n.blob_desc.inputs = {in};
  n.blob_desc.outputs = {out};
  Tensor* zero = n.shape({0, 0, 0, 0});
  Tensor* unused = n.shape({1, 1, 1, 1});
  Tensor* geometry = n.shape({1, 2, 4, 16});
  n.op("*InputSlice@FB.s4*6.", {zero, zero, unused, zero, unused, geometry}, {tcm});
  n.op("*Output@FB.s4*2.", {tcm, geometry, zero}, {});
  n.blob_desc.listed.back().blob_desc.id = 0x1234500000077ull;  // only the low word is a trace key
  const std::vector<uint32_t> blob = n.blob();

  const std::vector<Named> want = {{1, "Shape"}, {2, "Shape"}, {3, "Shape"},
                                   {4, "*InputSlice@FB.s4*6."}, {0x77, "*Output@FB.s4*2."}};
  EXPECT_EQ(scan(blob, blob.size() * 4), want);
  // Cut after the low word of the last record's id (sequence, type word,
  // name length, four words of name, id): the records before it stay.
  const std::vector<Named> whole(want.begin(), want.end() - 1);
  size_t cut = 0;
  for (size_t i = 0; i < blob.size(); ++i)
    if (blob[i] == (4u ^ 0x0217BB12u)) cut = i + 8;
  ASSERT_NE(cut, 0u);
  EXPECT_EQ(scan(blob, cut * 4), whole);
}

TEST(RunnerOpNames, HeadsThatDoNotHoldTogetherAreSkipped) {
  // A sequence word followed by a type index beyond the types seen, then one
  // whose name is not printable, then a whole record.
  const std::vector<uint32_t> blob = {0x0217BB12u, 5u,          0u,         0u,
                                      0x0217BB12u, 0u,          3u,         0x00010203u,
                                      0u,          0u,          0x0217BB12u, 0x40000000u,
                                      4u,          0x74736F48u, 9u,         0u};
  const std::vector<Named> want = {{9, "Host"}};
  EXPECT_EQ(scan(blob, blob.size() * 4), want);
}

}  // namespace

#endif
