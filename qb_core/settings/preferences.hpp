#pragma once

// The key-value preferences store of a client program: every setting and
// every small learned store, kept in memory and persisted whole as one JSON
// object in one file. Reads come from memory; a change (one key or a batch)
// takes effect in memory at once and is then persisted as a whole new file,
// so the file always holds one complete set: the one before the change or
// the one after it.

#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace qb {

// One stored value: a boolean, an integer, a text, a list of texts, or any
// other JSON value that another program left in the file (kept as it is, read
// by no typed reader).
using PrefsValue =
    std::variant<bool, std::int64_t, std::string, std::vector<std::string>, boost::json::value>;

// Changes applied together: each key is set or removed, in order.
class PrefsBatch {
 public:
  PrefsBatch& set(std::string key, PrefsValue value);
  PrefsBatch& remove(std::string key);
  bool empty() const noexcept { return _changes.empty(); }
  const std::vector<std::pair<std::string, std::optional<PrefsValue>>>& changes() const noexcept {
    return _changes;
  }

 private:
  std::vector<std::pair<std::string, std::optional<PrefsValue>>> _changes;
};

// A change that could not be persisted. The store holds the change in memory
// (every reader sees it for the rest of the run) while the file keeps the
// whole set it held before.
class PrefsWriteError : public std::system_error {
 public:
  PrefsWriteError(std::error_code code, const std::string& what) : std::system_error(code, what) {}
};

// The store's file is not one JSON object.
class PrefsFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Preferences {
 public:
  virtual ~Preferences() = default;

  // The value of a key, none when absent.
  virtual std::optional<PrefsValue> get(std::string_view key) const = 0;
  // Every stored key, in stored order.
  virtual std::vector<std::string> keys() const = 0;
  // Applies the whole batch in memory, then persists the whole store; the
  // file holds the old set or the new one. Throws PrefsWriteError.
  virtual void apply(const PrefsBatch& batch) = 0;

  void set(std::string key, PrefsValue value);
  void remove(std::string key);
};

// A store kept in memory only: the fallback when the file cannot be used, and
// the store of tests.
class MemoryPreferences : public Preferences {
 public:
  std::optional<PrefsValue> get(std::string_view key) const override;
  std::vector<std::string> keys() const override;
  void apply(const PrefsBatch& batch) override;

 private:
  // Stored order, and each key's place in it (a file may hold many keys).
  std::vector<std::pair<std::string, PrefsValue>> _values;
  std::unordered_map<std::string, std::size_t> _index;
};

// The store persisted in one file (created with its folder on the first
// change; 0600 in a 0700 folder; written to a sibling and renamed).
class FilePreferences : public Preferences {
 public:
  // Larger files are refused: the store is small, and a huge file planted
  // in its place must not be taken into memory.
  static constexpr std::size_t kMaxFileBytes = 16u << 20;

  // A missing file opens as an empty store. Throws std::system_error when
  // the file cannot be read, FileTooLarge, and PrefsFormatError when it is
  // not one JSON object.
  static std::shared_ptr<FilePreferences> open(const std::string& path);

  const std::string& path() const noexcept { return _path; }

  std::optional<PrefsValue> get(std::string_view key) const override;
  std::vector<std::string> keys() const override;
  void apply(const PrefsBatch& batch) override;

 private:
  explicit FilePreferences(std::string path) : _path(std::move(path)) {}
  std::string _path;
  MemoryPreferences _memory;
};

// The JSON form of a stored value in the file, and the value a JSON member of
// the file reads as (a whole number as an integer, a list of texts as a list).
boost::json::value prefsValueJson(const PrefsValue& value);
PrefsValue prefsValueOf(const boost::json::value& json);

// The whole file text of a set of values.
std::string prefsFileText(const Preferences& prefs);

// The values of a file's text; throws PrefsFormatError when it is not one
// JSON object.
MemoryPreferences parsePrefsFile(std::string_view bytes);

}  // namespace qb
