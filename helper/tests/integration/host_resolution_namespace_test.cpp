// Name resolution of the engine against the system's own resolver, pointed
// at a small DNS responder of the test inside a network namespace the test
// makes: the child that resolves has private mounts and its own
// /etc/resolv.conf bind-mounted over the machine's (as `ip netns exec` does),
// so nothing of the machine's DNS is read or changed.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helper/engine/run/run_entries.hpp"
#include "helper/engine/run/server_resolution.hpp"
#include "helper/testing/engine_parts.hpp"
#include "helper/testing/fake_tunnel_backend.hpp"
#include "helper/testing/log_capture.hpp"
#include "helper/tests/integration/namespace_support.hpp"
#include "process/find_executable.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/util/qb_addr_tag.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using namespace qb::helper::testing;
using qb::testing::runFor;
using StubIps = std::vector<std::string>;

// Shared by the namespace names and the temporary directories of both tests; the suffixes "a" and
// "b" added below keep the two namespaces apart.
const std::string kStubRun = runPrefix("qbdns");

// A DNS responder on 127.0.0.1:53 of the calling process's namespace: A and
// AAAA answers from a table (case-insensitive, as DNS is), NXDOMAIN for names
// not in it, and no answer at all for names marked silent.
class StubDns {
 public:
  struct Entry {
    StubIps a;
    StubIps aaaa;
    bool silent = false;
  };

  // The socket is bound before the thread starts, so a query sent right after construction waits
  // in the socket instead of being refused. Construct it inside the namespace: port 53 is
  // privileged, and the bind fails if something there already holds it.
  StubDns() {
    _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
      throw std::runtime_error("the DNS stub cannot bind 127.0.0.1:53");
    _thread = std::thread([this] { serve(); });
  }
  // The order matters: serve() uses _fd until it returns, so the descriptor is closed only after
  // the join. The poll timeout in serve() bounds how long the join waits for an idle thread.
  ~StubDns() {
    _stop = true;
    _thread.join();
    ::close(_fd);
  }

  // Replaces any earlier entry for the name. Keys are lowercased here and again at lookup, which
  // is what makes matching ignore case.
  void set(const std::string& name, Entry entry) {
    std::lock_guard lock(_mutex);
    _table[lower(name)] = std::move(entry);
  }
  void erase(const std::string& name) {
    std::lock_guard lock(_mutex);
    _table.erase(lower(name));
  }
  // Queries seen for a name, any letter case.
  int asked(const std::string& name) {
    // Counts queries of every type, including those for unknown and silent names, and erase() does
    // not reset them. A name never asked for yields 0.
    std::lock_guard lock(_mutex);
    return _asked[lower(name)];
  }

