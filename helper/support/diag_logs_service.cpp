/*
 * Serves log text in pages cut from a scrubbed snapshot held in memory. A read at offset 0 takes
 * the snapshot: the source's reader fetches raw bytes, a worker thread trims and scrubs them, and
 * the result is kept under link and source. Later offsets page through that same snapshot, so a
 * log that grows meanwhile cannot shift them. Takes queue one behind another through State's
 * chain, and a second reader of the same link and source joins the take under way. State's maps
 * have no lock, so they must be used from the loop; the worker gets copies.
 */
#include "helper/support/diag_logs_service.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstdlib>
#include <typeinfo>

#include "helper/util/off_loop.hpp"
#include "helper/util/unique_fd.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/support/support_trim.hpp"
#include "qb_core/util/ascii.hpp"
#include "qb_core/util/base64.hpp"
#include "qb_core/util/host_text.hpp"
#include "qb_core/util/json_read.hpp"

namespace qb::helper {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = rt::LoopClock;

constexpr auto kSnapshotLife = 120s;
constexpr auto kTakeSpacing = 10s;
// Counts bytes before base64, so a full page is about a third longer in the reply.
constexpr std::int64_t kMaxPage = 40000;
constexpr std::size_t kNewestFiles = 2;
// 2 MiB shared by the files, not for each: when the newest has 1.5 MiB, the one before it gives
// its last 0.5 MiB.
constexpr std::int64_t kFileBudget = 2097152;

[[noreturn]] void badRequest(const std::string& message) { throw DiagLogsBadRequest(message); }

std::string typeName(const std::type_info& t) {
  int status = 0;
  // The demangled name comes from malloc, so it is copied into a string and then freed; free
  // accepts the null of a failed call.
  char* demangled = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && demangled ? demangled : t.name();
  std::free(demangled);
  return out;
}

// UTF-8 with every malformed sequence replaced by U+FFFD.
std::string decodeLossy(std::span<const std::uint8_t> b) {
  std::string out;
  out.reserve(b.size());
  std::size_t i = 0;
  const std::size_t n = b.size();
  // Checks the bound before it reads, so a sequence cut off by the end of the input counts as
  // malformed.
  auto cont = [&](std::size_t k) { return k < n && (b[k] & 0xC0) == 0x80; };
  while (i < n) {
    const std::uint8_t c = b[i];
    std::size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (cont(i + 1)) len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      // The second byte has a narrower range after some lead bytes: E0 would otherwise allow
      // overlong forms and ED surrogates. Below, F0 and F4 do the same for overlong forms and
      // values above U+10FFFF.
      const std::uint8_t lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      if (i + 1 < n && b[i + 1] >= lo && b[i + 1] <= hi && cont(i + 2)) len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      const std::uint8_t lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      if (i + 1 < n && b[i + 1] >= lo && b[i + 1] <= hi && cont(i + 2) && cont(i + 3)) len = 4;
    }
    // Only one byte is skipped, so decoding picks up again at the next possible lead byte. E2 82
    // 41 gives two U+FFFD and then "A". One bad byte becomes three, so the text can grow.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(reinterpret_cast<const char*>(b.data() + i), len);
    i += len;
  }
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads the last `limit` bytes of an open file; throws on a read fault.
std::string readTail(int fd, std::int64_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "stat");
  const std::int64_t size = st.st_size;
  // The size is read once: a log still being written gives its tail as of this moment, and a file
  // shorter than the limit is read from its start.
  const std::int64_t want = std::min(size, limit);
  if (::lseek(fd, static_cast<off_t>(size - want), SEEK_SET) < 0)
    throw std::system_error(errno, std::generic_category(), "seek");
  std::string out(static_cast<std::size_t>(want), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = ::read(fd, out.data() + got, out.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read");
    }
    if (r == 0) break;  // the file shrank meanwhile
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

}  // namespace

// ---- host names and journal lines ----

std::vector<std::string> diagHostNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  auto consider = [&](std::string_view candidate) {
    // Very short names would match ordinary words all over a log.
    if (candidate.size() < 3) return;
    if (lowerAscii(candidate) == "localhost") return;
    if (std::find(out.begin(), out.end(), candidate) != out.end()) return;
    out.emplace_back(candidate);
  };
  for (const auto& raw : names) {
    std::string_view name = trimAscii(raw);
    consider(name);
    // " box7.lan " gives "box7.lan" and "box7". A name without a dot yields itself again, which
    // consider() drops as a duplicate.
    consider(name.substr(0, name.find('.')));
  }
  // Longest first, because maskHostNames works through the list in order: with "box7" ahead of
  // "box7.lan", the text "box7.lan" would end as "<host>.lan".
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

std::string maskHostNames(std::string_view input, const std::vector<std::string>& names) {
  std::string text(input);
  for (const auto& name : names) {
    if (name.empty()) continue;
    const std::string lowName = lowerAscii(name);
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
      bool hit = i + lowName.size() <= text.size();
      // Lowering changes single ASCII bytes only, so positions in the text and in the lowered name
      // stay in step.
      for (std::size_t k = 0; hit && k < lowName.size(); ++k) hit = lower(text[i + k]) == lowName[k];
      if (hit) {
        const bool freeBefore = i == 0 || !isNameChar(text[i - 1]);
        const std::size_t end = i + lowName.size();
        const bool freeAfter = end >= text.size() || !isNameChar(text[end]);
        // The name must stand alone: "box7" is masked in "box7.lan" and "(BOX7)" but not in
        // "box70" or "my-box7".
        if (freeBefore && freeAfter) {
          out += "<host>";
          i = end;
          continue;
        }
      }
      out += text[i++];
    }
    text = std::move(out);
  }
  return text;
}

