/*
 * Runs the login and account commands from argument list to exit code and printed text, with the
 * account service, keyring, console and state files replaced by fakes. Each case sets up a fresh
 * fixture, scripts the service's answer and the credential sources, runs the command, and then
 * checks the output, the requests the service saw and what is left in storage. The cases cover
 * where the user name and password come from, which failures leave stored data alone, and how an
 * account is printed as text and as JSON.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "cli/tests/cli_fakes.hpp"
#include "qb_core/account/account_api.hpp"

namespace qb::cli {
namespace {

using testing::FakeCli;
namespace bj = boost::json;

// The account service as a script: what each sign-in answers, and what it saw.
class ScriptedAccountApi : public AccountApi {
 public:
  ScriptedAccountApi() : AccountApi(DeviceInfo{}) {}
  LoginResult answer = LoginOk{};
  struct Seen {
    std::string user, password;
    bool proxied;
  };
  std::vector<Seen> seen;

  boost::asio::awaitable<LoginResult> login(std::string user, std::string password,
                                            std::optional<ProxyConfig> proxy,
                                            std::optional<rt::LoopClock::duration>) override {
    // Recorded before the answer is given, so sign-ins that are scripted to fail are seen too. Of
    // the proxy just its presence is kept, and the time limit is ignored.
    seen.push_back({user, password, proxy.has_value()});
    co_return answer;
  }
};

// The raw text and the parsed date name the same day, 5 April 2026. The text output prints the
// date as 05.04.2026, while the JSON carries both forms.
AccountInfo sampleAccount() {
  AccountInfo a;
  a.status = AccountStatus::nearExpiration;
  a.expirationRaw = "2026-04-05 00:00:00";
  a.expiration =
      std::chrono::year_month_day(std::chrono::year(2026), std::chrono::month(4), std::chrono::day(5));
  a.sessions = 2;
  return a;
}

// A fake command line with a scripted account service that accepts the sign-in unless a test
// changes the answer. The proxy check captures this object to count its calls, so a copy's check
// would still count on the original.
struct AccountCli : FakeCli {
  std::shared_ptr<ScriptedAccountApi> api = std::make_shared<ScriptedAccountApi>();
  int proxyChecks = 0;
  AccountCli() {
    deps.accountApi = api;
    deps.accountHost = "www.quillbarrow.net";
    deps.checkProxy = [this](ProxyConfig) -> boost::asio::awaitable<ProxyCheck> {
      ++proxyChecks;
      co_return ProxyCheck::ok;
    };
    api->answer = LoginOk{sampleAccount()};
  }
};

TEST(CliLogin, StoresThePairAndPrintsTheAccount) {
  AccountCli cli;
  // An older pair and session mark are in place first, so the test can tell replacing from merely
  // adding.
  cli.keyring->entries = {{"username", "old"}, {"password", "oldpw"}};
  cli.state["cli-session.json"] = "{}";
  // The carriage return stands for a line ending from a Windows-style pipe. It must not become
  // part of the password.
  cli.console->input = {"pw\r"};
  EXPECT_EQ(cli.run({"login", "ann", "--password-stdin"}), 0);
  EXPECT_EQ(cli.console->outText,
            "Logged in as ann.\nStatus:     Near expiration\nExpires:    05.04.2026\nSessions:   2 open\n"
            "Credentials stored in the Test keyring.\n");
  EXPECT_EQ(cli.api->seen.front().password, "pw");
  EXPECT_EQ(cli.keyring->entries,
            (std::map<std::string, std::string>{{"username", "ann"}, {"password", "pw"}}));
  EXPECT_TRUE(cli.state.empty()) << "the old session mark is dropped";

  // The second run takes both values from the environment and prints one JSON line, with the
  // expiry as a date and as the raw text.
  AccountCli json;
  json.deps.env = {{"QB_USER", "ann"}, {"QB_PASSWORD", "envpw"}};
  EXPECT_EQ(json.run({"--json", "login"}), 0);
  EXPECT_EQ(
      json.console->outText,
      "{\"loggedIn\":true,\"stored\":true,\"username\":\"ann\",\"status\":\"nearExpiration\",\"expires\":"
      "\"2026-04-05\",\"expirationRaw\":\"2026-04-05 00:00:00\",\"sessions\":2}\n");
  EXPECT_EQ(json.api->seen.front().password, "envpw");
}

TEST(CliLogin, WithoutAKeyringOrWhenItFailsNothingHalfIsKept) {
  AccountCli none;
  none.keyring->isAvailable = false;
  none.deps.env = {{"QB_USER", "ann"}, {"QB_PASSWORD", "pw"}};
  // A missing keyring does not fail the login: the account was checked, so the exit code is 0 and
  // the text says how to go on without stored credentials.
  EXPECT_EQ(none.run({"login"}), 0);
  EXPECT_TRUE(
      none.console->outText.ends_with("Credentials NOT stored (no keyring on this system (install "
                                      "libsecret-tools for secret-tool and a Secret "
                                      "Service such as gnome-keyring)): set QB_USER and QB_PASSWORD, or "
                                      "enter the password at each command.\n"))
      << none.console->outText;

  // The password's write fails after the user name's: neither the new user
  // name nor the old password stays.
  AccountCli half;
  half.keyring->entries = {{"username", "old"}, {"password", "oldpw"}};
  half.keyring->failWrites = {"password"};
  half.deps.env = {{"QB_USER", "ann"}, {"QB_PASSWORD", "pw"}};
  // The exit code stays 0 because the sign-in itself worked; the JSON field tells that nothing was
  // stored.
  EXPECT_EQ(half.run({"login", "--json"}), 0);
  EXPECT_EQ(bj::parse(half.console->outText).at("stored"), false);
  EXPECT_TRUE(half.keyring->entries.empty());
}

// Each failure has its own exit code, reason and message: 3 for wrong credentials, 1 for an
// account service that is unreachable or refuses, 6 for the proxy. An unreachable service and an
// HTTP refusal share the code 1 and differ in the reason.
TEST(CliLogin, AccountFailuresStoreNothingAndKeepTheMark) {
  struct Case {
    LoginResult answer;
    int code;
    std::string reason;
    std::string message;
  };
  const std::vector<Case> cases = {
      {InvalidCredentials{"no"}, 3, "invalid_credentials", "wrong username or password"},
      {AccountUnreachable{AccountFailure{FailureKind::timeout, "t"}}, 1, "account_unreachable",
       "could not reach www.quillbarrow.net to check the account; nothing was stored"},
      {ProxyError{407, "proxy"}, 6, "proxy_failed",
       "the proxy failed; the credentials were not checked or stored"},
      // Reached, and refused: not "could not reach".
      {AccountUnreachable{AccountFailure{FailureKind::http, "HTTP 413"}}, 1, "account_refused",
       "www.quillbarrow.net refused the request (HTTP 413, too large)"},
  };
  for (const auto& c : cases) {
    AccountCli cli;
    cli.api->answer = c.answer;
    cli.keyring->entries = {{"username", "old"}};
    cli.state["cli-session.json"] = "{}";
    cli.deps.env = {{"QB_USER", "ann"}, {"QB_PASSWORD", "pw"}};
    EXPECT_EQ(cli.run({"login", "--json", "--no-proxy-fallback"}), c.code);
    auto err = bj::parse(cli.console->outText).at("error");
    EXPECT_EQ(err.at("reason"), c.reason.c_str());
    EXPECT_EQ(err.at("message"), c.message.c_str());
    // One entry was there before the run and one is there after it, so no password was added. The
    // state file likewise survives a failed sign-in.
    EXPECT_EQ(cli.keyring->entries.size(), 1u);
    EXPECT_EQ(cli.state.size(), 1u);
  }
}

// Each case lacks a usable user name, password or proxy setting and must end with code 2 before
// anything is sent. An empty input queue means the end of input, while a queue holding an empty
// string means an empty line; with the password read from standard input both give the same
// message. A name of blanks counts as no name.
TEST(CliLogin, UserAndPasswordSourcesAndTheirRefusals) {
  struct Case {
    std::vector<std::string> args;
    CliEnv env;
    bool terminal;
    std::deque<std::optional<std::string>> input;
    int code;
    std::string errorText;
  };
  const std::vector<Case> cases = {
      {{"login"}, {}, false, {}, 2, "quillbarrow: username required\n\n"},
      {{"login"},
       {{"QB_USER", "ann"}},
       false,
       {},
       2,
       "quillbarrow: no terminal to ask for the password for ann; use --password-stdin or QB_PASSWORD\n"},
      {{"login", "ann", "--password-stdin"},
       {},
       false,
       {""},
       2,
       "quillbarrow: no password on standard input\n"},
      {{"login", "ann", "--password-stdin"},
       {},
       false,
       {},
       2,
       "quillbarrow: no password on standard input\n"},
      {{"login"}, {}, true, {"  "}, 2, "quillbarrow: username required\n\n"},
      {{"login"}, {}, true, {" ann ", ""}, 2, "quillbarrow: no password for ann given\n"},
      {{"login", "ann", "--proxy", "nohost"},
       {{"QB_PASSWORD", "p"}},
       false,
       {},
       2,
       "quillbarrow: --proxy must be host:port\n\n"},
      {{"login", "ann", "--proxy", "h:3128", "--proxy-user", "pu"},
       {{"QB_PASSWORD", "p"}},
       false,
       {},
       2,
       "quillbarrow: no terminal to ask for the proxy password; use QB_PROXY_PASSWORD\n"},
  };
  for (const auto& c : cases) {
    AccountCli cli;
    cli.deps.env = c.env;
    cli.console->terminal = c.terminal;
    cli.console->input = c.input;
    EXPECT_EQ(cli.run(c.args), c.code) << c.errorText;
    // Compares just the start of the error text, as long as the expected message, so more text
    // after it does not matter.
    EXPECT_EQ(cli.console->errText.substr(0, c.errorText.size()), c.errorText);
    EXPECT_TRUE(cli.api->seen.empty()) << "nothing is sent before the input is complete";
  }

  // A prompt for both, the password without echo; the proxy password from
  // the environment.
  AccountCli prompted;
  prompted.console->terminal = true;
  // The fake prompt hands the line over unchanged, unlike its standard input reader. The command
  // itself therefore has to turn this name into "ann", and the blanks around the proxy address
  // have to go as well.
  prompted.console->input = {" ann\r", "secret"};
  prompted.deps.env = {{"QB_PROXY_PASSWORD", "pp"}};
  EXPECT_EQ(prompted.run({"login", "--proxy", " h:3128 ", "--proxy-user", "pu"}), 0);
  EXPECT_EQ(prompted.console->prompts, (std::vector<std::string>{"Username: ", "password for ann: "}));
  EXPECT_EQ(prompted.api->seen.front().user, "ann");
  EXPECT_EQ(prompted.api->seen.front().password, "secret");
  EXPECT_TRUE(prompted.api->seen.front().proxied);
  // The proxy is checked once for the whole command.
  EXPECT_EQ(prompted.proxyChecks, 1);
}

// The keyring holds ann's password throughout. Naming ann explicitly still uses it, but another
// user needs a password from the environment or standard input. For carl there is neither, so the
// command stops with code 2 instead of sending ann's password under his name.
TEST(CliAccount, TheStoredPasswordGoesOnlyWithTheStoredUser) {
  struct Case {
    std::vector<std::string> args;
    CliEnv env;
    std::deque<std::optional<std::string>> input;
    int code;
    // What the service must have seen; left empty where the command fails before it signs in.
    std::string user, password;
  };
  const std::vector<Case> cases = {
      {{"account"}, {}, {}, 0, "ann", "stored"},
      {{"account", "--user", "bob"}, {{"QB_PASSWORD", "bobpw"}}, {}, 0, "bob", "bobpw"},
      {{"account", "--user", "bob", "--password-stdin"}, {}, {"bobpw\r"}, 0, "bob", "bobpw"},
      {{"account"}, {{"QB_USER", "carl"}}, {}, 2, "", ""},  // no terminal for carl's password
      {{"account", "--user", "ann"}, {}, {}, 0, "ann", "stored"},
  };
  for (const auto& c : cases) {
    AccountCli cli;
    cli.keyring->entries = {{"username", "ann"}, {"password", "stored"}};
    cli.deps.env = c.env;
    cli.console->input = c.input;
    EXPECT_EQ(cli.run(c.args), c.code) << c.args.size();
    if (c.code != 0) {
      EXPECT_TRUE(cli.api->seen.empty());
      continue;
    }
    ASSERT_EQ(cli.api->seen.size(), 1u);
    EXPECT_EQ(cli.api->seen[0].user, c.user);
    EXPECT_EQ(cli.api->seen[0].password, c.password);
  }

  // With an empty keyring and no environment there is no user at all, which is code 3 and not the
  // usage code 2.
  AccountCli nobody;
  EXPECT_EQ(nobody.run({"account", "--json"}), 3);
  EXPECT_EQ(bj::parse(nobody.console->outText).at("error").at("reason"), "not_logged_in");

  AccountCli text;
  text.deps.env = {{"QB_USER", "ann"}, {"QB_PASSWORD", "pw"}};
  auto raw = sampleAccount();
  // An expiry that could not be parsed: the text output falls back to the raw words, and the JSON
  // gives null for the date so that a reader does not take the words for one.
  raw.expiration.reset();
  raw.expirationRaw = "soon";
  text.api->answer = LoginOk{raw};
  EXPECT_EQ(text.run({"account"}), 0);
  EXPECT_EQ(text.console->outText,
            "Account:    ann\nStatus:     Near expiration\nExpires:    soon\nSessions:   2 open\n");
  AccountCli json;
  json.deps.env = text.deps.env;
  json.api->answer = LoginOk{raw};
  EXPECT_EQ(json.run({"account", "--json"}), 0);
  EXPECT_EQ(bj::parse(json.console->outText).at("expires"), nullptr);

  AccountCli proxyFail;
  proxyFail.deps.env = text.deps.env;
  // A proxy error without an HTTP status ends with the same code 6 as the 407 in the login cases.
  proxyFail.api->answer = ProxyError{std::nullopt, "x"};
  EXPECT_EQ(proxyFail.run({"account", "--no-proxy-fallback"}), 6);
  EXPECT_EQ(proxyFail.console->errText, "quillbarrow: the proxy failed\n");
}

}  // namespace
}  // namespace qb::cli
