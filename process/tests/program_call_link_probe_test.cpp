/*
 * Runs linuxLinkProbe against a temporary folder that stands in for the file system root and
 * compares the JSON it yields as text. The helpers fill that folder with a route table, a radio
 * table, a radio folder and a shell script playing `iw`; probe() then points the options at it and
 * drives the coroutine to its end. The fixture is built anew for each test, but within a test the
 * files stay between probes until overwritten or removed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "process/program_call.hpp"
#include "process/system_command_runner.hpp"
#include "qb_core/stats/link_probe.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kRouteHeader = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n";
constexpr const char* kWireless =
    "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
    " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n"
    " wlan0: 0000   54.  -56.  -95.        0      0      0      0      0        0\n";

// A fake kernel tree and fake `iw` programs in a temporary folder.
class LinkProbeTest : public ::testing::Test {
 protected:
  // The stream is a temporary, closed at the end of its statement, so a script is no longer open
  // for writing when it is run, which Linux would refuse. A second call replaces the text.
  void write(const std::string& relative, const std::string& text, bool executable = false) {
    fs::path path = fs::path(dir.path()) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    if (executable) ::chmod(path.c_str(), 0755);
  }
  // Rewrites the whole table with one row; the zero Destination and Mask make it the default
  // route.
  void defaultRoute(const std::string& name) {
    write("proc/net/route",
          std::string(kRouteHeader) + name + "\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\n");
  }
  void wireless(const std::string& name) {
    fs::create_directories(dir.path() + "/sys/class/net/" + name + "/wireless");
  }
  // An `iw` that prints `output` and exits with `code`, after checking its arguments.
  std::string fakeIw(const std::string& output, int code = 0) {
    // Wrong arguments end the script with 9. The quoted EOF keeps the shell from expanding the
    // text, and `output` must end with a newline so that the closing EOF has its own line.
    write("bin/iw",
          "#!/bin/sh\n[ \"$*\" = 'dev wlan0 link' ] || exit 9\ncat <<'EOF'\n" + output + "EOF\nexit " +
              std::to_string(code) + "\n",
          true);
    return dir.path() + "/bin/iw";
  }

  std::optional<std::string> probe(std::optional<std::string> iw) {
    LinkProbeOptions options;
    options.root = dir.path();
    options.runIw = programCall(runner, iw.value_or("iw"));
    auto answer = qb::testing::runFor(io, linuxLinkProbe(options), 20s);
    if (!answer) return std::nullopt;
    return boost::json::serialize(*answer);
  }

  qb::testing::TempDir dir{"qb-link-probe"};
  boost::asio::io_context io;
  std::shared_ptr<SystemCommandRunner> runner = std::make_shared<SystemCommandRunner>();
};

TEST_F(LinkProbeTest, KindOfAWiredOrUnknownLink) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"enp3s0", R"({"kind":"ethernet"})"}, {"xyz0", R"({"kind":"other"})"},
      {"wwan0", R"({"kind":"cellular"})"},  {"wlan9", R"({"kind":"wifi"})"},  // named Wi-Fi, no radio folder
      {"../x", R"({"kind":"none"})"},       {"a..b", R"({"kind":"none"})"},
  };
  // The table and the fake iw both know just wlan0, so wlan9 yields a kind without figures.
  write("proc/net/wireless", kWireless);
  for (const auto& c : cases) {
    defaultRoute(c.name);
    EXPECT_EQ(probe(fakeIw("\tsignal: -40 dBm\n")), c.want) << c.name;
  }
}

TEST_F(LinkProbeTest, NoDefaultRouteOrNoRouteTable) {
  EXPECT_EQ(probe(std::nullopt), std::nullopt);  // the table cannot be read
  write("proc/net/route", kRouteHeader);
  EXPECT_EQ(probe(std::nullopt), R"({"kind":"none"})");
}

TEST_F(LinkProbeTest, WifiFiguresFromTheTableAndIw) {
  defaultRoute("wlan0");
  wireless("wlan0");
  write("proc/net/wireless", kWireless);
  // The bitrate 866.7 is cut to 866, 5180 gives band 5, VHT gives "ac", and the noise of -95 still
  // comes from the table.
  const std::string iwOutput =
      "Connected to 02:00:00:00:00:01 (on wlan0)\n\tSSID: home\n\tfreq: 5180\n\tsignal: -48 dBm\n"
      "\ttx bitrate: 866.7 MBit/s VHT-MCS 9 80MHz short GI VHT-NSS 2\n";
  // iw's signal replaces the table's level; nothing names the network.
  EXPECT_EQ(probe(fakeIw(iwOutput)),
            R"({"kind":"wifi","rssi":-48,"noise":-95,"tx":866,"band":5,"width":80,"phy":"ac"})");
  // A failing or missing iw leaves the table's figures.
  EXPECT_EQ(probe(fakeIw(iwOutput, 1)), R"({"kind":"wifi","rssi":-56,"noise":-95})");
  EXPECT_EQ(probe(dir.path() + "/bin/no-such-iw"), R"({"kind":"wifi","rssi":-56,"noise":-95})");
  // No wireless table: iw alone.
  fs::remove(dir.path() + "/proc/net/wireless");
  EXPECT_EQ(probe(fakeIw("\tsignal: -70 dBm\n")), R"({"kind":"wifi","rssi":-70})");
}

TEST_F(LinkProbeTest, AnIwThatNeverExitsIsKilledAtTheDeadline) {
  defaultRoute("wlan0");
  wireless("wlan0");
  write("proc/net/wireless", kWireless);
  // The signal is printed before the hang, so the expected -56 shows that the output of a killed
  // iw is dropped.
  write("bin/iw", "#!/bin/sh\necho '\tsignal: -30 dBm'\nexec sleep 600\n", true);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(probe(dir.path() + "/bin/iw"), R"({"kind":"wifi","rssi":-56,"noise":-95})");
  auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the probe did wait for iw.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4s);
}

}  // namespace
}  // namespace qb
