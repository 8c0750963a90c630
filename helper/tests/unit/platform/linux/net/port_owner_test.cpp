/*
 * Tests the decision whether a TCP port is held by a given client process. The check matches the
 * uid and inode of listening sockets against the descriptors held by the client and its
 * descendants. Most tests run on a made-up process folder, with socket tables, stat files,
 * children lists and descriptor links; the last ones open real sockets and compare the kernel's
 * socket diagnostics with its text tables.
 */
#include "helper/platform/port_owner.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "helper/platform/linux/net/proc_net_tcp.hpp"
#include "helper/platform/linux/net/socket_diag.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::helper {
namespace {

namespace fs = std::filesystem;

// The parser has to pass over this line, so a table with nothing else yields no entry.
const std::string kHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One table line as the kernel writes it.
std::string tcpLine(int slot, const std::string& local, const std::string& state, unsigned uid,
                    unsigned long inode, const std::string& remote = "00000000:0000") {
  return "   " + std::to_string(slot) + ": " + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) + "        0 " +
         std::to_string(inode) + " 1 0000000000000000 100 0 0 10 0\n";
}

// A broken line is dropped by itself and does not stop the entries around it from being read.
TEST(ProcNetTcp, ReadsEntriesAndSkipsWhatIsNotAnEntry) {
  // This is ::1: the last of the four words holds the bytes 00 00 00 01 and reads as 01000000.
  const std::string v6Local = "00000000000000000000000001000000:26CA";
  const std::string text =
      kHeading + tcpLine(0, "0100007F:26CA", "0A", 0, 48213) +
      tcpLine(1, "0100007F:9C7E", "01", 1000, 0, "0100007F:26CA") + tcpLine(2, v6Local, "0A", 65534, 777) +
      // Broken lines: short address, bad port, bad state, uid not a number, no inode.
      tcpLine(3, "0100007:26CA", "0A", 0, 5) + tcpLine(4, "0100007F:26CAX", "0A", 0, 5) +
      tcpLine(5, "0100007F:26CA", "0G", 0, 5) +
      "   6: 0100007F:26CA 00000000:0000 0A 00000000:00000000 00:00000000 00000000 x 0 5\n" +
      "   7: 0100007F:26CA 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0\n" +
      "\n   8: 0100007F:26CA";
  // The port is that of the local side: 9C7E is 40062, although the remote side of that entry
  // names 9930.
  const std::vector<TcpSocketEntry> expected{
      {"0100007F", 9930, 0x0A, 0, 48213},
      {"0100007F", 40062, 0x01, 1000, 0},
      {"00000000000000000000000001000000", 9930, 0x0A, 65534, 777},
  };
  EXPECT_EQ(parseProcNetTcp(text), expected);
  EXPECT_TRUE(parseProcNetTcp(kHeading).empty());
  EXPECT_TRUE(parseProcNetTcp("").empty());
  EXPECT_TRUE(expected[0].listening());
  EXPECT_FALSE(expected[1].listening());
}

// Zero stands for a link that names no socket. The largest 64-bit number is still read, while one
// too big for 64 bits gives zero instead of a wrapped value.
TEST(ProcNetTcp, SocketInodeOfADescriptorLink) {
  struct Case {
    std::string target;
    std::uint64_t inode;
  };
  const std::vector<Case> cases{
      {"socket:[48213]", 48213}, {"socket:[18446744073709551615]", 18446744073709551615ull},
      {"socket:[]", 0},          {"socket:[12", 0},
      {"socket:[1x]", 0},        {"pipe:[48213]", 0},
      {"/dev/null", 0},          {"socket:[99999999999999999999]", 0}};
  for (const auto& c : cases) EXPECT_EQ(socketInodeOfLink(c.target), c.inode) << c.target;
}

// A process table under a folder: the socket tables and, per process, its
// parent and the socket descriptors it holds.
class FakeProc {
 public:
  // Passed to the check in place of the real process folder.
  std::string root() const { return _dir.path(); }

