#pragma once

// The pure pieces of driving `vpncmd`: argument lists, command scripts, the
// splitting of a script transcript into per-command results, the CSV record
// reader and the readers of the lists the client prints. Every reader matches
// the client's English texts (the helper forces English at start) and none
// fails on unexpected text: it gives the value that means "nothing found".

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "helper/softether/tunnel_status.hpp"
#include "qb_core/util/ascii.hpp"
#include "qb_core/util/redactor.hpp"

namespace qb::helper {

// One line of a command script.
struct VpncmdLine {
  std::string text;
  bool mayFail = false;
  bool operator==(const VpncmdLine&) const = default;
};

// One command of a script transcript.
// Decisions read ok and errorCode, which come from the unmasked transcript;
// command and error are masked, for the texts that leave the helper.
struct VpncmdStepResult {
  std::string command;  // arguments masked by the redactor
  bool ok = false;
  std::optional<std::string> error;  // absent when ok
  std::optional<int> errorCode;      // of the unmasked failure line
};

// Argument lists of one run.
// vpncmd dials this address, never a name: "localhost" may resolve to [::1]
// first, where anyone can listen on the client's port while the client
// holds only 127.0.0.1 and 0.0.0.0, and the port check judges only what a
// dial to this address reaches.
inline constexpr std::string_view kVpncmdHost = "127.0.0.1";
std::vector<std::string> vpncmdCsvArgs(const std::vector<std::string>& command);
std::vector<std::string> vpncmdFileArgs(std::string_view scriptPath);
std::string scriptToFileContent(const std::vector<VpncmdLine>& lines);
std::string vpncmdQuote(std::string_view text);
std::vector<std::string> nicSetMacCommand(std::string_view mac);

// Transcript readers.
// Whether a run reached the client: vpncmd printed its connection banner.
bool vpncmdReachedClient(std::string_view output);
// The index of the first script line that is exactly `text`.
std::optional<std::size_t> firstLineIndex(const std::vector<VpncmdLine>& lines, std::string_view text);
std::vector<VpncmdStepResult> parseScriptOutput(std::string_view output, const Redactor& redactor);
bool scriptSucceeded(const std::vector<VpncmdLine>& lines, const std::vector<VpncmdStepResult>& results);
std::optional<int> vpncmdErrorCode(const std::optional<std::string>& text);
bool accountDeleted(const std::vector<VpncmdLine>& lines, const std::vector<VpncmdStepResult>& results);
bool accountDeleteFailed(const std::vector<VpncmdLine>& lines, const std::vector<VpncmdStepResult>& results);
std::optional<std::string> importedAccountName(std::string_view output);
// The first two lines of a run's output that mention an error, redacted.
std::string vpncmdBrief(std::string_view output, const Redactor& redactor);
std::vector<VpncmdLine> buildDeleteAccountsScript(const std::vector<std::string>& names);

// CSV and word readers.
std::vector<std::string> parseCsvRecord(std::string_view line);
std::map<std::string, long long> parsePairs(std::string_view text);
std::map<std::string, std::string> parseWords(std::string_view text, const std::set<std::string>& allowed);

// List readers; each takes the whole standard output of one CSV run.
TunnelPhase parseAccountListPhase(std::string_view output);
bool parseAccountListAnswered(std::string_view output);
bool accountListIsEnglish(std::string_view output);
bool nicListContains(std::string_view output);
std::optional<bool> nicListEnabled(std::string_view output);
std::optional<std::string> nicListMac(std::string_view output);
std::vector<std::string> parseCertListIds(std::string_view output);
std::vector<VpncmdLine> buildCaSyncScript(const std::vector<std::string>& ids,
                                          const std::vector<std::string>& paths);
int caSyncAdded(const std::vector<VpncmdLine>& lines, const std::vector<VpncmdStepResult>& results);

// Client log and error codes.
std::optional<TunnelFailure> lastFailureInLog(const std::vector<std::string>& lines);
std::string errorCodeForFailure(const std::optional<TunnelFailure>& failure, bool proxied);

// Shared small text helpers of this folder.
std::string rtrimAscii(std::string_view text);
// Lines of `text` split at "\n" (a text without one is one line).
std::vector<std::string_view> splitLines(std::string_view text);

}  // namespace qb::helper