std::string maskJournalHostField(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // The "<=" lets a text that ends in a newline run one more round with an empty line, so the
  // output keeps the same number of newlines.
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // ^(\d{4}-\d{2}-\d{2}T\S+) (\S+) : the time stamp, then the host field.
    bool matched = line.size() > 11;
    // Eleven characters, which is why the line must be longer than 11 before it is indexed.
    // "2024-05-06T07:08:09+0000 box7 app: up" becomes "2024-05-06T07:08:09+0000 <host> app: up".
    // The field is found by position, so a host name absent from the configured list is masked
    // too; a line of another shape passes unchanged.
    static constexpr std::string_view kShape = "dddd-dd-ddT";
    for (std::size_t k = 0; matched && k < kShape.size(); ++k)
      matched = kShape[k] == 'd' ? isDigit(line[k]) : line[k] == kShape[k];
    std::size_t timeEnd = 11;
    if (matched) {
      while (timeEnd < line.size() && !isAsciiBlank(line[timeEnd])) ++timeEnd;
      matched = timeEnd > 11 && timeEnd < line.size() && line[timeEnd] == ' ';
    }
    std::size_t hostEnd = timeEnd + 1;
    if (matched) {
      while (hostEnd < line.size() && !isAsciiBlank(line[hostEnd])) ++hostEnd;
      matched = hostEnd > timeEnd + 1 && hostEnd < line.size() && line[hostEnd] == ' ';
    }
    if (matched) {
      out.append(line.substr(0, timeEnd));
      out += " <host>";
      out.append(line.substr(hostEnd));
    } else {
      out.append(line);
    }
    if (nl == std::string_view::npos) break;
    out += '\n';
    pos = nl + 1;
  }
  return out;
}

// ---- files ----

std::vector<fs::path> plainFilesIn(const fs::path& directory) {
  // Throws when the directory is missing or unreadable; callers catch that.
  std::string root = fs::canonical(directory).string();
  // Without the closing slash, a path in "/x/client_log2" would pass as being inside
  // "/x/client_log".
  if (!root.ends_with('/')) root += '/';
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(directory)) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to a regular file is left out.
    if (!fs::is_regular_file(entry.symlink_status(ec)) || ec) continue;
    const fs::path real = fs::canonical(entry.path(), ec);
    if (ec || !real.string().starts_with(root)) continue;
    out.push_back(entry.path());
  }
  return out;
}