  // Both tables are written even if one has no entries, so a missing table is not mistaken for an
  // empty one.
  void tables(const std::string& tcp, const std::string& tcp6 = "") {
    fs::create_directories(_dir.path() + "/net");
    std::ofstream(_dir.path() + "/net/tcp") << kHeading << tcp;
    std::ofstream(_dir.path() + "/net/tcp6") << kHeading << tcp6;
  }
  // The kernel's children list of one of `pid`'s threads.
  void children(int pid, int thread, const std::string& list) {
    // The path is <pid>/task/<thread>/children, since the kernel keeps one list per thread.
    const auto dir = fs::path(_dir.path()) / std::to_string(pid) / "task" / std::to_string(thread);
    fs::create_directories(dir);
    std::ofstream(dir / "children") << list;
  }
  // Writes no children list, so the tree is built from the parent in the stat file unless a test
  // also calls children().
  void process(int pid, int parent, const std::vector<unsigned long>& sockets) {
    const auto dir = fs::path(_dir.path()) / std::to_string(pid);
    fs::create_directories(dir / "fd");
    // The name in parentheses contains a blank, so splitting the line at blanks would take the
    // wrong word for the parent.
    std::ofstream(dir / "stat") << pid << " (vpn client) S " << parent << " 1 1 0 -1\n";
    int fd = 3;
    // A descriptor that is no socket, which the search has to pass over.
    fs::create_symlink("/dev/null", dir / "fd" / "0");
    // The link targets do not exist as files. That is enough, because the inode is in the text of
    // the link.
    for (auto inode : sockets)
      fs::create_symlink("socket:[" + std::to_string(inode) + "]", dir / "fd" / std::to_string(fd++));
  }

 private:
  qb::testing::TempDir _dir{"qb-port-owner"};
};

// Two things are required of a listener: uid 0, and a holder within the client's process tree. A
// foreign uid is named in the detail, while a root socket outside the tree is reported as another
// process.
TEST(PortOwner, TheListenerMustBeRootsAndHeldByTheProcessTree) {
  const std::string listen9930 = tcpLine(0, "0100007F:26CA", "0A", 0, 500);
  struct Case {
    std::string name;
    std::string tcp;
    std::string tcp6;
    PortHolder holder;
    std::string detail;
  };
  // One foreign listener spoils the result even if the client listens too, as the IPv6 wildcard
  // case shows. A connection whose remote port is 9930 does not count, because its state is not
  // listening and its local port differs.
  const std::vector<Case> cases{
      {"the client holds it", listen9930, "", PortHolder::owner, ""},
      {"its forked worker holds it", tcpLine(0, "0100007F:26CA", "0A", 0, 600), "", PortHolder::owner, ""},
      {"nobody listens", tcpLine(0, "0100007F:26CB", "0A", 0, 500), "", PortHolder::nobody,
       "nothing listens on port 9930"},
      {"a connection to the port is no listener",
       tcpLine(0, "0100007F:9C7E", "01", 1000, 900, "0100007F:26CA"), "", PortHolder::nobody,
       "nothing listens on port 9930"},
      {"another user listens", tcpLine(0, "0100007F:26CA", "0A", 1000, 900), "", PortHolder::other,
       "port 9930 is held by a process of uid 1000"},
      {"another user listens on the IPv6 wildcard beside the client", listen9930,
       tcpLine(0, "00000000000000000000000000000000:26CA", "0A", 65534, 901), PortHolder::other,
       "port 9930 is held by a process of uid 65534"},
      {"another root process listens", tcpLine(0, "0100007F:26CA", "0A", 0, 700), "", PortHolder::other,
       "port 9930 is held by another process"},
      {"a root socket that no process holds", tcpLine(0, "0100007F:26CA", "0A", 0, 999), "",
       PortHolder::other, "port 9930 is held by another process"},
  };
  for (const auto& c : cases) {
    FakeProc proc;
    proc.tables(c.tcp, c.tcp6);
    proc.process(4242, 1, {500});
    proc.process(4243, 4242, {600});  // the client's forked worker
    proc.process(5000, 1, {700});     // an unrelated root daemon
    const auto check = checkPortOwner(9930, 4242, proc.root());
    EXPECT_EQ(check.holder, c.holder) << c.name;
    EXPECT_EQ(check.detail, c.detail) << c.name;
    // owned() must hold for the owner result and for no other.
    EXPECT_EQ(check.owned(), c.holder == PortHolder::owner) << c.name;
  }
}

