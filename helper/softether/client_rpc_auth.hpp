#pragma once

// The management password of the VPN client: made anew for every client
// start, handed to `vpncmd` through a private file, and written in the
// client's own hash form into its configuration so the client demands it.
// The password never stands on a command line or in a log.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "helper/softether/secret_files.hpp"
#include "helper/util/log.hpp"

namespace qb::helper {

// SHA-0 of FIPS 180 (SHA-1 without the rotation in the message schedule).
std::array<std::uint8_t, 20> sha0(std::string_view bytes);
// 32 characters of [A-Za-z0-9], each equally likely, from a secure source.
std::string randomRpcPassword();
// Base64 of the SHA-0 of the password's UTF-8 bytes (28 characters).
std::string clientPasswordHash(std::string_view password);

// The configuration with the two root password lines for `hash` (or the
// skeleton configuration when the text is not a usable configuration).
std::string withRpcPassword(const std::optional<std::string>& text, std::string_view hash);
std::string withoutRpcPassword(std::string_view text);
std::vector<std::string> withoutRpcPasswordLines(std::string_view text);

class ClientRpcAuth {
 public:
  // Renames `from` over `to`; throws std::filesystem::filesystem_error.
  using RenameStep = std::function<void(const std::string& from, const std::string& to)>;

  static constexpr int kRenameTries = 20;
  static constexpr auto kRenamePause = std::chrono::milliseconds(250);

  ClientRpcAuth(std::string softetherDir, std::shared_ptr<PosixSecretFiles> secretFiles, Log log,
                RenameStep rename = {});

  const std::string& configPath() const noexcept { return _configPath; }
  const std::string& passwordFilePath() const noexcept { return _passwordFilePath; }
  bool installed() const noexcept { return _installed; }

  // Makes a new password and puts it in force for the next client start.
  boost::asio::awaitable<void> install();
  // Never throws; failures are logged.
  boost::asio::awaitable<void> remove();
  bool leftover() const;
  void adopt() { _installed = true; }

 private:
  struct ConfigText {
    std::optional<std::string> text;
    bool bom = false;
  };
  ConfigText readConfig() const;
  boost::asio::awaitable<void> writeConfig(const std::string& text, bool bom);

  std::string _configPath;
  std::string _passwordFilePath;
  std::shared_ptr<PosixSecretFiles> _secretFiles;
  Log _log;
  RenameStep _rename;
  bool _installed = false;
};

}  // namespace qb::helper
