/*
 * Tests the ICMP echo probe from the bytes of a request up to the path MTU verdict. The packet
 * helpers are compared with fixed values. The blocking Linux echo then runs against a scripted set
 * of system calls, so socket refusals, stray datagrams, interrupted calls and router reports can
 * be produced without a network or privileges. Above that, a scripted link feeds chosen echo
 * outcomes to probeThrough, which turns them into probe results or an exception. The scripts are
 * queues consumed front to back, so the order in which a test fills them is the order the code
 * under test meets them.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <deque>

#include "qb_core/mtu/echo_packet.hpp"
#include "qb_core/mtu/linux_df_echo_link.hpp"
#include "qb_core/mtu/linux_echo_blocking.hpp"
#include "qb_core/mtu/path_probe.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;
using qb::testing::runFor;
namespace asio = boost::asio;

TEST(EchoPacket, RequestLayoutAndChecksum) {
  // 300 makes the payload pattern wrap (byte 256 is 0 again). 1472 plus 8 bytes of ICMP header and
  // 20 of IPv4 header makes a 1500-byte packet.
  for (int size : {0, 1, 7, 56, 300, 1472}) {
    auto msg = icmpEchoRequest(size, 0x1234);
    ASSERT_EQ(msg.size(), static_cast<std::size_t>(size) + 8);
    EXPECT_EQ(msg[0], 8);
    EXPECT_EQ(msg[1], 0);
    // 81 and 66 are 'Q' and 'B', the identifier icmpReply puts in its answers by default.
    EXPECT_EQ(msg[4], 81);
    EXPECT_EQ(msg[5], 66);
    EXPECT_EQ(msg[6], 0x12);
    EXPECT_EQ(msg[7], 0x34);
    for (int i = 0; i < size; ++i) ASSERT_EQ(msg[8 + i], i % 256);
    // With the checksum field filled in, the one's complement sum of all words is 0xffff, and its
    // inverse is 0.
    EXPECT_EQ(internetChecksum(msg), 0) << "the whole message sums to zero, size " << size;
  }
  // The example of RFC 1071, and an odd length (last byte is a high byte).
  EXPECT_EQ(internetChecksum({0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}), 0x220d);
  // The lone byte counts as the word 0x0100, whose inverse is 0xfeff; with no bytes the sum is 0
  // and the inverse 0xffff.
  EXPECT_EQ(internetChecksum({0x01}), 0xfeff);
  EXPECT_EQ(internetChecksum({}), 0xffff);
}

TEST(EchoPacket, ParseIpv4) {
  // The first octet ends up in the top byte: 192, 0, 2, 1 gives c0 00 02 01.
  EXPECT_EQ(parseIpv4("192.0.2.1"), 0xc0000201u);
  EXPECT_EQ(parseIpv4("0.0.0.0"), 0u);
  EXPECT_EQ(parseIpv4("255.255.255.255"), 0xffffffffu);
  // Leading zeros stay decimal: 010 is 10 (0x0a), not octal 8. Three digits is the limit, so 0004
  // is refused below.
  EXPECT_EQ(parseIpv4("010.001.002.003"), 0x0a010203u);
  for (const char* bad : {"192.0.2", "192.0.2.256", "1.2.3.4.5", "1.2.3.", ".1.2.3", "1..2.3", "1.2.3.4 ",
                          " 1.2.3.4", "1.2.3.0004", "a.b.c.d", "::1", "", "1.2.3.-4", "1.2.3.+4"}) {
    EXPECT_EQ(parseIpv4(bad), std::nullopt) << bad;
  }
}

TEST(EchoPacket, SequenceCountsOneTo65535) {
  EXPECT_EQ(echoSequenceAfter(0), 1);
  EXPECT_EQ(echoSequenceAfter(1), 2);
  EXPECT_EQ(echoSequenceAfter(65534), 65535);
  // The wrap skips 0, so a sequence number is always in 1 to 65535.
  EXPECT_EQ(echoSequenceAfter(65535), 1);
  // The counter behind nextEchoSequence keeps its value between calls and its start is not known
  // here, so only the step from one call to the next is compared.
  auto a = nextEchoSequence();
  auto b = nextEchoSequence();
  EXPECT_EQ(b, echoSequenceAfter(a));
}

// The numbers are Linux errno values. Some names carry an explanation and some do not, and a
// number without a name falls back to "errno 9".
TEST(EchoPacket, ErrnoNames) {
  EXPECT_EQ(errnoName(1), "EPERM (operation not permitted)");
  EXPECT_EQ(errnoName(13), "EACCES (permission denied)");
  EXPECT_EQ(errnoName(90), "EMSGSIZE (message too long)");
  EXPECT_EQ(errnoName(93), "EPROTONOSUPPORT");
  EXPECT_EQ(errnoName(97), "EAFNOSUPPORT");
  EXPECT_EQ(errnoName(101), "ENETUNREACH (network unreachable)");
  EXPECT_EQ(errnoName(113), "EHOSTUNREACH (no route to host)");
  EXPECT_EQ(errnoName(9), "errno 9");
}

// Scripted C library: sockets open or fail per kind, datagrams arrive in order.
class EchoFakeSyscalls : public EchoSyscalls {
 public:
  // The two descriptors differ so that `closed` shows which socket was used and released.
  int pingOpen = 3;  // descriptor, or -errno
  int rawOpen = 4;
  int dontFragment = 0;
  long sendResult = 0;         // 0: the whole message
  std::deque<int> pollScript;  // answers of poll before the datagram queue is consulted
  std::deque<std::vector<std::uint8_t>> datagrams;
  std::deque<long> recvErrors;  // -errno answers of recv taken first
  std::deque<QueuedEchoError> errorQueue;
  // The answer of setReceiveErrors, 0 or -errno; the counter below it records how often it was
  // asked.
  int receiveErrors = 0;
  int receiveErrorsAsked = 0;

  std::vector<Kind> opened;
  std::vector<int> closed;
  std::vector<std::uint8_t> sent;
  std::uint32_t sentTo = 0;

  int openSocket(Kind kind) override {
    opened.push_back(kind);
    return kind == Kind::ping ? pingOpen : rawOpen;
  }
  int setDontFragment(int) override { return dontFragment; }
  long sendTo(int, std::uint32_t address, std::span<const std::uint8_t> bytes) override {
    sent.assign(bytes.begin(), bytes.end());
    sentTo = address;
    return sendResult != 0 ? sendResult : static_cast<long>(bytes.size());
  }
  // Ignores the timeout and never blocks. Once the script is used up, it answers 1 while anything
  // is queued and 0, a timeout, when all three queues are empty.
  int waitReadable(int, int) override {
    if (!pollScript.empty()) {
      int r = pollScript.front();
      pollScript.pop_front();
      return r;
    }
    return datagrams.empty() && recvErrors.empty() && errorQueue.empty() ? 0 : 1;
  }
  int setReceiveErrors(int) override {
    ++receiveErrorsAsked;
    return receiveErrors;
  }
  // Returns 1 with a report filled in, or 0 when no report is queued, leaving `report` untouched.
  int readError(int, QueuedEchoError& report) override {
    if (errorQueue.empty()) return 0;
    report = errorQueue.front();
    errorQueue.pop_front();
    return 1;
  }
  // Errors come before datagrams. With no error left, a datagram must be queued, because front()
  // on an empty deque is undefined; a script that makes poll answer 1 has to provide one.
  long recv(int, std::span<std::uint8_t> buffer) override {
    if (!recvErrors.empty()) {
      long e = recvErrors.front();
      recvErrors.pop_front();
      return e;
    }
    auto d = datagrams.front();
    datagrams.pop_front();
    // As with a real datagram socket, whatever does not fit the buffer is lost.
    std::size_t n = std::min(d.size(), buffer.size());
    std::copy_n(d.begin(), n, buffer.begin());
    return static_cast<long>(n);
  }
  void close(int fd) override { closed.push_back(fd); }
};

constexpr std::uint32_t kTarget = 0xcb007102;  // 203.0.113.2

// Builds an echo reply (type 0) with the sequence high byte first and 16 filler bytes. The
// checksum stays 0 and the filler does not match the request's payload, so the tests that expect
// such a reply to be accepted rely on neither being compared.
std::vector<std::uint8_t> icmpReply(std::uint16_t seq, std::uint8_t type = 0, char id0 = 'Q',
                                    char id1 = 'B') {
  std::vector<std::uint8_t> m{type,
                              0,
                              0,
                              0,
                              static_cast<std::uint8_t>(id0),
                              static_cast<std::uint8_t>(id1),
                              static_cast<std::uint8_t>(seq >> 8),
                              static_cast<std::uint8_t>(seq & 0xff)};
  m.resize(8 + 16, 0xaa);
  return m;
}

// Prepends the IPv4 header that a raw socket delivers along with the message. Only the version and
// length, the protocol (1, ICMP) and the source address are set; 6 header words give a first byte
// of 0x46 and 24 bytes, 4 of them options.
std::vector<std::uint8_t> withIpHeader(std::vector<std::uint8_t> icmp, std::uint32_t source,
                                       int headerWords = 5) {
  std::vector<std::uint8_t> d(static_cast<std::size_t>(headerWords) * 4, 0);
  d[0] = static_cast<std::uint8_t>(0x40 | headerWords);
  d[9] = 1;
  d[12] = static_cast<std::uint8_t>(source >> 24);
  d[13] = static_cast<std::uint8_t>(source >> 16);
  d[14] = static_cast<std::uint8_t>(source >> 8);
  d[15] = static_cast<std::uint8_t>(source);
  d.insert(d.end(), icmp.begin(), icmp.end());
  return d;
}

TEST(LinuxEchoBlocking, PingSocketIsUsedAloneAndIgnoresOtherSequences) {
  EchoFakeSyscalls sys;
  // The first has the wrong sequence and the second is a request (type 8), so both are skipped.
  // The third is accepted despite its foreign identifier: on a Linux ping socket the kernel
  // chooses the identifier and delivers only matching replies.
  sys.datagrams = {icmpReply(41), icmpReply(42, 8), icmpReply(42, 0, 'x', 'y')};
  auto r = linuxEchoBlocking(sys, kTarget, 56, 1000, 42);
  EXPECT_EQ(r, (EchoResult{EchoOutcome::reply, std::nullopt}));
  EXPECT_EQ(sys.opened, std::vector<EchoSyscalls::Kind>{EchoSyscalls::Kind::ping});
  EXPECT_EQ(sys.closed, std::vector<int>{3});
  EXPECT_EQ(sys.sent, icmpEchoRequest(56, 42));
  EXPECT_EQ(sys.sentTo, kTarget);

  EchoFakeSyscalls silent;
  EXPECT_EQ(linuxEchoBlocking(silent, kTarget, 56, 50, 7), (EchoResult{EchoOutcome::noReply, std::nullopt}));
  EXPECT_EQ(silent.opened.size(), 1u) << "the raw socket is never tried once a ping socket opened";
}

TEST(LinuxEchoBlocking, RawSocketChecksSourceIdentifierAndHeader) {
  EchoFakeSyscalls sys;
  // The refused ping socket is what makes the code fall back to the raw one, which sees all ICMP
  // traffic of the host and must filter it itself.
  sys.pingOpen = -EACCES;
  sys.datagrams = {
      withIpHeader(icmpReply(9), 0xcb007163),            // another source
      withIpHeader(icmpReply(9, 0, 'x', 'y'), kTarget),  // another identifier
      withIpHeader(icmpReply(8), kTarget),               // another sequence
      {0x45, 0, 0},                                      // too short
      withIpHeader(icmpReply(9), kTarget, 6),            // options: the message starts later
  };
  auto r = linuxEchoBlocking(sys, kTarget, 16, 1000, 9);
  EXPECT_EQ(r.outcome, EchoOutcome::reply);
  // An empty queue proves that the four unsuitable datagrams were read and passed over, and that
  // the fifth gave the reply.
  EXPECT_TRUE(sys.datagrams.empty());
  EXPECT_EQ(sys.opened, (std::vector<EchoSyscalls::Kind>{EchoSyscalls::Kind::ping, EchoSyscalls::Kind::raw}));
  EXPECT_EQ(sys.closed, std::vector<int>{4});

  EchoFakeSyscalls onlyOthers;
  onlyOthers.pingOpen = -EACCES;
  onlyOthers.datagrams = {withIpHeader(icmpReply(9), 0xcb007163)};
  EXPECT_EQ(linuxEchoBlocking(onlyOthers, kTarget, 16, 50, 9).outcome, EchoOutcome::noReply);
}

TEST(LinuxEchoBlocking, NoSocketListsBothRefusals) {
  EchoFakeSyscalls sys;
  sys.pingOpen = -EPERM;
  sys.rawOpen = -EPERM;
  // Permission refusals add the hint about the group range and root. The unsupported-protocol
  // errors below leave it out, since more rights would not help there.
  EXPECT_EQ(linuxEchoBlocking(sys, kTarget, 16, 50, 1),
            EchoResult::unavailable(
                "no ICMP echo socket (ping socket: EPERM (operation not permitted); raw socket: "
                "EPERM (operation not permitted)): net.ipv4.ping_group_range excludes this group "
                "and a raw socket needs root"));
  EchoFakeSyscalls noFamily;
  noFamily.pingOpen = -EAFNOSUPPORT;
  noFamily.rawOpen = -EPROTONOSUPPORT;
  EXPECT_EQ(linuxEchoBlocking(noFamily, kTarget, 16, 50, 1),
            EchoResult::unavailable(
                "no ICMP echo socket (ping socket: EAFNOSUPPORT; raw socket: EPROTONOSUPPORT)"));
  // No descriptor was ever opened, so a negative open result must not reach close.
  EXPECT_TRUE(noFamily.closed.empty());
}

TEST(LinuxEchoBlocking, SendPollAndReceiveFailures) {
  // The stage decides the outcome. A failure up to the send makes the probe unavailable, except
  // EMSGSIZE from the send, which means too big locally. After the send, an error becomes noReply
  // with a detail, even EMSGSIZE from recv.
  struct Case {
    const char* name;
    std::function<void(EchoFakeSyscalls&)> setup;
    EchoResult want;
  } cases[] = {
      {"df refused", [](EchoFakeSyscalls& s) { s.dontFragment = -EPERM; },
       EchoResult::unavailable("IP_MTU_DISCOVER refused: EPERM (operation not permitted)")},
      {"too big here",
       [](EchoFakeSyscalls& s) { s.sendResult = -EMSGSIZE; },
       {EchoOutcome::tooBigLocal, std::nullopt}},
      {"no route", [](EchoFakeSyscalls& s) { s.sendResult = -ENETUNREACH; },
       EchoResult::unavailable("send: ENETUNREACH (network unreachable)")},
      {"firewall", [](EchoFakeSyscalls& s) { s.sendResult = -EPERM; },
       EchoResult::unavailable("send: EPERM (operation not permitted)")},
      {"poll error",
       [](EchoFakeSyscalls& s) { s.pollScript = {-EBADF}; },
       {EchoOutcome::noReply, "poll: errno 9"}},
      {"poll interrupted",
       [](EchoFakeSyscalls& s) {
         // The interrupted poll is repeated; by then the script is empty, so the queued datagram
         // makes it readable.
         s.pollScript = {-EINTR};
         s.datagrams = {icmpReply(5)};
       },
       {EchoOutcome::reply, std::nullopt}},
      {"recv would block",
       [](EchoFakeSyscalls& s) {
         // Both errors are transient: the code has to go on waiting after each of them and take
         // the datagram on the third read.
         s.recvErrors = {-EAGAIN, -EINTR};
         s.datagrams = {icmpReply(5)};
       },
       {EchoOutcome::reply, std::nullopt}},
      {"recv error",
       [](EchoFakeSyscalls& s) { s.recvErrors = {-EMSGSIZE}; },
       {EchoOutcome::noReply, "recv: EMSGSIZE (message too long)"}},
  };
  for (const auto& c : cases) {
    EchoFakeSyscalls sys;
    c.setup(sys);
    EXPECT_EQ(linuxEchoBlocking(sys, kTarget, 16, 200, 5), c.want) << c.name;
    // The socket is closed on each of these paths, whether the echo failed early or got its reply.
    EXPECT_EQ(sys.closed, std::vector<int>{3}) << c.name;
  }
}

// A router's report ends the echo at once with the answer its silence would
// have given after the whole wait; a refused IP_RECVERR only costs that wait.
TEST(LinuxEchoBlocking, ARoutersReportEndsTheEchoWithoutWaiting) {
  struct Case {
    const char* name;
    // In order: the errno, whether the report came from ICMP, the ICMP type and code, and the next
    // hop MTU where there is one. The errno is named in the detail only for a report that did not
    // come from ICMP.
    QueuedEchoError report;
    const char* detail;
  } cases[] = {
      {"fragmentation needed", {EMSGSIZE, true, 3, 4, 1420}, "fragmentation needed (next hop MTU 1420)"},
      {"host unreachable", {EHOSTUNREACH, true, 3, 1, 0}, "ICMP error type 3 code 1"},
      {"a local report", {EMSGSIZE, false, 0, 0, 1400}, "error report: EMSGSIZE (message too long)"},
  };
  for (const auto& c : cases) {
    EchoFakeSyscalls sys;
    sys.errorQueue = {c.report};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(linuxEchoBlocking(sys, kTarget, 1472, 5000, 3), (EchoResult{EchoOutcome::noReply, c.detail}))
        << c.name;
    // The 1 s bound is far below the 5000 ms wait asked for, so waiting on after the report would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << c.name;
    EXPECT_EQ(sys.receiveErrorsAsked, 1) << c.name;
    EXPECT_EQ(sys.closed, std::vector<int>{3}) << c.name;
  }

  EchoFakeSyscalls refused;
  refused.receiveErrors = -ENOPROTOOPT;
  refused.datagrams = {icmpReply(3)};
  EXPECT_EQ(linuxEchoBlocking(refused, kTarget, 56, 1000, 3).outcome, EchoOutcome::reply);
}

// Gives the same settable answer to each echo and records the payload sizes, which shows whether
// probeThrough reached the link at all.
class ScriptedEchoLink : public DfEchoLink {
 public:
  EchoResult answer{EchoOutcome::reply, std::nullopt};
  std::vector<int> sizes;
  asio::awaitable<EchoResult> echo(std::string, int payloadSize, std::chrono::milliseconds) override {
    sizes.push_back(payloadSize);
    co_return answer;
  }
};

TEST(ProbeThrough, MapsEchoOutcomesAndRefusesBadInput) {
  asio::io_context io;
  ScriptedEchoLink link;
  // 65507 is the largest payload: 65535 minus 20 bytes of IPv4 header and 8 of ICMP header. Sizes
  // outside 0 to 65507 are answered without an echo.
  EXPECT_EQ(runFor(io, probeThrough(link, 65508, "203.0.113.2"), 1s), PathProbeResult::tooBigLocal);
  EXPECT_EQ(runFor(io, probeThrough(link, -1, "203.0.113.2"), 1s), PathProbeResult::tooBigLocal);
  EXPECT_TRUE(link.sizes.empty());
  EXPECT_EQ(runFor(io, probeThrough(link, 65507, "203.0.113.2"), 1s), PathProbeResult::ok);
  EXPECT_EQ(link.sizes, std::vector<int>{65507});

  link.answer = {EchoOutcome::tooBigLocal, std::nullopt};
  EXPECT_EQ(runFor(io, probeThrough(link, 1400, "203.0.113.2"), 1s), PathProbeResult::tooBigLocal);
  link.answer = {EchoOutcome::noReply, "recv: errno 9"};
  // Silence is read as a packet lost for its size, and a receive error in the detail does not
  // change that.
  EXPECT_EQ(runFor(io, probeThrough(link, 1400, "203.0.113.2"), 1s), PathProbeResult::tooBigPath);

  // Returns the exception's message, or a fixed text when nothing was thrown, so that a missing
  // exception shows up as a failed comparison.
  auto unavailableText = [&](int size, std::string target) -> std::string {
    try {
      runFor(io, probeThrough(link, size, std::move(target)), 1s);
    } catch (const PathProbeUnavailable& e) {
      return e.message();
    }
    return "no exception";
  };
  link.answer = EchoResult::unavailable("no ICMP echo socket (x)");
  EXPECT_EQ(unavailableText(1400, "203.0.113.2"), "no ICMP echo socket (x)");
  // Without a detail from the link, the exception carries a general text.
  link.answer = {EchoOutcome::unavailable, std::nullopt};
  EXPECT_EQ(unavailableText(1400, "203.0.113.2"), "the echo probe is not available");
  // The link is still set to answer unavailable, so getting the target's text shows that the
  // address check takes precedence.
  EXPECT_EQ(unavailableText(1400, "203.0.113"), "probe target \"203.0.113\" is not an IPv4 address");
  EXPECT_EQ(unavailableText(1400, "203.0.113.256"), "probe target \"203.0.113.256\" is not an IPv4 address");
  EXPECT_EQ(PathProbeUnavailable("x").toString(), "PathProbeUnavailable(x)");
}

TEST(LinuxDfEchoLink, NonIpv4TargetIsUnavailableAtOnce) {
  asio::io_context io;
  LinuxDfEchoLink link(io.get_executor());
  // Calls the link directly, without probeThrough's address check, so this is the link's own
  // refusal; a host name is not resolved.
  EXPECT_EQ(runFor(io, link.echo("example.net", 56, 1s), 1s),
            EchoResult::unavailable("probe target is not an IPv4 address"));
  EXPECT_EQ(EchoResult::unavailable("x").toString(), "EchoResult(unavailable, x)");
  EXPECT_EQ((EchoResult{EchoOutcome::tooBigLocal, std::nullopt}).toString(), "EchoResult(tooBigLocal)");
}

}  // namespace
}  // namespace qb
