// Sign-in, sign-out, the account checks and the server directory, against
// the HTTPS stand-in of the account service on the manual clock. The
// stand-in answers each test's script; an account client in front of it can
// hold a sign-in back, so that answers arrive out of order.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/tests/connection/controller_harness.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/https_stand_in.hpp"
#include "qb_core/testing/test_ca.hpp"

namespace qb::app::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qb::testing::CapturedRequest;
using qb::testing::HttpsStandIn;
using Reply = std::optional<std::string>;

const qb::testing::TestCa& sharedCa() {
  static const qb::testing::TestCa ca;
  return ca;
}

// Every real socket event happens inside the test's loop; the grace only
// lets the kernel hand the bytes over before the clock moves.
const qb::testing::RunOptions kReal{std::chrono::milliseconds(50)};

// One server with one endpoint at revision r1. The revision matches the default of signedIn, and
// tests look for both "r1" and "1 servers" in the log.
const char* kDirectoryR1 =
    R"({"type":"success","rev":"r1","servers":[{"id":"s1","label":"One","tlsName":"s1.vpn.test","ports":[443],)"
    R"("endpoints":[{"dial":"s1.vpn.test","tlsName":"s1.vpn.test","kind":"directName"}]}]})";

// The session count serves the tests as a mark to tell one answer from another. The revision is
// what leads to a directory fetch, and without wssCdn the feature list is empty.
std::string signedIn(int sessions, const std::string& rev = "r1", bool wssCdn = true) {
  return HttpsStandIn::answer(200, "OK",
                              R"({"type":"success","status":"Active","sessions":)" +
                                  std::to_string(sessions) + R"(,"servers_rev":")" + rev +
                                  R"(","features":[)" + (wssCdn ? R"("wss_cdn")" : "") + "]}");
}
// A refusal comes with HTTP 200 and is told only by its body, while down() fails by its status.
// The first counts as an answer about the credentials, the second as an unreachable service.
std::string refused() { return HttpsStandIn::answer(200, "OK", R"({"type":"error","message":"bad"})"); }
std::string down() { return HttpsStandIn::answer(503, "Unavailable", "{}"); }

// Holds each sign-in back by the next scripted delay before it is sent.
class DelayedAccountApi : public AccountApi {
 public:
  using AccountApi::AccountApi;
  asio::awaitable<LoginResult> login(std::string user, std::string password, std::optional<ProxyConfig> proxy,
                                     std::optional<rt::LoopClock::duration> timeout) override {
    std::chrono::milliseconds delay{0};
    // Without a scripted delay the sign-in is sent at once, so tests that never fill the list see
    // the plain client.
    if (!delays.empty()) {
      delay = delays.front();
      delays.pop_front();
    }
    // A zero delay skips the sleep, so that sign-in overtakes an earlier one that is still being
    // held back.
    if (delay.count() > 0) co_await rt::sleepFor(delay);
    co_return co_await AccountApi::login(std::move(user), std::move(password), std::move(proxy), timeout);
  }
  std::deque<std::chrono::milliseconds> delays;
};

class AccountTest : public ::testing::Test {
 protected:
  // The body runs after the member initialisers, so prefs exists by now. The controller does not:
  // each test calls make() first.
  AccountTest() { settings = std::make_shared<SettingsStore>(prefs, std::nullopt, nullptr); }

