// LinuxNetwork's DNS against real files and programs: /etc/resolv.conf as it
// is seen by a forked child whose private mount namespace lays an overlay on
// /etc (so the machine's own file is never touched and every change dies with
// the child), the real chmod, chown, stat and sync, and a stand-in resolvectl
// that logs its arguments.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "helper/platform/linux/net/linux_network.hpp"
#include "helper/platform/linux/net/resolv_conf.hpp"
#include "helper/platform/network_errors.hpp"
#include "helper/testing/linux_network_test_view.hpp"
#include "helper/testing/log_capture.hpp"
#include "helper/tests/integration/namespace_support.hpp"
#include "process/system_command_runner.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using namespace qb::helper::testing;
using qb::testing::runFor;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

const std::string kEtcResolvConf = "/etc/resolv.conf";
const std::string kOriginal = "# from the distribution\nnameserver 192.0.2.53\n";
// Built from the same two addresses, in the same order, as Subject::apply passes, because the
// tests compare the whole file text.
const std::string kManaged = managedResolvConf({"198.18.0.1", "198.18.0.2"});

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Flushed by hand because the stream's destructor would swallow a failed write. A failed open
  // leaves the stream in error too, so it also ends here.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> readLines(const std::string& path) {
  // A file that cannot be opened yields an empty list, not an error.
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The word struct is needed because the function stat hides the type of the same name. The call
// follows symbolic links, so a link reports its target's owner and mode.
struct stat statOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  return st;
}

// The mask drops the file type bits: a regular file's 0100644 becomes 0644.
unsigned modeOf(const std::string& path) { return statOf(path).st_mode & 07777; }

// Runs `body` in a forked child with its own network namespace and a private
// mount namespace in which /etc is an overlay whose changes live in a tmpfs
// under `scratch`. Both namespaces end with the child.
void withPrivateEtc(const std::string& scratch, const std::function<void()>& body) {
  // The body works on a forked copy of memory, so nothing it assigns reaches the fixture. Checks
  // on its results therefore belong inside the body.
  auto end = runInChild(
      [&] {
        if (::unshare(CLONE_NEWNET) != 0) throw std::runtime_error("unshare failed");
        // Has to come before the mounts below, or they could spread to the machine's own mount
        // namespace.
        privateMounts();
        std::string layers = scratch + "/layers";
        fs::create_directories(layers);
        if (::mount("tmpfs", layers.c_str(), "tmpfs", 0, "mode=0700") != 0)
          throw std::runtime_error("tmpfs failed");
        // Made after the tmpfs is mounted, which would otherwise hide them. Overlayfs needs the
        // upper and work directories on one filesystem, and this tmpfs provides it.
        fs::create_directories(layers + "/upper");
        fs::create_directories(layers + "/work");
        // The lower /etc is looked up while mounting, before the overlay covers it, so the overlay
        // can be placed on the directory it reads from.
        std::string options = "lowerdir=/etc,upperdir=" + layers + "/upper,workdir=" + layers + "/work";
        if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0)
          throw std::runtime_error("overlay on /etc failed");
        body();
      },
      60s);
  expectChildPassed(end);
}

class DnsNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for mount namespaces";
    _hostResolvConf = readText(kEtcResolvConf);
    // Kept apart from the text, because reading follows a link: a link replaced by a regular file
    // with the same content would otherwise go unnoticed.
    _hostLink = fs::is_symlink(kEtcResolvConf);
    fs::create_directories(dir.path() + "/bin");
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when nothing was recorded to compare with.
    if (::geteuid() != 0) return;
    EXPECT_EQ(readText(kEtcResolvConf), _hostResolvConf) << "the machine's resolv.conf changed";
    EXPECT_EQ(fs::is_symlink(kEtcResolvConf), _hostLink);
  }

  // A resolvectl that logs each call's arguments as one line, refuses `dns`
  // for a link "managed" by networkd while the file `managed` exists, and
  // lists LLMNR, mDNS and the DNS default route on for eth0 and the adapter,
  // and a search and a routing domain on eth0.
  void installFakeResolvectl() {
    std::string script = dir.path() + "/bin/resolvectl";
    // "$*" joins the arguments with spaces, so an empty last argument shows up as a trailing
    // space, as in "domain eth0 ". The lists are printed only when there is a single argument,
    // which tells a query such as "llmnr" from a setting such as "llmnr eth0 no".
    writeText(
        script,
        "#!/bin/sh\n"
        "echo \"$*\" >> '" +
            resolvectlLog() +
            "'\n"
            "if [ \"$1\" = dns ] && [ -e '" +
            dir.path() +
            "/managed' ]; then\n"
            "  echo 'Failed to set DNS configuration: Link vpn_vpn is managed.' >&2\n"
            "  exit 1\n"
            "fi\n"
            "if [ $# = 1 ] && { [ \"$1\" = llmnr ] || [ \"$1\" = mdns ] || [ \"$1\" = default-route ]; }; "
            "then\n"
            "  printf 'Global: yes\\nLink 1 (lo): no\\nLink 2 (eth0): yes\\nLink 3 (vpn_vpn): yes\\n'\n"
            "fi\n"
            "if [ $# = 1 ] && [ \"$1\" = domain ]; then\n"
            "  printf 'Global:\\nLink 1 (lo):\\nLink 2 (eth0): home.arpa ~lan\\nLink 3 (vpn_vpn): ~.\\n'\n"
            "fi\n"
            "exit 0\n");
    fs::permissions(script, fs::perms(0755));
    // Without this entry the program lookup finds no resolvectl, which is how the tests of the
    // plain file run.
    programs["resolvectl"] = script;
  }
  std::string resolvectlLog() const { return dir.path() + "/resolvectl.log"; }

  TempDir dir{"qb-dns-ns"};
  std::map<std::string, std::string> programs;

  // The code under test, made inside the child.
  struct Subject {
    boost::asio::io_context io;
    std::vector<std::string> logLines;
    LinuxPaths netPaths;
    // Declared last so that it is destroyed first, while `logLines`, which its log callback
    // appends to, still exists.
    std::unique_ptr<LinuxNetwork> net;

    // Both directories lie outside the overlay on /etc and depend only on `dir`, so a second
    // Subject made from the same `dir` finds what the first one left.
    Subject(const std::string& dir, std::map<std::string, std::string> programs)
        : netPaths(LinuxPaths::forDirectories(dir + "/run", dir + "/state")) {
      Log log(
          [this](LogLevel level, std::string_view line) {
            logLines.push_back(std::string(testing::levelName(level)) + ": " + std::string(line));
          },
          nullptr);
      LinuxNetworkSettings settings;
      // Holds its own copy of the map, since the settings outlive this constructor's arguments.
      settings.programLookup = [programs](std::string_view name) -> std::optional<std::string> {
        auto found = programs.find(std::string(name));
        if (found == programs.end()) return std::nullopt;
        return found->second;
      };
      net = std::make_unique<LinuxNetwork>(std::make_shared<SystemCommandRunner>(), netPaths, log,
                                           "/nonexistent", nullptr, std::move(settings));
    }
    void run(boost::asio::awaitable<void> op) { runFor(io, std::move(op), 30s); }
    void apply() { run(net->applyDns({"198.18.0.1", "198.18.0.2"}, 20s)); }
    const LinuxPaths& paths() const { return netPaths; }
    testing::LinuxNetworkTestView view() { return testing::LinuxNetworkTestView(*net); }
  };
  // Returned as a temporary, so it is built directly in the caller's variable and never moved. The
  // log callback holds `this`, which a move would leave pointing at the old object.
  Subject subject() { return Subject(dir.path(), programs); }

 private:
  std::string _hostResolvConf;
  bool _hostLink = false;
};

