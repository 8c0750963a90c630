#include "helper/platform/linux/net/link_probe.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "helper/platform/linux/cpu/linux_device_files.hpp"
#include "helper/util/find_executable.hpp"
#include "qb_core/stats/interface_names.hpp"
#include "qb_core/support/link_quality.hpp"

namespace qb::helper {
namespace {

namespace asio = boost::asio;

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
  for (const auto& entry : from) to[entry.key()] = entry.value();
}

}  // namespace

asio::awaitable<std::optional<std::string>> runWithDeadline(CommandRunner& runner,
                                                            std::vector<std::string> args,
                                                            const LinkProbeOptions& options) {
  std::optional<std::string> iw = options.iw ? options.iw : findExecutable("iw");
  if (!iw) co_return std::nullopt;
  RunOptions run;
  run.timeout = options.iwDeadline;
  CommandResult result = co_await runner.run(*iw, std::move(args), run);
  if (!result.ok()) co_return std::nullopt;
  co_return std::move(result.stdout);
}

asio::awaitable<std::optional<boost::json::object>> linuxLinkProbe(CommandRunner& runner,
                                                                   LinkProbeOptions options) {
  auto routes = readFileText(options.root + "/proc/net/route");
  if (!routes) co_return std::nullopt;
  auto name = linuxDefaultInterface(*routes);
  // A name is only ever looked up under /sys when it cannot leave the folder.
  if (!name || name->find('/') != std::string::npos || name->find("..") != std::string::npos)
    co_return boost::json::object{{"kind", "none"}};

  auto wireless = isDirectory(options.root + "/sys/class/net/" + *name + "/wireless");
  if (!wireless) co_return std::nullopt;
  if (!*wireless) co_return boost::json::object{{"kind", kindOfName(*name)}};

  boost::json::object answer{{"kind", "wifi"}};
  if (auto table = readFileText(options.root + "/proc/net/wireless"))
    addAll(answer, parseProcNetWireless(*table, *name));
  std::vector<std::string> args{"dev", *name, "link"};
  if (auto output = co_await runWithDeadline(runner, std::move(args), options))
    addAll(answer, parseIwLink(*output));
  co_return answer;
}

}  // namespace qb::helper
