// The controller's work that needs no controller: names and texts of its
// states, the pending store's form of a request, the background package
// build, the reading of an upload's failure and what the redactor hides.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>
#include <variant>

#include "qb_core/runtime/completer.hpp"
#include "qb_core/support/support_redactor.hpp"
#include "qb_core/support/support_upload_controller.hpp"

namespace qb {

namespace asio = boost::asio;

namespace {

// Looked up by the enumerator's numeric value, so the order must match the declaration of
// SupportPhase. A phase inserted in only one of the two places shifts the names after it.
constexpr std::string_view kPhaseNames[] = {"surveying", "ready",     "unsent", "collecting",
                                            "redacting", "uploading", "sent",   "failed"};
// Same rule as above, for the declaration order of SupportFailure.
constexpr std::string_view kFailureNames[] = {"signInAgain", "notAvailable", "consentOutdated", "notEligible",
                                              "limitDay",    "limitMonth",   "limit",           "unavailable",
                                              "tooLarge",    "redaction",    "generic"};

// The result is a view into the caller's text, so it is valid only as long as that text is. For "
// a:1 " first is 1 and last is 3, which gives the three characters "a:1"; a text of blanks alone
// gives an empty view.
std::string_view trimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

}  // namespace

// There is no range check: a value cast from an unchecked integer would read outside the table.
std::string_view supportPhaseName(SupportPhase phase) noexcept {
  return kPhaseNames[static_cast<std::size_t>(phase)];
}

std::string_view supportFailureName(SupportFailure failure) noexcept {
  return kFailureNames[static_cast<std::size_t>(failure)];
}

std::string supportPhaseText(SupportPhase phase) {
  return "SupportPhase." + std::string(supportPhaseName(phase));
}

std::string supportFailureText(SupportFailure failure) {
  return "SupportFailure." + std::string(supportFailureName(failure));
}

bool supportPhaseBusy(SupportPhase phase) noexcept {
  return phase == SupportPhase::collecting || phase == SupportPhase::redacting ||
         phase == SupportPhase::uploading;
}

SupportPendingRequest supportPendingRequestOf(const SupportUploadRequest& r) {
  // Filled by position, so this list must follow the field order of SupportPendingRequest; two
  // neighbours of the same type could change places without a compile error. The last {} is the
  // zip, filled below.
  SupportPendingRequest p{r.uploadId, r.consentVersion, r.note,    r.noteLimit, r.lang,     r.os,
                          r.dist,     r.variant,        r.version, r.build,     r.deviceId, {}};
  // Copies the bytes, since the request only shares them. A request without a zip leaves an empty
  // vector.
  if (r.zip) p.zip = *r.zip;
  return p;
}

SupportUploadRequest supportUploadRequestOf(SupportPendingRequest p) {
  SupportUploadRequest r;
  r.uploadId = std::move(p.uploadId);
  r.consentVersion = std::move(p.consentVersion);
  r.note = std::move(p.note);
  r.noteLimit = p.noteLimit;
  r.lang = std::move(p.lang);
  r.os = std::move(p.os);
  r.dist = std::move(p.dist);
  r.variant = std::move(p.variant);
  r.version = std::move(p.version);
  r.build = std::move(p.build);
  r.deviceId = std::move(p.deviceId);
  // The bytes are moved, not copied, into one shared read-only buffer. The pointer is set even for
  // an empty zip, so a null zip does not come back as null from a round trip through the pending
  // form.
  r.zip = std::make_shared<const std::vector<std::uint8_t>>(std::move(p.zip));
  return r;
}

SupportPackage SupportPackJob::run() const {
  const SupportPackager packager([] { return std::chrono::system_clock::now(); });
  SupportRedactorInputs names;
  for (const auto& s : secrets) names.secrets.emplace_back(s);
  names.accountName = accountName;
  names.proxyUser = proxyUser;
  for (const auto& h : homeDirs) names.homeDirs.emplace_back(h);
  for (const auto& h : serverHosts) names.serverHosts.emplace_back(h);
  // The factory refers to the local names, so it must not be kept beyond this call.
  return packager.build(input, maxZipBytes, [&names] { return std::make_unique<SupportRedactor>(names); });
}

// The job is taken by value, so nothing of the caller's has to outlive the wait. The result
// travels from the worker through a posted handler to the completer, which wakes this coroutine.
asio::awaitable<SupportPackage> supportDefaultPackRunner(SupportPackJob job) {
  auto executor = co_await asio::this_coro::executor;
  // Touched only on the loop; the worker only carries it back there.
  auto done = std::make_shared<rt::Completer<SupportPackage>>();
  // While the worker runs, the loop may have nothing else queued. The guard counts as outstanding
  // work, so that the loop's run() does not return before the result is posted.
  auto keepLoop = asio::make_work_guard(executor);
  // The thread is detached and never joined, so it owns all it uses. Dropping the waiting
  // coroutine does not stop it: the job runs to its end and the shared completer stays alive for
  // the handler.
  std::thread([job = std::move(job), done, executor, keepLoop = std::move(keepLoop)]() mutable {
    // Starts out holding an empty package and is overwritten on both paths below. An exception
    // leaving the thread function would end the process, so a failure is kept here as a value.
    std::variant<SupportPackage, std::exception_ptr> result;
    try {
      result = job.run();
    } catch (...) {
      result = std::current_exception();
    }
    // Posted rather than completed here, because the completer may be used only on the loop's
    // side.
    asio::post(executor, [done = std::move(done), result = std::move(result),
                          keepLoop = std::move(keepLoop)]() mutable {
      if (result.index() == 0)
        done->complete(std::move(std::get<0>(result)));
      else
        done->fail(std::get<1>(result));
      // Released last, once the result has been handed over.
      keepLoop.reset();
    });
  }).detach();
  co_return co_await done->wait();
}

// A receipt would also fall through to generic, so the caller has to test for success before
// asking.
SupportFailure supportFailureOf(const WriteResult<SupportUploadReceipt>& result) {
  if (const auto* refused = std::get_if<WriteRefused>(&result)) {
    const std::string& code = refused->error;
    if (code == "invalid_credentials") return SupportFailure::signInAgain;
    if (code == "not_found") return SupportFailure::notAvailable;
    if (code == "consent_required" || code == "consent_outdated") return SupportFailure::consentOutdated;
    if (code == "account_not_eligible" || code == "forbidden") return SupportFailure::notEligible;
    if (code == "payload_too_large") return SupportFailure::tooLarge;
    // A code not listed above still ends as a failure the screen can show.
    return SupportFailure::generic;
  }
  if (const auto* limited = std::get_if<WriteRateLimited>(&result)) {
    if (limited->limit == "day") return SupportFailure::limitDay;
    if (limited->limit == "month") return SupportFailure::limitMonth;
    // A limit whose period is neither "day" nor "month" is reported without a period.
    return SupportFailure::limit;
  }
  if (std::holds_alternative<WriteUnreachable>(result) || std::holds_alternative<WriteServerError>(result))
    return SupportFailure::unavailable;
  return SupportFailure::generic;
}

std::vector<std::string> supportProxySecrets(std::string_view setting) {
  const std::string_view text = trimBlanks(setting);
  if (text.empty()) return {};
  // The last colon is the one that splits: in "[::1]:8080" it is at index 5 and the host is
  // "[::1]". A colon at index 0 has no host before it and does not count as a port separator.
  const auto colon = text.rfind(':');
  const bool hasPort = colon != std::string_view::npos && colon >= 1;
  const std::string_view host = hasPort ? text.substr(0, colon) : text;
  const bool looksLikeAddress = host.find_first_of(".:") != std::string_view::npos;
  std::vector<std::string> out;
  if (hasPort || looksLikeAddress) {
    out.emplace_back(text);
    if (looksLikeAddress && host != text) out.emplace_back(host);
  }
  return out;
}

std::vector<std::string> supportHomeDirs() {
  std::vector<std::string> out;
  for (const char* name : {"HOME", "USERPROFILE", "LOCALAPPDATA", "APPDATA"}) {
    // Copied at once, since the pointer from getenv may not survive a later change of the
    // environment.
    if (const char* value = std::getenv(name)) out.emplace_back(value);
  }
  return out;
}

std::vector<std::string> supportServerHosts(const std::vector<VpnServer>& builtins,
                                            const std::optional<ServerDirectory>& directory) {
  std::vector<std::string> out;
  // The linear search keeps first-seen order without a second container. The comparison is exact,
  // so names that differ only in case are both kept.
  auto add = [&out](const std::string& text) {
    if (text.empty()) return;
    for (const auto& seen : out)
      if (seen == text) return;
    out.push_back(text);
  };
  for (const auto& server : builtins) {
    add(server.host);
    if (server.tlsName) add(*server.tlsName);
  }
  if (directory) {
    for (const auto& server : directory->servers()) {
      if (server.ip) add(*server.ip);
      add(server.tlsName);
      for (const auto& endpoint : server.endpoints) {
        add(endpoint.dial);
        add(endpoint.tlsName);
      }
      for (const auto& cdn : server.cdnEndpoints) {
        add(cdn.tlsName);
        for (const auto& host : cdn.hosts) add(host);
      }
    }
  }
  return out;
}

std::vector<std::string> supportRegisteredSecrets(const std::vector<std::optional<std::string>>& candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates)
    if (c && c->size() >= 3) out.push_back(*c);
  return out;
}

}  // namespace qb
