#pragma once

// The private files through which the helper hands secrets and command
// scripts to the VPN client: connection setting files, command scripts and
// the management password file.

#include <string>
#include <string_view>

namespace qb::helper {

class SecretFiles {
 public:
  virtual ~SecretFiles() = default;
  // Writes `text` into a new private file `name`; returns its full path.
  virtual std::string write(std::string_view name, std::string_view text) = 0;
  // Blanks the file, then deletes it; a missing file is no error.
  virtual void remove(const std::string& path) = 0;
};

// Files of mode 600 in a directory of mode 700. A file is created fresh
// (never through a link, never reusing what stood at its name) with its
// final mode before any text goes in, so no other user can ever read it.
class PosixSecretFiles : public SecretFiles {
 public:
  explicit PosixSecretFiles(std::string directory) : _directory(std::move(directory)) {}

  const std::string& directory() const noexcept { return _directory; }

  // Throws std::system_error (or std::runtime_error for a wrong mode) when the
  // directory or the file cannot be made private or written.
  std::string write(std::string_view name, std::string_view text) override;
  // Throws std::system_error only when the final delete fails.
  void remove(const std::string& path) override;

 private:
  void ensureDirectory() const;

  std::string _directory;
};

}  // namespace qb::helper