  // Builds a controller over whatever the stores hold at this moment, so a test fills them first.
  // The stores, the engine and the log outlive the controller; a loop that calls this again starts
  // from what the last turn left, and must clear loginsAt itself.
  ConnectionController& make() {
    deps = makeConnectionDeps(io.get_executor(), {settings, engine, false, DeviceInfo{}}, secrets, log,
                              [](std::string_view text) { return "<" + std::string(text) + ">"; });
    // All replacements from here on are made before the controller is constructed from deps.
    deps.fingerprints = offlineFingerprints();
    deps.route.proxyLane = nullptr;
    deps.devicePower = std::make_shared<DevicePowerMonitor>(io.get_executor(), instantPowerSource());
    stillPaths(deps);
    HttpClientFactory trusting = [pem = sharedCa().caPem()](asio::any_io_executor ex) {
      return std::make_unique<HttpClient>(ex, HttpClientOptions{{pem}});
    };
    api = std::make_shared<DelayedAccountApi>(DeviceInfo{}, AccountApiOptions{service.origin(), trusting});
    deps.accountApi = api;
    // Reads the member when a check runs, so a test can change the result without building a new
    // controller.
    deps.proxyChecker = [this](ProxyConfig) -> asio::awaitable<ProxyCheck> { co_return proxyCheck; };
    controller = std::make_unique<ConnectionController>(deps);
    controller->build();
    // Whatever build() started runs before the zero point is taken, so loginTimes() counts from a
    // controller at rest.
    qb::testing::settle(io);
    start = rt::LoopClock::now();
    return *controller;
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return qb::testing::runFor(io, std::move(op), 2min, kReal);
  }
  // Lets the loop and the manual clock run for `d`.
  void runClock(rt::LoopClock::duration d) {
    // The condition never holds, so the whole of `d` passes.
    qb::testing::driveUntil(
        io, [] { return false; }, d, kReal);
  }
  // Tests compare these seconds with ==. That works because the manual clock stands still between
  // its steps and the expected values, such as 0.5 or 13.5, are exact in binary.
  double since(rt::LoopClock::time_point at) const {
    return std::chrono::duration<double>(at - start).count();
  }
  std::vector<double> loginTimes() const {
    std::vector<double> out;
    for (auto at : loginsAt) out.push_back(since(at));
    return out;
  }
  bool logged(std::string_view line) const {
    return std::find(log->lines.begin(), log->lines.end(), line) != log->lines.end();
  }
  bool hasPref(std::string_view key) const { return prefs->get(key).has_value(); }
  // Written through the same secret store the controller uses, so a controller made later finds
  // them.
  void storeCredentials() { CredentialsStore(*secrets).save(Credentials{"alice", "s3cret-pw"}); }
  void storeDirectory(const char* answer) {
    auto dir = ServerDirectory::fromApi(boost::json::parse(answer), MillisTime{});
    ASSERT_TRUE(dir);
    ServerDirectoryStore(prefs).save(*dir);
  }

  // The clock's scope comes first, so the loop and all that hangs on it live entirely on manual
  // time.
  rt::ManualClock::Scope manual;
  asio::io_context io;
  std::function<Reply(const CapturedRequest&)> onLogin = [](const CapturedRequest&) { return signedIn(1); };
  std::function<Reply(const CapturedRequest&)> onServers = [](const CapturedRequest&) {
    return HttpsStandIn::answer(200, "OK", kDirectoryR1);
  };
  std::vector<rt::LoopClock::time_point> loginsAt;
  int serverRequests = 0;
  HttpsStandIn service{io, sharedCa(), [this](const CapturedRequest& r) -> Reply {
                         // A target that contains "servers" is a directory request; anything else
                         // counts as a sign-in.
                         if (r.target.find("servers") != std::string::npos) {
                           ++serverRequests;
                           return onServers(r);
                         }
                         // Noted before the script is asked, so inside onLogin the size of
                         // loginsAt is the number of the current request, counted from 1.
                         loginsAt.push_back(rt::LoopClock::now());
                         return onLogin(r);
                       }};
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>(io.get_executor());
  std::shared_ptr<MemoryPreferences> prefs = std::make_shared<MemoryPreferences>();
  std::shared_ptr<MemorySecureStore> secrets = std::make_shared<MemorySecureStore>();
  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<qb::testing::RecordingAppLog> log = std::make_shared<qb::testing::RecordingAppLog>();
  std::shared_ptr<DelayedAccountApi> api;
  ProxyCheck proxyCheck = ProxyCheck::ok;
  ConnectionDeps deps;
  ControllerTestView view() const { return ControllerTestView(*controller); }

  // Declared after the loop, the service, the stores and the deps, so it is destroyed before them.
  std::unique_ptr<ConnectionController> controller;
  rt::LoopClock::time_point start;
};

// ---- sign-in ------------------------------------------------------------------

