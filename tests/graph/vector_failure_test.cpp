// A vector op that fails stops the run before its signal counter lets a
// dependant start: the op waiting on that counter never runs on what the
// failed op left unwritten.
#include <gtest/gtest.h>

#include "graph_test_util.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include "nn_os.h"

namespace graphtest {
namespace {

using blobc::BlobComposer;
using blobc::GraphBlobSpec;

class VectorFailureTest : public GraphTest {};

TEST_F(VectorFailureTest, TheDependantOfAFailedVectorOpNeverRuns) {
  // v0 fails and signals counter 1; v1 waits on it and signals counter 2,
  // which the main op m waits on. The other workers are already spinning on
  // counter 1 when v0 ends.
  BlobComposer c;
  GraphBlobSpec blob_desc;
  blob_desc.counters = {0, 1, 1};
  blob_desc.listed.push_back(step_op(0x800, 0, 1, true, 3, 300));
  blob_desc.listed.push_back(step_op(0x801, 1, 2, true));
  blob_desc.listed.push_back(step_op(0x802, 2, -1, false));
  auto g = load(c.compose(blob_desc));
  ASSERT_EQ(g->state(), Graph::kPrepared);
  ASSERT_GE(nn_os_num_cwu_threads(), 2);
  for (int run = 0; run < 50; ++run) {
    EXPECT_EQ(g->execute(), 3) << run;
    for (LogEntry const& e : exec_log().take()) {
      EXPECT_NE(e.id, 0x801u) << run;
      EXPECT_NE(e.id, 0x802u) << run;
    }
  }
}

}  // namespace
}  // namespace graphtest

#endif  // KDU_FULL_GRAPH_OBJECT