rt::Bytes readNewestFiles(const fs::path& directory, const std::function<bool(std::string_view)>& filter) {
  std::error_code ec;
  // A missing directory is an empty log, not a failure; one that exists but cannot be listed
  // throws below.
  if (!fs::exists(directory, ec)) return {};
  struct File {
    fs::path path;
    fs::file_time_type mtime;
  };
  std::vector<File> files;
  try {
    for (const auto& p : plainFilesIn(directory)) {
      if (!filter(p.filename().string())) continue;
      files.push_back({p, fs::last_write_time(p)});
    }
  } catch (const std::exception&) {
    throw DiagLogsUnavailable("log directory not readable");
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) {
    // The path breaks ties, so files with equal times come in the same order on every read.
    return a.mtime != b.mtime ? a.mtime < b.mtime : a.path < b.path;
  });
  if (files.size() > kNewestFiles) files.erase(files.begin(), files.end() - kNewestFiles);

  std::vector<std::string> pieces;  // newest first
  std::int64_t budget = kFileBudget;
  // Walks from the newest file back, so the budget runs out on older text first. The pieces are
  // turned round again when joined.
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (budget < 1) break;
    // O_NOFOLLOW covers a file replaced by a link after the listing. A file that cannot be opened
    // is skipped, while a read fault in readTail throws and State::take reports it.
    const UniqueFd fd(::open(it->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) continue;
    std::string piece = readTail(fd.get(), budget);
    budget -= static_cast<std::int64_t>(piece.size());
    pieces.push_back(std::move(piece));
  }
  std::string joined;
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    joined += *it;
    // Keeps the last line of one file from running into the first line of the next.
    if (!it->empty() && it->back() != '\n') joined += '\n';
  }
  return rt::toBytes(joined);
}

DiagLogSource::DiagLogSource(std::string name, PlainReader plain, std::int64_t cap)
    : name(std::move(name)), cap(cap) {
  // Without a reader the source stays listed but State::source passes it over, and read() answers
  // that its logs are not kept.
  if (plain) {
    reader = [plain = std::move(plain)]() -> asio::awaitable<DiagLogText> {
      // Not braced with the co_await: g++ 12 would destroy the bytes twice.
      rt::Bytes bytes = co_await plain();
      co_return DiagLogText{std::move(bytes), false};
    };
  }
}

DiagLogSource::PlainReader clientLogReader(fs::path directory) {
  // The coroutine uses the captured directory, which lives in the lambda and not in the coroutine
  // frame. The lambda must therefore outlive the run; State::take holds its own DiagLogSource for
  // that.
  return [directory]() -> asio::awaitable<rt::Bytes> {
    co_return readNewestFiles(directory,
                              [](std::string_view name) { return lowerAscii(name).ends_with(".log"); });
  };
}

DiagLogSource::Reader journaldReader(std::shared_ptr<CommandRunner> runner) {
  return [runner]() -> asio::awaitable<DiagLogText> {
    RunOptions options;
    options.timeout = 30s;
    // 60000 lines can pass the runner's cap: the newest ones count.
    options.keepOutputTail = true;
    std::vector<std::string> args = {
        "-u", "quillbarrow-helper.service", "--since=-72h", "-n", "60000", "-o", "short-iso", "--no-pager"};
    CommandResult r = co_await runner->run("journalctl", std::move(args), options);
    if (!r.ok()) {
      if (r.timedOut) throw DiagLogsUnavailable("journalctl timed out");
      throw DiagLogsUnavailable("journalctl exit " + std::to_string(r.exitCode));
    }
    // A reply cut by the runner marks the snapshot truncated, even if the trim to the source's cap
    // then removes nothing.
    co_return DiagLogText{rt::toBytes(maskJournalHostField(r.output)), r.outputTruncated};
  };
}

