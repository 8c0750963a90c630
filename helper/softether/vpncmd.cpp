/*
 * Builds vpncmd arguments and scripts, and turns the tool's text output into values the driver can
 * decide on. Script builders return lists of VpncmdLine; scriptToFileContent() joins them for the
 * file, parseScriptOutput() cuts the output into one result per prompt, and the checks pair line i
 * with result i, so both lists must come from the same run. CSV answers pass through csvRows() to
 * the row finders and from there to the account and adapter parsers. The functions keep no state
 * between calls, and the matching relies on the client's English texts.
 */
#include "helper/softether/vpncmd.hpp"

#include <algorithm>
#include <charconv>
#include <regex>

#include "qb_core/util/ascii.hpp"

namespace qb::helper {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The whole text must be a number: "12a", a lone "+" and a value too large for long long give
// none. The plus sign is skipped by hand because from_chars does not accept one.
std::optional<long long> wholeNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  long long value = 0;
  const char* begin = text.data();
  if (*begin == '+') ++begin;
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || begin == end) return std::nullopt;
  return value;
}

// Yields no empty words. The views point into the given text, which must outlive them.
std::vector<std::string_view> splitBlankRuns(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isAsciiBlank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !isAsciiBlank(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Keeps empty parts and returns at least one: "a==b" split at '=' gives "a", "" and "b", which is
// why the pair parsers can insist on exactly two parts.
std::vector<std::string_view> splitAt(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// Parses line by line, so a quoted field cannot span lines. Trailing blanks are cut first, or they
// would end up in the last field.
std::vector<std::vector<std::string>> csvRows(std::string_view output) {
  std::vector<std::vector<std::string>> rows;
  for (auto line : splitLines(output)) rows.push_back(parseCsvRecord(rtrimAscii(line)));
  return rows;
}

// The status text of the first "QB" row of an account list.
std::optional<std::string> accountQbStatus(std::string_view output) {
  for (auto& row : csvRows(output)) {
    if (row.size() >= 2 && row[0] == "QB") return row[1];
  }
  return std::nullopt;
}

// The first "VPN" row after the NIC list's header.
std::optional<std::vector<std::string>> nicVpnRow(std::string_view output) {
  // Rows before the header are skipped, so without that exact header text no adapter is found.
  bool header = false;
  for (auto& row : csvRows(output)) {
    if (!header) {
      if (!row.empty() && row[0] == "Virtual Network Adapter Name") header = true;
      continue;
    }
    if (row.size() >= 3 && row[0] == "VPN") return row;
  }
  return std::nullopt;
}

// Skips blank lines and the "command - " line that introduces a command's output, to reach the
// line that tells the reason.
std::string firstFailureLine(std::string_view text) {
  for (auto line : splitLines(text)) {
    auto trimmed = trimAscii(line);
    if (!trimmed.empty() && !contains(trimmed, "command - ")) return std::string(trimmed);
  }
  return "unknown error";
}

// The command word stays unmasked because accountDeleteFailed() compares it; everything from the
// first blank on goes through the redactor.
std::string redactArguments(const std::string& command, const Redactor& redactor) {
  auto pos = std::find_if(command.begin(), command.end(), isAsciiBlank);
  if (pos == command.end()) return command;
  auto at = static_cast<std::size_t>(pos - command.begin());
  return command.substr(0, at) + redactor.redact(std::string_view(command).substr(at));
}

}  // namespace

std::string rtrimAscii(std::string_view text) {
  std::size_t e = text.size();
  while (e > 0 && isAsciiBlank(text[e - 1])) --e;
  return std::string(text.substr(0, e));
}

std::vector<std::string_view> splitLines(std::string_view text) { return splitAt(text, '\n'); }

std::vector<std::string> vpncmdCsvArgs(const std::vector<std::string>& command) {
  std::vector<std::string> args{std::string(kVpncmdHost), "/CLIENT", "/CSV", "/CMD"};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

std::vector<std::string> vpncmdFileArgs(std::string_view scriptPath) {
  return {std::string(kVpncmdHost), "/CLIENT", "/IN:" + std::string(scriptPath)};
}

// The last command gets a newline too; an empty list gives a single newline.
std::string scriptToFileContent(const std::vector<VpncmdLine>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i].text;
  }
  out += '\n';
  return out;
}

// Doubles inner quotes: a"b becomes "a""b".
std::string vpncmdQuote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::vector<std::string> nicSetMacCommand(std::string_view mac) {
  return {"NicSetSetting", "VPN", "/MAC:" + std::string(mac)};
}

bool vpncmdReachedClient(std::string_view output) { return contains(output, "Connected to VPN Client"); }

// Compares the whole line, so the quoting of the name matters to the callers.
std::optional<std::size_t> firstLineIndex(const std::vector<VpncmdLine>& lines, std::string_view text) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].text == text) return i;
  }
  return std::nullopt;
}