TEST_F(DnsNamespace, RegularFileIsSavedReplacedWithItsOwnerAndWrittenBack) {
  withPrivateEtc(dir.path(), [&] {
    // The file may be a symbolic link on the machine, and writing through it could leave the
    // overlay. Removing it first makes the next write create a regular file inside.
    fs::remove(kEtcResolvConf);
    writeText(kEtcResolvConf, kOriginal);
    // Owner, group and mode all differ from what root would create by default. After the change
    // the owner and group must survive, while the mode goes from 0640 to 0644.
    ASSERT_EQ(::chown(kEtcResolvConf.c_str(), 1234, 5678), 0);
    ASSERT_EQ(::chmod(kEtcResolvConf.c_str(), 0640), 0);
    auto s = subject();

    s.apply();
    EXPECT_EQ(readText(kEtcResolvConf), kManaged);
    auto st = statOf(kEtcResolvConf);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(readText(s.paths().resolvBackup()), kOriginal);
    EXPECT_EQ(modeOf(s.paths().resolvBackup()), 0600u);
    EXPECT_EQ(modeOf(s.paths().stateDir), 0700u);
    EXPECT_FALSE(fs::exists(kEtcResolvConf + ".quillbarrow-tmp"));
    EXPECT_FALSE(fs::exists(s.paths().resolvBackup() + ".tmp"));

    s.run(s.net->restoreDns());
    EXPECT_EQ(readText(kEtcResolvConf), kOriginal);
    EXPECT_FALSE(fs::exists(s.paths().resolvBackup()));
    EXPECT_THAT(s.logLines, IsEmpty());
  });
}

// With no text to back up, a marker file records that resolv.conf was absent, and restoring then
// means deleting the file instead of writing one.
TEST_F(DnsNamespace, MissingFileIsMarkedCreatedAndRemovedAgain) {
  withPrivateEtc(dir.path(), [&] {
    fs::remove(kEtcResolvConf);
    auto s = subject();
    s.apply();
    EXPECT_TRUE(fs::exists(s.paths().resolvAbsent()));
    EXPECT_EQ(modeOf(s.paths().resolvAbsent()), 0600u);
    EXPECT_EQ(readText(kEtcResolvConf), kManaged);
    EXPECT_EQ(modeOf(kEtcResolvConf), 0644u);

    s.run(s.net->restoreDns());
    // symlink_status does not follow links, so a dangling link left behind would count as existing
    // and fail the check.
    EXPECT_FALSE(fs::exists(fs::symlink_status(kEtcResolvConf)));
    EXPECT_FALSE(fs::exists(s.paths().resolvAbsent()));
  });
}

TEST_F(DnsNamespace, SymbolicLinkIsWrittenThroughAndStays) {
  withPrivateEtc(dir.path(), [&] {
    // The target is under /etc as well, so writing through the link stays within the overlay.
    const std::string target = "/etc/qb-test-resolv-target.conf";
    writeText(target, kOriginal);
    fs::remove(kEtcResolvConf);
    fs::create_symlink(target, kEtcResolvConf);
    auto s = subject();

    s.apply();
    EXPECT_TRUE(fs::is_symlink(kEtcResolvConf));
    EXPECT_EQ(readText(target), kManaged);
    EXPECT_EQ(readText(s.paths().resolvBackup()), kOriginal);

    s.run(s.net->restoreDns());
    EXPECT_TRUE(fs::is_symlink(kEtcResolvConf));
    EXPECT_EQ(fs::read_symlink(kEtcResolvConf), target);
    EXPECT_EQ(readText(target), kOriginal);
  });
}

TEST_F(DnsNamespace, LinkWhoseTargetWasMissingLosesTheTargetTheHelperMade) {
  withPrivateEtc(dir.path(), [&] {
    const std::string target = "/etc/qb-test-missing-target.conf";
    fs::remove(target);
    fs::remove(kEtcResolvConf);
    fs::create_symlink(target, kEtcResolvConf);
    auto s = subject();

    s.apply();
    EXPECT_EQ(readText(target), kManaged);

    s.run(s.net->restoreDns());
    EXPECT_TRUE(fs::is_symlink(kEtcResolvConf));
    EXPECT_EQ(fs::read_symlink(kEtcResolvConf), target);
    // Only the target that apply created goes away. The link itself must stay, dangling as it was
    // before.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    EXPECT_FALSE(fs::exists(s.paths().resolvAbsent()));
  });
}

