// The layout-policy queries answer from the graph's own options.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "graph/graph.h"
#include "graph/graph_options.h"
#include "tensor/tensor_factory.h"

namespace {

// Passes the vector's array and count to the constructor. Callers may hand in a temporary vector,
// which is destroyed before the queries run, so the expected answers must not depend on that array
// outliving construction.
std::unique_ptr<Graph> graph_with(std::vector<optionpair> const& options) {
  return std::make_unique<Graph>(77ul, options.data(), unsigned(options.size()));
}

TEST(CroutonOptions, QueriesFollowTheGraphsOptions) {
  struct Case {
    std::vector<optionpair> options;
    bool wide_disabled, tall_disabled;
  };
  // Each option is set to the opposite of its default, so an ignored option fails its row; the
  // last row shows that both apply together.
  const Case cases[] = {
      {{}, true, false},  // the defaults: wide croutons off, tall ones on
      {{optionpair{"disable_wide_croutons", 0, "0", 0}}, false, false},
      {{optionpair{"disable_tall_croutons", 0, "1", 0}}, true, true},
      {{optionpair{"disable_wide_croutons", 0, "0", 0}, optionpair{"disable_tall_croutons", 0, "1", 0}}, false, true},
  };
  for (Case const& c : cases) {
    auto g = graph_with(c.options);
    EXPECT_EQ(kora::tensor_wide_crouton_disabled(*g), c.wide_disabled) << c.options.size();
    EXPECT_EQ(kora::tensor_tall_crouton_disabled(*g), c.tall_disabled) << c.options.size();
  }
  // Two graphs at once answer each from its own options.
  auto a = graph_with({optionpair{"disable_wide_croutons", 0, "0", 0}});
  // Built after a with defaults, so options shared between graphs would turn a's wide answer back
  // to true.
  auto b = graph_with({});
  EXPECT_FALSE(kora::tensor_wide_crouton_disabled(*a));
  EXPECT_TRUE(kora::tensor_wide_crouton_disabled(*b));
  // Changed after construction: the query must read the current value, and b must stay at false.
  a->options().disable_tall_croutons = true;
  EXPECT_TRUE(kora::tensor_tall_crouton_disabled(*a));
  EXPECT_FALSE(kora::tensor_tall_crouton_disabled(*b));
}

}  // namespace