 private:
  static std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  void serve() {
    while (!_stop) {
      pollfd p{_fd, POLLIN, 0};
      // The 50 ms timeout lets the loop look at _stop again even when no query arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      std::uint8_t q[512];
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n = ::recvfrom(_fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      // The shortest query that can be parsed has a 12-byte header, a zero byte ending the name,
      // and two bytes each for type and class: 17.
      if (n < 17) continue;
      // One question: its name from byte 12, then type and class.
      std::size_t at = 12;
      std::string name;
      // Each label is a length byte followed by that many characters, and a zero byte ends the
      // name. For "v4.quill.test", at moves 12, 15, 21, 26 and stops on the zero at 26.
      while (at < static_cast<std::size_t>(n) && q[at] != 0) {
        const std::size_t len = q[at];
        // A label that would run to or past the end of the datagram stops the parse before
        // anything beyond the received bytes is read.
        if (at + 1 + len >= static_cast<std::size_t>(n)) break;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(q + at + 1), len);
        at += 1 + len;
      }
      // Five bytes must remain: the closing zero, the type and the class. In the example above
      // questionEnd is 31.
      if (at + 5 > static_cast<std::size_t>(n)) continue;
      const std::size_t questionEnd = at + 5;
      const int type = q[at + 1] << 8 | q[at + 2];
      Entry entry;
      bool known = false;
      {
        std::lock_guard lock(_mutex);
        // Counted before the silent check, so a test can see that a question arrived even though
        // it got no reply.
        ++_asked[lower(name)];
        auto it = _table.find(lower(name));
        if (it != _table.end()) {
          // Copied under the lock, so the reply is built and sent without holding the mutex.
          entry = it->second;
          known = true;
        }
      }
      if (entry.silent) continue;
      std::vector<std::array<std::uint8_t, 16>> rdata;
      // Type 28 is AAAA with 16-byte addresses, type 1 is A with 4. Any other type gets no
      // records.
      std::size_t rdLength = type == 28 ? 16 : 4;
      for (const auto& ip : type == 28 ? entry.aaaa : type == 1 ? entry.a : StubIps{}) {
        std::array<std::uint8_t, 16> bytes{};
        ::inet_pton(type == 28 ? AF_INET6 : AF_INET, ip.c_str(), bytes.data());
        rdata.push_back(bytes);
      }
      // Starting from the query's own bytes keeps the ID and question that the client matches
      // replies against. Whatever followed the question is cut off, so the authority and
      // additional counts are zeroed below.
      std::vector<std::uint8_t> r(q, q + questionEnd);
      r[2] = 0x81;                                            // a response, recursion desired
      // A known name without records of the asked type gets a successful reply with zero answers,
      // not NXDOMAIN; an A query for v6only.quill.test takes this path.
      r[3] = static_cast<std::uint8_t>(known ? 0x80 : 0x83);  // recursion available; NXDOMAIN
      r[6] = 0;
      r[7] = static_cast<std::uint8_t>(rdata.size());
      r[8] = r[9] = r[10] = r[11] = 0;
      for (const auto& bytes : rdata) {
        // 0xc00c is a compression pointer to offset 12, the name in the question. After it come
        // type, class IN, a TTL of 60 seconds and the data length.
        const std::uint8_t head[] = {0xc0, 0x0c, 0, static_cast<std::uint8_t>(type),    0, 1, 0, 0,
                                     0,    60,   0, static_cast<std::uint8_t>(rdLength)};
        r.insert(r.end(), std::begin(head), std::end(head));
        r.insert(r.end(), bytes.begin(), bytes.begin() + static_cast<long>(rdLength));
      }
      ::sendto(_fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
  }

  int _fd = -1;
  // Atomic because serve() reads it without taking _mutex, which guards only _table and _asked.
  std::atomic<bool> _stop{false};
  std::mutex _mutex;
  std::map<std::string, Entry> _table;
  std::map<std::string, int> _asked;
  std::thread _thread;
};

// Points the system resolver of this (child) process at the stub.
void useStubResolver(const TempDir& dir) {
  const std::string file = dir.path() + "/resolv.conf";
  // The temporary stream closes at the end of this statement, so the contents are written out
  // before the mount exposes them.
  std::ofstream(file) << "nameserver 127.0.0.1\n";
  if (::mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    throw std::runtime_error("cannot bind-mount the stub's resolv.conf");
}

class ResolutionNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (!findExecutable("ip")) GTEST_SKIP() << "needs ip";
  }
};

// The stub never learns known.quill.test, so that name falls back after NXDOMAIN;
// silent.quill.test falls back after a timeout.
const KnownIps kStubKnown = {{"known.quill.test", {"203.0.113.90"}}, {"silent.quill.test", {"203.0.113.91"}}};

TEST_F(ResolutionNamespace, TheSystemResolverKeepsIpv4FallsBackByTheCaseRulesAndEndsAtFiveSeconds) {
  Netns ns(kStubRun + "a");
  TempDir dir{kStubRun};
  inNamespace(ns, [&] {
    useStubResolver(dir);
    StubDns dns;
    dns.set("v4.quill.test", {{"203.0.113.10", "203.0.113.11"}, {"2001:db8::10"}});
    dns.set("v6only.quill.test", {{}, {"2001:db8::11"}});
    dns.set("cached.quill.test", {{"203.0.113.20"}, {}});
    dns.set("silent.quill.test", {{}, {}, true});
    boost::asio::io_context io;
    SystemHostResolver resolver({}, kStubKnown);
    // The 30 s limit is well above the resolver's own five seconds, so the timing checked below is
    // the resolver's and not runFor's.
    auto resolve = [&](const std::string& host) { return runFor(io, resolver.resolve(host), 30s); };

    EXPECT_EQ(resolve("203.0.113.5"), StubIps{"203.0.113.5"});
    EXPECT_EQ(resolve("2001:db8::1"), StubIps{});
    EXPECT_EQ(resolve("v4.quill.test"), (StubIps{"203.0.113.10", "203.0.113.11"}));
    EXPECT_EQ(dns.asked("v4.quill.test"), 1) << "IPv4 only: one A question";
    EXPECT_EQ(resolve("v6only.quill.test"), StubIps{}) << "IPv6 answers do not count";

    // The last good answer is kept for exactly the text asked; the built-in
    // table answers any letter case.
    EXPECT_EQ(resolve("cached.quill.test"), StubIps{"203.0.113.20"});
    dns.erase("cached.quill.test");
    // The stub now says NXDOMAIN, so this address can only be the remembered one.
    EXPECT_EQ(resolve("cached.quill.test"), StubIps{"203.0.113.20"});
    EXPECT_EQ(resolve("CACHED.quill.test"), StubIps{});
    EXPECT_EQ(resolve("KNOWN.Quill.Test"), StubIps{"203.0.113.90"});
    EXPECT_GE(dns.asked("known.quill.test"), 1) << "the built-in table is only a fallback";

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(resolve("silent.quill.test"), StubIps{"203.0.113.91"});
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound leaves 100 ms of slack under five seconds. The upper one tells the
    // resolver's cut-off from glibc's default of two five-second attempts, about ten seconds.
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 8s) << "the system resolver's own retries are not waited for";
    EXPECT_GE(dns.asked("silent.quill.test"), 1);
  });
}

