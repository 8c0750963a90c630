/*
 * Remembers which carriers reported on fragments per server, and which networks were found
 * untrusted, in a small JSON document. learn and bets load it on first use; learn folds one read
 * of size rows into the two maps and saves only on a change, while bets only looks up. Both maps
 * are keyed by digests and capped at kMaxEntries. A store that failed to read is never written
 * during the run, so learning then lives in memory alone.
 */
#include "helper/engine/mtu/frag_memory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "helper/engine/policy/size_rules.hpp"
#include "helper/util/root_file.hpp"
#include "helper/util/unique_fd.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/servers/server_endpoint.hpp"
#include "qb_core/util/json_read.hpp"
#include "qb_core/util/sha256.hpp"

namespace qb::helper {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

constexpr std::size_t kFragKeyChars = 32;

[[noreturn]] void fragFileError(int error, const std::string& what, const std::string& path) {
  throw fs::filesystem_error(what, fs::path(path), std::error_code(error, std::generic_category()));
}

// Keeps 32 of the 64 hex characters, that is 128 bits. Changing the length would orphan the keys
// already stored.
std::string fragDigest(std::string_view text) { return sha256Hex(text).substr(0, kFragKeyChars); }

using FragEntries = FragMemory::Entries;

FragEntries::iterator fragFind(FragEntries& entries, const std::string& key) {
  return std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; });
}

// Every text key with an integer value, in the file's order; `mask` keeps
// only those bits when given.
FragEntries fragEntriesOf(const bj::value* v, std::optional<std::int64_t> mask) {
  FragEntries out;
  const bj::object* map = json::readObject(v);
  if (!map) return out;
  for (const auto& [key, value] : *map) {
    auto n = json::readInt(&value);
    if (!n) continue;
    std::string name(key);
    const std::int64_t stored = mask ? (*n & *mask) : *n;
    if (auto it = fragFind(out, name); it != out.end())
      it->second = stored;
    else
      out.emplace_back(std::move(name), stored);
  }
  return out;
}

bj::object fragMapOf(const FragEntries& entries) {
  bj::object map;
  for (const auto& [key, value] : entries) map[key] = value;
  return map;
}

}  // namespace

// ---- the file ----

