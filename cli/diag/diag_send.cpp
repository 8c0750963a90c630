/*
 * Does the groundwork for sending diagnostics: reading the helper's logs and state, wording the
 * terms and the package list, making the upload id, writing the dry-run file and turning a failed
 * upload into an exit code. collectDiag leads the gathering: it reads the log sources one after
 * the other, then asks the helper for its state and probes the link. A source it cannot read is
 * listed with a reason, and a failed state call leaves a gap, so one failure does not end the run.
 * Texts are Romanian for "ro" and English for anything else.
 */
#include "cli/diag/diag_send.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "cli/shell/cli.hpp"
#include "helper/client/ipc_diag_logs.hpp"
#include "helper/client/ipc_error.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/stats/link_quality.hpp"
#include "qb_core/support/support_facts.hpp"
#include "qb_core/support/support_readers.hpp"
#include "qb_core/util/text_trim.hpp"
#include "qb_core/util/unique_fd.hpp"

namespace qb::cli {

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// An empty variable counts as unset, so LC_ALL="" lets LC_MESSAGES decide and an empty QB_USER
// lets the keyring answer.
std::optional<std::string> diagEnv(const CliEnv& env, const char* name) {
  auto it = env.find(name);
  if (it == env.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// Changes ASCII letters only and does not depend on the process locale; the bytes of UTF-8
// characters pass unchanged.
std::string diagLower(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Exactly one of part and missing is set. collectDiag relies on this when it dereferences missing
// after finding no part. tooSoon can be true only together with missing.
struct DiagLogRead {
  std::optional<SupportLogPart> part;
  std::optional<SupportMissingReason> missing;
  // The helper took a snapshot of this source moments ago (another send)
  // and gives a fresh one only after its window.
  bool tooSoon = false;
};

// How long the helper refuses a second snapshot of one source.
constexpr auto kDiagSnapshotWindow = std::chrono::seconds(10);

// The refusal is recognised by its code and by words in its message. If the helper's wording
// changes, collectDiag no longer waits and retries, and the source is listed with the reason
// `error`.
bool diagSnapshotTooSoon(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const helper::IpcError& e) {
    return e.code() == "bad_request" && e.message().find("taken just now") != std::string::npos;
  } catch (...) {
    return false;
  }
}

// Codes without a meaning of their own here, and exceptions that are not IpcError, become `error`.
// helperTooOld has a further effect: collectDiag then stops asking for the remaining sources.
SupportMissingReason diagLogFailureReason(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const helper::IpcError& e) {
    if (e.code() == "unknown_method") return SupportMissingReason::helperTooOld;
    if (e.code() == "forbidden") return SupportMissingReason::notPermitted;
    return SupportMissingReason::error;
  } catch (...) {
    return SupportMissingReason::error;
  }
}

// The whole log of one source; a stream past the guard is given up rather
// than held in memory.
asio::awaitable<DiagLogRead> diagReadSourceLog(std::shared_ptr<helper::HelperClient> link, std::string source,
                                               std::int64_t cap) {
  // Shared with the callback, which gets its own reference and so does not depend on this
  // coroutine's frame. The flag is read only after the stream has ended.
  auto truncated = std::make_shared<bool>(false);
  std::optional<rt::ByteStream> stream;
  std::vector<std::uint8_t> bytes;
  std::exception_ptr failure;
  bool tooLong = false;
  try {
    stream.emplace(helper::diagLogs(
        link, source, [truncated](const helper::DiagLogsInfo& info) { *truncated = info.truncated; }));
    for (;;) {
      auto chunk = co_await stream->next();
      if (!chunk) break;
      // Tested before the chunk is appended, so the buffer never grows past kSupportStreamGuard; a
      // log of exactly that size is still accepted.
      if (static_cast<std::int64_t>(bytes.size() + chunk->size()) > kSupportStreamGuard) {
        tooLong = true;
        break;
      }
      bytes.insert(bytes.end(), chunk->begin(), chunk->end());
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // A log that broke off is dropped whole: the bytes read so far are not returned. The stream is
  // still empty if diagLogs itself threw, hence the check before cancel. Excess length without an
  // exception is reported as `error`.
  if (tooLong || failure) {
    if (stream) stream->cancel();
    co_return DiagLogRead{std::nullopt, failure ? diagLogFailureReason(failure) : SupportMissingReason::error,
                          failure && diagSnapshotTooSoon(failure)};
  }
  SupportLogPart part;
  part.sourceId = std::move(source);
  part.bytes = std::move(bytes);
  // The cap is only passed along with the part; nothing is cut to it here.
  part.cap = cap;
  part.extension = "log";
  part.truncated = *truncated;
  co_return DiagLogRead{std::move(part), std::nullopt};
}

// A missing answer or key becomes JSON null, so the "versions" state has the same keys whether or
// not the helper replied.
bj::value helloField(const std::optional<bj::object>& map, std::string_view key) {
  if (!map) return nullptr;
  if (const auto* v = map->if_contains(key)) return *v;
  return nullptr;
}

std::string diagFixed(double value, int decimals) {
  std::array<char, 64> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%.*f", decimals, value);
  return buffer.data();
}

std::string diagErrorText(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

// An explicit "ro" or "en" wins. Otherwise the first non-empty variable decides alone, even when a
// later one says Romanian: LC_ALL=en_US with LANG=ro_RO gives "en", while LANG=ro_RO.UTF-8 on its
// own gives "ro".
std::string diagLang(const std::optional<std::string>& option, const CliEnv& env) {
  if (option && (*option == "ro" || *option == "en")) return *option;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = diagEnv(env, name)) return diagLower(*value).rfind("ro", 0) == 0 ? "ro" : "en";
  }
  return "en";
}

DiagStoredCredentials storedDiagCredentials(CliDeps& deps) {
  DiagStoredCredentials found;
  found.user = diagEnv(deps.env, "QB_USER");
  found.password = diagEnv(deps.env, "QB_PASSWORD");
  // The keyring fills only what the environment left open, each value separately, so QB_USER can
  // be paired with a stored password.
  if ((!found.user || !found.password) && deps.keyring) {
    try {
      if (!found.user) found.user = deps.keyring->read("username");
      if (!found.password) found.password = deps.keyring->read("password");
    } catch (const std::exception&) {
      // What was found stays; the rest is unknown.
    }
  }
  // An empty string from the keyring counts as not found; callers need only test whether a value
  // is present.
  if (found.user && found.user->empty()) found.user.reset();
  if (found.password && found.password->empty()) found.password.reset();
  return found;
}

asio::awaitable<DiagCollected> collectDiag(CliDeps& deps, std::shared_ptr<helper::HelperClient> link,
                                           const std::string& lang) {
  DiagCollected out;
  // Set once the helper does not know the log method; the next source is then marked too old
  // without another call.
  bool tooOld = false;
  bool waited = false;
  for (auto [source, cap] :
       {std::pair{"helper", kDiagHelperLogCap}, std::pair{"vpnclient", kDiagClientLogCap}}) {
    if (!link) {
      out.missing.push_back({source, SupportMissingReason::notRunning});
      continue;
    }
    if (tooOld) {
      out.missing.push_back({source, SupportMissingReason::helperTooOld});
      continue;
    }
    auto read = co_await diagReadSourceLog(link, source, cap);
    // At most one pause per run. If the helper log is refused, the code sleeps ten seconds and
    // reads it again, and the client log follows without a pause. A refusal after the pause is not
    // retried but listed as missing.
    if (read.tooSoon && !waited) {
      // One wait covers both sources: their snapshots were taken together.
      waited = true;
      const auto secs = std::to_string(kDiagSnapshotWindow.count());
      // Goes to the error stream, so standard output stays free for the command's result.
      deps.console->err(lang == "ro" ? "aștept " + secs + " s un instantaneu nou al jurnalelor"
                                     : "waiting " + secs + " s for a fresh log snapshot");
      co_await rt::sleepFor(kDiagSnapshotWindow);
      read = co_await diagReadSourceLog(link, source, cap);
    }
    if (read.part) {
      out.logs.push_back(std::move(*read.part));
      continue;
    }
    if (*read.missing == SupportMissingReason::helperTooOld) tooOld = true;
    out.missing.push_back({source, *read.missing});
  }

  std::optional<bj::object> hello;
  std::optional<bj::value> status;
  std::optional<bj::value> capabilities;
  if (link) {
    try {
      // Order matters when a call fails, because the later ones are skipped: if currentStatus
      // throws, the hello answer is kept while status and capabilities stay empty.
      auto answer = co_await link->call("hello");
      if (answer.is_object()) hello = answer.as_object();
      status = co_await link->call("currentStatus");
      capabilities = co_await link->call("capabilities");
    } catch (const std::exception&) {
      // What came before the failure is kept.
    }
  }

  // One reading of the clock serves both the UTC offset and the link sample, so the two states
  // describe the same moment.
  const auto now = deps.now ? deps.now() : std::chrono::system_clock::now();
  std::optional<bj::object> probe;
  // The probe is optional. With no probe function, a failed one or an empty result, the "network"
  // state is left out altogether.
  if (deps.linkProbe) {
    try {
      probe = co_await deps.linkProbe();
    } catch (const std::exception&) {
      probe.reset();
    }
  }

  bj::object app;
  app["version"] = kCliVersion;
  app["build"] = kDiagBuild;
  app["dist"] = "website";
  app["variant"] = "cli";
  bj::object versions;
  versions["app"] = std::move(app);
  versions["helper"] = helloField(hello, "version");
  versions["protocol"] = helloField(hello, "protocol");
  versions["os"] = deps.os;
  versions["os_version"] = deps.osVersion;
  out.states.push_back({"versions", std::move(versions), std::nullopt});

  bj::object device;
  device["form"] = "desktop";
  device["locale"] = lang;
  device["utc_offset_min"] = supportUtcOffsetMinutes(now);
  out.states.push_back({"device", std::move(device), std::nullopt});

  if (probe) {
    bj::object network;
    network["link_now"] =
        LinkSample::fromMap(*probe, std::chrono::floor<std::chrono::microseconds>(now)).toJson();
    out.states.push_back({"network", std::move(network), std::nullopt});
  }
  // One of the two answers is enough for this state, and the other is then written as null; with
  // neither, the state is omitted.
  if (status || capabilities) {
    bj::object engine;
    engine["currentStatus"] = status ? *status : bj::value(nullptr);
    engine["capabilities"] = capabilities ? *capabilities : bj::value(nullptr);
    out.states.push_back({"status", std::move(engine), std::nullopt});
  }
  co_return out;
}

// Units are steps of 1024, with one decimal below 10 KB and none from there to 1 MB: 1536 gives
// "1.5 KB", 10240 gives "10 KB" and 1048576 gives "1.0 MB".
std::string diagSizeText(std::int64_t bytes) {
  const auto n = static_cast<double>(bytes);
  if (bytes < 1048576) return diagFixed(n / 1024, bytes < 10240 ? 1 : 0) + " KB";
  return diagFixed(n / 1048576, 1) + " MB";
}

// Works from the manifest of the finished package, so the user sees what was really packed. Odd
// entries do not stop it: those that are no objects are skipped, a missing text becomes empty, and
// a size that is no integer is shown as "0.0 KB".
std::vector<std::string> diagPackageList(const bj::object& manifest, const std::string& lang) {
  const bool ro = lang == "ro";
  std::vector<std::string> lines = {ro ? "Pachetul:" : "The package:"};
  auto text = [](const bj::object& entry, std::string_view key) -> std::string {
    const auto* v = entry.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  if (const auto* files = manifest.if_contains("files"); files && files->is_array()) {
    for (const auto& f : files->as_array()) {
      if (!f.is_object()) continue;
      const auto* bytes = f.as_object().if_contains("bytes");
      std::int64_t n = bytes && bytes->is_int64() ? bytes->as_int64() : 0;
      lines.push_back("  " + text(f.as_object(), "path") + " (" + diagSizeText(n) + ")");
    }
  }
  if (const auto* missing = manifest.if_contains("missing"); missing && missing->is_array()) {
    for (const auto& m : missing->as_array()) {
      if (!m.is_object()) continue;
      lines.push_back("  " + text(m.as_object(), "source") + ": " +
                      (ro ? "nu e pe acest dispozitiv" : "not on this device") + " (" +
                      text(m.as_object(), "reason") + ")");
    }
  }
  return lines;
}

// Both lists are built once and kept for the life of the process, so the returned reference stays
// valid. They have to say the same in both languages, because agreeing to either sends the same
// consent version.
const std::vector<std::string>& diagTerms(const std::string& lang) {
  static const std::vector<std::string> en = {
      "Send diagnostics to support",
      "",
      "What we send: the logs of this app and of its VPN components on this device, your connection history "
      "from Diagnostics, Automatic's decisions, your app settings (without passwords), the app and system "
      "versions, the device type, and the quality of your Wi-Fi or mobile connection (signal strength, "
      "connection type and speed; never the network's name). Plus the note you write below, if you write "
      "one.",
      "What we remove first: passwords, keys and session tokens; your account name and email in the logs; IP "
      "and MAC addresses; your proxy's address and user name; server addresses (replaced by short codes).",
      "Why: only to investigate the problem you report, such as disconnects.",
      "Who sees it: Quillbarrow support staff, on your account's page in our admin. We don't share it and "
      "don't use it for marketing or profiling.",
      "How long: deleted automatically after 30 days. If your case needs more time, support can keep one "
      "package for up to 90 days. You can see and delete your packages in your account on our website, and "
      "they are deleted when you delete your account. Not kept in backups.",
      "It is sent only from your signed-in account, over an encrypted connection.",
  };
  static const std::vector<std::string> ro = {
      "Trimite diagnosticul la suport",
      "",
      "Ce trimitem: jurnalele acestei aplicații și ale componentelor VPN de pe acest dispozitiv, istoricul "
      "conexiunilor din Diagnostic, deciziile modului Automat, setările aplicației (fără parole), versiunile "
      "aplicației și ale sistemului, tipul dispozitivului și calitatea conexiunii Wi-Fi sau de date mobile "
      "(puterea semnalului, tipul și viteza conexiunii; niciodată numele rețelei). Plus nota scrisă mai jos, "
      "dacă scrii una.",
      "Ce eliminăm înainte: parolele, cheile și tokenurile de sesiune; numele contului și e-mailul din "
      "jurnale; adresele IP și MAC; adresa și utilizatorul proxy-ului; adresele serverelor (înlocuite cu "
      "coduri scurte).",
      "De ce: doar ca să investigăm problema semnalată, de exemplu deconectările.",
      "Cine vede: echipa de suport Quillbarrow, în pagina contului tău din panoul nostru de administrare. Nu "
      "le dăm nimănui și nu le folosim pentru marketing sau profilare.",
      "Cât timp: se șterg automat după 30 de zile. Dacă e nevoie de mai mult timp pentru cazul tău, suportul "
      "poate păstra un pachet până la 90 de zile. Îți vezi și îți ștergi pachetele din contul tău de pe "
      "site, "
      "iar ele se șterg când îți ștergi contul. Nu se păstrează în copiile de siguranță.",
      "Se trimit doar din contul tău autentificat, printr-o conexiune criptată.",
  };
  return lang == "ro" ? ro : en;
}

// Accepts y, yes, d and da in any case and with spaces around them, whatever the chosen language.
// No answer, an empty line or any other word means no, so " Da " agrees and "yep" does not.
bool diagAnswerIsYes(const std::optional<std::string>& answer) {
  if (!answer) return false;
  const std::string a = diagLower(std::string(trimWhitespace(*answer)));
  return a == "y" || a == "yes" || a == "d" || a == "da";
}

// Maps each failed outcome to the exit code and the short reason given in the result: 3 for
// credentials, 4 for an account that may not send, 5 for a limit, 6 for network or server trouble,
// 7 for a refused package. Calling it with a success is a programming error and throws
// std::logic_error.
CliFailure diagUploadFailure(const WriteResult<SupportUploadReceipt>& result, const std::string& siteHost) {
  if (std::holds_alternative<WriteOk<SupportUploadReceipt>>(result)) throw std::logic_error("not a failure");
  if (const auto* refused = std::get_if<WriteRefused>(&result)) {
    const std::string& reason = refused->error;
    if (reason == "invalid_credentials")
      return {3, "the site did not accept the stored credentials: run `quillbarrow login` again", reason};
    // These refusals concern the account or its consent, so another package would not help; every
    // other reason falls through to code 7.
    for (const char* unavailable :
         {"not_found", "consent_required", "consent_outdated", "account_not_eligible", "forbidden"})
      if (reason == unavailable)
        return {4, "sending diagnostics is not available for this account (" + reason + ")", reason};
    return {7, "the site refused the package (" + reason + ")", reason};
  }
  if (const auto* limited = std::get_if<WriteRateLimited>(&result)) {
    std::string message = "limit reached";
    if (limited->limit) message += " (per " + *limited->limit + ")";
    return {5, message + ": try again later", "rate_limited"};
  }
  if (const auto* server = std::get_if<WriteServerError>(&result))
    return {6, "couldn't send now (HTTP " + std::to_string(server->status) + "): try again later",
            "service_unavailable"};
  if (std::holds_alternative<WriteUnreachable>(result))
    return {6, "couldn't reach " + siteHost + ": try again later", "unreachable"};
  // The upload never answers field errors; should the service do so, it is a
  // refusal of the package.
  return {7, "the site refused the package (invalid)", "invalid"};
}

// Produces a random UUID in its usual text form: sixteen random bytes, of which six bits are then
// fixed to mark version and variant.
std::string randomUploadId(RandomSource& random) {
  std::array<std::uint8_t, 16> b{};
  random.fill(b);
  // The upper half of byte 6 becomes the version digit 4, so 0xAB turns into 0x4B. The top two
  // bits of byte 8 become binary 10, so 0xFF turns into 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters
    // in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

// Leaves either the complete file or none: after any failure past the open, the new file is
// removed and std::system_error is thrown.
void writePrivateFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  // Created private and exclusive in one step: no moment with a wider mode,
  // no existing file or planted link written through.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Thrown before the clean-up below can apply, so a file that already existed under this name is
  // not deleted.
  if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), path);
  // Keeps the first error, because later calls such as close and unlink can overwrite errno.
  int error = 0;
  // The umask may only have narrowed the mode; make it exactly 600.
  if (::fchmod(fd.get(), 0600) != 0) error = errno;
  std::size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from `done`; an interrupted call
  // is simply repeated. A failed fchmod skips the loop.
  while (!error && done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // EINVAL means that this kind of file cannot be synced, which is not a failed write.
  if (!error && ::fsync(fd.get()) != 0 && errno != EINVAL) error = errno;
  // Closed by hand because a late write error may appear only here; release() keeps UniqueFd from
  // closing the descriptor a second time.
  if (::close(fd.release()) != 0 && !error) error = errno;
  if (error) {
    ::unlink(path.c_str());
    throw std::system_error(error, std::generic_category(), path);
  }
}

// Takes the first non-empty PRETTY_NAME, without its pair of matching quotes. If the file cannot
// be read or has no such line, the kernel's name and release stand in, and an empty string is
// returned if that fails too.
std::string systemOsVersion() {
  std::ifstream release("/etc/os-release");
  std::string line;
  while (std::getline(release, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string value = line.substr(12);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (!value.empty()) return value;
  }
  struct utsname name {};
  if (::uname(&name) == 0) return std::string(name.sysname) + " " + name.release;
  return "";
}

// The message of a file-system failure without the path that std::system_error
// puts in front of it.
std::string diagSystemMessage(const std::system_error& e) { return diagErrorText(e.code().value()); }

}  // namespace qb::cli