TEST_F(AccountTest, SignInWhileARoadRunsChangesNothing) {
  auto& c = make();
  // Puts the busy state in directly, without a real connect; the error is there to show that a
  // turned-away sign-in leaves it alone.
  view().publish({.error = ConnectError::engine, .busy = true});
  const LoginResult result = run(c.login("alice", "s3cret-pw"));
  const auto* down = std::get_if<AccountUnreachable>(&result);
  ASSERT_TRUE(down);
  // The caller gets an ordinary unreachable result with the cause "busy", so it needs no special
  // case for this.
  EXPECT_EQ(down->cause.message, "busy");
  EXPECT_TRUE(c.state().busy);
  EXPECT_EQ(c.state().error, ConnectError::engine);
  // Turned away before a request is sent or a credential is stored.
  EXPECT_TRUE(loginsAt.empty());
  EXPECT_TRUE(secrets->entries().empty());
}

TEST_F(AccountTest, ASignInKeepsTheCredentialsTheAccountAndItsDirectory) {
  auto& c = make();
  const LoginResult result = run(c.login("alice", "s3cret-pw"));
  ASSERT_TRUE(std::holds_alternative<LoginOk>(result));
  // The directory is fetched after the sign-in has already returned, so the loop needs more time
  // before it can be checked.
  runClock(1s);
  EXPECT_FALSE(c.state().busy);
  ASSERT_TRUE(c.state().account);
  EXPECT_EQ(c.state().account->sessions, 1);
  EXPECT_FALSE(c.state().accountStale);
  EXPECT_EQ(CredentialsStore(*secrets).load(), (Credentials{"alice", "s3cret-pw"}));
  EXPECT_TRUE(settings->loadAccountCache());
  EXPECT_EQ(serverRequests, 1);
  ASSERT_TRUE(c.directory());
  EXPECT_EQ(c.directory()->rev(), "r1");
  // The directory is also in the preferences, where a later controller can load it.
  EXPECT_TRUE(ServerDirectoryStore(prefs).load());
  EXPECT_TRUE(logged("server directory r1: 1 servers"));
}

TEST_F(AccountTest, AFailedProxyCheckGoesDirectOnlyWhenAllowed) {
  struct Case {
    bool fallbackDirect;
    bool signsIn;
  };
  // The refusing case must come first. Both turns share the stores, and the second leaves
  // credentials and an account cache behind, which the first expects to be absent.
  for (const Case& k : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(k.fallbackDirect);
    settings->save(settings->load().copyWith(
        {.proxyHostPort = std::string("127.0.0.1:3128"), .proxyFallbackDirect = k.fallbackDirect}));
    // The check fails in both turns; only the setting decides whether the sign-in goes on without
    // the proxy.
    proxyCheck = ProxyCheck::unreachable;
    loginsAt.clear();
    auto& c = make();
    const LoginResult result = run(c.login("alice", "s3cret-pw"));
    EXPECT_FALSE(c.state().busy);
    EXPECT_EQ(c.state().proxyCheck, ProxyCheck::unreachable);
    if (k.signsIn) {
      EXPECT_TRUE(std::holds_alternative<LoginOk>(result));
      EXPECT_TRUE(c.state().proxyBypassed);
      EXPECT_FALSE(c.state().error);
      // One request only: the sign-in is sent directly and not tried through the proxy as well.
      EXPECT_EQ(loginsAt.size(), 1u);
      EXPECT_TRUE(CredentialsStore(*secrets).load());
    } else {
      const auto* proxy = std::get_if<ProxyError>(&result);
      ASSERT_TRUE(proxy);
      EXPECT_EQ(proxy->message,
                "Proxy check failed: " + std::string(proxyCheckName(ProxyCheck::unreachable)));
      EXPECT_EQ(c.state().error, ConnectError::proxyFailed);
      EXPECT_FALSE(c.state().proxyBypassed);
      // The sign-in ends at the proxy check, so the service never sees the password.
      EXPECT_TRUE(loginsAt.empty());
      EXPECT_FALSE(CredentialsStore(*secrets).load());
      EXPECT_FALSE(hasPref("accountCache"));
    }
    // Ends this turn's controller before make() replaces the deps and the client.
    controller.reset();
  }
}

// ---- account checks -------------------------------------------------------------