// With pid -1, or a pid that has no process folder, the listener belongs to somebody else, even
// though a root process holds it.
TEST(PortOwner, WithoutAClientOrATableNothingIsOwned) {
  FakeProc proc;
  proc.tables(tcpLine(0, "0100007F:26CA", "0A", 0, 500));
  proc.process(4242, 1, {500});
  EXPECT_EQ(checkPortOwner(9930, -1, proc.root()).holder, PortHolder::other);
  EXPECT_EQ(checkPortOwner(9930, 777, proc.root()).holder, PortHolder::other);

  // Without tables the answer is "other" and not "nobody", so a failed read does not pass for a
  // free port.
  FakeProc empty;
  const auto check = checkPortOwner(9930, 4242, empty.root());
  EXPECT_EQ(check.holder, PortHolder::other);
  EXPECT_EQ(check.detail, "the TCP socket table could not be read");
}

// Where the kernel lists children, the tree comes from those lists (a child
// of any thread counts) and the parents named in stat files do not.
TEST(PortOwner, TheTreeFollowsTheKernelsChildrenLists) {
  // Two listeners share the port, inodes 500 and 600. The port is owned only if the holders of
  // both belong to the tree.
  const std::string listeners =
      tcpLine(0, "0100007F:26CA", "0A", 0, 500) + tcpLine(1, "00000000:26CA", "0A", 0, 600);
  FakeProc proc;
  proc.tables(listeners);
  // The client holds no socket itself, so the result depends on its children alone.
  proc.process(4242, 1, {});
  proc.process(4243, 4242, {500});  // listed under the main thread
  proc.process(4250, 1, {600});     // listed under a worker thread only
  proc.process(4260, 1, {});        // a grandchild without sockets
  proc.children(4242, 4242, "4243 ");
  // Thread 4244 started process 4250, whose stat file names 1 as the parent. Without reading the
  // lists of every thread, inode 600 would look foreign.
  proc.children(4242, 4244, "4250 ");
  proc.children(4243, 4243, "4260 ");
  EXPECT_TRUE(checkPortOwner(9930, 4242, proc.root()).owned());

  // Its stat file names the client as parent, but no list holds it.
  FakeProc unlisted;
  unlisted.tables(listeners);
  unlisted.process(4242, 1, {500});
  unlisted.process(4243, 4242, {600});
  // The list is empty but exists, and that alone makes the check ignore the parent in the stat
  // file of 4243.
  unlisted.children(4242, 4242, "");
  EXPECT_EQ(checkPortOwner(9930, 4242, unlisted.root()).holder, PortHolder::other);
}

// vpncmd dials 127.0.0.1: only sockets that dial reaches count. A user on
// [::1] or on another loopback address cannot stop the client's commands.
TEST(PortOwner, OnlySocketsALoopbackDialReachesAreJudged) {
  struct Case {
    std::string name;
    std::string tcp;
    std::string tcp6;
    PortHolder holder;
  };
  const std::string client = tcpLine(0, "00000000:26CA", "0A", 0, 500);
  const std::vector<Case> cases{
      {"a squatter on [::1] beside the client", client,
       tcpLine(0, "00000000000000000000000001000000:26CA", "0A", 65534, 901), PortHolder::owner},
      {"a squatter on 127.0.0.2 beside the client", client + tcpLine(1, "0200007F:26CA", "0A", 1000, 902), "",
       PortHolder::owner},
      {"only a squatter on [::1], the client down", "",
       tcpLine(0, "00000000000000000000000001000000:26CA", "0A", 65534, 901), PortHolder::nobody},
      {"a squatter on 127.0.0.1 mapped into IPv6", client,
       tcpLine(0, "0000000000000000FFFF00000100007F:26CA", "0A", 1000, 903), PortHolder::other},
      {"a squatter on the IPv4 wildcard", tcpLine(0, "00000000:26CA", "0A", 1000, 904), "",
       PortHolder::other},
  };
  for (const auto& c : cases) {
    FakeProc proc;
    proc.tables(c.tcp, c.tcp6);
    proc.process(4242, 1, {500});
    EXPECT_EQ(checkPortOwner(9930, 4242, proc.root()).holder, c.holder) << c.name;
  }
}