TEST_F(DnsNamespace, BindMountedFileThatCannotBeReplacedIsWrittenInPlace) {
  withPrivateEtc(dir.path(), [&] {
    // As in a container: resolv.conf is a mount point, a rename over it fails.
    std::string outside = dir.path() + "/mounted-resolv.conf";
    writeText(outside, kOriginal);
    // A bind mount needs an existing file to sit on.
    writeText(kEtcResolvConf, "");
    ASSERT_EQ(::mount(outside.c_str(), kEtcResolvConf.c_str(), nullptr, MS_BIND, nullptr), 0);
    auto s = subject();

    s.apply();
    EXPECT_EQ(readText(kEtcResolvConf), kManaged);
    // Both paths name the same file while the bind mount stands, so finding the text here proves
    // it was written in place and not put beside or over the mount.
    EXPECT_EQ(readText(outside), kManaged);
    EXPECT_FALSE(fs::exists(kEtcResolvConf + ".quillbarrow-tmp"));

    s.run(s.net->restoreDns());
    EXPECT_EQ(readText(outside), kOriginal);
  });
}

TEST_F(DnsNamespace, CrashRecoveryWritesTheBackupBack) {
  withPrivateEtc(dir.path(), [&] {
    writeText(kEtcResolvConf, kOriginal);
    {
      // This subject ends without restoreDns, as after a crash, so its backup stays in the state
      // directory for the next one.
      auto s = subject();
      s.apply();
    }
    // Plants a half-written temporary file, which recovery must delete and not mistake for the
    // real content.
    writeText(kEtcResolvConf + ".quillbarrow-tmp", "half");
    auto next = subject();
    next.run(next.view().dns().recoverAfterCrash());
    EXPECT_EQ(readText(kEtcResolvConf), kOriginal);
    EXPECT_FALSE(fs::exists(kEtcResolvConf + ".quillbarrow-tmp"));
    EXPECT_FALSE(fs::exists(next.paths().resolvBackup()));
    EXPECT_THAT(next.logLines, ElementsAre("info: restoring DNS configuration left by a previous run"));
  });
}

TEST_F(DnsNamespace, ResolvectlSetsTheLinkAndLeavesTheFileAlone) {
  installFakeResolvectl();
  withPrivateEtc(dir.path(), [&] {
    writeText(kEtcResolvConf, kOriginal);
    auto s = subject();
    // The state directory is writable: the check asks nothing of resolvectl.
    s.run(s.net->checkSetup());
    s.apply();
    EXPECT_TRUE(s.view().dns().resolvedInUse());
    s.run(s.net->restoreDns());
    // The order matters. Each setting is listed before it is changed, and only eth0 is switched
    // off: lo is already off and vpn_vpn is the adapter itself. Restoring gives eth0 back its
    // listed values, including "home.arpa ~lan", before the adapter is reverted and the caches are
    // flushed.
    EXPECT_THAT(readLines(resolvectlLog()),
                ElementsAre("status", "dns vpn_vpn 198.18.0.1 198.18.0.2", "domain vpn_vpn ~.", "llmnr",
                            "llmnr eth0 no", "mdns", "mdns eth0 no", "default-route", "default-route eth0 no",
                            "domain", "domain eth0 ", "default-route vpn_vpn yes", "flush-caches",
                            "llmnr eth0 yes", "mdns eth0 yes", "default-route eth0 yes",
                            "domain eth0 home.arpa ~lan", "revert vpn_vpn", "flush-caches"));
    EXPECT_EQ(readText(kEtcResolvConf), kOriginal);
    EXPECT_FALSE(fs::exists(s.paths().resolvBackup()));
    EXPECT_FALSE(fs::exists(s.paths().resolvAbsent()));
  });
}

TEST_F(DnsNamespace, LinkManagedByNetworkdIsRevertedAndReported) {
  installFakeResolvectl();
  // While this file exists the script refuses `dns` with exit code 1, the code the warning below
  // reports.
  writeText(dir.path() + "/managed", "");
  withPrivateEtc(dir.path(), [&] {
    auto s = subject();
    EXPECT_THROW(s.apply(), NetworkSetupException);
    EXPECT_FALSE(s.view().dns().resolvedInUse());
    // After the refusal come neither a `domain` call nor a query of the other links. Only the
    // adapter is reverted, so eth0 needs no restoring.
    EXPECT_THAT(readLines(resolvectlLog()),
                ElementsAre("status", "dns vpn_vpn 198.18.0.1 198.18.0.2", "revert vpn_vpn"));
    EXPECT_THAT(s.logLines, ElementsAre("warn: DNS not applied: resolvectl dns failed (exit code 1)"));
  });
}

}  // namespace
}  // namespace qb::helper