TEST_F(AccountTest, AnOlderAnswerCountsOnlyUntilANewerSuccessWasApplied) {
  struct Case {
    const char* name;
    std::function<Reply(int)> answerOfRequest;  // by arrival, from 1
    bool olderApplied;
    int sessionsShown;
  };
  const std::vector<Case> cases{
      // The newer check is answered first, sessions 1; the older one then
      // arrives with sessions 2 and is dropped.
      {"newer success first", [](int n) { return signedIn(n); }, false, 1},
      // The newer check fails: the floor stays, the older success counts.
      {"newer failure first", [](int n) -> Reply { return n == 1 ? down() : signedIn(2); }, true, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    loginsAt.clear();
    // The number is that of arrival, not of start: with the delays below, request 1 comes from the
    // newer check.
    onLogin = [&](const CapturedRequest&) { return k.answerOfRequest(static_cast<int>(loginsAt.size())); };
    auto& c = make();
    // The check started first is held for 2 s and the second leaves at once, so they reach the
    // service in reverse order.
    api->delays = {2s, 0s};
    // The outer optional tells that the fetch has ended; the inner one is empty when its answer
    // was dropped as outdated.
    std::optional<std::optional<LoginResult>> older, newer;
    asio::co_spawn(io, partsOf(c).accounts.fetchAccount({"alice", "pw"}, std::nullopt),
                   [&](std::exception_ptr, std::optional<LoginResult> r) { older = std::move(r); });
    asio::co_spawn(io, partsOf(c).accounts.fetchAccount({"alice", "pw"}, std::nullopt),
                   [&](std::exception_ptr, std::optional<LoginResult> r) { newer = std::move(r); });
    qb::testing::driveUntil(
        io, [&] { return older && newer; }, 1min, kReal);
    ASSERT_TRUE(older && newer);
    EXPECT_EQ(older->has_value(), k.olderApplied);
    ASSERT_TRUE(c.state().account);
    EXPECT_EQ(c.state().account->sessions, k.sessionsShown);
    // The floor is the number of the newest check whose success was applied. In the first case
    // check 2 succeeds and raises it to 2, so check 1 is dropped; in the second, check 2 fails and
    // check 1 sets it to 1.
    EXPECT_EQ(partsOf(c).accounts.fetchFloor(), k.olderApplied ? 1 : 2);
    controller.reset();
  }
}

TEST_F(AccountTest, AnUnreachableServiceShowsTheCacheAsStale) {
  for (const bool cached : {true, false}) {
    SCOPED_TRACE(cached);
    storeCredentials();
    onLogin = [](const CapturedRequest&) { return signedIn(3); };
    auto& c = make();
    // A first success fills the cache in both turns, so the turn without one has to clear it
    // afterwards.
    EXPECT_TRUE(run(c.refreshAccount()));
    EXPECT_FALSE(c.state().accountStale);
    if (!cached) settings->clearAccountCache();
    onLogin = [](const CapturedRequest&) { return down(); };
    // An unreachable service still answers true, as nothing was said against the credentials.
    EXPECT_TRUE(run(c.refreshAccount()));
    EXPECT_TRUE(c.state().accountStale);
    // The account shown after the failure comes from the cache: with the cache cleared none is
    // shown, though the same controller had one a moment ago.
    EXPECT_EQ(c.state().account.has_value(), cached);
    if (cached) {
      EXPECT_EQ(c.state().account->sessions, 3);
    }
    EXPECT_FALSE(c.state().error);
    EXPECT_TRUE(CredentialsStore(*secrets).load());
    controller.reset();
  }
}

TEST_F(AccountTest, RefusedOrMissingCredentialsAnswerFalse) {
  auto& c = make();
  // Nothing is stored yet, so the answer is false without a request.
  EXPECT_FALSE(run(c.refreshAccount()));
  EXPECT_TRUE(loginsAt.empty());
  storeCredentials();
  onLogin = [](const CapturedRequest&) { return refused(); };
  EXPECT_FALSE(run(c.refreshAccount()));
  EXPECT_EQ(c.state().error, ConnectError::invalidCredentials);
  // A background check never deletes the credentials.
  EXPECT_TRUE(CredentialsStore(*secrets).load());
}

TEST_F(AccountTest, TheSameRevisionIsFetchedOncePerUserAndAgainAfterAFailure) {
  storeCredentials();
  // The stored revision equals the one each sign-in names, so a changed revision can't be the
  // cause of any fetch below.
  storeDirectory(kDirectoryR1);
  auto& c = make();
  struct Step {
    const char* user;
    bool serversFail;
    int requestsAfter;
  };
  // The counts run through the whole list, on one controller. A success is remembered for user and
  // revision together, which is why bob fetches after alice; a failure is not remembered, which is
  // why he fetches again.
  const std::vector<Step> steps{
      {"alice", false, 1},  // same revision, no CDN lane: one refetch
      {"alice", false, 1},  // not again for alice@r1
      {"bob", true, 2},     // another user refetches; the fetch fails
      {"bob", false, 3},    // after the failure, bob@r1 is fetched again
      {"bob", false, 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.user);
    onServers = [&](const CapturedRequest&) -> Reply {
      return s.serversFail ? down() : HttpsStandIn::answer(200, "OK", kDirectoryR1);
    };
    run(partsOf(c).accounts.fetchAccount({s.user, "pw"}, std::nullopt));
    runClock(1s);
    EXPECT_EQ(serverRequests, s.requestsAfter);
  }
  EXPECT_TRUE(logged("server directory r1 not used: <http: HTTP 503>"));
  // The failed fetch did not cost the controller the directory it already had.
  ASSERT_TRUE(c.directory());
  EXPECT_EQ(c.directory()->rev(), "r1");
}

TEST_F(AccountTest, ASecondFetchWhileOneRunsJoinsTheRunningOne) {
  auto& c = make();
  onServers = [](const CapturedRequest&) -> Reply { return std::nullopt; };  // no answer yet
  AccountInfo account;
  account.serversRev = "r2";
  // The call returns a handle to the running fetch instead of waiting, so the test can look at it
  // half-way.
  const auto first = partsOf(c).directories.maybeFetchDirectory(account, {"alice", "pw"}, std::nullopt);
  runClock(1s);
  ASSERT_FALSE(first.isCompleted());
  const auto second = partsOf(c).directories.maybeFetchDirectory(account, {"alice", "pw"}, std::nullopt);
  // The same fetch and not just an equal one, as the single request below confirms.
  EXPECT_TRUE(second.sameAs(first));
  ASSERT_TRUE(partsOf(c).directories.lastFetch());
  EXPECT_TRUE(partsOf(c).directories.lastFetch()->sameAs(first));
  EXPECT_EQ(serverRequests, 1);
  // After it ended (the client's 10 s limit), the next call fetches anew.
  onServers = [](const CapturedRequest&) { return HttpsStandIn::answer(200, "OK", kDirectoryR1); };
  runClock(15s);
  ASSERT_TRUE(first.isCompleted());
  account.serversRev = "r1";
  const auto third = partsOf(c).directories.maybeFetchDirectory(account, {"alice", "pw"}, std::nullopt);
  EXPECT_FALSE(third.sameAs(first));
  EXPECT_TRUE(run(third.wait()));
  // One request for the fetch that timed out and one for the third call; the joined call added
  // none.
  EXPECT_EQ(serverRequests, 2);
}

TEST_F(AccountTest, AnAccountWithoutTheCdnFeatureDropsTheManualCdnChoice) {
  for (const bool feature : {true, false}) {
    SCOPED_TRACE(feature);
    // The log outlives the controller, so it is emptied for the check of this turn's lines.
    log->lines.clear();
    // Saved before make(), so the new controller loads the manual choice as a user's earlier
    // setting.
    settings->save(settings->load().copyWith({.manualWssCdn = true}));
    onLogin = [feature](const CapturedRequest&) { return signedIn(1, "r1", feature); };
    auto& c = make();
    ASSERT_TRUE(deps.settingsController->state().manualWssCdn);
    run(c.login("alice", "s3cret-pw"));
    EXPECT_EQ(logged("account lost the WSS CDN flag: manual choice dropped"), !feature);
    // The choice must go from the stored settings and from the live state alike; otherwise it
    // would come back at the next start or stay in use until then.
    EXPECT_EQ(settings->load().manualWssCdn, feature);
    EXPECT_EQ(deps.settingsController->state().manualWssCdn, feature);
    controller.reset();
  }
}

// ---- the refresh window and the check after connecting ----------------------------

TEST_F(AccountTest, TheRefreshWindowChecksFiveTimesThreeSecondsApart) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> restartAt;
    std::vector<double> checks;
  };
  // A window started at 0 checks at 3, 6, 9, 12 and 15 s. One started at 4 s replaces it after its
  // first check and brings its own five: 4 + 3 = 7, then 10, 13, 16 and 19 s, six in all.
  const std::vector<Case> cases{
      {"one window", std::nullopt, {3, 6, 9, 12, 15}},
      {"replaced at 4 s", 4s, {3, 7, 10, 13, 16, 19}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    storeCredentials();
    loginsAt.clear();
    auto& c = make();
    partsOf(c).accounts.startAccountRefreshWindow();
    if (k.restartAt) {
      runClock(*k.restartAt);
      partsOf(c).accounts.startAccountRefreshWindow();
    }
    // Long enough for a check beyond the fifth to show up.
    runClock(40s);
    EXPECT_EQ(loginTimes(), k.checks);
    controller.reset();
  }
}

