// The connection controller's two line-test steps: the server a connect
// would use now (manual, the plan within 4 s, the fallback, the ranking)
// and the path MTU to it outside the tunnel (never through a proxy or to a
// server known only by name).

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <stdexcept>

#include "app/connection/auto_host_link.hpp"
#include "app/connection/line_test_controller.hpp"
#include "app/tests/connection/builtin_directory.hpp"
#include "app/tests/connection/controller_harness.hpp"
#include "helper/engine/policy/helper_capabilities.hpp"
#include "qb_core/config/build_settings.hpp"
#include "qb_core/mtu/linux_df_echo_link.hpp"
#include "qb_core/mtu/mtu_sender.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// The helper's plan gate as each case scripts it: no host link to ask, or
// a link whose capabilities answer (none: no plans) comes after a delay or
// fails.
struct LineGateScript {
  bool pending = false;
  std::optional<AutoCapsV1> caps;
  rt::LoopClock::duration after = 0s;
  bool fails = false;
};

// A host link of another kind than the helper's (no server-name demand)
// answering the capabilities as the script says.
class LineGateLink : public AutoHostLink {
 public:
  explicit LineGateLink(LineGateScript script) : _script(std::move(script)) {}
  asio::awaitable<void> dispose() override { co_return; }
  asio::awaitable<std::optional<AutoJournalPage>> journal(std::optional<AutoJournalCursor>,
                                                          std::int64_t) override {
    co_return std::nullopt;
  }
  asio::awaitable<std::optional<boost::json::value>> capabilitiesAnswer() override {
    co_await rt::sleepFor(_script.after);
    if (_script.fails) throw std::runtime_error("link gone");
    if (!_script.caps) co_return std::nullopt;
    boost::json::array answer{"autoPlanV1"};
    boost::json::object entry = _script.caps->toCapabilityEntry();
    entry["autoCapsV1"].as_object()["planExecutor"] = "host";
    answer.emplace_back(std::move(entry));
    co_return boost::json::value(std::move(answer));
  }

 private:
  LineGateScript _script;
};

class LineTargetTest : public ControllerHarness {
 protected:
  // A controller whose plan gate asks a link scripted by `gate`.
  ConnectionController& line(const LineGateScript& gate = {}) {
    deps.hostLink = gate.pending ? std::make_shared<LineGateLink>(gate) : nullptr;
    return make();
  }
  void saveSettings(const AppSettings::Changes& changes) {
    settings->save(settings->load().copyWith(changes));
  }
  LineTestTarget targetOf(std::optional<ProxyConfig> proxy = std::nullopt) {
    return qb::testing::runFor(io, controller->lineTestTarget(std::move(proxy)), 1min);
  }
  std::optional<LineTestPathAnswer> pathOf(LineTestTarget target, bool viaProxy = false) {
    return qb::testing::runFor(io, controller->lineTestPathMtu(std::move(target), viaProxy), 1min);
  }
  std::vector<std::string> lineLogs() const {
    std::vector<std::string> out;
    for (const auto& l : log->lines)
      if (l.rfind("line test: ", 0) == 0) out.push_back(l);
    return out;
  }

  AutoCapsV1 caps = helper::helperAutoCaps(20, true, true);
};

