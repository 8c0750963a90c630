#pragma once

// Where the helper keeps who owns the VPN session (and who owned the last
// connected one) across a restart of the service.

#include <optional>
#include <string>

namespace qb::helper {

class SessionOwnerStore {
 public:
  virtual ~SessionOwnerStore() = default;
  // The stored identity, or none. Throws when the store cannot be read.
  virtual std::optional<std::string> load() = 0;
  // Stores the identity; none (or "unknown") clears the store. Throws when
  // it cannot be written.
  virtual void save(const std::optional<std::string>& identity) = 0;
};

// One identity as plain text without a line end in one file. Loading accepts
// only ^[A-Za-z0-9:_.-]{1,128}$ after trimming; anything else reads as none
// and the file is left alone.
class FileSessionOwnerStore : public SessionOwnerStore {
 public:
  explicit FileSessionOwnerStore(std::string path) : _path(std::move(path)) {}

  const std::string& path() const noexcept { return _path; }

  std::optional<std::string> load() override;
  // Writes a fresh private temporary sibling (never following a link there),
  // flushes it and renames it over the file.
  void save(const std::optional<std::string>& identity) override;

 private:
  std::string _path;
};

}  // namespace qb::helper