TEST_F(AccountTest, TheWindowSkipsWhileTheCheckAfterConnectingIsCurrent) {
  storeCredentials();
  // With the service down, the check after connecting keeps trying through its whole window and so
  // overlaps the other one for as long as it can.
  onLogin = [](const CapturedRequest&) -> Reply { return down(); };
  auto& c = make();
  partsOf(c).accounts.refreshWhenProtected();
  partsOf(c).accounts.startAccountRefreshWindow();
  runClock(40s);
  // The check after connecting at 0, 0.5, 1.5, 3.5, 6.5, 9.5 s; the window's
  // ticks at 3 to 9 s skip, those at 12 and 15 s check.
  EXPECT_EQ(loginTimes(), (std::vector<double>{0, 0.5, 1.5, 3.5, 6.5, 9.5, 12, 15}));
}

TEST_F(AccountTest, TheCheckAfterConnectingRetriesWithinItsWindow) {
  struct Case {
    const char* name;
    std::function<Reply(int)> answer;  // by try, from 1
    std::vector<double> tries;
    double endsBy;
  };
  // The pauses between tries are 0.5, 1, 2, 3 and 3 s, which gives 0, 0.5, 1.5, 3.5, 6.5 and 9.5 s
  // when each try fails at once. Another pause of 3 s would pass the 10 s window, so the run ends
  // there. Unanswered tries take 4 s each: 0 to 4, 4.5 to 8.5, then 9.5 to 13.5 s.
  const std::vector<Case> cases{
      {"fails fast", [](int) -> Reply { return down(); }, {0, 0.5, 1.5, 3.5, 6.5, 9.5}, 10},
      // Each try waits 4 s; the one that ends after the window is the last.
      {"no answer", [](int) -> Reply { return std::nullopt; }, {0, 4.5, 9.5}, 13.5},
      {"answers on the second try",
       [](int n) -> Reply { return n == 1 ? down() : signedIn(2); },
       {0, 0.5},
       0.5},
      {"refused", [](int) -> Reply { return refused(); }, {0}, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    storeCredentials();
    loginsAt.clear();
    onLogin = [&](const CapturedRequest&) { return k.answer(static_cast<int>(loginsAt.size())); };
    auto& c = make();
    partsOf(c).accounts.refreshWhenProtected();
    ASSERT_TRUE(qb::testing::driveUntil(
        io, [&] { return !partsOf(c).accounts.protectedRefreshRunning(); }, 20s, kReal));
    // The time at which the run itself ended, which the list of tries alone would not show.
    EXPECT_EQ(since(rt::LoopClock::now()), k.endsBy);
    // Runs on past the end, so a stray later try would appear in the list.
    runClock(20s);
    EXPECT_EQ(loginTimes(), k.tries);
    controller.reset();
  }
}

// A screen's check (the main screen's at start) that the service did not
// answer is tried again, 5, 15 and 45 s after each failure, until one
// answers; the last answer stands.
TEST_F(AccountTest, AScreensCheckTriesAgainUntilTheServiceAnswers) {
  struct Case {
    const char* name;
    std::function<Reply(int)> answer;  // by try, from 1
    std::vector<double> tries;
    bool stale;
    int directoryFetches;  // the directory comes with an answer that signed in
  };
  // With failures at once the tries fall at 0, 5, 5 + 15 = 20 and 20 + 45 = 65 s. With 10 s spent
  // on each unanswered try they fall at 0, 10 + 5 = 15, 25 + 15 = 40 and 50 + 45 = 95 s. After the
  // third retry no more follow.
  const std::vector<Case> cases{
      {"down throughout", [](int) -> Reply { return down(); }, {0, 5, 20, 65}, true, 0},
      // Each unanswered try meets the account client's 10 s time-out first.
      {"no answer", [](int) -> Reply { return std::nullopt; }, {0, 15, 40, 95}, true, 0},
      {"answers on the second try",
       [](int n) -> Reply { return n == 1 ? down() : signedIn(2); },
       {0, 5},
       false,
       1},
      // A refusal is an answer: no retry (the stored account is not confirmed).
      {"refused", [](int) -> Reply { return refused(); }, {0}, true, 0},
      {"answers at once", [](int) -> Reply { return signedIn(2); }, {0}, false, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    storeCredentials();
    loginsAt.clear();
    serverRequests = 0;
    onLogin = [&](const CapturedRequest&) { return k.answer(static_cast<int>(loginsAt.size())); };
    auto& c = make();
    // Started without waiting for it, so that runClock alone moves both the check and its later
    // retries.
    rt::spawn(io.get_executor(), [&c]() -> asio::awaitable<void> { (void)co_await c.checkAccount(); });
    runClock(200s);
    EXPECT_EQ(loginTimes(), k.tries);
    EXPECT_EQ(c.state().accountStale, k.stale);
    // The last case fetches although r1 is stored by then: the controller is new, and the stored
    // directory has no CDN lane.
    EXPECT_EQ(serverRequests, k.directoryFetches);
    controller.reset();
  }
}

TEST_F(AccountTest, AnotherAnswerOrASignOutEndsTheScreensRetries) {
  for (const bool signOut : {false, true}) {
    SCOPED_TRACE(signOut);
    storeCredentials();
    loginsAt.clear();
    onLogin = [](const CapturedRequest&) { return down(); };
    auto& c = make();
    rt::spawn(io.get_executor(), [&c]() -> asio::awaitable<void> { (void)co_await c.checkAccount(); });
    // Past the first failure but before the retry due at 5 s, so the retry is still waiting when
    // it is called off.
    runClock(2s);
    if (signOut) {
      run(c.logout());
    } else {
      // A connect's own check answers before the retry is due.
      onLogin = [](const CapturedRequest&) { return signedIn(4); };
      EXPECT_TRUE(run(c.refreshAccount()));
    }
    runClock(100s);
    // The first try counts in both turns. The refresh adds its own request at 2 s, the sign-out
    // adds none, and the 100 s that follow would have held all three retries.
    EXPECT_EQ(loginTimes().size(), signOut ? 1u : 2u);
    EXPECT_TRUE(logged("account check: <AccountUnreachable(http)>; again in 5 s"));
    controller.reset();
  }
}

TEST_F(AccountTest, ARestrictedSessionGetsNoCheckAfterConnecting) {
  storeCredentials();
  auto& c = make();
  // The session is put in by hand; its mode is the one thing that sets this test apart from those
  // where the check runs.
  view().setSession(std::make_shared<Session>(DiagnosticsEntry{}, false, SessionTuning{}));
  view().session()->mode = ConnectMode::restricted;
  partsOf(c).accounts.refreshWhenProtected();
  runClock(5s);
  EXPECT_FALSE(partsOf(c).accounts.protectedRefreshRunning());
  // Credentials are stored, so it is not their absence that keeps the check from running.
  EXPECT_TRUE(loginsAt.empty());
}

// ---- sign-out -------------------------------------------------------------------

TEST_F(AccountTest, SignOutClearsTheAccountsDataEvenWhenTheEngineFails) {
  // Two accounts' scopes share one ledger, to show that signing out removes the entries of one and
  // leaves the other's.
  const std::string scope(32, 'a');
  const std::string other(32, 'b');
  // The turn in which the engine disconnects must come first: the log is not emptied between
  // turns, and the failure line of the other turn would still be found.
  for (const bool engineFails : {false, true}) {
    SCOPED_TRACE(engineFails);
    storeCredentials();
    CredentialsStore(*secrets).saveProxyPassword("proxy-pw");
    storeDirectory(kDirectoryR1);
    AccountInfo cached;
    cached.checkedAt = std::chrono::time_point_cast<std::chrono::microseconds>(rt::Clock::wallNow());
    settings->saveAccountCache(cached);
    AutoLearning learning;
    // Ties the stored learning to the scope under which the first ledger entry is reserved.
    learning.user = scope;
    AutoLearningStore(prefs).save(learning);
    const LedgerClock clock{storeWallNow().time_since_epoch().count()};
    LedgerReserveOptions rates;
    rates.downloadBps = 1'000'000;
    rates.uploadBps = 1'000'000;
    ExperimentLedger ledger =
        ExperimentLedger{}
            .reserve(scope, "ctx", "a1", ExperimentKind::discovery, false, clock, "e1:1")
            .ledger.commit("a1", 100, 50);
    ledger =
        ledger.reserve(other, "ctx", "b1", ExperimentKind::challenger, false, clock, "e2:1", rates).ledger;
    // Makes sure both reservations were accepted; without the first, its absence after the
    // sign-out would prove nothing.
    ASSERT_EQ(ledger.entries().size(), 2u);
    AutoLedgerStore(prefs).save(ledger);
    // The engine is shared by both turns, so only the difference counts.
    const int disconnectsBefore = engine->disconnects;
    engine->disconnectFails = engineFails;

    auto& c = make();
    // A plan run with an experiment driver: both end with the session.
    auto plan = std::make_shared<PlanRun>();
    // The test keeps its own pointer to the plan, so it can still read the stopped flags after the
    // controller has let go of it.
    plan->driver = std::make_shared<AutoExperimentDriver>(
        io.get_executor(), [](ExperimentAbort) -> asio::awaitable<void> { co_return; });
    view().planRun() = plan;
    // A selected server and an error are put on show, so that their absence afterwards is the
    // sign-out's doing.
    view().publish({.selectedServerId = std::string("s1"), .error = ConnectError::engine});
    const auto generation = view().generation();
    run(c.logout());

    EXPECT_EQ(engine->disconnects, disconnectsBefore + 1);
    // The session ends exactly once, also when the engine's disconnect fails.
    EXPECT_EQ(view().generation(), generation + 1);
    EXPECT_EQ(view().endedBy(), SessionStop::logout());
    EXPECT_FALSE(view().planRun());
    EXPECT_TRUE(plan->stopped);
    EXPECT_TRUE(plan->driver->stopped());
    // Only the proxy password is left among the secrets; it belongs to the proxy and not to the
    // account.
    EXPECT_EQ(secrets->entries().size(), 1u);
    EXPECT_TRUE(secrets->entries().count("proxyPassword"));
    EXPECT_FALSE(hasPref("accountCache"));
    EXPECT_FALSE(hasPref("autoLearning"));
    // The server directory stays, unlike the account cache and the learning.
    EXPECT_TRUE(hasPref("serverDirectory"));
    // Loaded from the preferences again, so this checks what was saved and not what the controller
    // holds in memory.
    const ExperimentLedger after = AutoLedgerStore(prefs).load(storeWallNow());
    bool scopeLeft = false, otherLeft = false;
    for (const auto& e : after.entries()) {
      scopeLeft = scopeLeft || e.reservation.accountScope == scope;
      otherLeft = otherLeft || e.reservation.accountScope == other;
    }
    EXPECT_FALSE(scopeLeft);
    EXPECT_TRUE(otherLeft);
    EXPECT_FALSE(c.state().account);
    EXPECT_FALSE(c.state().selectedServerId);
    EXPECT_FALSE(c.state().error);
    const bool failureLogged = std::any_of(log->lines.begin(), log->lines.end(), [](const std::string& line) {
      return line.starts_with("logout: the engine did not disconnect (");
    });
    // The engine's failure ends up in the log and stops none of the clearing checked above.
    EXPECT_EQ(failureLogged, engineFails);
    controller.reset();
  }
}

}  // namespace
}  // namespace qb::app::testing
