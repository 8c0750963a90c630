/*
 * Runs `diag send`: gathers logs and facts of this device, packs them redacted, then uploads the
 * package or, with --dry-run, writes it to the current folder. A real send signs in first, so a
 * refused account stops the run before any log is read, and the sign-in supplies the consent
 * version, the size limit and the choice of route. Collecting and packing are the same for both
 * paths. The terms, the file list and the question come before the upload. Expected failures leave
 * as CliFailure, which carries the exit code.
 */
#include <boost/json/array.hpp>
#include <exception>
#include <system_error>

#include "cli/account/credentials.hpp"
#include "cli/diag/diag_send.hpp"
#include "cli/print/terminal_text.hpp"
#include "cli/shell/cli.hpp"
#include "cli/shell/command.hpp"
#include "cli/shell/command_base.hpp"
#include "cli/shell/exit_codes.hpp"
#include "qb_core/servers/vpn_server.hpp"
#include "qb_core/support/support_facts.hpp"
#include "qb_core/support/support_redactor.hpp"

namespace qb::cli {

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

constexpr const char* kNoStoredCredentials =
    "quillbarrow: warning: no stored credentials; the package is scrubbed of addresses and of what the "
    "helper "
    "knew, but not of your account name or password: check it before you share it";

// After diagSignIn the user, password and cap are all set, and the upload part of runDiagSend
// dereferences them without checking. In a dry run only user and password can be set, and either
// may be missing, so code shared by both paths must allow for empty fields.
struct DiagAccount {
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<ProxyConfig> proxy;
  std::optional<SupportUploadCap> cap;
  bool direct = false;  // the sign-in bypassed the failed proxy; so does the upload
};

// This command's own meanings of the credential failures: only "not logged
// in" and the keyring keep their codes, anything else is a usage problem.
Credentials diagCredentials(CommandContext& ctx) {
  try {
    return credentialsFor(ctx);
  } catch (const CliFailure& f) {
    // Any other exit code from credentialsFor becomes kExitDiagUsage here, while message and
    // reason pass through unchanged.
    const int code =
        f.exitCode() == kExitNotLoggedIn || f.exitCode() == kExitKeyring ? f.exitCode() : kExitDiagUsage;
    throw CliFailure(code, f.message(), f.reason());
  } catch (const KeyringException& e) {
    throw CliFailure(kExitKeyring, "keyring error: " + e.message(), "keyring");
  }
}

asio::awaitable<DiagAccount> diagSignIn(CommandContext& ctx) {
  DiagAccount account;
  const Credentials c = diagCredentials(ctx);
  account.user = c.user;
  account.password = c.password;
  account.proxy = proxyFor(ctx);
  // The fallback may sign in without the configured proxy; login.proxyBypassed tells whether it
  // did, and account.direct carries that to the upload.
  auto login = co_await loginWithProxyFallback(*ctx.deps.accountApi, c.user, c.password, ctx.deps.checkProxy,
                                               ctx.args.flag("proxy-fallback"), account.proxy);
  if (std::holds_alternative<ProxyError>(login.result))
    throw CliFailure(6, "the proxy failed", "proxy_failed");
  if (std::holds_alternative<AccountUnreachable>(login.result))
    throw CliFailure(6, "could not reach " + ctx.deps.accountHost, "account_unreachable");
  if (std::holds_alternative<InvalidCredentials>(login.result))
    throw CliFailure(3, "wrong username or password: run `quillbarrow login` again", "invalid_credentials");
  // The three failing outcomes have been thrown above, so LoginOk is what remains; std::get would
  // throw on anything else. A new login outcome needs its own branch before this line.
  account.cap = std::get<LoginOk>(login.result).account.supportUpload;
  // A good login is not enough: an account without an upload cap ends here with exit code 4,
  // before anything is collected.
  if (!account.cap)
    throw CliFailure(4, "sending diagnostics is not available for this account yet", "not_available");
  account.direct = login.proxyBypassed;
  co_return account;
}

// Lists what the redactor must hide. The account name and password can be empty in a dry run, and
// then they cannot be searched for, which is why runDiagSend prints a warning in that case.
SupportRedactorInputs diagRedactorInputs(const CliDeps& deps, const DiagAccount& account) {
  SupportRedactorInputs in;
  in.accountName = account.user;
  in.homeDirs = {envValue(deps, "HOME"), envValue(deps, "USERPROFILE")};
  in.secrets.push_back(account.password);
  if (account.proxy) {
    in.proxyUser = account.proxy->username();
    in.secrets.push_back(account.proxy->password());
    const std::string& host = account.proxy->host();
    in.secrets.emplace_back(host + ":" + std::to_string(account.proxy->port()));
    // The host with its port is always added, the bare host only if it has a dot or colon. So
    // "proxy.lan" on port 8080 adds both "proxy.lan:8080" and "proxy.lan", while "proxy" adds just
    // "proxy:8080": the bare word could also be ordinary log text.
    if (host.find_first_of(".:") != std::string::npos) in.secrets.emplace_back(host);
  }
  for (const auto& server : builtinServers()) in.serverHosts.emplace_back(server.host);
  return in;
}

// Opens the helper link, collects, and closes the link whether or not collecting failed. A failed
// open is no error: collectDiag gets a null link and lists the logs as not running.
asio::awaitable<DiagCollected> diagCollectOverLink(CommandContext& ctx, const std::string& lang) {
  std::shared_ptr<helper::HelperClient> link;
  try {
    link = co_await openEngine(ctx.deps, false, ctx.socket);
  } catch (const std::exception&) {
    // No helper: its logs and status are listed as missing.
    link.reset();
  }
  std::exception_ptr failure;
  DiagCollected collected;
  try {
    collected = co_await collectDiag(ctx.deps, link, lang);
  } catch (...) {
    // C++ does not allow co_await inside a catch handler, so the exception is kept here and thrown
    // again after the link is closed.
    failure = std::current_exception();
  }
  if (link) {
    // An error while closing is dropped so that it replaces neither the collected data nor the
    // failure kept above.
    try {
      co_await link->close();
    } catch (const std::exception&) {
      // The link is gone either way.
    }
  }
  if (failure) std::rethrow_exception(failure);
  co_return collected;
}

// Without a cap, as in a dry run, the consent version and size limit come from the fallback
// constants. The packager's clock and redactor factory refer to deps and names by reference, so
// building has to finish inside this call. It runs before any upload, which makes "nothing was
// sent" in the error true.
SupportPackage diagBuildPackage(CommandContext& ctx, const DiagAccount& account, DiagCollected collected,
                                const std::string& uploadId, const std::string& lang) {
  CliDeps& deps = ctx.deps;
  const auto now = deps.now();
  SupportPackageInput input;
  input.uploadId = uploadId;
  input.consentVersion = account.cap ? account.cap->terms : kDiagConsentFallback;
  input.app = {kCliVersion, kDiagBuild, deps.os, "website", "cli"};
  input.device = {"desktop", "", deps.osVersion, "", lang, supportUtcOffsetMinutes(now)};
  input.logs = std::move(collected.logs);
  input.states = std::move(collected.states);
  input.missing = std::move(collected.missing);
  const SupportRedactorInputs names = diagRedactorInputs(deps, account);
  const SupportPackager packager([&deps] { return deps.now(); });
  try {
    return packager.build(input, account.cap ? account.cap->maxBytes : kDiagMaxBytesFallback,
                          [&names] { return std::make_unique<SupportRedactor>(names); });
  } catch (const SupportPackageException& e) {
    const std::string name(supportPackageErrorName(e.error()));
    throw CliFailure(7, "the package could not be built (" + name + "); nothing was sent", name);
  }
}

int diagWriteDryRun(CommandContext& ctx, const SupportPackage& package, const std::string& uploadId,
                    std::vector<std::string> lines) {
  const std::string path = ctx.deps.cwd() + "/qb-diag-" + uploadId + ".zip";
  try {
    ctx.deps.writeFile(path, package.zip);
  } catch (const std::system_error& e) {
    // diagSystemMessage leaves the path out of the system's text, because the message already
    // names it.
    throw CliFailure(7, "could not write " + path + ": " + diagSystemMessage(e), "write_failed");
  }
  bj::array files;
  // Copies just the paths from the manifest for the JSON result; entries that are no objects or
  // have no path are left out.
  if (const auto* list = package.manifest.if_contains("files"); list && list->is_array())
    for (const auto& f : list->as_array())
      if (const auto* p = f.is_object() ? f.as_object().if_contains("path") : nullptr) files.push_back(*p);
  bj::object map;
  map["sent"] = false;
  map["dryRun"] = true;
  map["path"] = path;
  map["bytes"] = static_cast<std::int64_t>(package.zip.size());
  map["files"] = std::move(files);
  lines.push_back("Written to " + path + " (not sent).");
  ctx.output().result(map, lines);
  return kExitOk;
}

asio::awaitable<int> runDiagSend(CommandContext& ctx) {
  CliDeps& deps = ctx.deps;
  auto langOption = ctx.args.value("lang");
  // Checked before credentials, helper or network are touched, so a mistyped language costs
  // nothing.
  if (langOption && *langOption != "ro" && *langOption != "en")
    throw UsageError("\"" + shownText(*langOption) + "\" is not an allowed value for option \"lang\".",
                     ctx.usage());
  const std::string lang = diagLang(langOption, deps.env);
  const bool dryRun = ctx.args.flag("dry-run");
  const Output output = ctx.output();

  DiagAccount account;
  if (dryRun) {
    // The dry run reads stored credentials for redaction only and never signs in, so missing ones
    // lead to a note and not to a failure.
    auto stored = storedDiagCredentials(deps);
    account.user = stored.user;
    account.password = stored.password;
    if (!account.user || !account.password) output.note(kNoStoredCredentials);
  } else {
    account = co_await diagSignIn(ctx);
  }

  DiagCollected collected = co_await diagCollectOverLink(ctx, lang);
  for (const auto& m : collected.missing) {
    if (m.reason != SupportMissingReason::notPermitted) continue;
    output.note(
        lang == "ro"
            ? "quillbarrow: jurnalele serviciului VPN sunt doar pentru utilizatorul ultimei sesiuni VPN: "
              "conectează-te o dată din acest cont sau rulează comanda ca administrator"
            : "quillbarrow: the VPN service's logs are kept for the user of the last VPN session: connect "
              "once from this account, or run the command as administrator");
    // One note is enough even when both logs were refused for this reason.
    break;
  }

  // One id serves the package, the dry-run file name and the upload request; making a second one
  // would leave the package and the request with different ids.
  const std::string uploadId = deps.uploadId ? deps.uploadId() : randomUploadId();
  const SupportPackage package = diagBuildPackage(ctx, account, std::move(collected), uploadId, lang);
  std::vector<std::string> lines = diagPackageList(package.manifest, lang);
  if (dryRun) co_return diagWriteDryRun(ctx, package, uploadId, std::move(lines));

  // What will be sent, before the question; in JSON mode standard output
  // keeps only the result.
  auto show = [&](const std::string& line) { ctx.json ? deps.console->err(line) : deps.console->out(line); };
  for (const auto& line : diagTerms(lang)) show(line);
  show("");
  for (const auto& line : lines) show(line);

  // --yes skips the question alone, since the terms and the list are already printed. Without it a
  // run with no terminal stops with exit code 2 instead of waiting for an answer that cannot come.
  if (!ctx.args.flag("yes")) {
    if (!deps.console->interactive())
      throw CliFailure(2, "not sent: no terminal to ask; run again with --yes to agree", "consent_required");
    if (!diagAnswerIsYes(deps.console->prompt("Send? [y/N] "))) throw CliFailure(2, "not sent", "declined");
  }

  SupportUploadRequest request;
  request.uploadId = uploadId;
  // The cap is present here: the dry run has returned, and diagSignIn throws without one. The same
  // terms value went into the package as its consent version, so both must keep coming from the
  // cap.
  request.consentVersion = account.cap->terms;
  request.note = ctx.args.value("note").value_or("");
  request.noteLimit = account.cap->noteMax;
  request.lang = lang;
  request.os = deps.os;
  request.dist = "website";
  request.variant = "cli";
  request.version = kCliVersion;
  request.build = kDiagBuild;
  request.zip = std::make_shared<const std::vector<std::uint8_t>>(package.zip);
  const qb::Credentials credentials{*account.user, *account.password};
  // If the sign-in had to go around the proxy, the upload does too; otherwise it uses the
  // configured proxy, if there is one.
  std::optional<ProxyConfig> proxy = account.direct ? std::nullopt : account.proxy;
  auto result = co_await deps.upload(credentials, std::move(request), std::move(proxy));
  // Every outcome but WriteOk is turned into a CliFailure, so the success output below is reached
  // only with a receipt.
  const auto* ok = std::get_if<WriteOk<SupportUploadReceipt>>(&result);
  if (!ok) throw diagUploadFailure(result, deps.accountHost);

  const std::string& reference = ok->value.reference;
  bj::object map;
  map["sent"] = true;
  map["reference"] = reference;
  map["duplicate"] = ok->value.duplicate;
  output.result(
      map,
      {lang == "ro"
           ? "Trimis. Referința " + reference + ". Menționeaz-o când scrii la " + deps.supportEmail + "."
           : "Sent. Reference " + reference + ". Mention it when you write to " + deps.supportEmail + "."});
  co_return kExitOk;
}

}  // namespace

