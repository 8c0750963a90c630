#pragma once

// Packet sizes that the VPN client negotiated per carrier (the "sizes" block
// of the status map), the seeds remembered from them for the next connect,
// and the switch that says which engine kinds negotiate at all.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb {

// A size is an integer-valued number from 576 to 1500.
inline constexpr std::int64_t kMinPacketSize = 576;
inline constexpr std::int64_t kMaxPacketSize = 1500;
// The size under a key: an integer-valued number in that range, else absent.
std::optional<int> readPacketSize(const boost::json::value* v) noexcept;

enum class SizesState { negotiated, legacy, refused, notAsked };
inline constexpr std::string_view kSizesStateNames[] = {"negotiated", "legacy", "refused", "notAsked"};
std::string_view name(SizesState state) noexcept;
// "SizesState.notAsked"
std::string toString(SizesState state);
// By value name; "not-asked" also gives notAsked.
std::optional<SizesState> parseSizesState(std::string_view text) noexcept;

// "trusted", "untrusted" or "off" as given; anything else is absent.
std::optional<std::string> parseFragReport(const boost::json::value* v);

// A remembered (up, down) pair; 0 means no seed, otherwise 1200..1500.
struct SizeSeedPair {
  static constexpr std::int64_t kMin = 1200;
  static constexpr std::int64_t kMax = 1500;

  int up = 0;
  int down = 0;

  // An integer-valued number from 1200 to 1500, else 0.
  static int clean(const boost::json::value* v) noexcept;
  static std::optional<SizeSeedPair> fromMap(const boost::json::value& v);
  bool empty() const noexcept { return up == 0 && down == 0; }
  // "SizeSeedPair(up 1454, down 0)"
  std::string toString() const;
  std::size_t hash() const noexcept;
  bool operator==(const SizeSeedPair&) const = default;
};

// Seeds per carrier family ("udp", "rudp"), in the order they were added.
class SizeSeeds {
 public:
  using Entry = std::pair<std::string, SizeSeedPair>;

  SizeSeeds() = default;
  SizeSeeds(std::initializer_list<Entry> entries);

  // The pair of a family, or absent.
  std::optional<SizeSeedPair> operator[](std::string_view family) const;
  const std::vector<Entry>& entries() const noexcept { return _entries; }
  bool empty() const noexcept { return _entries.empty(); }

  // {"udp": {"up", "down"}, "rudp": {...}}, leaving out (0, 0) pairs; may be
  // empty.
  boost::json::object toRequestMap() const;
  // The helper's reading of a request's seeds; absent unless a map.
  static std::optional<SizeSeeds> fromRequestMap(const boost::json::value& v);
  // "SizeSeeds({udp: SizeSeedPair(up 1454, down 0)})"
  std::string toString() const;

 private:
  friend struct SessionSizes;  // builds the confirmed seeds
  friend class SizeSeedCache;  // hands out the stored seeds

  void set(std::string family, SizeSeedPair pair);

  std::vector<Entry> _entries;
};

// One carrier of a negotiated block.
struct SizeCarrierStatus {
  std::string carrier;  // 1 to 24 characters: "accel", "bulk-udp", "bulk-dns",
                        // "bulk-icmp"
  std::optional<int> pUp;
  std::optional<int> pDownSeen;
  std::optional<std::string> state;  // at most 24 characters; "confirmed" ends a search
  std::optional<bool> df;
  std::optional<std::string> fragReport;
  std::optional<bool> fragPending;

  static std::optional<SizeCarrierStatus> fromMap(const boost::json::value& v);
  boost::json::object toMap() const;
  bool fragTrusted() const noexcept { return fragReport == "trusted"; }
};

// The "sizes" block of a status. Only state and mode are kept for a state
// other than negotiated.
struct SessionSizes {
  using Carrier = std::pair<std::string, SizeCarrierStatus>;  // family, carrier

  SizesState state = SizesState::notAsked;
  std::optional<std::string> mode;  // "auto" or "manual"
  std::optional<int> tun;
  std::optional<int> eUp;
  std::optional<int> streamMax;
  std::optional<int> pStartDown;
  std::optional<bool> streamConfirmed;
  bool tunAboveEup = false;
  std::vector<Carrier> carriers;  // keyed by "udp" or "rudp", in the order read
  std::optional<std::int64_t> searches;
  std::optional<std::int64_t> blackHoles;
  std::optional<std::int64_t> inconclusive;
  std::optional<std::int64_t> oversizeToStream;
  std::optional<std::int64_t> probesAnswered;
  std::optional<std::int64_t> rejected;

  // Absent when not a map, "v" is not 1 or the state is not readable; any
  // other bad value drops only its own field.
  static std::optional<SessionSizes> fromMap(const boost::json::value& v);
  boost::json::object toMap() const;
  // "SessionSizes(negotiated, tun 1400, eUp 1380)"
  std::string toString() const;
  // The confirmed sizes worth remembering for the next connect.
  SizeSeeds confirmedSeeds() const;
};

// The diagnostics form of one carrier, kept in a session's diagnostics record.
struct EntryCarrierSizes {
  std::string carrier;  // 1 to 24 characters
  std::optional<int> pUp;
  std::optional<int> pDown;
  std::optional<bool> df;
  std::optional<std::string> state;  // at most 24 characters
  std::optional<std::string> fragReport;

  static std::optional<EntryCarrierSizes> fromJson(const boost::json::value& v);
  boost::json::object toJson() const;
  bool lowered() const noexcept { return state == "blackhole" || state == "givenUp"; }
  bool inProgress() const noexcept { return state == "start" || state == "searching"; }
  std::size_t hash() const noexcept;
  bool operator==(const EntryCarrierSizes&) const = default;
};

// Kinds of engine that can negotiate sizes.
enum class SizeEngine { apple, android, desktopHelper, windowsStore };
inline constexpr std::string_view kSizeEngineNames[] = {"apple", "android", "desktopHelper", "windowsStore"};
std::string_view name(SizeEngine engine) noexcept;
// "SizeEngine.desktopHelper"
std::string toString(SizeEngine engine);

// A build setting of comma-separated engine kind names; unknown names are
// dropped.
std::set<SizeEngine> parseSizeEngines(std::string_view setting);
// True when the kind negotiates by default (every kind does) or is overridden.
bool negotiatedSizesEnabled(SizeEngine kind, const std::set<SizeEngine>& overrides);

}  // namespace qb

template <>
struct std::hash<qb::SizeSeedPair> {
  std::size_t operator()(const qb::SizeSeedPair& p) const noexcept { return p.hash(); }
};
template <>
struct std::hash<qb::EntryCarrierSizes> {
  std::size_t operator()(const qb::EntryCarrierSizes& e) const noexcept { return e.hash(); }
};
