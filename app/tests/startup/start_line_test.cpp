#include "app/startup/start_line.hpp"

#include <gtest/gtest.h>

#include "qb_core/util/qb_addr_tag.hpp"

namespace qb::app {
namespace {

TEST(AppStartLine, VersionAndArgumentList) {
  EXPECT_EQ(appVersionText(), "6.2.2 (102)");
  EXPECT_EQ(appStartLine({}), "app start 6.2.2 (102) args []");
  EXPECT_EQ(appStartLine({"--background", "-x"}), "app start 6.2.2 (102) args [--background, -x]");
}

TEST(AppStartLine, ArgumentsAreScrubbed) {
  EXPECT_EQ(appStartLine({"quillbarrow://bob:pw@vpn.example.com/open"}),
            "app start 6.2.2 (102) args [quillbarrow://" + qbAddrTag("vpn.example.com") + "/open]");
}

TEST(HasBackgroundArg, OnlyAsAWholeArgument) {
  EXPECT_TRUE(hasBackgroundArg({"a", "--background"}));
  EXPECT_FALSE(hasBackgroundArg({"--background=1", "--backgroundx", "-background", "--BACKGROUND"}));
  EXPECT_FALSE(hasBackgroundArg({}));
}

}  // namespace
}  // namespace qb::app