// The handler belongs to the `send` subcommand; `diag` itself gets none and only groups it. `send`
// is moved into the parent at the end, so it must be complete before that.
CommandSpec diagCommand() {
  CommandSpec send;
  send.name = "send";
  send.help =
      "Send the logs of the VPN components of this device to Quillbarrow support (after showing what is sent "
      "and asking).";
  send.usageLine = "quillbarrow diag send [--note TEXT] [--lang ro|en] [--yes] [--dry-run]";
  // These numbers repeat by hand what the functions above and diagUploadFailure throw, so a
  // changed exit code has to be changed here as well.
  send.usageFooter =
      "\nExit codes: 0 sent (or the --dry-run file written), 2 not agreed, 3 not logged in / credentials "
      "refused, 4 not available for this account, 5 limit reached, 6 network or site unavailable, 7 the "
      "package could not be built or was refused, 10 keyring error, 64 bad command line. Details: "
      "docs/cli.md.";
  send.options = {
      {"note", 0, OptionSpec::Kind::value, "What happened and when (sent with it).", "", false, false},
      {"lang", 0, OptionSpec::Kind::value, "Language of the terms (default: the locale).", "ro|en", false,
       false},
      {"yes", 0, OptionSpec::Kind::flag, "Agree without the question (the terms are still printed).", "",
       false, false},
      {"dry-run", 0, OptionSpec::Kind::flag,
       "Write the redacted package to the current folder instead of sending it (no login, no network).", "",
       false, false},
  };
  for (auto& o : proxyOptions()) send.options.push_back(o);
  send.run = runDiagSend;
  CommandSpec spec;
  spec.name = "diag";
  spec.help = "Diagnostics for Quillbarrow support.";
  spec.subcommands.push_back(std::move(send));
  return spec;
}

}  // namespace qb::cli
