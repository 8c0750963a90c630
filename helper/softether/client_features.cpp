/*
 * Decides what an installed client can do by searching its program files for marker strings,
 * without running them. The feature questions hand their paths and one marker to allCarry, which
 * says yes only when each file is regular, readable and holds the marker, so two programs of
 * different builds count as lacking the feature. NoSoftEtherCloudProbe keeps the last answer with
 * the file's time and size to spare repeated scans. The remaining functions tidy the client's
 * surroundings: they force the language file to English and delete old command scripts.
 */
#include "helper/softether/client_features.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <system_error>

#include "helper/softether/vpncmd.hpp"
#include "helper/util/root_file.hpp"
#include "qb_core/util/ascii.hpp"

namespace qb::helper {

namespace {

// One MiB per read, so a large program file is never held in memory whole.
constexpr std::size_t kScanPiece = 1 << 20;

// Whether the file carries the marker; a marker split across two pieces is
// found because each piece is searched together with the tail of the one before.
bool fileCarries(const std::string& path, std::string_view marker) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  if (marker.empty()) return true;
  std::string window;
  std::vector<char> piece(kScanPiece);
  for (;;) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    window.append(piece.data(), got);
    if (bytesContain(window, marker)) return true;
    // Keeps one byte less than the marker: for the 26 bytes of kServerNameMarker, the last 25.
    // That is enough to complete a split marker, and the window never grows beyond one piece plus
    // this tail.
    if (window.size() >= marker.size()) window.erase(0, window.size() - (marker.size() - 1));
    // A short last read already puts the stream in a failed state, so this test must follow the
    // search or the final bytes would be skipped.
    if (!in) break;
  }
  return false;
}

bool bothCarry(const std::string& vpnclient, const std::string& vpncmd, std::string_view marker) {
  return allCarry({vpnclient, vpncmd}, marker);
}

}  // namespace

bool bytesContain(std::string_view bytes, std::string_view marker) {
  if (marker.empty()) return true;
  return std::search(bytes.begin(), bytes.end(),
                     std::boyer_moore_horspool_searcher(marker.begin(), marker.end())) != bytes.end();
}

bool allCarry(const std::vector<std::string>& paths, std::string_view marker) {
  if (paths.empty()) return false;
  try {
    for (const auto& path : paths) {
      std::error_code ec;
      if (!std::filesystem::is_regular_file(path, ec)) return false;
      if (!fileCarries(path, marker)) return false;
    }
    return true;
  } catch (const std::exception&) {
    // An exception, such as a failed allocation, counts as a missing feature and does not reach
    // the caller.
    return false;
  }
}

bool nativeRpcPasswordFile(const std::string& vpncmd) { return allCarry({vpncmd}, kRpcPasswordFileMarker); }
bool nativeServerName(const std::string& vpnclient, const std::string& vpncmd) {
  return bothCarry(vpnclient, vpncmd, kServerNameMarker);
}
bool nativeSniName(const std::string& vpnclient, const std::string& vpncmd) {
  return bothCarry(vpnclient, vpncmd, kSniNameMarker);
}
bool nativeSniFallback(const std::string& vpnclient, const std::string& vpncmd) {
  return bothCarry(vpnclient, vpncmd, kSniFallbackMarker);
}
bool nativeSizeNegotiation(const std::string& vpnclient, const std::string& vpncmd) {
  return bothCarry(vpnclient, vpncmd, kSizeNegotiationMarker);
}
bool nativeTransportSelect(const std::string& vpnclient, const std::string& vpncmd) {
  return bothCarry(vpnclient, vpncmd, kTransportSelectMarker);
}
bool nativeNoSoftEtherCloud(const std::string& vpnclient) {
  return allCarry({vpnclient}, kNoSoftEtherCloudMarker) ||
         allCarry({vpnclient}, kNoSoftEtherCloudLegacyMarker);
}

bool NoSoftEtherCloudProbe::call() {
  struct stat st {};
  // Without the file, the remembered time and size are dropped too, so a file that comes back with
  // the same values is still scanned.
  if (::stat(_path.c_str(), &st) != 0) {
    _mtimeNs.reset();
    _size.reset();
    _answer = false;
    return false;
  }
  std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  auto size = static_cast<std::uint64_t>(st.st_size);
  // An empty optional equals no value, so the first call scans.
  if (_mtimeNs == mtime && _size == size) return _answer;
  // Time and size come from before the scan: a file replaced during it differs at the next call
  // and is scanned again.
  _mtimeNs = mtime;
  _size = size;
  _answer = nativeNoSoftEtherCloud(_path);
  return _answer;
}

std::optional<std::string> langConfigLanguage(std::string_view text) {
  std::optional<std::string> language;
  for (auto raw : splitLines(text)) {
    auto line = trimAscii(raw);
    // A "#" anywhere drops the whole line, so "en # note" names no language. Of the lines left the
    // last one wins: "ja" followed by "en" gives "en".
    if (line.empty() || line.find('#') != std::string::npos || line.starts_with("//") ||
        line.starts_with(";"))
      continue;
    language = line;
  }
  return language;
}

bool ensureEnglishLangConfig(const std::string& softetherDir) {
  const std::string path = softetherDir + "/" + std::string(kLangConfigName);
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // kEnglishLangConfig itself reads as "en", so a file written here is left alone next time. A
    // file that cannot be opened is written anew.
    if (in && langConfigLanguage(text) == "en") return false;
    // An existing file keeps its permission bits; 0644 is for a new one.
    mode = st.st_mode & 07777;
  }
  writeRootFile(path, kEnglishLangConfig, mode);
  return true;
}

int sweepLeftoverCommandFiles(const std::string& privateDir, const Log& log) {
  std::error_code ec;
  if (!std::filesystem::is_directory(privateDir, ec)) return 0;
  // Must keep matching the names scripts are written under, such as "vpncmd-7.txt" in
  // ClientReadiness::endLeftoverSession.
  static const std::regex kCommandFile(R"(^vpncmd-.*\.txt$)");
  int deleted = 0;
  std::filesystem::directory_iterator it(privateDir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code statError;
    // The status of the entry itself, so a symbolic link with a matching name is skipped.
    auto status = it->symlink_status(statError);
    if (statError || !std::filesystem::is_regular_file(status)) continue;
    auto name = it->path().filename().string();
    if (!std::regex_match(name, kCommandFile)) continue;
    std::error_code removeError;
    // A file that vanished in the meantime gives false without an error: neither counted nor
    // warned about.
    if (std::filesystem::remove(it->path(), removeError) && !removeError) {
      ++deleted;
    } else if (removeError) {
      log.warn("a command file left by an earlier run could not be deleted");
    }
  }
  if (ec) log.warn("the private directory could not be searched for command files");
  if (deleted > 0) log.info("deleted " + std::to_string(deleted) + " command file(s) left by an earlier run");
  return deleted;
}

}  // namespace qb::helper
