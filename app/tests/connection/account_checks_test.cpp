// The account checks on their own, over a context of the test's and an
// account client that answers from a script: no controller stands behind
// them.

#include "app/connection/account_checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/tests/connection/context_stand.hpp"
#include "app/tests/connection/scripted_engine.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/settings/preferences.hpp"
#include "qb_core/settings/secure_store.hpp"
#include "qb_core/testing/recording_app_log.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;

// Answers each sign-in with the next scripted result (unreachable once the
// script is empty) and counts them.
class ScriptedAccountApi : public AccountApi {
 public:
  // No request leaves the test: the base gets an empty device description and its login is
  // replaced below.
  ScriptedAccountApi() : AccountApi(DeviceInfo{}) {}
  boost::asio::awaitable<LoginResult> login(std::string, std::string, std::optional<ProxyConfig>,
                                            std::optional<rt::LoopClock::duration>) override {
    // Counted before the script is looked at, so a try that finds the script empty counts as well.
    ++logins;
    if (answers.empty()) co_return AccountUnreachable{AccountFailure{FailureKind::other, "down"}};
    // Moved out before the pop, which destroys the entry at the front.
    LoginResult next = std::move(answers.front());
    answers.pop_front();
    co_return next;
  }
  std::deque<LoginResult> answers;
  int logins = 0;
};

class AccountChecksTest : public ::testing::Test, public ContextStand {
 public:
  // Runs as the initialiser of the deps member, so it may use only members declared above that
  // one: io, log and api.
  ConnectionDeps testDeps() {
    auto settings =
        std::make_shared<SettingsStore>(std::make_shared<MemoryPreferences>(), std::nullopt, nullptr);
    // The last argument puts angle brackets around the text it gets, so a log line shows which
    // part went through it, as in "<AccountUnreachable(other)>".
    ConnectionDeps d = makeConnectionDeps(
        io.get_executor(),
        {settings, std::make_shared<ScriptedEngine>(io.get_executor()), false, DeviceInfo{}},
        std::make_shared<MemorySecureStore>(), log,
        [](std::string_view text) { return "<" + std::string(text) + ">"; });
    // Set before the context is made from these deps, so the checks find the scripted client
    // there.
    d.accountApi = api;
    return d;
  }

  bool logged(std::string_view line) const { return testing::logged(*log, line); }

  // First among the members, so the manual clock is in force before the loop and the checks are
  // built and until they are gone.
  rt::ManualClock::Scope manual;
  boost::asio::io_context io;
  std::shared_ptr<qb::testing::RecordingAppLog> log = std::make_shared<qb::testing::RecordingAppLog>();
  std::shared_ptr<ScriptedAccountApi> api = std::make_shared<ScriptedAccountApi>();
  ConnectionDeps deps = testDeps();
  int accepted = 0;
  int refused = 0;
  ControllerContext ctx = context(deps);
  // These functions take the controller's place: no proxy, a plain yes, and two counters that show
  // which way an answer was reported.
  AccountChecks checks{
      ctx,
      {[]() -> boost::asio::awaitable<std::optional<ProxyConfig>> { co_return std::nullopt; },
       []() -> boost::asio::awaitable<bool> { co_return true; },
       [this](const AccountInfo&, const Credentials&, const std::optional<ProxyConfig>&) { ++accepted; },
       [this] { ++refused; }}};
};

TEST_F(AccountChecksTest, AScreensCheckTriesAgainWhileUnreachableAndStopsAtTheFirstAnswer) {
  deps.credentials->save(Credentials{"alice", "pw"});
  AccountInfo account;
  account.sessions = 2;
  api->answers = {AccountUnreachable{AccountFailure{FailureKind::other, "down"}},
                  AccountUnreachable{AccountFailure{FailureKind::other, "down"}}, LoginOk{account}};
  // True although the service was unreachable: only a refusal or missing credentials make the
  // check answer false. The retries then go on by themselves as the clock moves.
  EXPECT_TRUE(qb::testing::runFor(io, checks.checkAccount(), 1s));
  EXPECT_TRUE(logged("account check: <AccountUnreachable(other)>; again in 5 s"));
  EXPECT_TRUE(view.accountStale);
  // The tries come at 0, 5 and 20 s: 5 s after the first failure and 15 s after the second.
  qb::testing::advance(io, 5s);
  qb::testing::settle(io);
  EXPECT_EQ(api->logins, 2);
  EXPECT_TRUE(logged("account check: <AccountUnreachable(other)>; again in 15 s"));
  qb::testing::advance(io, 15s);
  qb::testing::settle(io);
  EXPECT_EQ(api->logins, 3);
  ASSERT_TRUE(view.account);
  EXPECT_EQ(view.account->sessions, 2);
  EXPECT_FALSE(view.accountStale);
  // The two unreachable tries reported nothing; only the answer that signed in counts.
  EXPECT_EQ(accepted, 1);
  EXPECT_TRUE(checks.accountCheckedAt());
  qb::testing::advance(io, 10min);
  EXPECT_EQ(api->logins, 3) << "answered: no further try";
}

TEST_F(AccountChecksTest, ARefusalIsTheControllersToActOnAndShowsItsError) {
  deps.credentials->save(Credentials{"alice", "pw"});
  api->answers = {InvalidCredentials{"bad"}};
  EXPECT_FALSE(qb::testing::runFor(io, checks.checkAccount(), 1s));
  // The refusal is only reported, once; what follows from it is left to the owner of the checks.
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(accepted, 0);
  // The error reaches the view even though the refusal is handed on.
  EXPECT_EQ(view.error, ConnectError::invalidCredentials);
  ASSERT_TRUE(checks.lastAccountResult());
  EXPECT_TRUE(std::holds_alternative<InvalidCredentials>(*checks.lastAccountResult()));
  qb::testing::advance(io, 10min);
  EXPECT_EQ(api->logins, 1) << "a refusal is an answer";
}

TEST_F(AccountChecksTest, NoStoredCredentialsIsNoCheck) {
  EXPECT_FALSE(qb::testing::runFor(io, checks.checkAccount(), 1s));
  EXPECT_FALSE(qb::testing::runFor(io, checks.refreshAccount(std::nullopt), 1s));
  // Both ways of checking stop before the client is asked.
  EXPECT_EQ(api->logins, 0);
}

}  // namespace
}  // namespace qb::app::testing
