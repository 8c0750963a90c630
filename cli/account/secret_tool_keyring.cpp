/*
 * Keeps secrets by running `secret-tool` for each operation through the injected Runner. The value
 * is encoded on the way in and decoded on the way out, and it travels as the program's input, not
 * among its arguments. A std::system_error from the runner is taken to mean that the program is
 * not installed. The only state is _noService, which available() sets and unavailableReason()
 * reads, so the two are called in that order.
 */
#include "cli/account/secret_tool_keyring.hpp"

#include <system_error>

#include "qb_core/util/base64.hpp"
#include "qb_core/util/utf8_check.hpp"

namespace qb::cli {

namespace {

constexpr const char* kSecretTool = "secret-tool";
constexpr std::chrono::seconds kSecretToolLimit{20};

// Storing, lookup and clearing must name the same pairs to meet the same entry, so they all build
// them here.
std::vector<std::string> withAttributes(std::vector<std::string> args, const std::string& key) {
  args.insert(args.end(), {"service", "net.quillbarrow.vpn.cli", "account", key});
  return args;
}

std::string trimEnd(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\v' || s.back() == '\f'))
    s.pop_back();
  return s;
}

std::string trimBoth(const std::string& s) {
  std::string t = trimEnd(s);
  std::size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return t.substr(i);
}

}  // namespace

// "pw " becomes "b64:cHcg": the final blank is inside the Base64, so the trimming in read() cannot
// remove it.
std::string encodeSecret(const std::string& value) {
  return "b64:" + base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}

// Text without the prefix, or with a rest that is not Base64 of valid UTF-8, is returned as
// stored.
std::string decodeSecret(const std::string& stored) {
  if (stored.rfind("b64:", 0) != 0) return stored;
  auto bytes = base64Decode(std::string_view(stored).substr(4));
  if (!bytes) return stored;
  std::string text(bytes->begin(), bytes->end());
  if (!isValidUtf8(text)) return stored;
  return text;
}

// The function holds a share of the runner and its own copy of the environment, so both last as
// long as the keyring.
std::shared_ptr<SecretToolKeyring> SecretToolKeyring::forPlatform(std::shared_ptr<CommandRunner> runner,
                                                                  const CliEnv& env) {
  return std::make_shared<SecretToolKeyring>(
      [runner = std::move(runner), env](const std::string& exe, const std::vector<std::string>& args,
                                        const std::optional<std::string>& input) {
        ProcessOptions options;
        options.limit = kSecretToolLimit;
        return runProgram(*runner, exe, args, input, env, options);
      });
}

bool SecretToolKeyring::available() {
  try {
    // Cleared first, so that a missing program, which throws below, does not leave an earlier
    // reason standing.
    _noService = false;
    auto r = _run(kSecretTool, withAttributes({"lookup"}, "probe"), std::nullopt);
    // A lookup of a key that is not stored exits 1 without a word.
    const bool ok = r.exitCode == 0 || (r.exitCode == 1 && trimBoth(r.stderr).empty());
    // The program ran and said why it failed: the service is what is missing.
    _noService = !ok && r.exitCode > 0 && r.exitCode != 127;
    return ok;
  } catch (const std::system_error&) {
    return false;
  }
}

std::optional<std::string> SecretToolKeyring::unavailableReason() const {
  if (!_noService) return std::nullopt;
  return "secret-tool is installed but no Secret Service answered; on a machine without a desktop start one "
         "as docs/cli.md says under \"A keyring on a machine without a desktop\"";
}

std::optional<std::string> SecretToolKeyring::read(const std::string& key) {
  ProcResult r;
  try {
    r = _run(kSecretTool, withAttributes({"lookup"}, key), std::nullopt);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  // An entry that does not exist and a failed lookup look the same to the caller.
  if (r.exitCode != 0) return std::nullopt;
  return decodeSecret(trimEnd(r.stdout));
}

void SecretToolKeyring::write(const std::string& key, const std::string& value) {
  ProcResult r;
  try {
    r = _run(kSecretTool, withAttributes({"store", "--label=Quillbarrow VPN CLI (" + key + ")"}, key),
             encodeSecret(value));
  } catch (const std::system_error&) {
    throw KeyringException("secret-tool is not installed");
  }
  // Unlike read and remove, a failed store throws, so that login can report it and clear both
  // entries.
  if (r.exitCode != 0)
    throw KeyringException("secret-tool could not store the " + key + ": " + trimBoth(r.stderr));
}

void SecretToolKeyring::remove(const std::string& key) {
  try {
    _run(kSecretTool, withAttributes({"clear"}, key), std::nullopt);
  } catch (const std::system_error&) {
    // Not installed: there is nothing to clear.
  }
}

}  // namespace qb::cli
