#pragma once

// A per-installation secret kept as lower-case hexadecimal in one private
// file of the state directory (the evidence secret, the MAC install id).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helper/util/log.hpp"

namespace qb::helper {

class FileInstallSecretStore {
 public:
  explicit FileInstallSecretStore(std::string path, Log log = {})
      : _path(std::move(path)), _log(std::move(log)) {}

  // The secret: read once, then kept. A missing or unusable file is replaced
  // by 32 new random bytes, and so is one that is not a regular file of mode
  // 0600 owned by this process's user (a link, a pipe, a file others may
  // read or write): its bytes may be known, and refusing it would leave the
  // digests unavailable for the life of the service. That replacement is
  // logged once; it renames a new file over the path, so a planted link is
  // replaced, never followed. Throws std::filesystem_error /
  // std::system_error when the file cannot be read or written (nothing is
  // kept then: the next call tries again).
  const std::vector<std::uint8_t>& secret();

  const std::string& path() const { return _path; }

 private:
  enum class Stored { secret, none, notPrivate };
  Stored readStored(std::vector<std::uint8_t>& bytes);
  std::vector<std::uint8_t> createNew();

  std::string _path;
  Log _log;
  bool _warnedNotPrivate = false;
  std::optional<std::vector<std::uint8_t>> _secret;
};

// The secret bytes as lower-case hexadecimal, two digits per byte.
std::string secretHex(const std::vector<std::uint8_t>& bytes);

}  // namespace qb::helper
