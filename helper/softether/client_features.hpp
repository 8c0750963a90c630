#pragma once

// What the installed VPN client build can do (marker strings inside its two
// program files), the client's language file (the helper reads the client's
// output only in English) and the sweep of command scripts that an earlier
// run of the helper left behind.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/util/log.hpp"

namespace qb::helper {

inline constexpr std::string_view kRpcPasswordFileMarker = "QUILLBARROW_RPC_PASSWORD_FILE_V1";
inline constexpr std::string_view kServerNameMarker = "QUILLBARROW_SERVER_NAME_V1";
inline constexpr std::string_view kSniNameMarker = "QUILLBARROW_SNI_NAME_V1";
inline constexpr std::string_view kSniFallbackMarker = "QUILLBARROW_SNI_FALLBACK_V1";
inline constexpr std::string_view kSizeNegotiationMarker = "QUILLBARROW_SIZE_NEGOTIATION_V1";
inline constexpr std::string_view kTransportSelectMarker = "QUILLBARROW_TRANSPORT_SELECT_V1";
inline constexpr std::string_view kNoSoftEtherCloudMarker = "QUILLBARROW_NO_SOFTETHER_CLOUD_V1";
inline constexpr std::string_view kNoSoftEtherCloudLegacyMarker = "QB_NO_SOFTETHER_CLOUD: %s not used";

inline constexpr std::string_view kLangConfigName = "lang.config";
inline constexpr std::string_view kEnglishLangConfig =
    "# Written by the Quillbarrow helper: vpncmd output is read in English.\nen\n";

bool bytesContain(std::string_view bytes, std::string_view marker);
// Whether every file exists and carries the marker; false for no files and
// on any failure. Files are scanned in pieces, a marker across a piece
// boundary included.
bool allCarry(const std::vector<std::string>& paths, std::string_view marker);

bool nativeRpcPasswordFile(const std::string& vpncmd);
bool nativeServerName(const std::string& vpnclient, const std::string& vpncmd);
bool nativeSniName(const std::string& vpnclient, const std::string& vpncmd);
bool nativeSniFallback(const std::string& vpnclient, const std::string& vpncmd);
bool nativeSizeNegotiation(const std::string& vpnclient, const std::string& vpncmd);
bool nativeTransportSelect(const std::string& vpnclient, const std::string& vpncmd);
bool nativeNoSoftEtherCloud(const std::string& vpnclient);

// Answers nativeNoSoftEtherCloud again only when the program's modification
// time or size changed.
class NoSoftEtherCloudProbe {
 public:
  explicit NoSoftEtherCloudProbe(std::string vpnclient) : _path(std::move(vpnclient)) {}
  bool call();

 private:
  std::string _path;
  std::optional<std::int64_t> _mtimeNs;
  std::optional<std::uint64_t> _size;
  bool _answer = false;
};

// The language named by a "lang.config" text, or none.
std::optional<std::string> langConfigLanguage(std::string_view text);
// Makes "lang.config" say English; true when it wrote the file. Throws on a
// failed write, mode change or rename.
bool ensureEnglishLangConfig(const std::string& softetherDir);
// Deletes the regular files "vpncmd-*.txt" of the private directory; returns
// how many. Never throws for file-system errors.
int sweepLeftoverCommandFiles(const std::string& privateDir, const Log& log);

}  // namespace qb::helper
