#include "app/log/log_scrub.hpp"

#include <memory>
#include <mutex>

#include "qb_core/support/support_redactor.hpp"
#include "qb_core/util/qb_addr_tag.hpp"
#include "qb_core/util/redact_pattern.hpp"
#include "qb_core/util/redactor.hpp"

namespace qb::app {

namespace {

using detail::applyStep;
using detail::blank;
using detail::Match;
using detail::nonBlank;
using detail::RedactPattern;

// The user information of a URL runs up to the last "@" before the host, so
// "user:pw@" goes whole and no part of a password stays in the line.
struct ScrubPatterns {
  std::unique_ptr<const RedactPattern> url = RedactPattern::compileFixed(
      "([a-z][a-z0-9+.-]*://)((?:" + nonBlank("/?#") + ")*@)?((?:" + nonBlank("/:?#") + ")+)",
      RedactPattern::kCaseless);
  std::unique_ptr<const RedactPattern> hostKey = RedactPattern::compileFixed(
      "(\\b(?:host|address|hostname)" + blank() + "*[:=]" + blank() + "*)([A-Za-z0-9.-]+\\.[A-Za-z]{2,})", 0);
};

const ScrubPatterns& patterns() {
  static const ScrubPatterns kPatterns;
  return kPatterns;
}

// The secrets the log masks: the app registers them from any thread (the
// core thread signs in, the GUI thread reads a form), so they are guarded.
struct LogSecrets {
  std::mutex mutex;
  Redactor redactor{ShortNameCase::ignore};
};

LogSecrets& logSecrets() {
  static LogSecrets secrets;
  return secrets;
}

std::string scrubbed(std::string_view input) {
  std::string text;
  {
    auto& secrets = logSecrets();
    std::lock_guard lock(secrets.mutex);
    text = secrets.redactor.redactForLog(input);
  }
  std::string spare;
  const auto& fixed = patterns();
  applyStep(*fixed.url, text, spare, [](const Match& m, std::string& out) {
    out.append(m.group(1));
    out.append(qbAddrTag(m.group(3)));
  });
  SupportRedactor support;
  text = support.scrub(text);
  applyStep(*fixed.hostKey, text, spare, [](const Match& m, std::string& out) {
    out.append(m.group(1));
    out.append(qbAddrTag(m.group(2)));
  });
  return text;
}

}  // namespace

std::string scrubLogText(std::string_view text) noexcept {
  try {
    return scrubbed(text);
  } catch (...) {
    // Out of memory at worst: nothing of a text that could not be scrubbed
    // may reach the log.
    return std::string(Redactor::kMask);
  }
}

void registerLogSecret(std::optional<std::string_view> secret) {
  auto& secrets = logSecrets();
  std::lock_guard lock(secrets.mutex);
  secrets.redactor.add(secret);
}

void registerLogName(std::optional<std::string_view> name) {
  auto& secrets = logSecrets();
  std::lock_guard lock(secrets.mutex);
  secrets.redactor.addName(name);
}

}  // namespace qb::app
