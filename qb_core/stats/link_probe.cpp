/*
 * Finds the interface of the default route in the kernel's route table and describes its link as a
 * JSON map. Presence of a "wireless" folder decides whether it is Wi-Fi; otherwise the name gives
 * the kind. For Wi-Fi, figures from the wireless table are added first and those of `iw` laid over
 * them. An unreadable route table or an undecided folder check ends the probe without an answer,
 * while later failures only leave figures out.
 */
#include "qb_core/stats/link_probe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "qb_core/stats/interface_names.hpp"
#include "qb_core/stats/link_quality.hpp"
#include "qb_core/stats/network_fingerprint.hpp"
#include "qb_core/util/utf8_decode.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;

// Kernel tables are small; more than this is not one of them.
constexpr std::size_t kTableLimit = 1024 * 1024;

std::optional<std::string> readKernelText(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_CLOEXEC keeps the descriptor out of
  // programs started meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Tested after the append, so the text can pass the limit by up to one buffer. It is returned
    // cut short, not refused.
    if (text.size() > kTableLimit) break;
  }
  ::close(fd);
  return text;
}

std::string_view kindOfName(const std::string& name) {
  std::vector<std::string> names{name};
  switch (classifyTransport(names)) {
    case Transport::wifi:
      return "wifi";
    case Transport::cellular:
      return "cellular";
    case Transport::ethernet:
      return "ethernet";
    case Transport::unknown:
      break;
  }
  return "other";
}

// Whether the folder exists; none when that cannot be told.
std::optional<bool> isDirectory(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::nullopt;
}

void addAll(boost::json::object& to, const boost::json::object& from) {
  // Keys already present are replaced, so an "rssi" from `iw` wins over the one from the wireless
  // table.
  for (const auto& entry : from) to[entry.key()] = entry.value();
}

}  // namespace

// The options are taken by value because the coroutine still reads them after it has been
// suspended.
asio::awaitable<std::optional<boost::json::object>> linuxLinkProbe(LinkProbeOptions options) {
  auto routes = readKernelText(options.root + "/proc/net/route");
  if (!routes) co_return std::nullopt;
  auto name = linuxDefaultInterface(*routes);
  // A name is only ever looked up under /sys when it cannot leave the folder.
  if (!name || name->find('/') != std::string::npos || name->find("..") != std::string::npos)
    co_return boost::json::object{{"kind", "none"}};

  // The folder outranks the name: an interface called "eth1" that has it is reported as wifi.
  auto wireless = isDirectory(options.root + "/sys/class/net/" + *name + "/wireless");
  // An error such as a denied permission says nothing about the link, so no kind is guessed from
  // the name.
  if (!wireless) co_return std::nullopt;
  if (!*wireless) co_return boost::json::object{{"kind", kindOfName(*name)}};

  boost::json::object answer{{"kind", "wifi"}};
  if (auto table = readKernelText(options.root + "/proc/net/wireless"))
    addAll(answer, parseProcNetWireless(*table, *name));
  if (options.runIw) {
    std::optional<std::string> output;
    try {
      std::vector<std::string> args{"dev", *name, "link"};
      output = co_await options.runIw(std::move(args), options.iwDeadline);
    } catch (...) {
      output.reset();
    }
    // Malformed UTF-8 is a failed run, not text to read figures from.
    if (output && decodeUtf8Replacing(*output) == *output) addAll(answer, parseIwLink(*output));
  }
  co_return answer;
}

}  // namespace qb
