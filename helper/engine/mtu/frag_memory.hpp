#pragma once

// What the engine remembers across sessions and restarts about how servers
// treat fragmented datagrams: per server, the carriers that reported on
// fragments; per network and server, whether the network was found
// untrusted in the last 24 hours. It answers whether a carrier may be bet
// on. Identities reach the file only as truncated SHA-256 digests.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helper/platform/physical_route.hpp"
#include "helper/softether/session_info.hpp"

namespace qb::helper {

// Where the memory is kept.
class FragMemoryStore {
 public:
  virtual ~FragMemoryStore() = default;
  // The stored text; none when there is none. Throws when something is
  // there but cannot be read.
  virtual std::optional<std::string> read() = 0;
  // Replaces the stored text; throws on failure.
  virtual void write(const std::string& text) = 0;
};

// "frag-memory.json" in the state directory: a private file written like
// the helper's other state files.
class FileFragMemoryStore : public FragMemoryStore {
 public:
  // Larger files are not ours: they read as empty.
  static constexpr std::size_t kMaxBytes = 64 * 1024;

  explicit FileFragMemoryStore(std::string path) : _path(std::move(path)) {}
  std::optional<std::string> read() override;
  void write(const std::string& text) override;
  const std::string& path() const noexcept { return _path; }

 private:
  std::string _path;
};

// The server identity of the memory: the host when carriers are asked and
// the host is an IP address literal; a server given by name never enters.
std::optional<std::string> fragServerOf(std::string_view host, const std::vector<std::string>& carriers);
// The network identity: "device|gateway" for a route through an IPv4
// gateway; an on-link route has none.
std::optional<std::string> fragNetworkOf(const std::optional<PhysicalRoute>& route);

class FragMemory {
 public:
  using WallMs = std::function<std::int64_t()>;
  using CarrierTest = std::function<bool(std::string_view carrier)>;

  static constexpr int kAllBits = 60;
  static constexpr std::size_t kMaxEntries = 64;
  static constexpr std::int64_t kUntrustedMs = 86'400'000;
  // A mark with this much left is not renewed.
  static constexpr std::int64_t kFreshMarkMs = 85'800'000;

  // `wallMs` empty: the runtime's wall clock.
  explicit FragMemory(std::shared_ptr<FragMemoryStore> store, WallMs wallMs = {});

  static std::string serverKey(std::string_view server);
  static std::string networkKey(std::string_view network, std::string_view server);
  // The carrier's bit; 0 for a name that has none.
  static int carrierBit(std::string_view carrier) noexcept;

  // Learns from one read of size rows; `dfPasses` tells which carriers are
  // known to keep the don't-fragment bit anyway (they teach nothing).
  // Saves and answers true when the memory changed.
  bool learn(const QbSizeRows& rows, const CarrierTest& dfPasses, const std::optional<std::string>& network,
             const std::string& server);
  // Whether the carrier may be bet on for this network and server.
  bool bets(std::string_view carrier, const std::optional<std::string>& network, const std::string& server);

  // The maps as loaded and learnt, in insertion order.
  using Entries = std::vector<std::pair<std::string, std::int64_t>>;
  const Entries& bits() const noexcept { return _bits; }
  const Entries& untrusted() const noexcept { return _untrusted; }
  // The stored text could not be read in this run: nothing is saved over it.
  bool readFailed() const noexcept { return _readFailed; }

 private:
  void _load();
  void _save();
  std::int64_t _now() const;

  std::shared_ptr<FragMemoryStore> _store;
  WallMs _wallMs;
  Entries _bits;
  Entries _untrusted;
  bool _loaded = false;
  bool _readFailed = false;
};

}  // namespace qb::helper