// ---- the service ----

struct DiagLogsService::State {
  // Not changed once published. Readers share it by pointer, so a page being built survives the
  // removal of its map entry.
  struct Snapshot {
    std::shared_ptr<const rt::Bytes> bytes;
    bool truncated = false;
    Clock::time_point takenAt;
    std::uint64_t generation = 0;
  };
  using Key = std::pair<LinkId, std::string>;
  using Take = rt::SharedTask<std::shared_ptr<const Snapshot>>;

  std::vector<DiagLogSource> sources;
  std::vector<std::string> hostNames;
  std::shared_ptr<Redactor> redactor;

  std::map<Key, std::shared_ptr<const Snapshot>> snapshots;
  // Takes under way, joined by further reads of the same link and source.
  std::map<Key, Take> inFlight;
  // Start of the latest take by user identity and source, so several links of one user share one
  // allowance.
  std::map<std::pair<std::string, std::string>, Clock::time_point> lastTakes;
  rt::Completer<void> chain;  // the latest take's end
  std::uint64_t generations = 0;

  // Completed from the outset, so the first take has nothing to wait for.
  State() { chain.complete(); }

  const DiagLogSource* source(std::string_view name) const {
    for (const auto& s : sources)
      if (s.name == name && s.reader) return &s;
    return nullptr;
  }

  void expire(Clock::time_point now) {
    // Runs at each read; dropLater covers a service nobody reads from any more.
    std::erase_if(snapshots, [&](const auto& kv) { return now - kv.second->takenAt >= kSnapshotLife; });
    std::erase_if(lastTakes, [&](const auto& kv) { return now - kv.second >= kTakeSpacing; });
  }

