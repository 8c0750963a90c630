#include "qb_core/stats/link_probe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A kernel tree of its own and `iw` answers the test chooses, without any
// program run.
class CoreLinkProbeTest : public ::testing::Test {
 protected:
  // tun0 comes first with a default route and a lower metric, so wlan0 is chosen only if tunnels
  // are passed over. The wireless directory belongs to wlan0 alone; enp3s0, used later, has none
  // and reads as ethernet.
  void SetUp() override {
    write("proc/net/route",
          "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
          "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\n"
          "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\n");
    fs::create_directories(dir.path() + "/sys/class/net/wlan0/wireless");
    write("proc/net/wireless", "Inter-| sta-|\n face | tus |\n wlan0: 0000   54.  -56.  -95.  0 0 0 0 0 0\n");
  }
  // Opening the file truncates it, so a second write replaces the content. The temporary stream
  // closes at the end of the statement, and the text is on disk before the probe reads it.
  void write(const std::string& relative, const std::string& text) {
    fs::path path = fs::path(dir.path()) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // Keeps two outcomes apart: "(none)" means the probe gave no answer at all, while an answer of
  // kind none is a JSON object.
  std::string probe(LinkProgramRun run) {
    LinkProbeOptions options;
    options.root = dir.path();
    options.runIw = std::move(run);
    auto answer = qb::testing::runFor(io, linuxLinkProbe(std::move(options)), 10s);
    return answer ? boost::json::serialize(*answer) : "(none)";
  }
  // Checks the exact arguments and the 2 s deadline each time the probe runs the program, then
  // answers with the given output.
  static LinkProgramRun answering(std::optional<std::string> output) {
    return [output](std::vector<std::string> args,
                    std::chrono::nanoseconds deadline) -> asio::awaitable<std::optional<std::string>> {
      EXPECT_EQ(args, (std::vector<std::string>{"dev", "wlan0", "link"}));
      EXPECT_EQ(deadline, std::chrono::seconds(2));
      co_return output;
    };
  }

  qb::testing::TempDir dir{"qb-core-link-probe"};
  asio::io_context io;
};

// The iw signal of -48 replaces the table's -56, while the noise of -95 stays because iw gives
// none. 144.4 becomes 144, and 2412 MHz becomes band 2.
TEST_F(CoreLinkProbeTest, TunnelRoutesPassedOverAndIwFiguresWin) {
  EXPECT_EQ(
      probe(answering("\tsignal: -48 dBm\n\ttx bitrate: 144.4 MBit/s MCS 15 40MHz short GI\n\tfreq: 2412\n")),
      R"({"kind":"wifi","rssi":-48,"noise":-95,"tx":144,"band":2,"width":40,"phy":"n"})");
}

// No output, malformed text, a throwing runner and no runner at all lead to the same result. Had
// the malformed output been parsed, its -30 would show as rssi.
TEST_F(CoreLinkProbeTest, AFailedUnreadableOrMissingIwLeavesTheTableFigures) {
  const std::string tableOnly = R"({"kind":"wifi","rssi":-56,"noise":-95})";
  EXPECT_EQ(probe(answering(std::nullopt)), tableOnly);
  // Malformed UTF-8 counts as a failed run, not as text.
  EXPECT_EQ(probe(answering(std::string("\tsignal: -30 dBm\n\xC3(\n"))), tableOnly);
  EXPECT_EQ(probe([](std::vector<std::string>,
                     std::chrono::nanoseconds) -> asio::awaitable<std::optional<std::string>> {
              throw std::runtime_error("runner broke");
              // Never reached, but it makes the lambda a coroutine, so the exception comes out
              // when the probe awaits the run and not at the call itself.
              co_return std::nullopt;
            }),
            tableOnly);
  EXPECT_EQ(probe(nullptr), tableOnly);
}

// A readable table without a default route is an answer, kind none; a missing table gives no
// answer. The removal comes last because the earlier steps need the file.
TEST_F(CoreLinkProbeTest, NoRouteTableNoDefaultAndOtherKinds) {
  write("proc/net/route", "Iface\tDestination\n");
  EXPECT_EQ(probe(nullptr), R"({"kind":"none"})");
  write("proc/net/route", "Iface\tDestination\nenp3s0\t00000000\n");
  EXPECT_EQ(probe(nullptr), R"({"kind":"ethernet"})");
  fs::remove(dir.path() + "/proc/net/route");
  EXPECT_EQ(probe(nullptr), "(none)");
}

}  // namespace
}  // namespace qb
