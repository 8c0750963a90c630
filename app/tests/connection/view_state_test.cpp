/*
 * Checks that a view state is changed by copying: copyWith takes a set of named changes and
 * returns a new state, leaving the old one as it was. One table describes each optional field by a
 * change that sets it, a change that clears it and a test for its presence. The first test runs
 * every field of that table against an empty and a full state, so a field that is mixed up with
 * another is caught. Required fields and the printed enum names have tests of their own.
 */
#include <gtest/gtest.h>

#include <functional>

#include "app/connection/connection_view_state.hpp"

namespace qb::app {
namespace {

using Changes = ConnectionViewState::Changes;

// One optional field: a change that sets it, a change that clears it, and
// whether a state holds it.
struct OptionalField {
  const char* name;
  Changes set;
  Changes clear;
  std::function<bool(const ConnectionViewState&)> present;
};

// A new optional field of the view state needs a row here and a higher count in the test below.
// The set changes mostly carry default values, since only presence is checked and not content.
std::vector<OptionalField> optionalFields() {
  return {
      {"account",
       {.account = AccountInfo{}},
       {.account = kClear},
       [](auto& s) { return s.account.has_value(); }},
      {"selectedServerId",
       {.selectedServerId = std::string("buc-2")},
       {.selectedServerId = kClear},
       [](auto& s) { return s.selectedServerId.has_value(); }},
      {"error",
       {.error = ConnectError::engine},
       {.error = kClear},
       [](auto& s) { return s.error.has_value(); }},
      {"proxyCheck",
       {.proxyCheck = ProxyCheck::authRequired},
       {.proxyCheck = kClear},
       [](auto& s) { return s.proxyCheck.has_value(); }},
      {"offer", {.offer = RestrictedOffer{}}, {.offer = kClear}, [](auto& s) { return s.offer.has_value(); }},
      {"progress",
       {.progress = RestrictedProgress{}},
       {.progress = kClear},
       [](auto& s) { return s.progress.has_value(); }},
      {"userTest",
       {.userTest = AutoUserTestOffer{}},
       {.userTest = kClear},
       [](auto& s) { return s.userTest.has_value(); }},
      {"userTestRefusal",
       {.userTestRefusal = ExperimentRefusal::dailyLimit},
       {.userTestRefusal = kClear},
       [](auto& s) { return s.userTestRefusal.has_value(); }},
      {"autoUdp",
       {.autoUdp = AutoUdpNoteUntil{AutoUdpNote::notEnabled, 5}},
       {.autoUdp = kClear},
       [](auto& s) { return s.autoUdp.has_value(); }},
      {"autoTestWait",
       {.autoTestWait = AutoTestWait::powerSaving},
       {.autoTestWait = kClear},
       [](auto& s) { return s.autoTestWait.has_value(); }},
      {"autoBudget",
       {.autoBudget = AutoTestBudget{}},
       {.autoBudget = kClear},
       [](auto& s) { return s.autoBudget.has_value(); }},
      {"mtuRetest",
       {.mtuRetest = MtuRetest{}},
       {.mtuRetest = kClear},
       [](auto& s) { return s.mtuRetest.has_value(); }},
  };
}

// A state with every optional field set.
ConnectionViewState fullState() {
  // Each step starts from the result of the one before, so the state ends up full only if copyWith
  // keeps the fields already set.
  ConnectionViewState s;
  for (const auto& f : optionalFields()) s = s.copyWith(f.set);
  return s;
}

TEST(ConnectionViewState, CopyWithKeepsSetsAndClearsEachOptionalFieldAlone) {
  const auto fields = optionalFields();
  // Guards the table itself: a row dropped by mistake would otherwise just shrink the loops and
  // pass unseen.
  ASSERT_EQ(fields.size(), 12u);
  const ConnectionViewState empty;
  const ConnectionViewState full = fullState();
  // Every field is tried against all the others. Clearing starts from the full state, where a
  // second field lost would show, and setting starts from the empty one, where a second field
  // gained would show. With 12 fields that makes 11 neighbours for each.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& f = fields[i];
    EXPECT_TRUE(f.present(empty.copyWith(f.set))) << f.name << " is set";
    const auto cleared = full.copyWith(f.clear);
    EXPECT_FALSE(f.present(cleared)) << f.name << " is cleared";
    for (std::size_t j = 0; j < fields.size(); ++j) {
      if (j == i) continue;
      // Every other field is kept, set or not.
      EXPECT_TRUE(fields[j].present(cleared)) << f.name << " cleared " << fields[j].name;
      EXPECT_FALSE(fields[j].present(empty.copyWith(f.set))) << f.name << " set " << fields[j].name;
    }
    // A change that names nothing keeps the field.
    EXPECT_TRUE(f.present(full.copyWith({}))) << f.name << " is kept";
  }
}

TEST(ConnectionViewState, CopyWithReplacesTheRequiredFieldsAndKeepsTheRest) {
  ConnectionViewState s;
  s.selectedServerId = "buc-1";
  VpnStatus connected;
  connected.state = VpnState::connected;
  // Names only required fields, so selectedServerId has to come through from the old state. The
  // values differ from the defaults, or a change that was ignored could not be told from one that
  // was applied.
  const auto next = s.copyWith({.vpn = connected,
                                .accountStale = false,
                                .latencies = ServerLatencies{{"buc-1", std::chrono::milliseconds(40)}},
                                .busy = true,
                                .mode = ConnectMode::restricted,
                                .laneNotes = SessionLaneNotes{.halfBelowFour = true}});
  EXPECT_EQ(next.vpn.state, VpnState::connected);
  EXPECT_FALSE(next.accountStale);
  EXPECT_EQ(next.latencies.at("buc-1"), std::chrono::milliseconds(40));
  EXPECT_TRUE(next.busy);
  EXPECT_EQ(next.mode, ConnectMode::restricted);
  EXPECT_TRUE(next.laneNotes.halfBelowFour);
  EXPECT_EQ(next.selectedServerId, "buc-1");
  // The old value is a value of its own: nothing of it changed.
  EXPECT_EQ(s.vpn.state, VpnState::disconnected);
  EXPECT_FALSE(s.busy);
  // An empty optional given as such clears, like kClear.
  EXPECT_FALSE(s.copyWith({.selectedServerId = std::optional<std::string>()}).selectedServerId);
}

TEST(ConnectionViewState, EnumsPrintAsTypeAndMember) {
  EXPECT_EQ(toString(ConnectOrigin::manual), "ConnectOrigin.manual");
  EXPECT_EQ(toString(ConnectOrigin::wakeRecovery), "ConnectOrigin.wakeRecovery");
  EXPECT_EQ(toString(ConnectError::invalidCredentials), "ConnectError.invalidCredentials");
  EXPECT_EQ(toString(ConnectError::brokenInstall), "ConnectError.brokenInstall");
  // A new error has to be given a name and counted here.
  EXPECT_EQ(std::size(kConnectErrorNames), 18u);
  // Two stops are equal by cause and text, so the named constructor can be compared with one
  // written out.
  EXPECT_EQ(SessionStop::appReconnect(), (SessionStop{SessionEndCause::unknown, "app_reconnect"}));
}

}  // namespace
}  // namespace qb::app
