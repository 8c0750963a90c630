// The app's side of the support flow without a display: the settings as the
// package's settings part sees them (never the proxy's address or user) and
// a survey over a bare set of the app's stores.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>

#include "app/ui/support/support_upload_caller.hpp"
#include "qb_core/engine/demo_engine.hpp"
#include "qb_core/settings/preferences.hpp"
#include "qb_core/settings/secure_store.hpp"
#include "qb_core/settings/settings_store.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::app {
namespace {

// Follows AppSettings into the view that the settings part of a support package is made from, then
// runs surveys over a bare and a full set of stores. The mapping tests take the result of
// supportSettingsViewOf on to supportSettingsJson or supportProxyMode and check that the proxy's
// address and user do not come along. The collector tests hand SupportAppSources a pointer to a
// local ConnectionDeps, which has to stay alive while the survey runs on a local io_context.
TEST(SupportSettingsMapping, EveryAllowedSettingIsCarriedAndTheProxyOnlyAsItsMode) {
  AppSettings s;
  s.server = ServerChoice::buc2;
  s.killSwitch = true;
  s.publicDns = true;
  s.autoConnect = true;
  s.proxyHostPort = "proxy.corp.example:3128";
  s.proxyUser = "jdoe-proxy";
  s.proxyFallbackDirect = false;
  s.proxyAutoDetect = false;
  s.localeCode = "ro";
  s.autoTuning = false;
  s.manualMtuSet = true;
  s.manualPorts = {443, 992};
  s.manualTransports = {"tcp"};
  s.manualWssCdn = true;
  const auto view = supportSettingsViewOf(s);
  EXPECT_EQ(view.server, "buc2");
  EXPECT_TRUE(view.killSwitch && view.publicDns && view.autoConnect && view.manualMtuSet &&
              view.manualWssCdn);
  EXPECT_FALSE(view.proxyFallbackDirect || view.proxyAutoDetect || view.autoTuning);
  EXPECT_EQ(view.localeCode, "ro");
  EXPECT_EQ(view.manualPorts, (std::vector<std::int64_t>{443, 992}));
  EXPECT_EQ(view.manualTransports, std::vector<std::string>{"tcp"});
  // The field need not be empty, because the mode and the auth flag are worked out from the view
  // later; only the real text must be gone.
  EXPECT_EQ(view.proxyHostPort.find("corp"), std::string::npos);
  EXPECT_EQ(view.proxyUser.find("jdoe"), std::string::npos);
  // Searched as serialized text, so a leaked value is found under whatever key it sits.
  const std::string json = boost::json::serialize(supportSettingsJson(view, true));
  EXPECT_EQ(json.find("corp.example"), std::string::npos) << json;
  EXPECT_EQ(json.find("jdoe"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("proxy_mode":"manual")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("proxy_auth":true)"), std::string::npos) << json;
}

// The address decides first: if it is empty or only blanks, detection chooses between auto and
// off, and otherwise the mode is manual even with detection on. Auth depends on the user alone, so
// the blank address with user "u" still has it, while an empty user string counts as none.
TEST(SupportSettingsMapping, TheProxysModeAndAuthFollowTheSettings) {
  struct Row {
    const char* name;
    std::string hostPort;
    std::optional<std::string> user;
    bool autoDetect;
    const char* mode;
    bool auth;
  };
  const Row rows[] = {
      {"no proxy, detection on", "", std::nullopt, true, "auto", false},
      {"no proxy, detection off", "", std::nullopt, false, "off", false},
      {"blank address", "   ", std::string("u"), false, "off", true},
      {"manual without a user", "10.0.0.1:8080", std::string(""), true, "manual", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AppSettings s;
    s.proxyHostPort = row.hostPort;
    s.proxyUser = row.user;
    s.proxyAutoDetect = row.autoDetect;
    const auto view = supportSettingsViewOf(s);
    EXPECT_EQ(supportProxyMode(view, true), row.mode);
    // In the view, a non-empty proxyUser stands for "has a user"; its text is not the real name.
    EXPECT_EQ(!view.proxyUser.empty(), row.auth);
    EXPECT_EQ(view.proxyHostPort.find("10.0.0.1"), std::string::npos);
  }
}

// A set with only the settings store: every source that cannot be read is
// recorded as missing, and the survey still gives a snapshot.
TEST(SupportAppCollector, ABareSetStillGivesASnapshot) {
  // Everything but the settings store keeps its default value.
  ConnectionDeps deps;
  deps.settings =
      std::make_shared<SettingsStore>(std::make_shared<MemoryPreferences>(), std::nullopt, nullptr);
  SupportAppSources sources;
  sources.deps = &deps;
  const auto collector = supportAppCollector(sources);
  boost::asio::io_context io;
  const auto snapshot = qb::testing::runFor(io, collector.collect(), std::chrono::seconds(30));
  EXPECT_FALSE(snapshot.items.empty());
  // Any position in the list will do, so the loop gathers the matches with an or.
  bool settingsPart = false;
  for (const auto& part : snapshot.stateParts) settingsPart = settingsPart || part.sourceId == "settings";
  EXPECT_TRUE(settingsPart);
  // Comparing the two flags with NE works as an exclusive or: an item with both a size and a
  // reason fails, and so does one with neither.
  for (const auto& item : snapshot.items)
    EXPECT_NE(item.bytes.has_value(), item.missing.has_value()) << item.source.id;
}

// The app's own set: the package's network part carries the link monitor's
// state, the look taken for it among the recent samples.
TEST(SupportAppCollector, TheAppsSetPutsTheLinkStateInTheNetworkPart) {
  // Declared first so that it is destroyed last; the engine and the deps below are built on its
  // executor.
  boost::asio::io_context io;
  auto settings =
      std::make_shared<SettingsStore>(std::make_shared<MemoryPreferences>(), std::nullopt, nullptr);
  StartupOverrides overrides;
  overrides.settings = settings;
  overrides.engine = std::make_shared<FakeVpnEngine>(io.get_executor());
  ConnectionDeps deps =
      makeConnectionDeps(io.get_executor(), overrides, std::make_shared<MemorySecureStore>(), nullptr, {});
  SupportAppSources sources;
  sources.deps = &deps;
  const auto collector = supportAppCollector(sources);
  const auto snapshot = qb::testing::runFor(io, collector.collect(), std::chrono::seconds(30));
  const boost::json::object* network = nullptr;
  // if_object gives null for a value that is not an object, so a missing part and one of the wrong
  // type both end at the assert below. The pointer refers into the snapshot and is good only while
  // that lives.
  for (const auto& part : snapshot.stateParts)
    if (part.sourceId == "network") network = part.value.if_object();
  ASSERT_NE(network, nullptr) << "the network part needs the link monitor";
  ASSERT_TRUE(network->contains("link_now"));
  ASSERT_TRUE(network->contains("link_recent"));
  const auto& recent = network->at("link_recent").as_array();
  // Asserted before recent[0] is read. One entry means that the survey's own look is the only
  // sample so far.
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].at("event"), "snapshot");
  // Disposal needs the io_context to run, so it is finished here while io still exists.
  qb::testing::runFor(io, disposeConnectionDeps(deps), std::chrono::seconds(10));
}

}  // namespace
}  // namespace qb::app
