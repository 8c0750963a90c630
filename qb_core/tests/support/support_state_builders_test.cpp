/*
 * Runs the builders that collect the state part of a support report against fake inputs and checks
 * the JSON that each one yields. A rig holds the inputs, make() wires them into a list of id and
 * builder pairs, and run() picks one by id and drives its coroutine to the end. A builder answers
 * with a result or throws SupportStateAbsent with a reason, and the tests cover both ways.
 */
#include "qb_core/support/support_state_builders.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include "qb_core/engine/demo_engine.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/time_zone_scope.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;

// Gives the same page with one observation on each call and ignores the cursor. The journal
// builder is expected to end up with one entry, so it must stop after this page.
class FakeAutoHost : public SupportAutoHost {
 public:
  // Empty unless a test fills it; an empty intent is what the auto-intent builder reports as
  // notRunning.
  std::optional<AutoHostIntent> intent;
  asio::awaitable<std::optional<AutoJournalPage>> journal(std::optional<AutoJournalCursor>) override {
    AutoJournalPage page;
    page.hostEpoch = "e1";
    AutoObservation o;
    o.hostEpoch = "e1";
    o.seq = 1;
    page.entries.push_back(o);
    co_return page;
  }
  asio::awaitable<std::optional<AutoHostIntent>> currentIntent() override { co_return intent; }
};

// The builders keep a pointer to the rig and must not outlive it. Interfaces, settings and history
// are read when a builder runs, so they may change after make(); the host is copied by make() and
// has to be set before it.
struct BuilderRig {
  asio::io_context io;
  std::string interfaces = "eth0,wlan0";
  SupportSettingsView settings;
  std::shared_ptr<FakeAutoHost> host;
  std::vector<DiagnosticsEntry> history;

  // Leaving out the engine is allowed: the list of builders is still complete, and just the use of
  // the missing engine fails.
  SupportStateBuilders make(std::shared_ptr<VpnEngine> engine = nullptr) {
    SupportStateInputs in;
    in.variant = SupportVariant::linux;
    in.loadHistory = [this]() -> asio::awaitable<std::vector<DiagnosticsEntry>> { co_return history; };
    in.autoHost = host;
    in.loadLedger = [](std::chrono::system_clock::time_point) -> asio::awaitable<bj::value> {
      co_return bj::object{{"schema", 1}, {"entries", bj::array{}}};
    };
    in.loadSettings = [this]() -> asio::awaitable<SupportSettingsView> { co_return settings; };
    in.device.deviceId = std::string(40, 'a');
    in.device.model = "ThinkPad";
    in.device.osVersion = "Debian 12";
    in.locale = [] { return std::string("ro-RO"); };
    in.interfaceSet = [this]() -> asio::awaitable<std::string> { co_return interfaces; };
    in.linkState = []() -> asio::awaitable<bj::object> {
      co_return bj::object{{"link_now", nullptr}, {"link_recent", bj::array{}}};
    };
    in.engine = std::move(engine);
    in.engineName = "FakeVpnEngine";
    // A fixed clock keeps the results the same on each run.
    in.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
    return supportStateBuilders(std::move(in));
  }

  // Looks the builder up by its id and runs it on the rig's io_context with a limit of ten
  // seconds. An unknown id throws std::logic_error, the same type that a builder throws for an
  // input that is not wired, so a mistyped id can look like that case.
  SupportStateResult run(const SupportStateBuilders& builders, std::string_view id) {
    for (const auto& [name, build] : builders)
      if (name == id) return testing::runFor(io, build(), 10s);
    throw std::logic_error("no builder");
  }
  // Works just for plain results: std::get throws if the builder returned a result with a note.
  std::string json(const SupportStateBuilders& builders, std::string_view id) {
    return bj::serialize(std::get<bj::value>(run(builders, id)));
  }
};

// Turns the reason inside the exception into a value to compare. A builder that finishes normally
// gives error, so a test that expects another reason still fails; other exceptions pass through.
SupportMissingReason absentReason(BuilderRig& rig, const SupportStateBuilders& b, std::string_view id) {
  try {
    rig.run(b, id);
  } catch (const SupportStateAbsent& e) {
    return e.reason();
  }
  return SupportMissingReason::error;
}

// The report relies on this order, which is also that of the state rows in the table of support
// sources.
TEST(SupportStateBuilders, NineIdsInOrder) {
  BuilderRig rig;
  std::vector<std::string> ids;
  for (const auto& [id, _] : rig.make()) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"history", "auto-journal", "auto-intent", "auto-ledger",
                                           "settings", "device", "network", "status", "versions"}));
}