// A TCP socket of this process bound to a loopback or wildcard address.
class LiveSocket {
 public:
  // Port 0 lets the kernel choose a free one. IPv4 binds to loopback and IPv6 to the wildcard; a
  // failed bind or listen shows up in ok() and is not raised.
  LiveSocket(int family, int port, bool listen) : _fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    bool bound = false;
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bound = ::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<std::uint16_t>(port));
      a.sin6_addr = in6addr_any;
      bound = ::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // Without this step the socket holds its port but does not listen, which the diagnostics test
    // needs.
    if (bound && listen) bound = ::listen(_fd, 4) == 0;
    _ok = bound;
  }
  ~LiveSocket() { ::close(_fd); }
  bool ok() const { return _ok; }
  // Asks the kernel, because the port passed in may have been 0. The storage type is large enough
  // for either address family.
  int port() const {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  }
  // For a socket this is the number that appears in the tables and in "socket:[...]" links, so it
  // identifies the entry of this very socket.
  std::uint64_t inode() const {
    struct stat st {};
    ::fstat(_fd, &st);
    return st.st_ino;
  }

 private:
  int _fd;
  bool _ok = false;
};

// Reads the live tables through the tested parser. A table that cannot be opened, such as tcp6 on
// a host without IPv6, reads as empty text and adds nothing.
std::vector<TcpSocketEntry> tableListeners(int port) {
  std::vector<TcpSocketEntry> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::stringstream text;
    text << in.rdbuf();
    for (auto& e : parseProcNetTcp(text.str()))
      if (e.listening() && e.localPort == port) found.push_back(e);
  }
  return found;
}

// The diagnostics must tell exactly what the kernel's own tables tell, in
// their address form, for IPv4 and IPv6 listeners, and leave out a bound
// socket that does not listen.
TEST(SocketDiag, ListenersReadAsTheTablesWriteThem) {
  LiveSocket v4(AF_INET, 0, true);
  ASSERT_TRUE(v4.ok());
  const int port = v4.port();
  // Takes the same port as the IPv4 listener. The result is not asserted: if the kernel refuses,
  // both sources list just the IPv4 socket and the comparison still works.
  LiveSocket v6(AF_INET6, port, true);
  LiveSocket quiet(AF_INET, 0, false);
  ASSERT_TRUE(quiet.ok());

  // No value means that the kernel could not be asked, which is different from an empty list.
  const auto asked = diagListeningSockets(port);
  if (!asked) GTEST_SKIP() << "no socket diagnostics on this host";
  // The two sources may list sockets in different orders, so both are sorted by inode before they
  // are compared.
  auto sorted = [](std::vector<TcpSocketEntry> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.inode < b.inode; });
    return v;
  };
  EXPECT_EQ(sorted(*asked), sorted(tableListeners(port)));
  ASSERT_FALSE(asked->empty());
  bool sawV4 = false;
  for (const auto& e : *asked) {
    EXPECT_EQ(e.uid, ::geteuid());
    // Tells the two listeners apart by inode, as they share port and uid.
    if (e.inode == v4.inode()) {
      sawV4 = true;
      EXPECT_EQ(e.localAddress, "0100007F");
    } else {
      EXPECT_EQ(e.inode, v6.inode());
      EXPECT_EQ(e.localAddress, "00000000000000000000000000000000");
    }
  }
  EXPECT_TRUE(sawV4);
  // A bound socket that does not listen gives a list that is present but empty.
  const auto none = diagListeningSockets(quiet.port());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Port 0 and a number above 65535 are refused without a value.
  EXPECT_FALSE(diagListeningSockets(0));
  EXPECT_FALSE(diagListeningSockets(70000));
}

// The whole check on the live host: this process holds the port, so it
// owns it when it runs as root; run as another user, that user holds it.
TEST(PortOwner, JudgesALiveListenerOfThisProcess) {
  LiveSocket socket(AF_INET, 0, true);
  ASSERT_TRUE(socket.ok());
  // Without a folder argument the check looks at the live system, and the pid is that of this test
  // process.
  const auto check = checkPortOwner(socket.port(), static_cast<int>(::getpid()));
  if (::geteuid() == 0) {
    EXPECT_EQ(check.holder, PortHolder::owner) << check.detail;
  } else {
    // The process passed in does hold the socket, yet the result is "other": being in the tree
    // does not make up for a uid other than 0.
    EXPECT_EQ(check.holder, PortHolder::other);
    EXPECT_EQ(check.detail, "port " + std::to_string(socket.port()) + " is held by a process of uid " +
                                std::to_string(::geteuid()));
  }
}

}  // namespace
}  // namespace qb::helper
