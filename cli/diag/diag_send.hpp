#pragma once

// The pieces of `diag send`: the language of its texts, the credentials that
// only tell the redactor what to remove, what it collects from the helper and
// the machine, the package list it prints, the consent answer, the upload's
// failures, the upload id and the private dry-run file.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cli/shell/cli_failure.hpp"
#include "cli/shell/deps.hpp"
#include "helper/client/helper_client.hpp"
#include "qb_core/account/account_write_result.hpp"
#include "qb_core/support/support_package.hpp"
#include "qb_core/util/secure_random.hpp"

namespace qb::cli {

inline constexpr const char* kDiagBuild = "102";
inline constexpr const char* kDiagConsentFallback = "2026-12-01";
inline constexpr std::int64_t kDiagMaxBytesFallback = 8388608;
inline constexpr std::int64_t kDiagHelperLogCap = 4194304;
inline constexpr std::int64_t kDiagClientLogCap = 2097152;

// "ro" or "en": the --lang value, else the first non-empty of LC_ALL,
// LC_MESSAGES and LANG ("ro" when it starts with "ro", any case).
std::string diagLang(const std::optional<std::string>& option, const CliEnv& env);

struct DiagStoredCredentials {
  std::optional<std::string> user;
  std::optional<std::string> password;
};

// QB_USER / QB_PASSWORD, else the keyring's entries; a failing keyring read
// ends the lookups. Never fails.
DiagStoredCredentials storedDiagCredentials(CliDeps& deps);

struct DiagCollected {
  std::vector<SupportLogPart> logs;
  std::vector<SupportStatePart> states;
  std::vector<SupportMissing> missing;
};

// The helper's and the VPN client's logs, the helper's hello, status and
// capabilities, one link sample and the client's facts. Without a link both
// logs are missing as not running.
boost::asio::awaitable<DiagCollected> collectDiag(CliDeps& deps, std::shared_ptr<helper::HelperClient> link,
                                                  const std::string& lang);

// "0.5 KB", "10 KB", "1.5 MB".
std::string diagSizeText(std::int64_t bytes);

// "The package:" and a line per file and per missing source.
std::vector<std::string> diagPackageList(const boost::json::object& manifest, const std::string& lang);

// The terms as printed, line by line.
const std::vector<std::string>& diagTerms(const std::string& lang);

// "y", "yes", "d" or "da", trimmed, any case.
bool diagAnswerIsYes(const std::optional<std::string>& answer);

// The failure of a result that is not a receipt; throws std::logic_error
// "not a failure" for a receipt.
CliFailure diagUploadFailure(const WriteResult<SupportUploadReceipt>& result, const std::string& siteHost);

// A random version-4 UUID in lower case.
std::string randomUploadId(RandomSource& random = secureRandom());

// Creates `path` (never an existing file, never through a link) with mode
// 600 and writes the bytes; on a failure after the creation the file is
// removed again. Throws std::system_error.
void writePrivateFile(const std::string& path, const std::vector<std::uint8_t>& bytes);
// The system's message of such a failure, without the path.
std::string diagSystemMessage(const std::system_error& e);

// The operating system's name and version ("PRETTY_NAME" of os-release,
// else the kernel's name and release).
std::string systemOsVersion();

}  // namespace qb::cli