TEST(SupportStateBuilders, NetworkKindsAndProxyMode) {
  // The transport is one choice out of all interfaces, and wifi wins over ethernet even when eth0
  // comes first. Empty pieces between commas are skipped, and eth0 with eth1 gives the kind
  // ethernet once. With no interface at all the transport is unknown, not missing.
  struct Case {
    std::string interfaces;
    const char* want;
  } cases[] = {
      {"eth0,wlan0", R"({"transport":"wifi","interface_kinds":["ethernet","wifi"],"proxy_mode":"auto",)"
                     R"("link_now":null,"link_recent":[]})"},
      {"",
       R"({"transport":"unknown","interface_kinds":[],"proxy_mode":"auto","link_now":null,"link_recent":[]})"},
      {",eth0,,eth1,", R"({"transport":"ethernet","interface_kinds":["ethernet"],"proxy_mode":"auto",)"
                       R"("link_now":null,"link_recent":[]})"},
  };
  for (const auto& c : cases) {
    BuilderRig rig;
    // No proxy address is set, so this flag alone makes the mode auto.
    rig.settings.proxyAutoDetect = true;
    rig.interfaces = c.interfaces;
    auto b = rig.make();
    EXPECT_EQ(rig.json(b, "network"), c.want) << c.interfaces;
  }
}

TEST(SupportStateBuilders, DeviceVersionsAndStatus) {
  // POSIX zone texts count hours west of UTC, so EET-2 lies two hours east, and utc_offset_min
  // becomes 2 * 60 = 120.
  testing::TimeZoneScope zone("EET-2");
  BuilderRig rig;
  auto engine = std::make_shared<FakeVpnEngine>(rig.io.get_executor());
  auto b = rig.make(engine);
  EXPECT_EQ(rig.json(b, "device"),
            R"({"device_id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","form":"desktop","model":"ThinkPad",)"
            R"("os_version":"Debian 12","install":"website","locale":"ro-RO","utc_offset_min":120})");
  EXPECT_EQ(rig.json(b, "versions"),
            R"({"app_version":"6.2.2","app_build":"102","dist":"website","variant":"website","os":"linux",)"
            R"("os_version":"Debian 12","engine":"FakeVpnEngine"})");
  // Expected values come from the engine itself, so the test checks that they are passed on, not
  // what the fake engine happens to say.
  auto status = std::get<bj::value>(rig.run(b, "status")).as_object();
  auto current = testing::runFor(rig.io, engine->currentStatus(), 10s);
  EXPECT_EQ(status.at("status"), bj::value(current.toMap()));
  auto caps = testing::runFor(rig.io, engine->capabilities(), 10s);
  std::vector<std::string> sorted(caps.begin(), caps.end());
  // The builder lists the capabilities sorted, so the expected names are sorted too, whatever
  // order the engine gives them in.
  std::sort(sorted.begin(), sorted.end());
  bj::array names;
  for (const auto& n : sorted) names.push_back(bj::value(n));
  EXPECT_EQ(status.at("capabilities"), bj::value(names));
  EXPECT_EQ(rig.json(b, "auto-ledger"), R"({"schema":1,"entries":[]})");
}

TEST(SupportStateBuilders, AutomaticSourcesWithAndWithoutAHostLink) {
  BuilderRig rig;
  auto without = rig.make();
  EXPECT_EQ(absentReason(rig, without, "auto-journal"), SupportMissingReason::notApplicable);
  EXPECT_EQ(absentReason(rig, without, "auto-intent"), SupportMissingReason::notApplicable);
  rig.host = std::make_shared<FakeAutoHost>();
  // A second make() is needed, because the builders made before still hold the empty host.
  auto with = rig.make();
  // The host is there now but has no intent, which is a different reason from having no host at
  // all.
  EXPECT_EQ(absentReason(rig, with, "auto-intent"), SupportMissingReason::notRunning);
  EXPECT_EQ(std::get<bj::value>(rig.run(with, "auto-journal")).at("entries").as_array().size(), 1u);
  // An input that is not wired is an error of that source only.
  EXPECT_THROW(rig.run(rig.make(nullptr), "status"), std::logic_error);
}

TEST(SupportStateBuilders, HistoryKeepsTheWebsiteDistributionOnly) {
  BuilderRig rig;
  DiagnosticsEntry unstamped, website, store;
  // The different times tell the entries apart, so the check on the second row shows that it is
  // the website entry.
  unstamped.time = MillisTime(std::chrono::milliseconds(1000));
  website.time = MillisTime(std::chrono::milliseconds(2000));
  website.dist = "website";
  store.time = MillisTime(std::chrono::milliseconds(3000));
  store.dist = "store";
  rig.history = {unstamped, website, store};
  auto list = std::get<bj::value>(rig.run(rig.make(), "history")).as_array();
  // The store entry is dropped, while the one without a distribution is kept and written as
  // "unknown". The rows are indexed next, so a wrong size must stop the test here.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("dist"), "unknown");
  EXPECT_EQ(list[1].at("dist"), "website");
  EXPECT_EQ(list[1].at("time"), website.toJson().at("time"));
}

}  // namespace
}  // namespace qb