  // Trims, decodes and scrubs a raw log. Runs on a worker thread: it gets
  // its own copy of the redactor (one belongs to one thread) and the names.
  struct Scrubbed {
    rt::Bytes bytes;
    bool cut = false;
  };
  static Scrubbed trimAndScrub(const rt::Bytes& raw, std::int64_t cap, const Redactor* redactor,
                               const std::vector<std::string>& hostNames) {
    // Trimming first bounds the pattern work to the cap. The second trim is needed because
    // replacements can lengthen the text: a three-letter host name becomes the six characters of
    // "<host>".
    SupportTrim first = supportTrimNewest(raw, cap);
    const std::string text = decodeLossy(first.bytes);
    first.bytes = rt::Bytes();
    // Without a redactor, the host name and network identity masks still apply.
    std::string t = redactor ? redactor->redact(text) : text;
    t = maskHostNames(t, hostNames);
    t = scrubNetworkIdentity(t);
    if (redactor) t = redactor->redactForLog(t);
    SupportTrim second =
        supportTrimNewest(std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()), cap);
    return Scrubbed{std::move(second.bytes), first.cut || second.cut};
  }

  // The scrub of `raw` as work for another thread, with copies of what it
  // reads.
  std::function<Scrubbed()> scrubJob(rt::Bytes raw, std::int64_t cap) const {
    // Copied here, before the job leaves the loop's thread, so the worker never touches State. The
    // shared pointers let the job be copied without copying megabytes.
    auto copy = redactor ? std::make_shared<const Redactor>(*redactor) : nullptr;
    auto bytes = std::make_shared<const rt::Bytes>(std::move(raw));
    return [bytes, cap, copy, names = hostNames] { return trimAndScrub(*bytes, cap, copy.get(), names); };
  }

  static asio::awaitable<std::shared_ptr<const Snapshot>> take(std::shared_ptr<State> s, DiagLogSource src) {
    DiagLogText raw;
    try {
      raw = co_await src.reader();
    } catch (const DiagLogsUnavailable&) {
      throw;
    } catch (const std::exception& e) {
      // Gives the exception's type and not its text: a read fault in a source named vpnclient
      // reads "vpnclient: std::system_error".
      throw DiagLogsUnavailable(src.name + ": " + typeName(typeid(e)));
    } catch (...) {
      throw DiagLogsUnavailable(src.name + ": unknown");
    }
    // Megabytes of pattern matching: off the loop, which serves every client.
    const bool readerCut = raw.cut;
    auto work = s->scrubJob(std::move(raw.bytes), src.cap);
    Scrubbed scrubbed;
    try {
      // Made apart from the co_await: g++ 12 would destroy the argument twice.
      auto scrub = runOffLoop(std::move(work));
      scrubbed = co_await std::move(scrub);
    } catch (const std::system_error& e) {
      throw DiagLogsUnavailable(src.name + ": " + e.what());
    }
    auto snap = std::make_shared<Snapshot>();
    snap->bytes = std::make_shared<const rt::Bytes>(std::move(scrubbed.bytes));
    snap->truncated = readerCut || scrubbed.cut;
    // Taken after the scrub, so waiting in the queue and scrubbing do not use up the snapshot's
    // life.
    snap->takenAt = Clock::now();
    snap->generation = ++s->generations;
    co_return snap;
  }

  // One take at a time across every link and source.
  static asio::awaitable<std::shared_ptr<const Snapshot>> serialTake(std::shared_ptr<State> s,
                                                                     rt::Completer<void> previous,
                                                                     rt::Completer<void> mine,
                                                                     DiagLogSource src) {
    try {
      // Whether the take before failed does not matter here, only that it has ended.
      co_await previous.wait();
    } catch (...) {
    }
    std::exception_ptr failure;
    std::shared_ptr<const Snapshot> snap;
    try {
      snap = co_await take(s, std::move(src));
    } catch (...) {
      // Held back until mine is complete: leaving earlier would keep every later take waiting for
      // good.
      failure = std::current_exception();
    }
    mine.complete();
    if (failure) std::rethrow_exception(failure);
    co_return snap;
  }

  static asio::awaitable<void> dropLater(std::weak_ptr<State> weak, Key key, std::uint64_t generation) {
    co_await rt::sleepFor(kSnapshotLife);
    auto s = weak.lock();
    if (!s) co_return;
    auto it = s->snapshots.find(key);
    // The key may hold a newer snapshot by now. With takes at 0 s and 60 s, the timer of the first
    // fires at 120 s, sees another generation and leaves the second alone.
    if (it != s->snapshots.end() && it->second->generation == generation) s->snapshots.erase(it);
  }
};

DiagLogsService::DiagLogsService(std::vector<DiagLogSource> sources,
                                 const std::vector<std::string>& hostNames,
                                 std::shared_ptr<Redactor> redactor)
    : _s(std::make_shared<State>()) {
  _s->sources = std::move(sources);
  // maskHostNames relies on the order made here.
  _s->hostNames = diagHostNames(hostNames);
  _s->redactor = std::move(redactor);
}

DiagLogsService::Params DiagLogsService::parse(const bj::object& params) {
  Params p;
  auto source = json::readString(json::get(params, "source"));
  if (!source || (*source != "helper" && *source != "vpnclient"))
    badRequest("source must be helper or vpnclient");
  p.source = *source;
  if (const bj::value* v = json::get(params, "offset")) {
    auto offset = json::readInt(v, 0);
    if (!offset) badRequest("offset must be an integer >= 0");
    p.offset = *offset;
  }
  if (const bj::value* v = json::get(params, "max")) {
    // At least 1, since a page of 0 bytes would never move the offset on.
    auto max = json::readInt(v, 1, kMaxPage);
    if (!max) badRequest("max must be an integer between 1 and 40000");
    p.max = *max;
  }
  return p;
}

