#include <gtest/gtest.h>

#include "helper/softether/vpncmd.hpp"
#include "qb_core/util/redactor.hpp"

namespace qb::helper {
namespace {

// What the helper decides comes from the client's own words: a secret that
// happens to stand in a failure line is masked in the text shown, never in
// the code read.
TEST(VpncmdDecisions, ErrorCodesAreReadBeforeMasking) {
  Redactor redactor;
  redactor.add("Error code");
  const std::string output =
      "VPN Client>AccountDisconnect QB\n"
      "AccountDisconnect command - x\n"
      "Error occurred. (Error code: 36)\n"
      "VPN Client>AccountDelete QB\n"
      "AccountDelete command - x\n"
      "Error occurred. (Error code: 36)\n"
      "The specified VPN Connection Setting does not exist.\n";
  const auto steps = parseScriptOutput(output, redactor);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[1].errorCode, 36);
  EXPECT_EQ(steps[1].error, "Error occurred. (********: 36)");
  const std::vector<VpncmdLine> lines{{"AccountDisconnect QB", true}, {"AccountDelete QB", true}};
  EXPECT_TRUE(accountDeleted(lines, steps));
  EXPECT_FALSE(accountDeleteFailed(lines, steps));
}

}  // namespace
}  // namespace qb::helper