TEST_F(ResolutionNamespace, ASessionUsesStoredAddressesWithoutAskingAndKeepsOneResolvableEntryPerServer) {
  Netns ns(kStubRun + "b");
  TempDir dir{kStubRun};
  inNamespace(ns, [&] {
    useStubResolver(dir);
    StubDns dns;
    dns.set("vpn.quill.test", {{"203.0.113.30"}, {}});
    dns.set("a2.quill.test", {{"203.0.113.42"}, {}});
    boost::asio::io_context io;
    LogCapture log;
    EngineDeps deps;
    deps.executor = io.get_executor();
    deps.log = log.log();
    deps.backend = std::make_shared<FakeTunnelBackend>();
    // The empty KnownIps removes the built-in fallback, so addresses come from the stub or the
    // stored hosts alone.
    deps.hostResolver = std::make_shared<SystemHostResolver>(SystemHostResolver::LookUp{}, KnownIps{});
    EngineContextParts parts(deps, "0123456789abcdef");
    EngineContext& ctx = parts.ctx;

    KillSwitchKeeper::Hosts stored;
    stored["vpn.quill.test"] = {"203.0.113.77"};
    runFor(io, parts.keeper.reinstate(KillSwitchIntent{KillSwitchRules{"vpn_vpn", {}, std::nullopt}, stored}),
           10s);
    ConnectRequest request;
    request.primary.host = "vpn.quill.test";
    auto session =
        std::make_shared<Session>(request, false, std::nullopt, VirtualMacPolicy({}), AutoIntent{});

    // While the block held at connect keeps DNS out, DNS is not asked.
    session->start.blockHeld = true;
    EXPECT_EQ(runFor(io, resolveForSession(ctx, session, "vpn.quill.test"), 30s), StubIps{"203.0.113.77"});
    EXPECT_EQ(dns.asked("vpn.quill.test"), 0);
    EXPECT_TRUE(log.has(LogLevel::info, "resolving " + qbAddrTag("vpn.quill.test") +
                                            " from the stored kill switch addresses"));
    // Without a held block the resolver answers.
    session->start.blockHeld = false;
    // The stored address is still in place; only the flag changed, and the answer moves from .77
    // to .30.
    EXPECT_EQ(runFor(io, resolveForSession(ctx, session, "vpn.quill.test"), 30s), StubIps{"203.0.113.30"});
    EXPECT_EQ(dns.asked("vpn.quill.test"), 1);

    // Each server keeps its first entry that resolves, else its first.
    const std::vector<ReconnectEndpoint> entries = {
        {"A", "a1.quill.test", "a1.quill.test", 443, false},
        {"A", "a2.quill.test", "a2.quill.test", 443, false},
        {"B", "b1.quill.test", "b1.quill.test", 443, false},
    };
    std::map<std::string, StubIps> resolved;
    // Lookups run first because the predicate given to onePerServer is a plain synchronous call.
    // The stub knows only a2, so a1 and b1 resolve to nothing: server A moves on to its second
    // entry, and B keeps b1 for want of a better one.
    for (const auto& e : entries) resolved[e.dial] = runFor(io, resolveForSession(ctx, session, e.dial), 30s);
    const auto chosen =
        onePerServer(entries, [&](const ReconnectEndpoint& e) { return !resolved[e.dial].empty(); });
    // ASSERT rather than EXPECT, since a shorter result would make the indexing below run out of
    // range.
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[0].dial, "a2.quill.test");
    EXPECT_EQ(chosen[1].dial, "b1.quill.test");
  });
}

}  // namespace
}  // namespace qb::helper
