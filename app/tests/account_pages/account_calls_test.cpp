// The pages' calls over a core loop: each answer is handed back through
// the pages' queue, and a call that throws beyond what the write API turns
// into values still answers (as unreachable), so no page stays busy. The
// deletion calls without a credentials store ask nothing and answer none;
// their throw answers unreachable, not a missing sign-in.

#include "app/ui/account/account_calls.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <stdexcept>

#include "qb_core/settings/credentials_store.hpp"
#include "qb_core/settings/secure_store.hpp"

namespace qb::app {
namespace {

namespace asio = boost::asio;

// A write API whose registration and deletion calls throw, while recover answers by its
// identifier, so one object serves both the failing and the working path.
class ThrowingWriteApi final : public AccountWriteApi {
 public:
  // Noted before the throw, so the test can see that the proxy was read and passed on even though
  // the call failed.
  std::optional<ProxyConfig> lastProxy;
  int deleteCalls = 0;
  asio::awaitable<WriteResult<Registration>> registerAccount(RegistrationForm,
                                                             std::optional<ProxyConfig> proxy) override {
    lastProxy = proxy;
    throw std::runtime_error("boom");
    // Never reached, but a co_return is what makes this function a coroutine. Without it the
    // exception would leave the call itself instead of coming out where the result is awaited.
    co_return WriteServerError{};
  }
  asio::awaitable<WriteResult<WriteNothing>> recover(std::string identifier,
                                                     std::optional<ProxyConfig>) override {
    // "ok" succeeds and any other identifier gives a server error with status 500.
    co_return identifier == "ok" ? WriteResult<WriteNothing>(WriteOk<WriteNothing>{})
                                 : WriteResult<WriteNothing>(WriteServerError{500, {}});
  }
  asio::awaitable<WriteResult<DeleteRequestResult>> deleteRequest(Credentials, bool, std::string,
                                                                  std::optional<ProxyConfig>) override {
    // Counted before the throw, so a failed call still shows that the API was asked.
    ++deleteCalls;
    throw std::runtime_error("boom");
    co_return WriteServerError{};
  }
  asio::awaitable<WriteResult<WriteNothing>> deleteCancel(Credentials, std::optional<ProxyConfig>) override {
    ++deleteCalls;
    throw std::runtime_error("boom");
    co_return WriteServerError{};
  }
  asio::awaitable<WriteResult<SupportUploadReceipt>> diagnosticsUpload(Credentials, SupportUploadRequest,
                                                                       std::optional<rt::CancelToken>,
                                                                       UploadProgress,
                                                                       std::optional<ProxyConfig>) override {
    co_return WriteServerError{};
  }
};

// Three calls are started, the loop is run, and the queued answers are run by hand. This keeps
// apart the moment a call finishes and the moment its page hears of it.
TEST(CoreAccountCalls, AnswersThroughThePagesQueueAndAThrowAsUnreachable) {
  asio::io_context core;
  auto api = std::make_shared<ThrowingWriteApi>();
  std::vector<std::function<void()>> queued;
  AccountCallDeps deps;
  deps.core = core.get_executor();
  deps.api = api;
  // The proxy is itself read by a coroutine on the core; its host is checked at the end against
  // what the API received.
  deps.proxy = []() -> asio::awaitable<std::optional<ProxyConfig>> {
    co_return ProxyConfig::parse("proxy.example.com:3128", std::nullopt, std::nullopt);
  };
  deps.login = [](std::string, std::string) -> asio::awaitable<LoginResult> {
    throw std::runtime_error("gone");
    co_return LoginOk{};
  };
  // Stands in for the pages' thread by storing each task until the test runs it.
  deps.toPages = [&](std::function<void()> task) { queued.push_back(std::move(task)); };
  AccountCalls calls = coreAccountCalls(std::move(deps));

  std::vector<std::string> answers;
  calls.registerAccount({}, [&](WriteResult<Registration> r) {
    answers.push_back(std::holds_alternative<WriteUnreachable>(r) ? "register unreachable"
                                                                  : "register other");
  });
  // The one call that succeeds, placed between two that throw: a failure must not stop or change
  // the calls around it.
  calls.recover("ok", [&](WriteResult<WriteNothing> r) {
    answers.push_back(std::holds_alternative<WriteOk<WriteNothing>>(r) ? "recover ok" : "recover other");
  });
  calls.login("ana", "pw", [&](LoginResult r) {
    answers.push_back(std::holds_alternative<AccountUnreachable>(r) ? "login unreachable" : "login other");
  });
  // Runs on the test's own thread and returns when no work is left, so every call has finished by
  // the next line.
  core.run();
  // Nothing reached the pages on the core thread itself.
  EXPECT_TRUE(answers.empty());
  // One task for each call; a call that never answered would show here as a smaller count.
  ASSERT_EQ(queued.size(), 3u);
  for (auto& task : queued) task();
  EXPECT_EQ(answers, (std::vector<std::string>{"register unreachable", "recover ok", "login unreachable"}));
  // Checked before it is dereferenced; empty would mean that registerAccount was never reached or
  // got no proxy.
  ASSERT_TRUE(api->lastProxy.has_value());
  EXPECT_EQ(api->lastProxy->host(), "proxy.example.com");
}

// "none", "unreachable" or "other".
template <class T>
std::string storedAnswerKind(const std::optional<WriteResult<T>>& answer) {
  if (!answer) return "none";
  return std::holds_alternative<WriteUnreachable>(*answer) ? "unreachable" : "other";
}

// Each case starts both deletion calls and expects the same kind of answer from both. "none" means
// that the API was not asked, which the call count confirms.
TEST(CoreAccountCalls, DeletionCallsAskNothingWithoutAStoreOrAPageAndAThrowIsUnreachable) {
  MemorySecureStore secrets;
  auto stored = std::make_shared<CredentialsStore>(secrets);
  // The login is saved for all cases, so "none" cannot come from missing credentials. `secrets` is
  // declared first because the store is built on it.
  stored->save(Credentials{"ana", "pw"});
  const struct {
    const char* name;
    bool withStore;
    bool pageOpen;
    const char* answer;
    int asked;
  } cases[] = {
      {"no store", false, true, "none", 0},
      {"the page closed before the call ran", true, false, "none", 0},
      {"a throwing call", true, true, "unreachable", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new loop for each case, as one that has run out of work would need a restart before it
    // could run again.
    asio::io_context core;
    auto api = std::make_shared<ThrowingWriteApi>();
    std::vector<std::function<void()>> queued;
    AccountCallDeps deps;
    deps.core = core.get_executor();
    deps.api = api;
    deps.credentials = c.withStore ? stored : nullptr;
    deps.toPages = [&](std::function<void()> task) { queued.push_back(std::move(task)); };
    AccountCalls calls = coreAccountCalls(std::move(deps));
    // Shared with the calls, which are started while it is still true. It takes the case's value
    // before the loop runs, so "page closed" means closed between the request and its turn on the
    // core.
    auto open = std::make_shared<std::atomic<bool>>(true);
    std::vector<std::string> answers;
    calls.deleteRequest(true, "typed", open, [&](std::optional<WriteResult<DeleteRequestResult>> a) {
      answers.push_back(storedAnswerKind(a));
    });
    calls.deleteCancel(
        open, [&](std::optional<WriteResult<WriteNothing>> a) { answers.push_back(storedAnswerKind(a)); });
    *open = c.pageOpen;
    core.run();
    EXPECT_TRUE(answers.empty());
    for (auto& task : queued) task();
    EXPECT_EQ(answers, (std::vector<std::string>{c.answer, c.answer}));
    // The throwing case expects 2, one for the request and one for the cancellation.
    EXPECT_EQ(api->deleteCalls, c.asked);
  }
}

}  // namespace
}  // namespace qb::app
