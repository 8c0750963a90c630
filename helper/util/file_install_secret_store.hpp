#pragma once

// A per-installation secret kept as lower-case hexadecimal in one private
// file of the state directory (the evidence secret, the MAC install id).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qb::helper {

class FileInstallSecretStore {
 public:
  explicit FileInstallSecretStore(std::string path) : _path(std::move(path)) {}

  // The secret: read once, then kept. A missing or unusable file is replaced
  // by 32 new random bytes. Throws std::filesystem_error / std::system_error
  // when the file cannot be read or written, and refuses (throws) a file that
  // is not a regular file of mode 0600 owned by this process's user (root).
  const std::vector<std::uint8_t>& secret();

  const std::string& path() const { return _path; }

 private:
  std::optional<std::vector<std::uint8_t>> readStored();
  std::vector<std::uint8_t> createNew();

  std::string _path;
  std::optional<std::vector<std::uint8_t>> _secret;
};

// The secret bytes as lower-case hexadecimal, two digits per byte.
std::string secretHex(const std::vector<std::uint8_t>& bytes);

}  // namespace qb::helper