// A prompt line opens a step and the lines up to the next prompt are its output; text before the
// first prompt is dropped. A bare prompt at the end adds a result with an empty command, which
// does no harm to the pairing because it comes after the script's own lines.
std::vector<VpncmdStepResult> parseScriptOutput(std::string_view output, const Redactor& redactor) {
  static constexpr std::string_view kPrompt = "VPN Client>";
  std::vector<VpncmdStepResult> results;
  std::optional<std::string> current;
  std::string buffer;
  // Runs at each prompt and once more after the last line, since the final step has no prompt to
  // end it. Before the first prompt it just empties the buffer.
  auto close = [&] {
    if (current) {
      VpncmdStepResult step;
      step.command = redactArguments(*current, redactor);
      step.ok = contains(buffer, "The command completed successfully.");
      if (!step.ok) {
        // The code is read before masking: a secret that happens to stand in
        // the failure line must not change what the helper decides.
        const std::string failure = firstFailureLine(buffer);
        step.errorCode = vpncmdErrorCode(failure);
        step.error = redactor.redact(failure);
      }
      results.push_back(std::move(step));
    }
    buffer.clear();
  };
  for (auto raw : splitLines(output)) {
    auto line = rtrimAscii(raw);
    if (startsWith(line, kPrompt)) {
      close();
      current = trimAscii(std::string_view(line).substr(kPrompt.size()));
      continue;
    }
    if (current) {
      buffer.append(raw);
      buffer += '\n';
    }
  }
  close();
  return results;
}

// A required line without a result counts as failed, which covers a run that broke off early. A
// script made up of mayFail lines passes whatever its results.
bool scriptSucceeded(const std::vector<VpncmdLine>& lines, const std::vector<VpncmdStepResult>& results) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].mayFail) continue;
    if (i >= results.size() || !results[i].ok) return false;
  }
  return true;
}

// "(Error code: 36)" gives 36; the closing bracket is required.
std::optional<int> vpncmdErrorCode(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  static const std::regex kCode(R"(Error code: (\d+)\))");
  std::smatch m;
  if (!std::regex_search(*text, m, kCode)) return std::nullopt;
  auto value = wholeNumber(m.str(1));
  // Keeps the value within int before the cast.
  if (!value || *value > 2147483647) return std::nullopt;
  return static_cast<int>(*value);
}

// Error 36 counts as deleted, just like success. A missing line or result gives false, so a run
// cut short confirms nothing.
bool accountDeleted(const std::vector<VpncmdLine>& lines, const std::vector<VpncmdStepResult>& results) {
  auto i = firstLineIndex(lines, "AccountDelete QB");
  if (!i || *i >= results.size()) return false;
  return results[*i].ok || results[*i].errorCode == 36;
}

// Not the opposite of accountDeleted(): without a result both return false. The command is
// compared as well, so a result that belongs to another line is not taken for a failed deletion.
bool accountDeleteFailed(const std::vector<VpncmdLine>& lines, const std::vector<VpncmdStepResult>& results) {
  auto i = firstLineIndex(lines, "AccountDelete QB");
  if (!i || *i >= results.size()) return false;
  const auto& r = results[*i];
  return startsWith(r.command, "AccountDelete") && !r.ok && r.errorCode != 36;
}

