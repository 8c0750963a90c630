/*
 * Checks which answers of a ClientBuild stay fixed and which may change after it is made. Two of
 * the facts are callbacks that read variables of the test, so the test can alter the outside state
 * between calls and count the reads. The captured log shows which changes are reported, so the
 * order of the calls matters throughout the first test.
 */
#include "helper/softether/client_build.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "helper/testing/log_capture.hpp"

namespace qb::helper {
namespace {

using testing::LogCapture;

TEST(ClientBuildTest, FactsAndTheirLaterChanges) {
  LogCapture logs;
  int rechecks = 0;
  bool markerThere = false;
  std::vector<bool> cloud{false, true, true, false, false};
  std::size_t cloudReads = 0;
  ClientBuildFacts facts;
  facts.transportSelect = true;
  facts.sniFallback = true;
  facts.sizeNegotiation = true;
  facts.recheckServerName = [&] {
    ++rechecks;
    return markerThere;
  };
  // at() throws on a sixth read, and a read made anywhere before the loop below would shift the
  // answers out of step with the list.
  facts.noSoftEtherCloud = [&] { return bool(cloud.at(cloudReads++)); };
  ClientBuild build(facts, false, logs.log());

  EXPECT_TRUE(build.transportSelect());
  EXPECT_FALSE(build.sniName());
  EXPECT_TRUE(build.sniFallback());
  EXPECT_TRUE(build.sizeNegotiation());
  build.refuseSizeNegotiation();  // the client refused the size command once
  EXPECT_FALSE(build.sizeNegotiation());

  EXPECT_FALSE(build.supportsServerName());
  EXPECT_FALSE(build.supportsServerName());
  markerThere = true;
  EXPECT_TRUE(build.supportsServerName());
  markerThere = false;
  EXPECT_TRUE(build.supportsServerName());
  // Two calls found nothing and the third found the marker. The fourth answered true without
  // asking again, so a yes is kept even after the marker is gone, while a no is checked anew.
  EXPECT_EQ(rechecks, 3);
  EXPECT_TRUE(logs.has(LogLevel::info, "vpnclient/vpncmd carry QUILLBARROW_SERVER_NAME_V1 now"));

  logs.clear();
  std::vector<bool> answers;
  for (std::size_t i = 0; i < cloud.size(); ++i) answers.push_back(build.supportsNoSoftEtherCloud());
  EXPECT_EQ(answers, cloud);
  // The five reads no, yes, yes, no, no give two lines, one for each change. The first no and the
  // repeated answers log nothing.
  EXPECT_EQ(
      logs.texts(LogLevel::info),
      (std::vector<std::string>{
          "vpnclient is built without SoftEther cloud services: plan stages may ask for UDP acceleration",
          "vpnclient may reach SoftEther cloud services: plan stages do not ask for UDP acceleration"}));
}

TEST(ClientBuildTest, ManagementPortIsProtectedByThePasswordOrTheGuard) {
  struct Case {
    bool rpcPassword;
    bool guardRequired;
    bool protectedPort;
  };
  // Either protection is enough by itself, and with neither the port counts as unprotected.
  for (const auto& c : std::vector<Case>{{false, true, true}, {false, false, false}, {true, false, true}}) {
    ClientBuildFacts facts;
    facts.guardRequired = c.guardRequired;
    EXPECT_EQ(ClientBuild(facts, c.rpcPassword, Log()).managementPortProtected(), c.protectedPort)
        << c.rpcPassword << c.guardRequired;
  }
}

}  // namespace
}  // namespace qb::helper
