/*
 * Gathers the user name, the password and the proxy setting for a command, trying the sources in a
 * fixed order and stopping at the first usable one. Empty values count as missing throughout. The
 * user is settled first, because the keyring's password is used only if that user is the stored
 * one. When no source is left, secretFor either prompts or ends the command with a CliFailure.
 */
#include "cli/account/credentials.hpp"

#include "cli/print/terminal_text.hpp"
#include "cli/shell/cli_failure.hpp"
#include "cli/shell/exit_codes.hpp"
#include "qb_core/util/utf8_check.hpp"

namespace qb::cli {

namespace {

// A keyring that is absent, empty or throws gives the same answer, none, so the other sources
// still get their turn.
std::optional<std::string> storedUser(CliDeps& deps) {
  if (!deps.keyring) return std::nullopt;
  try {
    auto user = deps.keyring->read("username");
    if (user && !user->empty()) return user;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Lets credentialsFor serve commands that lack an option: it is looked up in the arguments only if
// the command declares it.
bool defines(const CommandSpec& spec, const std::string& option) {
  for (const auto& o : spec.options)
    if (o.name == option) return true;
  return false;
}

}  // namespace

std::optional<std::string> envValue(const CliDeps& deps, const std::string& name) {
  auto it = deps.env.find(name);
  if (it == deps.env.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::string secretFor(CommandContext& ctx, const std::string& label, const std::optional<std::string>& env) {
  if (env) {
    if (auto v = envValue(ctx.deps, *env)) return *v;
  }
  if (ctx.deps.console->interactive()) {
    auto answer = ctx.deps.console->prompt(label + ": ", true);
    if (!answer || answer->empty()) throw CliFailure(kExitUsage, "no " + label + " given", "empty_secret");
    return *answer;
  }
  const std::string hint =
      env && *env == "QB_PROXY_PASSWORD" ? "QB_PROXY_PASSWORD" : "--password-stdin or QB_PASSWORD";
  throw CliFailure(kExitUsage, "no terminal to ask for the " + label + "; use " + hint, "no_terminal");
}

// The user comes from --user, then QB_USER, then the keyring; the password from standard input,
// then QB_PASSWORD, the keyring and the prompt.
Credentials credentialsFor(CommandContext& ctx) {
  const bool fromStdin = defines(ctx.spec, "password-stdin") && ctx.args.flag("password-stdin");
  std::optional<std::string> userOption;
  if (defines(ctx.spec, "user")) userOption = ctx.args.value("user");
  // Read in every case: the stored password goes only with the stored user.
  auto stored = storedUser(ctx.deps);
  std::optional<std::string> user;
  if (userOption && !userOption->empty())
    user = userOption;
  else if (auto env = envValue(ctx.deps, "QB_USER"))
    user = env;
  else
    user = stored;
  if (!user)
    throw CliFailure(kExitNotLoggedIn,
                     "not logged in: run `quillbarrow login` (or set QB_USER and QB_PASSWORD)",
                     "not_logged_in");
  if (!isValidUtf8(*user)) throw UsageError("the user name is not valid UTF-8", ctx.usage());
  if (fromStdin) {
    auto line = ctx.deps.console->readStdinLine();
    if (!line || line->empty()) throw CliFailure(kExitUsage, "no password on standard input", "empty_secret");
    return {*user, *line};
  }
  if (auto env = envValue(ctx.deps, "QB_PASSWORD")) return {*user, *env};
  // With "one" stored and --user two, the stored password is passed over and the prompt follows.
  if (stored && *stored == *user && ctx.deps.keyring) {
    std::optional<std::string> password;
    try {
      password = ctx.deps.keyring->read("password");
    } catch (const std::exception&) {
      password.reset();
    }
    if (password && !password->empty()) return {*user, *password};
  }
  // No variable is named here because QB_PASSWORD was already tried above.
  return {*user, secretFor(ctx, "password for " + shownText(*user), std::nullopt)};
}

std::optional<ProxyConfig> proxyFor(CommandContext& ctx) {
  auto text = ctx.args.value("proxy");
  if (!text || text->empty()) return std::nullopt;
  try {
    (void)ProxyConfig::parse(*text);
  } catch (const ProxyConfigFormatException&) {
    throw UsageError("--proxy must be host:port", ctx.usage());
  }
  auto proxyUser = ctx.args.value("proxy-user");
  if (proxyUser && !proxyUser->empty()) {
    // The address was parsed once above, so a malformed --proxy fails before anyone is asked for a
    // password.
    auto password = secretFor(ctx, "proxy password", std::string("QB_PROXY_PASSWORD"));
    return ProxyConfig::parse(*text, *proxyUser, password);
  }
  return ProxyConfig::parse(*text, proxyUser);
}

}  // namespace qb::cli
