/*
 * Implements the login and account commands around one shared check, checkAccount, which returns
 * the account's facts or throws the failure that sets the exit code. Login collects the user and
 * password itself, checks them, and only then writes them to the keyring. Account takes them from
 * credentialsFor and stores nothing. Both print the facts as JSON and as lines for people.
 */
#include "cli/account/credentials.hpp"
#include "cli/print/account_output.hpp"
#include "cli/print/terminal_text.hpp"
#include "cli/shell/command_base.hpp"
#include "cli/shell/exit_codes.hpp"
#include "cli/shell/session_mark.hpp"
#include "qb_core/util/text_trim.hpp"
#include "qb_core/util/utf8_check.hpp"

namespace qb::cli {

namespace {

// The account check shared by login and account: the account's facts, or
// the failure that names what went wrong.
boost::asio::awaitable<AccountInfo> checkAccount(CommandContext& ctx, const Credentials& c,
                                                 std::optional<ProxyConfig> proxy,
                                                 const std::string& proxyText,
                                                 const std::string& unreachableTail) {
  auto login = co_await loginWithProxyFallback(*ctx.deps.accountApi, c.user, c.password, ctx.deps.checkProxy,
                                               ctx.args.flag("proxy-fallback"), std::move(proxy));
  // The caller supplies the text, since login must also say that nothing was checked or stored.
  if (std::holds_alternative<ProxyError>(login.result))
    throw CliFailure(kExitProxyFailed, proxyText, "proxy_failed");
  // The service answered and refused: it was reached.
  if (const auto* u = std::get_if<AccountUnreachable>(&login.result);
      u && u->cause.kind == FailureKind::http && u->cause.message == "HTTP 413")
    throw CliFailure(kExitFailed, ctx.deps.accountHost + " refused the request (HTTP 413, too large)",
                     "account_refused");
  // Must stay below the HTTP 413 test: that answer arrives as AccountUnreachable too and would
  // otherwise be reported as a service that could not be reached.
  if (std::holds_alternative<AccountUnreachable>(login.result))
    throw CliFailure(kExitFailed, "could not reach " + ctx.deps.accountHost + unreachableTail,
                     "account_unreachable");
  if (std::holds_alternative<InvalidCredentials>(login.result))
    throw CliFailure(kExitNotLoggedIn, "wrong username or password", "invalid_credentials");
  // The failures tested above have thrown by now; std::get would throw if the result held anything
  // but LoginOk.
  co_return std::get<LoginOk>(login.result).account;
}

// The user comes from the argument, then QB_USER, then a prompt; the keyring is not consulted,
// because this command is what fills it.
boost::asio::awaitable<int> runLogin(CommandContext& ctx) {
  std::optional<std::string> user;
  if (!ctx.args.positional.empty()) user = ctx.args.positional.front();
  if (!user || user->empty()) user = envValue(ctx.deps, "QB_USER");
  if (!user || user->empty()) {
    if (!ctx.deps.console->interactive()) throw UsageError("username required", ctx.usage());
    auto answer = ctx.deps.console->prompt("Username: ");
    // Only a typed answer is trimmed; a name from the argument or the environment is taken exactly
    // as given. No answer at all ends in the usage error below.
    if (answer) user = std::string(trimWhitespace(*answer));
    if (!user || user->empty()) throw UsageError("username required", ctx.usage());
  }
  // Checked before the password is read, so a bad name fails without a prompt.
  if (!isValidUtf8(*user)) throw UsageError("the user name is not valid UTF-8", ctx.usage());
  std::string password;
  if (ctx.args.flag("password-stdin")) {
    auto line = ctx.deps.console->readStdinLine();
    if (!line || line->empty()) throw CliFailure(kExitUsage, "no password on standard input", "empty_secret");
    password = *line;
  } else {
    password = secretFor(ctx, "password for " + shownText(*user), std::string("QB_PASSWORD"));
  }
  // Comes after the account's password, so if both have to be typed, the proxy's is asked for
  // second.
  auto proxy = proxyFor(ctx);
  // Named: g++ 12 mishandles a braced temporary inside a co_await.
  const Credentials credentials{*user, password};
  // Throws unless the login succeeded, so a failed check leaves the keyring and the session mark
  // as they were.
  auto account = co_await checkAccount(ctx, credentials, std::move(proxy),
                                       "the proxy failed; the credentials were not checked or stored",
                                       " to check the account; nothing was stored");
  ctx.deps.deleteState(kSessionMarkFile);

  // A keyring problem does not fail the login: `stored` and `reason` carry it to the output, and
  // the exit code stays kExitOk.
  bool stored = false;
  std::string reason;
  auto* keyring = ctx.deps.keyring.get();
  if (keyring && keyring->available()) {
    try {
      keyring->write("username", *user);
      keyring->write("password", password);
      // Reached only when both writes went through.
      stored = true;
    } catch (const KeyringException& e) {
      reason = e.message();
      // Neither half of the pair stays behind: an old password must never be
      // paired with the new user name.
      keyring->remove("password");
      keyring->remove("username");
    }
  } else if (auto why = keyring ? keyring->unavailableReason() : std::nullopt) {
    // available() has just run, and unavailableReason() explains that result; the general hint
    // below is for when it has no reason to give.
    reason = *why;
  } else {
    reason =
        "no keyring on this system (install libsecret-tools for secret-tool and a Secret Service such as "
        "gnome-keyring)";
  }
  boost::json::object map;
  map["loggedIn"] = true;
  map["stored"] = stored;
  // Copied after the two fields above, so a key of the same name in the account's facts would
  // replace them.
  for (const auto& [k, v] : accountJson(*user, account)) map[k] = v;
  std::vector<std::string> lines = {"Logged in as " + shownText(*user) + "."};
  auto facts = accountHuman(*user, account);
  // Skips the first line of accountHuman, as the "Logged in as" line takes its place; the list
  // must therefore hold at least one line.
  lines.insert(lines.end(), facts.begin() + 1, facts.end());
  lines.push_back(stored ? "Credentials stored in the " + keyring->name() + "."
                         : "Credentials NOT stored (" + reason +
                               "): set QB_USER and QB_PASSWORD, or enter the password at each command.");
  ctx.output().result(map, lines);
  co_return kExitOk;
}

// Credentials are settled before the proxy, so a user who is not logged in is told so before any
// proxy password is asked for.
boost::asio::awaitable<int> runAccount(CommandContext& ctx) {
  auto c = credentialsFor(ctx);
  auto proxy = proxyFor(ctx);
  auto account = co_await checkAccount(ctx, c, std::move(proxy), "the proxy failed", "");
  ctx.output().result(accountJson(c.user, account), accountHuman(c.user, account));
  co_return kExitOk;
}

}  // namespace

CommandSpec loginCommand() {
  CommandSpec spec;
  spec.name = "login";
  spec.help = "Check the account and store the credentials in the OS keyring.";
  spec.usageLine = "quillbarrow login [username] [--password-stdin]";
  spec.maxPositional = 1;
  spec.options = {{"password-stdin", 0, OptionSpec::Kind::flag,
                   "Read the password from the first line of standard input.", "", false, false}};
  // Added after the assignment above, which would otherwise overwrite them.
  for (auto& o : proxyOptions()) spec.options.push_back(o);
  spec.run = runLogin;
  return spec;
}

CommandSpec accountCommand() {
  CommandSpec spec;
  spec.name = "account";
  spec.help = "Show the account status, expiry and open sessions.";
  spec.options = proxyOptions();
  // credentialsFor looks in this list before it reads --user or --password-stdin, so what is added
  // here decides which of them count.
  for (auto& o : credentialOptions()) spec.options.push_back(o);
  spec.run = runAccount;
  return spec;
}

}  // namespace qb::cli
