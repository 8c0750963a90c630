/*
 * Keeps settings in an ordered in-memory store and mirrors the whole of it to a JSON file after a
 * change. Single-key changes are wrapped in a batch, so both stores have one path for changes,
 * apply. Opening runs the file's bytes through the parser into a batch applied to an empty memory
 * store; saving walks the keys in stored order and turns each value back into JSON.
 */
#include "qb_core/settings/preferences.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <cmath>

#include "qb_core/settings/prefs_guard.hpp"
#include "qb_core/util/json_write.hpp"
#include "qb_core/util/state_file.hpp"

namespace qb {

PrefsBatch& PrefsBatch::set(std::string key, PrefsValue value) {
  _changes.emplace_back(std::move(key), std::move(value));
  return *this;
}

PrefsBatch& PrefsBatch::remove(std::string key) {
  // An empty optional marks a removal; apply tells the two kinds of change apart by it.
  _changes.emplace_back(std::move(key), std::nullopt);
  return *this;
}

void Preferences::set(std::string key, PrefsValue value) {
  PrefsBatch batch;
  batch.set(std::move(key), std::move(value));
  apply(batch);
}

void Preferences::remove(std::string key) {
  PrefsBatch batch;
  batch.remove(std::move(key));
  apply(batch);
}

std::optional<PrefsValue> MemoryPreferences::get(std::string_view key) const {
  auto it = _index.find(std::string(key));
  if (it == _index.end()) return std::nullopt;
  return _values[it->second].second;
}

std::vector<std::string> MemoryPreferences::keys() const {
  std::vector<std::string> out;
  out.reserve(_values.size());
  for (const auto& entry : _values) out.push_back(entry.first);
  return out;
}

void MemoryPreferences::apply(const PrefsBatch& batch) {
  for (const auto& [key, value] : batch.changes()) {
    auto it = _index.find(key);
    if (!value) {
      if (it == _index.end()) continue;
      // The place is copied out first, because erasing the index entry invalidates the iterator.
      const std::size_t at = it->second;
      _index.erase(it);
      _values.erase(_values.begin() + static_cast<std::ptrdiff_t>(at));
      // Entries behind the removed one moved down by one, so their places are rewritten. With a,
      // b, c at 0, 1, 2, removing a leaves b at 0 and c at 1.
      for (std::size_t i = at; i < _values.size(); ++i) _index[_values[i].first] = i;
    } else if (it != _index.end()) {
      _values[it->second].second = *value;
    } else {
      // The size before the append is the place the new entry takes, so the index is filled first.
      // A key set again keeps its old place instead.
      _index.emplace(key, _values.size());
      _values.emplace_back(key, *value);
    }
  }
}

boost::json::value prefsValueJson(const PrefsValue& value) {
  struct Visitor {
    boost::json::value operator()(bool b) const { return b; }
    boost::json::value operator()(std::int64_t i) const { return i; }
    boost::json::value operator()(const std::string& s) const { return boost::json::string(s); }
    boost::json::value operator()(const std::vector<std::string>& list) const {
      boost::json::array out;
      for (const auto& item : list) out.emplace_back(boost::json::string(item));
      return out;
    }
    boost::json::value operator()(const boost::json::value& v) const { return v; }
  };
  return std::visit(Visitor{}, value);
}

PrefsValue prefsValueOf(const boost::json::value& json) {
  if (json.is_bool()) return json.get_bool();
  if (json.is_int64()) return json.get_int64();
  // A larger number, such as 9223372036854775808, does not fit the signed type and stays a raw
  // JSON value.
  if (json.is_uint64() && json.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(json.get_uint64());
  }
  if (json.is_double()) {
    // Another program may write 2.0 for 2.
    const double d = json.get_double();
    // The bounds lie just inside the int64 range, since casting a double beyond it is undefined.
    // So 2.0 becomes 2, while 2.5 and 1e19 stay JSON doubles.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18)
      return static_cast<std::int64_t>(d);
  }
  if (json.is_string()) return std::string(json.get_string());
  if (json.is_array()) {
    std::vector<std::string> list;
    for (const auto& item : json.get_array()) {
      // One item of another kind keeps the whole array as raw JSON: ["a", 1] is no list of texts,
      // but [] is an empty one.
      if (!item.is_string()) return json;
      list.emplace_back(item.get_string());
    }
    return list;
  }
  return json;
}

std::string prefsFileText(const Preferences& prefs) {
  boost::json::object out;
  for (const auto& key : prefs.keys()) {
    if (auto v = prefs.get(key)) out[key] = prefsValueJson(*v);
  }
  return json::write(out);
}

MemoryPreferences parsePrefsFile(std::string_view bytes) {
  boost::system::error_code ec;
  boost::json::value parsed = parsePrefsJson(bytes, ec);
  if (ec) throw PrefsFormatError("the preferences file is not JSON");
  if (!parsed.is_object()) throw PrefsFormatError("the preferences file is not a JSON object");
  PrefsBatch all;
  for (const auto& member : parsed.get_object())
    all.set(std::string(member.key()), prefsValueOf(member.value()));
  MemoryPreferences out;
  out.apply(all);
  return out;
}

std::shared_ptr<FilePreferences> FilePreferences::open(const std::string& path) {
  const std::optional<std::string> bytes = readOwnFileBytes(path, kMaxFileBytes);
  // The constructor is private, so std::make_shared cannot be used here.
  std::shared_ptr<FilePreferences> prefs(new FilePreferences(path));
  // A parse error leaves by exception, so no store is handed out that would later overwrite the
  // unreadable file with an empty set.
  if (bytes) prefs->_memory = parsePrefsFile(*bytes);
  return prefs;
}

std::optional<PrefsValue> FilePreferences::get(std::string_view key) const { return _memory.get(key); }

std::vector<std::string> FilePreferences::keys() const { return _memory.keys(); }

void FilePreferences::apply(const PrefsBatch& batch) {
  if (batch.empty()) return;
  // The change is in force at once, even when the file cannot take it: what
  // the screens show and what a connect reads must stay the same value. The
  // next write that succeeds persists it with the rest.
  _memory.apply(batch);
  // The folder must exist before the file is written in it. A system error from either step
  // becomes PrefsWriteError with its code kept; other exceptions pass unchanged.
  try {
    makePrivateDirectory(directoryOf(_path));
    writeStateFile(_path, prefsFileText(_memory));
  } catch (const std::system_error& e) {
    throw PrefsWriteError(e.code(), std::string("cannot save the preferences: ") + e.what());
  }
}

}  // namespace qb