std::optional<std::string> FileFragMemoryStore::read() {
  // No following of a planted link, no hanging on a planted pipe.
  UniqueFd fd(::open(_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    // Only a missing file counts as no memory. Other failures, such as a link refused by
    // O_NOFOLLOW, throw, and _load then stops this run from saving.
    if (errno == ENOENT) return std::nullopt;
    fragFileError(errno, "cannot open the fragment memory", _path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fragFileError(errno, "cannot read the fragment memory", _path);
  // Checks the opened descriptor rather than the path, so the file tested is the file read.
  if (!S_ISREG(st.st_mode)) fragFileError(EINVAL, "the fragment memory is not a regular file", _path);
  std::string text;
  char buf[4096];
  for (;;) {
    const auto n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fragFileError(errno, "cannot read the fragment memory", _path);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Stops reading once past the limit, so at most one buffer more than kMaxBytes is held.
    // Returning instead of throwing leaves _readFailed unset, so a later save may replace the
    // file.
    if (text.size() > kMaxBytes) return std::string();
  }
  return text;
}

void FileFragMemoryStore::write(const std::string& text) {
  const fs::path dir = fs::path(_path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    // Only a directory made here is set to 0700; an existing one keeps its mode.
    if (!fs::exists(dir, ec)) {
      fs::create_directories(dir);
      ::chmod(dir.c_str(), 0700);
    }
  }
  writeRootFile(_path, text, 0600);
}

// ---- identities ----

std::optional<std::string> fragServerOf(std::string_view host, const std::vector<std::string>& carriers) {
  if (carriers.empty() || !(isIpv4Literal(host) || isIpv6Literal(host))) return std::nullopt;
  return std::string(host);
}

std::optional<std::string> fragNetworkOf(const std::optional<PhysicalRoute>& route) {
  if (!route || !route->gateway || !isIpv4Literal(*route->gateway)) return std::nullopt;
  return route->device + "|" + *route->gateway;
}

// ---- the memory ----

FragMemory::FragMemory(std::shared_ptr<FragMemoryStore> store, WallMs wallMs)
    : _store(std::move(store)), _wallMs(std::move(wallMs)) {}

// The differing prefixes here and in networkKey keep the two kinds of digest apart.
std::string FragMemory::serverKey(std::string_view server) {
  return fragDigest("qb-frag-server|" + std::string(server));
}

std::string FragMemory::networkKey(std::string_view network, std::string_view server) {
  return fragDigest("qb-frag-untrusted|" + std::string(network) + "|" + std::string(server));
}

int FragMemory::carrierBit(std::string_view carrier) noexcept {
  const SizeCarrier* c = sizeCarrier(carrier);
  return c ? c->fragBit : 0;
}

std::int64_t FragMemory::_now() const { return _wallMs ? _wallMs() : rt::Clock::wallMs(); }

void FragMemory::_load() {
  if (_loaded) return;
  // Set before the read, so a failed read is not repeated by later calls.
  _loaded = true;
  std::optional<std::string> text;
  try {
    text = _store->read();
  } catch (const std::exception&) {
    // Whatever is stored stays as it is: this run neither reads nor
    // replaces it.
    _readFailed = true;
    return;
  }
  if (!text) return;
  bj::error_code ec;
  const bj::value doc = bj::parse(*text, ec);
  // Text that does not parse, or whose "v" is not 1, leaves both maps empty, and the next save
  // replaces it.
  if (ec) return;
  const bj::object* map = doc.if_object();
  if (!map || json::readInt(json::get(*map, "v")) != 1) return;
  // The mask drops bits no carrier uses: a stored 63 becomes 63 & 60 = 60. Expiry times below are
  // taken unmasked.
  _bits = fragEntriesOf(json::get(*map, "bits"), kAllBits);
  _untrusted = fragEntriesOf(json::get(*map, "untrusted"), std::nullopt);
}

void FragMemory::_save() {
  if (_readFailed) return;
  bj::object doc;
  doc["v"] = 1;
  doc["bits"] = fragMapOf(_bits);
  doc["untrusted"] = fragMapOf(_untrusted);
  try {
    _store->write(bj::serialize(doc));
  } catch (const std::exception&) {
    // The memory keeps what it learnt; the next change tries again.
  }
}

bool FragMemory::learn(const QbSizeRows& rows, const CarrierTest& dfPasses,
                       const std::optional<std::string>& network, const std::string& server) {
  _load();
  const std::string key = serverKey(server);
  const std::int64_t now = _now();

  std::int64_t clearMask = 0;
  std::int64_t setMask = 0;
  bool trusted = false;
  bool untrusted = false;
  // These two states forget every carrier of the server, whatever the single reports say.
  if (rows.state == "legacy" || rows.state == "refused") {
    clearMask = kAllBits;
  } else if (rows.negotiated()) {
    for (const auto& [carrier, report] : rows.fragReport) {
      const int bit = carrierBit(carrier);
      // A skipped carrier neither sets nor clears its bit, so what was learnt about it earlier
      // stands.
      if (bit == 0 || rows.fragPending.count(carrier) || (dfPasses && dfPasses(carrier))) continue;
      if (report == "off") {
        clearMask |= bit;
      } else if (report == "trusted") {
        setMask |= bit;
        trusted = true;
      } else if (report == "untrusted") {
        // An untrusted report still sets the bit: it shows that the server reports on fragments.
        // The distrust goes to the network's mark instead.
        setMask |= bit;
        untrusted = true;
      }
    }
  }

  bool changed = false;
  auto entry = fragFind(_bits, key);
  const std::int64_t old = entry == _bits.end() ? 0 : entry->second;
  // Set bits win over cleared ones, and bits in neither mask survive: old 12, clear 4 and set 16
  // give 16 | 8 = 24.
  const std::int64_t newBits = setMask | (old & ~clearMask);
  if (newBits != old) {
    changed = true;
    if (newBits == 0) {
      // The iterator is valid here: newBits differs from old, so old was not 0 and came from an
      // entry.
      _bits.erase(entry);
    } else if (entry != _bits.end()) {
      entry->second = newBits;
    } else {
      _bits.emplace_back(key, newBits);
    }
    // Entries keep their insertion order and updates happen in place, so the first one is the
    // oldest. The server just learnt is passed over, even if it stands first.
    while (_bits.size() > kMaxEntries) {
      auto oldest = std::find_if(_bits.begin(), _bits.end(), [&](const auto& e) { return e.first != key; });
      if (oldest == _bits.end()) break;
      _bits.erase(oldest);
    }
  }

  if (network) {
    const std::string netKey = networkKey(*network, server);
    // Runs before the untrusted step: when one read holds both reports, the old mark goes and a
    // new one is set, so untrusted prevails.
    if (trusted) {
      if (auto mark = fragFind(_untrusted, netKey); mark != _untrusted.end()) {
        _untrusted.erase(mark);
        changed = true;
      }
    }
    // Looked up anew because the erase above invalidates iterators; the same holds after erase_if
    // below.
    auto mark = fragFind(_untrusted, netKey);
    // A mark set up to 10 minutes ago still has 85,800,000 of its 86,400,000 ms left and counts as
    // fresh, which spares a file write on each repeated report.
    const bool fresh = mark != _untrusted.end() && mark->second - now >= kFreshMarkMs;
    if (untrusted && !fresh) {
      std::erase_if(_untrusted, [&](const auto& e) { return e.second <= now; });
      if (mark = fragFind(_untrusted, netKey); mark != _untrusted.end())
        mark->second = now + kUntrustedMs;
      else
        _untrusted.emplace_back(netKey, now + kUntrustedMs);
      while (_untrusted.size() > kMaxEntries) {
        // Unlike the bits, marks are evicted by earliest expiry, again sparing the one just set.
        auto first = _untrusted.end();
        for (auto it = _untrusted.begin(); it != _untrusted.end(); ++it)
          if (it->first != netKey && (first == _untrusted.end() || it->second < first->second)) first = it;
        if (first == _untrusted.end()) break;
        _untrusted.erase(first);
      }
      changed = true;
    }
  }

  if (changed) _save();
  return changed;
}

bool FragMemory::bets(std::string_view carrier, const std::optional<std::string>& network,
                      const std::string& server) {
  const int bit = carrierBit(carrier);
  if (bit == 0 || !network) return false;
  _load();
  auto entry = fragFind(_bits, serverKey(server));
  // Without a learnt bit there is no bet; an unknown server is not given the benefit of the doubt.
  if (entry == _bits.end() || (entry->second & bit) == 0) return false;
  auto mark = fragFind(_untrusted, networkKey(*network, server));
  if (mark == _untrusted.end()) return true;
  const std::int64_t left = mark->second - _now();
  // A mark with more than 24 hours left cannot come from the present clock, for instance after it
  // was set back, and does not block the bet.
  const bool running = left > 0 && left <= kUntrustedMs;
  return !running;
}

}  // namespace qb::helper
