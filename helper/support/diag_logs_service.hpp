#pragma once

// Serves the helper's own log and the VPN client's log, which only root can
// read, to the user of the VPN session: a scrubbed snapshot per link and
// source, taken one at a time and paged through in base64.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/support/diag_logs_error.hpp"
#include "process/command_runner.hpp"
#include "qb_core/runtime/byte_stream.hpp"
#include "qb_core/util/redactor.hpp"

namespace qb::helper {

// What a source's reader read, and whether older text was already left out.
struct DiagLogText {
  rt::Bytes bytes;
  bool cut = false;
};

struct DiagLogSource {
  using Reader = std::function<boost::asio::awaitable<DiagLogText>()>;
  // A reader that never leaves anything out itself.
  using PlainReader = std::function<boost::asio::awaitable<rt::Bytes>()>;

  DiagLogSource(std::string name, Reader reader, std::int64_t cap)
      : name(std::move(name)), reader(std::move(reader)), cap(cap) {}
  DiagLogSource(std::string name, PlainReader plain, std::int64_t cap);

  std::string name;
  Reader reader;
  std::int64_t cap = 0;  // bytes kept, newest first
};

inline constexpr std::int64_t kHelperLogCap = 4194304;
inline constexpr std::int64_t kClientLogCap = 2097152;

class DiagLogsService {
 public:
  // Identifies one peer link; snapshots belong to a link.
  using LinkId = std::uint64_t;

  struct Params {
    std::string source;
    std::int64_t offset = 0;
    std::int64_t max = 40000;
  };

  DiagLogsService(std::vector<DiagLogSource> sources, const std::vector<std::string>& hostNames,
                  std::shared_ptr<Redactor> redactor);

  // The request's source, offset and page size; throws DiagLogsBadRequest.
  static Params parse(const boost::json::object& params);

  // One page {"data", "next", "eof", "total", "truncated"}. Throws
  // DiagLogsBadRequest for a request that cannot be served and
  // DiagLogsUnavailable when the source cannot be read.
  boost::asio::awaitable<boost::json::object> read(LinkId link, boost::json::object params,
                                                   std::string userIdentity);

  // Drops every snapshot of the link (its connection closed).
  void forget(LinkId link);

  // Test view: how many snapshots are held.
  std::size_t snapshotCount() const;

 private:
  struct State;
  std::shared_ptr<State> _s;
};

// The two sources of the helper: its own journal (its newest lines when it
// is longer than the runner takes) and the client log directory.
DiagLogSource::Reader journaldReader(std::shared_ptr<CommandRunner> runner);
DiagLogSource::PlainReader clientLogReader(std::filesystem::path directory);

// The bytes of the newest two files that pass the filter, newest within a
// 2 MiB budget, oldest first; none when the directory is missing. Throws
// DiagLogsUnavailable "log directory not readable" when it cannot be listed.
rt::Bytes readNewestFiles(const std::filesystem::path& directory,
                          const std::function<bool(std::string_view name)>& filter);
// Regular files directly in the directory (never a link, never anything
// resolving outside it).
std::vector<std::filesystem::path> plainFilesIn(const std::filesystem::path& directory);

// Every stand-alone occurrence of each name (any case) as "<host>".
std::string maskHostNames(std::string_view text, const std::vector<std::string>& names);
// The names and their first labels worth masking, longest first.
std::vector<std::string> diagHostNames(const std::vector<std::string>& names);
// The host field of each "short-iso" journal line as "<host>".
std::string maskJournalHostField(std::string_view text);

}  // namespace qb::helper
