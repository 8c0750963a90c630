/*
 * Makes a fresh management password, keeps it in a file for later use and puts its hash into the
 * client's configuration, and can undo both. The free functions edit the configuration as plain
 * text lines, while ClientRpcAuth does the file work around them. Text comes in through
 * readConfig(), which repairs malformed UTF-8 and sets the byte order mark aside, and goes out
 * through writeConfig(), which restores the mark and replaces the file by a rename. Lines are
 * split at LF alone, so untouched lines keep their carriage returns.
 */
#include "helper/softether/client_rpc_auth.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "helper/util/root_file.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/util/base64.hpp"

namespace qb::helper {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kPasswordLine = "\tbyte EncryptedPassword ";
constexpr std::string_view kRemoteOnlyLine = "\tbool PasswordRemoteOnly false";

std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

std::string withoutCr(std::string_view line) {
  std::string out;
  for (char c : line)
    if (c != '\r') out += c;
  return out;
}

// Whole lines that read `text` when one carriage return before the line end is allowed.
bool hasLine(const std::vector<std::string_view>& lines, std::string_view text) {
  for (auto line : lines) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == text) return true;
  }
  return false;
}

// The parts are views into `text`, which must outlive them. A final newline yields an empty last
// part: "a\n" gives "a" and "", so joinLf() restores the text exactly.
std::vector<std::string_view> splitLf(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto pos = text.find('\n', start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string skeleton(std::string_view hash) {
  return "declare root\n{\n\tdeclare AccountDatabase\n\t{\n\t}\n\tdeclare Config\n\t{\n\t}\n" +
         std::string(kPasswordLine) + std::string(hash) + "\n" + std::string(kRemoteOnlyLine) + "\n}\n";
}

std::string joinLf(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// UTF-8 with every malformed sequence replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  while (i < in.size()) {
    unsigned char c = byte(i);
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000;
    }
    // `min` is the smallest code point that needs `len` bytes, which catches overlong forms. E2 82
    // AC decodes through 0x2 and 0x82 to 0x20AC and is copied; C0 80 decodes to 0, below 0x80, so
    // each of its two bytes becomes a replacement character.
    bool good = len > 0 && i + len <= in.size();
    std::uint32_t cp = len > 0 ? (c & (0x7F >> len)) : 0;
    for (std::size_t k = 1; good && k < len; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80)
        good = false;
      else
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (good && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) good = false;
    if (good) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

std::array<std::uint8_t, 20> sha0(std::string_view bytes) {
  std::uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  std::string msg(bytes);
  std::uint64_t bitLength = static_cast<std::uint64_t>(bytes.size()) * 8u;
  // A 32-byte password gets this byte, 23 zeros and the 8-byte big-endian bit length (256),
  // filling one 64-byte block. An input of 56 bytes has no room left for the length and takes two
  // blocks.
  msg += static_cast<char>(0x80);
  while (msg.size() % 64 != 56) msg += '\0';
  for (int i = 7; i >= 0; --i) msg += static_cast<char>((bitLength >> (i * 8)) & 0xFF);
  for (std::size_t block = 0; block < msg.size(); block += 64) {
    std::uint32_t w[80];
    for (int t = 0; t < 16; ++t) {
      auto b = [&](int k) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(msg[block + t * 4 + k]));
      };
      w[t] = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    }
    // The one difference from SHA-1: no rotation here.
    for (int t = 16; t < 80; ++t) w[t] = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16];
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; ++t) {
      std::uint32_t f, k;
      if (t < 20) {
        f = (b & c) | (~b & d), k = 0x5A827999u;
      } else if (t < 40) {
        f = b ^ c ^ d, k = 0x6ED9EBA1u;
      } else if (t < 60) {
        f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDCu;
      } else {
        f = b ^ c ^ d, k = 0xCA62C1D6u;
      }
      std::uint32_t temp = rotl(a, 5) + f + e + k + w[t];
      e = d, d = c, c = rotl(b, 30), b = a, a = temp;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
  std::array<std::uint8_t, 20> out{};
  for (int i = 0; i < 5; ++i)
    for (int k = 0; k < 4; ++k) out[i * 4 + k] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * k));
  return out;
}

std::string randomRpcPassword() {
  std::string password;
  while (password.size() < 32) {
    unsigned char b = 0;
    if (RAND_bytes(&b, 1) != 1) throw std::runtime_error("no secure random bytes");
    if (b >= 248) continue;  // 248 = 4 * 62: keeps every character equally likely
    password += kAlphabet[b % 62];
  }
  return password;
}

std::string clientPasswordHash(std::string_view password) {
  auto digest = sha0(password);
  return base64Encode(digest);
}

std::vector<std::string> withoutRpcPasswordLines(std::string_view text) {
  std::vector<std::string> lines;
  // The prefixes begin with exactly one tab, so the same entries deeper in the tree stay. The
  // value is not compared, so any old hash goes, with or without a carriage return.
  for (auto line : splitLf(text)) {
    if (line.starts_with("\tbyte EncryptedPassword ") || line.starts_with("\tbool PasswordRemoteOnly "))
      continue;
    lines.emplace_back(line);
  }
  return lines;
}

std::string withoutRpcPassword(std::string_view text) { return joinLf(withoutRpcPasswordLines(text)); }