std::optional<std::string> importedAccountName(std::string_view output) {
  static const std::regex kImported(R"re(The VPN Connection Setting "([^"\n]*)" has been imported\.)re");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(output.begin(), output.end(), m, kImported)) return std::nullopt;
  return m.str(1);
}

// "QB" is written without quotes because accountDeleted() and accountDeleteFailed() look for the
// exact line "AccountDelete QB". The disconnect goes first, and both lines may fail, so callers
// must check the deletion itself.
std::vector<VpncmdLine> buildDeleteAccountsScript(const std::vector<std::string>& names) {
  std::vector<VpncmdLine> lines;
  for (const auto& name : names) {
    auto written = name == "QB" ? name : vpncmdQuote(name);
    lines.push_back({"AccountDisconnect " + written, true});
    lines.push_back({"AccountDelete " + written, true});
  }
  return lines;
}

// Commas inside quotes belong to the field and a doubled quote stands for one: a,"b,""c""" gives
// the fields a and b,"c". A quote left open takes in the rest of the line. An empty line gives one
// empty field, so callers check the row size before reading further cells.
std::vector<std::string> parseCsvRecord(std::string_view line) {
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < line.size() && line[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.push_back(std::move(field));
      // A moved-from string has no guaranteed content, so it is emptied before reuse.
      field.clear();
    } else {
      field += c;
    }
  }
  fields.push_back(std::move(field));
  return fields;
}

// Words that do not fit are skipped without failing the rest: "a=1 b=x c=" gives just a=1. A
// repeated key keeps its last value.
std::map<std::string, long long> parsePairs(std::string_view text) {
  std::map<std::string, long long> out;
  auto trimmed = trimAscii(text);
  for (auto word : splitBlankRuns(trimmed)) {
    auto parts = splitAt(word, '=');
    if (parts.size() != 2 || parts[1].empty()) continue;
    auto value = wholeNumber(parts[1]);
    if (!value) continue;
    out[std::string(parts[0])] = *value;
  }
  return out;
}

// Like parsePairs(), but the value must be one of the allowed words; other pairs are dropped.
std::map<std::string, std::string> parseWords(std::string_view text, const std::set<std::string>& allowed) {
  std::map<std::string, std::string> out;
  auto trimmed = trimAscii(text);
  for (auto word : splitBlankRuns(trimmed)) {
    auto parts = splitAt(word, '=');
    if (parts.size() != 2 || parts[0].empty()) continue;
    std::string value(parts[1]);
    if (!allowed.count(value)) continue;
    out[std::string(parts[0])] = value;
  }
  return out;
}

// Matches by the start of the lowercased status, so "negotiat" covers several endings. No "QB" row
// or an unknown status counts as offline.
TunnelPhase parseAccountListPhase(std::string_view output) {
  auto status = accountQbStatus(output);
  if (!status) return TunnelPhase::offline;
  auto s = lowerAscii(*status);
  if (startsWith(s, "connected")) return TunnelPhase::connected;
  for (std::string_view p : {"connecting", "retry", "authenticating", "negotiat", "establish"}) {
    if (startsWith(s, p)) return TunnelPhase::connecting;
  }
  return TunnelPhase::offline;
}

// Works by exclusion: "authenticating" counts as answered, "connecting" and "retry" do not. An
// unknown status counts as answered here although parseAccountListPhase() takes it as offline, so
// read this together with the phase.
bool parseAccountListAnswered(std::string_view output) {
  auto status = accountQbStatus(output);
  if (!status) return false;
  auto s = lowerAscii(trimAscii(*status));
  if (s.empty()) return false;
  for (std::string_view p : {"connecting", "retry", "offline"}) {
    if (startsWith(s, p)) return false;
  }
  return true;
}

bool accountListIsEnglish(std::string_view output) { return contains(output, "VPN Connection Setting Name"); }

bool nicListContains(std::string_view output) { return nicVpnRow(output).has_value(); }

// None means there is no adapter row; false means the row exists with another status.
std::optional<bool> nicListEnabled(std::string_view output) {
  auto row = nicVpnRow(output);
  if (!row) return std::nullopt;
  return lowerAscii(trimAscii((*row)[1])) == "enabled";
}

// Drops separators and lowers the case: "5E-00-10-AB-CD-EF" becomes "5e0010abcdef". Anything but
// 12 hex digits gives none.
std::optional<std::string> nicListMac(std::string_view output) {
  auto row = nicVpnRow(output);
  if (!row) return std::nullopt;
  std::string mac;
  for (char c : (*row)[2]) {
    if (c == '-' || c == ':' || c == '.' || c == ' ') continue;
    mac += c;
  }
  mac = lowerAscii(mac);
  if (mac.size() != 12) return std::nullopt;
  for (char c : mac) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return mac;
}

// The number check keeps out other two-cell rows that start with "ID". The ids stay text, ready to
// go into CertDelete.
std::vector<std::string> parseCertListIds(std::string_view output) {
  std::vector<std::string> ids;
  for (auto& row : csvRows(output)) {
    if (row.size() != 2 || row[0] != "ID" || row[1].empty()) continue;
    if (std::all_of(row[1].begin(), row[1].end(), [](char c) { return c >= '0' && c <= '9'; }))
      ids.push_back(row[1]);
  }
  return ids;
}

// Old certificates are deleted before the new ones are added. Each line may fail, so
// scriptSucceeded() tells nothing here and caSyncAdded() counts the result.
std::vector<VpncmdLine> buildCaSyncScript(const std::vector<std::string>& ids,
                                          const std::vector<std::string>& paths) {
  std::vector<VpncmdLine> lines;
  for (const auto& id : ids) lines.push_back({"CertDelete " + id, true});
  for (const auto& path : paths) lines.push_back({"CertAdd " + vpncmdQuote(path), true});
  return lines;
}

// Stops at the shorter list, so certificates whose result is absent are not counted.
int caSyncAdded(const std::vector<VpncmdLine>& lines, const std::vector<VpncmdStepResult>& results) {
  int added = 0;
  for (std::size_t i = 0; i < lines.size() && i < results.size(); ++i) {
    if (startsWith(lines[i].text, "CertAdd ") && results[i].ok) ++added;
  }
  return added;
}

// The last matching line wins, and lines about other connection settings are ignored. A line
// ending in "Cause: X (code 9)" gives code 9 and cause "X".
std::optional<TunnelFailure> lastFailureInLog(const std::vector<std::string>& lines) {
  static const std::regex kFailure(
      R"re(VPN Connection Setting "([^"]+)": The connection has been either disconnected or it failed\. Cause: (.*) \(code (\d+)\)\s*$)re");
  std::optional<TunnelFailure> last;
  for (const auto& line : lines) {
    std::smatch m;
    if (!std::regex_search(line, m, kFailure) || m.str(1) != "QB") continue;
    auto code = wholeNumber(m.str(3));
    if (!code || *code > 2147483647) continue;
    last = TunnelFailure{static_cast<int>(*code), m.str(2)};
  }
  return last;
}

// A known code decides alone; proxied matters just when there is no failure or its code is not
// listed. Codes 85 and 106 are the ones isCertificateRefused() names.
std::string errorCodeForFailure(const std::optional<TunnelFailure>& failure, bool proxied) {
  if (failure) {
    switch (failure->code) {
      case 150:
        return "remote_disconnect";
      case 85:
      case 106:
        return "internal";
      case 9:
        return "auth_failed";
      case 12:
        return "access_denied";
      case 20:
        return "sessions_limit";
      case 15:
      case 16:
        return "server_busy";
      default:
        break;
    }
  }
  return proxied ? "proxy_failed" : "server_unreachable";
}

// Takes at most two lines that mention an error and masks them after joining; without such a line
// the text is empty.
std::string vpncmdBrief(std::string_view output, const Redactor& redactor) {
  std::string brief;
  int taken = 0;
  for (auto line : splitLines(output)) {
    if (line.find("Error") == std::string_view::npos && line.find("error") == std::string_view::npos)
      continue;
    if (taken++ > 0) brief += ' ';
    brief.append(line);
    if (taken == 2) break;
  }
  return redactor.redact(brief);
}

}  // namespace qb::helper
