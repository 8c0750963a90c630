/*
 * Loads a secret from a hexadecimal file, or makes and stores a new one, and keeps it in memory
 * for later calls. secret() first asks readStored(), which opens the file, checks its owner and
 * mode and parses the text; unless that yields a secret, createNew() draws random bytes and writes
 * them out. A failure in either step throws before the cached value is set, so the next call
 * starts over from the file.
 */
#include "helper/util/file_install_secret_store.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "helper/util/root_file.hpp"
#include "helper/util/unique_fd.hpp"

namespace qb::helper {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNewSecretBytes = 32;
constexpr std::size_t kMinSecretBytes = 16;
// Far beyond any secret this store writes; a larger file is not one of ours.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
  throw fs::filesystem_error(what, fs::path(path), std::error_code(err, std::generic_category()));
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Takes the text as a whole or not at all: after trimming, it must be an even count of lower-case
// digits for at least 16 bytes, so 32 digits pass while 30 or 33 do not. Upper-case digits are
// refused too, and the caller then treats the file as holding no secret.
std::optional<std::vector<std::uint8_t>> parseSecret(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  if (text.empty() || text.size() % 2 != 0 || text.size() / 2 < kMinSecretBytes) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "a7" gives hi 10 and lo 7, so the byte is 10 * 16 + 7 = 167.
    bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return bytes;
}

}  // namespace

std::string secretHex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

const std::vector<std::uint8_t>& FileInstallSecretStore::secret() {
  if (_secret) return *_secret;
  std::vector<std::uint8_t> stored;
  const Stored found = readStored(stored);
  // The flag keeps this to one warning even when createNew() throws and later calls find the same
  // file again.
  if (found == Stored::notPrivate && !_warnedNotPrivate) {
    _warnedNotPrivate = true;
    _log.warn("install secret " + _path +
              " is not a private file (a regular file of mode 600 owned by root); " +
              "replacing it with a new secret");
  }
  _secret = found == Stored::secret ? std::move(stored) : createNew();
  return *_secret;
}

// The stored secret into `bytes`; none when the file is missing or does not
// hold one, notPrivate when what is there may not be trusted.
FileInstallSecretStore::Stored FileInstallSecretStore::readStored(std::vector<std::uint8_t>& bytes) {
  // No following of a planted link, no hanging on a planted pipe.
  UniqueFd fd(::open(_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return Stored::none;
    // O_NOFOLLOW makes open fail with ELOOP when the last part of the path is a link.
    if (errno == ELOOP) return Stored::notPrivate;
    fail("cannot open the install secret", _path, errno);
  }
  struct stat st {};
  // Asks about the open descriptor, not the path, so the checks concern the very file that is read
  // below.
  if (::fstat(fd.get(), &st) != 0) fail("cannot read the install secret", _path, errno);
  // The mask includes the setuid, setgid and sticky bits, so mode 04600 is refused just as 0644
  // is.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600)
    return Stored::notPrivate;
  std::string text;
  char buf[4096];
  for (;;) {
    auto n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read the install secret", _path, errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked after each append, so the text never grows past 64 KiB plus one 4096-byte buffer.
    if (text.size() > kMaxFileBytes) return Stored::none;
  }
  auto parsed = parseSecret(text);
  if (!parsed) return Stored::none;
  bytes = std::move(*parsed);
  return Stored::secret;
}

std::vector<std::uint8_t> FileInstallSecretStore::createNew() {
  std::vector<std::uint8_t> bytes(kNewSecretBytes);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("the secure random source failed");
  }

  fs::path file(_path);
  fs::path dir = file.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
      fs::create_directories(dir);
      // The mode of a new directory depends on the umask, so it is set explicitly; a directory
      // that already existed keeps its mode.
      if (::chmod(dir.c_str(), 0700) != 0) fail("chmod 700 failed", dir.string(), errno);
    }
  }

  try {
    writeRootFile(_path, secretHex(bytes));
  } catch (const std::system_error& e) {
    fail("cannot write the install secret", _path, e.code().value());
  }
  return bytes;
}

}  // namespace qb::helper