// The source and server per gate and setting; the address is the
// server's IPv4 endpoint and the label its display name.
TEST_F(LineTargetTest, TheTargetFollowsTheManualChoiceThePlanOrTheRanking) {
  struct Case {
    const char* what;
    ServerChoice server;
    LineGateScript gate;
    LineTestSource source;
    const char* serverId;
  };
  const Case cases[] = {
      {"no gate to ask", ServerChoice::automatic, {}, LineTestSource::ranking, "buc-1"},
      {"the plan within 4 s", ServerChoice::automatic, {true, caps, 3900ms}, LineTestSource::plan, nullptr},
      {"the gate past 4 s", ServerChoice::automatic, {true, caps, 4100ms}, LineTestSource::fallback, "buc-1"},
      // The gate answers none for a failing link: no plans.
      {"a failing link", ServerChoice::automatic, {true, caps, 0s, true}, LineTestSource::ranking, "buc-1"},
      {"the gate says no plans",
       ServerChoice::automatic,
       {true, std::nullopt},
       LineTestSource::ranking,
       "buc-1"},
      {"manual without a plan", ServerChoice::buc2, {}, LineTestSource::manual, "buc-2"},
      {"manual over a plan", ServerChoice::buc2, {true, caps}, LineTestSource::manual, "buc-2"},
      {"manual past the gate's limit", ServerChoice::buc2, {true, caps, 5s}, LineTestSource::manual, "buc-2"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    saveSettings({.server = k.server});
    auto& c = line(k.gate);
    const LineTestTarget t = targetOf();
    EXPECT_EQ(t.source, k.source);
    EXPECT_EQ(t.manual, k.server != ServerChoice::automatic);
    ASSERT_TRUE(t.serverId);
    if (k.serverId) {
      EXPECT_EQ(*t.serverId, k.serverId);
    }
    EXPECT_EQ(t.label, c.serverLabel(*t.serverId));
    EXPECT_TRUE(t.label);
    const auto endpoints = builtinEndpoints();
    const auto ip = std::find_if(endpoints.begin(), endpoints.end(), [&](const ServerEndpoint& e) {
      return e.serverId == *t.serverId && e.kind == EndpointKind::directIp;
    });
    ASSERT_NE(ip, endpoints.end());
    EXPECT_EQ(t.address, ip->dial);
  }
}

TEST_F(LineTargetTest, AServerKnownOnlyByNameHasNoAddressAndIsNotProbed) {
  int sent = 0;
  deps.tuning.mtuSeedSender = [&sent](int, std::optional<std::string>) -> asio::awaitable<MtuProbeOutcome> {
    ++sent;
    co_return MtuProbeOutcome::ok;
  };
  auto& c = line();
  // Not a built-in server: no built-in address joins its names.
  DirectoryServer named;
  named.id = "fra-1";
  named.label = "Frankfurt 1";
  named.tlsName = "fra-1.example";
  named.ports = {443};
  named.endpoints = {{"fra-1", "fra-1.example", "fra-1.example", EndpointKind::directName},
                     {"fra-1", "fra-1b.example", "fra-1b.example", EndpointKind::directName}};
  partsOf(c).directories.adopt(ServerDirectory::of("rev-names", {}, {named}));
  const LineTestTarget t = targetOf();
  EXPECT_EQ(t.serverId, "fra-1");
  EXPECT_EQ(t.label, "Frankfurt 1");
  EXPECT_FALSE(t.address);
  EXPECT_FALSE(pathOf(t));
  EXPECT_EQ(sent, 0);
  EXPECT_TRUE(lineLogs().empty());
}

// The probe's three answers and their log lines; a proxied test never
// probes.
TEST_F(LineTargetTest, ThePathProbeGivesTheSizeNoAnswerOrNothingAndLogsWhich) {
  struct Case {
    const char* what;
    std::function<MtuProbeOutcome(int)> answer;
    std::optional<std::optional<int>> mtu;
    std::string line;
  };
  // Sizes up to a 1420-byte link pass (28 bytes of IPv4 and ICMP headers).
  const auto link1420 = [](int payload) {
    return payload + 28 <= 1420 ? MtuProbeOutcome::ok : MtuProbeOutcome::tooBigPath;
  };
  const Case cases[] = {
      {"a 1420 link", link1420, std::optional<int>(1420), "line test: path MTU to buc-1: at least 1420"},
      {"every echo lost", [](int) { return MtuProbeOutcome::tooBigPath; }, std::optional<int>(),
       "line test: path MTU to buc-1: no answer"},
      {"no ICMP socket allowed",
       [](int) -> MtuProbeOutcome { throw MtuProbeUnsupported("ping_group_range excludes this group"); },
       std::nullopt, "line test: path MTU to buc-1: cannot probe"},
  };
  LineTestTarget target;
  target.serverId = "buc-1";
  target.address = "192.0.2.10";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    log->lines.clear();
    auto answer = k.answer;
    std::vector<std::optional<std::string>> hosts;
    deps.tuning.mtuSeedSender =
        [answer, &hosts](int payload, std::optional<std::string> host) -> asio::awaitable<MtuProbeOutcome> {
      hosts.push_back(host);
      co_return answer(payload);
    };
    line();
    const auto got = pathOf(target);
    ASSERT_EQ(got.has_value(), k.mtu.has_value());
    if (got) {
      EXPECT_EQ(got->mtu, *k.mtu);
    }
    EXPECT_EQ(lineLogs(), std::vector<std::string>{k.line});
    ASSERT_FALSE(hosts.empty());
    EXPECT_EQ(hosts.front(), "192.0.2.10");
    hosts.clear();
    EXPECT_FALSE(pathOf(target, true));
    EXPECT_TRUE(hosts.empty());
  }
  // The built-in echo runs only a few at once and calls a busy one
  // unsupported: the twelve sizes never ask it for more.
  log->lines.clear();
  int inFlight = 0;
  int most = 0;
  deps.tuning.mtuSeedSender = [&](int payload,
                                  std::optional<std::string>) -> asio::awaitable<MtuProbeOutcome> {
    if (inFlight >= LinuxDfEchoLink::kMaxWorkers) throw MtuProbeUnsupported("echo probe busy");
    most = std::max(most, ++inFlight);
    co_await rt::sleepFor(100ms);
    --inFlight;
    co_return link1420(payload);
  };
  line();
  const auto bounded = pathOf(target);
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->mtu, 1420);
  EXPECT_EQ(most, LinuxDfEchoLink::kMaxWorkers);
  EXPECT_EQ(lineLogs(), std::vector<std::string>{"line test: path MTU to buc-1: at least 1420"});
  // A platform without a sender gives none and says nothing.
  log->lines.clear();
  deps.tuning.mtuSeedSender.reset();
  line();
  EXPECT_FALSE(pathOf(target));
  EXPECT_TRUE(lineLogs().empty());
}

}  // namespace
}  // namespace qb::app::testing