std::string withRpcPassword(const std::optional<std::string>& text, std::string_view hash) {
  // Missing text becomes an empty view, which fails the checks below. A text lacking one of the
  // three declarations is replaced whole by the skeleton, not patched.
  std::string_view old = text ? std::string_view(*text) : std::string_view();
  auto oldLines = splitLf(old);
  if (!hasLine(oldLines, "declare root") || !hasLine(oldLines, "\tdeclare Config") ||
      !hasLine(oldLines, "\tdeclare AccountDatabase"))
    return skeleton(hash);
  bool crlf = old.find("\r\n") != std::string_view::npos;
  // Old password lines go first, so repeated installs do not pile up duplicates.
  auto lines = withoutRpcPasswordLines(old);
  std::optional<std::size_t> root;
  for (std::size_t i = 0; i < lines.size() && !root; ++i)
    if (withoutCr(lines[i]) == "declare root") root = i;
  if (!root) return skeleton(hash);
  std::optional<std::size_t> brace;
  // The match is exact, so the tab-indented brace of a nested block is passed over. With "declare
  // root" at index 0 and "{" at 1, the new lines go in at index 2, directly inside root.
  for (std::size_t i = *root + 1; i < lines.size() && !brace; ++i)
    if (withoutCr(lines[i]) == "{") brace = i;
  if (!brace) return skeleton(hash);
  std::string cr = crlf ? "\r" : "";
  std::vector<std::string> added{std::string(kPasswordLine) + std::string(hash) + cr,
                                 std::string(kRemoteOnlyLine) + cr};
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*brace + 1), added.begin(), added.end());
  return joinLf(lines);
}

// Initialisers run in the order the members are declared, so `_passwordFilePath` must stay
// declared ahead of `_secretFiles`: it reads the directory through `secretFiles` before that
// pointer is moved away. The file name must match the one install() writes.
ClientRpcAuth::ClientRpcAuth(std::string softetherDir, std::shared_ptr<PosixSecretFiles> secretFiles, Log log,
                             RenameStep rename)
    : _configPath(softetherDir + "/vpn_client.config"),
      _passwordFilePath(secretFiles->directory() + "/rpc-password"),
      _secretFiles(std::move(secretFiles)),
      _log(std::move(log)),
      _rename(rename ? std::move(rename) : RenameStep([](const std::string& from, const std::string& to) {
        std::filesystem::rename(from, to);
      })) {}

// The link itself is examined, not its target, so a dangling link at the password path counts as a
// leftover too.
bool ClientRpcAuth::leftover() const {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(_passwordFilePath, ec));
}

// A missing file yields no text, which install() answers with the skeleton. One that is there but
// cannot be opened throws instead, so that its accounts are not overwritten.
ClientRpcAuth::ConfigText ClientRpcAuth::readConfig() const {
  ConfigText config;
  std::error_code ec;
  if (!std::filesystem::exists(_configPath, ec)) return config;
  std::ifstream in(_configPath, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + _configPath);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read " + _configPath);
  config.bom = bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0;
  // The mark is valid UTF-8 and passes the repair unchanged. Left in place it would stick to the
  // first line, and a leading "declare root" would no longer match.
  auto text = sanitizeUtf8(bytes);
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  config.text = std::move(text);
  return config;
}

// The order matters: the redactor learns the password before later steps can log it, and the
// configuration is read before the password file is written, so a failed read leaves that file
// untouched. `_installed` is set only once the new configuration is in place.
boost::asio::awaitable<void> ClientRpcAuth::install() {
  auto password = randomRpcPassword();
  if (auto* redactor = _log.redactor()) redactor->add(password);
  auto config = readConfig();
  _secretFiles->write("rpc-password", password + "\n");
  co_await writeConfig(withRpcPassword(config.text, clientPasswordHash(password)), config.bom);
  _installed = true;
}

// The two steps fail independently: trouble with the configuration does not keep the password file
// from being deleted. A configuration without password lines is not rewritten.
boost::asio::awaitable<void> ClientRpcAuth::remove() {
  _installed = false;
  std::string failure;
  try {
    auto config = readConfig();
    if (config.text) {
      auto text = withoutRpcPassword(*config.text);
      if (text != *config.text) co_await writeConfig(text, config.bom);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) _log.warn("could not take the RPC password out of the client config: " + failure);
  try {
    _secretFiles->remove(_passwordFilePath);
  } catch (const std::exception& e) {
    _log.warn(std::string("could not delete the RPC password file: ") + e.what());
  }
}

boost::asio::awaitable<void> ClientRpcAuth::writeConfig(const std::string& text, bool bom) {
  // Written beside the target, so the rename stays within one directory and can swap the file in
  // one step; a reader then finds the old or the new configuration, not half of one.
  const std::string sibling = _configPath + ".qb-new";
  std::filesystem::remove_all(sibling);  // an old sibling folder too; does not follow a link there
  writeNewFile(sibling, bom ? "\xEF\xBB\xBF" + text : text, 0600);
  for (int attempt = 1;; ++attempt) {
    std::optional<std::filesystem::filesystem_error> error;
    try {
      _rename(sibling, _configPath);
      syncDirectory(std::filesystem::path(_configPath).parent_path().string());
      co_return;
    } catch (const std::filesystem::filesystem_error& e) {
      // A coroutine cannot co_await inside a catch handler, so the error is copied out and the
      // pause happens below.
      error = e;
    }
    // Twenty tries with 19 pauses of 250 ms spend about 4.75 seconds waiting. Deleting the sibling
    // ignores its own errors, so the caller gets the rename error.
    if (attempt >= kRenameTries) {
      std::error_code ignored;
      std::filesystem::remove(sibling, ignored);
      throw *error;
    }
    co_await rt::sleepFor(kRenamePause);
  }
}

}  // namespace qb::helper