asio::awaitable<bj::object> DiagLogsService::read(LinkId link, bj::object params, std::string userIdentity) {
  // Keeps the state alive while this coroutine waits, even if the service is destroyed.
  auto s = _s;
  const Params p = parse(params);
  const DiagLogSource* src = s->source(p.source);
  if (!src) badRequest(p.source + " logs are not kept on this system");
  const auto now = Clock::now();
  s->expire(now);
  const State::Key key{link, p.source};

  std::shared_ptr<const State::Snapshot> snap;
  if (p.offset > 0) {
    auto it = s->snapshots.find(key);
    if (it == s->snapshots.end())
      badRequest("no snapshot for this offset (expired or never taken): start again at offset 0");
    snap = it->second;
    // Also keeps the sum of offset and max small and the subspan in range. An offset equal to the
    // size is allowed and gives an empty last page.
    if (static_cast<std::uint64_t>(p.offset) > snap->bytes->size()) badRequest("offset past the end");
  } else if (auto it = s->inFlight.find(key); it != s->inFlight.end()) {
    // A copy, because the read that started the take erases the map entry when it ends. Joining
    // comes before the spacing check, so a repeated offset 0 is not refused meanwhile.
    State::Take shared = it->second;
    snap = co_await shared.wait();
  } else {
    const auto userKey = std::make_pair(userIdentity, p.source);
    if (s->lastTakes.contains(userKey))
      badRequest("a snapshot of this source was taken just now: page through it");
    s->lastTakes[userKey] = now;
    // From here until the new take ends, later offsets are refused rather than served from the old
    // text.
    s->snapshots.erase(key);
    // Each take waits for the tail it found and becomes the tail itself: with A, B and C, B waits
    // for A and C for B. No wait may come between reading and replacing the chain, or two takes
    // could follow the same one.
    rt::Completer<void> previous = s->chain;
    rt::Completer<void> mine;
    s->chain = mine;
    auto task =
        State::Take::start(co_await asio::this_coro::executor, State::serialTake(s, previous, mine, *src));
    s->inFlight.emplace(key, task);
    std::exception_ptr failure;
    try {
      snap = co_await task.wait();
    } catch (...) {
      failure = std::current_exception();
    }
    // Removed on failure too, or later reads would join a failed take.
    s->inFlight.erase(key);
    // The time is compared because a take can outlast the 10 s spacing; another link of the same
    // user may have put a newer entry there, which must stay.
    if (failure) {
      // No snapshot came of it: a retry must not be told to page through one.
      if (auto lt = s->lastTakes.find(userKey); lt != s->lastTakes.end() && lt->second == now)
        s->lastTakes.erase(lt);
      std::rethrow_exception(failure);
    }
    s->snapshots[key] = snap;
    rt::spawn(co_await asio::this_coro::executor, State::dropLater(s, key, snap->generation));
  }

  const auto total = static_cast<std::int64_t>(snap->bytes->size());
  // With a total of 90000 and a max of 40000, next runs 40000, 80000, 90000, and the last is eof.
  // An empty log is eof on its first page.
  const std::int64_t next = std::min(p.offset + p.max, total);
  const bool eof = next >= total;
  if (eof) {
    // Each snapshot is read through once.
    if (auto it = s->snapshots.find(key); it != s->snapshots.end() && it->second == snap)
      s->snapshots.erase(it);
  }
  bj::object page;
  // Pages are cut at byte offsets and can split a UTF-8 character, so a client must join the bytes
  // before decoding them.
  page["data"] = base64Encode(
      std::span(*snap->bytes)
          .subspan(static_cast<std::size_t>(p.offset), static_cast<std::size_t>(next - p.offset)));
  page["next"] = next;
  page["eof"] = eof;
  page["total"] = total;
  page["truncated"] = snap->truncated;
  co_return page;
}

void DiagLogsService::forget(LinkId link) {
  // The spacing entries stay, so a user who connects again is still held to them.
  std::erase_if(_s->snapshots, [&](const auto& kv) { return kv.first.first == link; });
}

std::size_t DiagLogsService::snapshotCount() const { return _s->snapshots.size(); }

}  // namespace qb::helper
