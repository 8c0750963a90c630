// The two reads behind the diagnostics device lines: the CPU part of the
// helper's capabilities answer, and the power card's refresh, which keeps
// the thermal value the last check gave.

#include "app/connection/engine_cpu_caps.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <memory>

#include "app/tests/connection/controller_harness.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::app::testing {
namespace {

// A link whose capabilities answer is fixed when it is built, with nullopt for a helper that gave
// none. It counts the requests, so a test can tell a gap in the answer from a question that was
// not asked.
class CpuCapsLink : public AutoHostLink {
 public:
  explicit CpuCapsLink(std::optional<boost::json::value> answer) : _answer(std::move(answer)) {}
  boost::asio::awaitable<std::optional<boost::json::value>> capabilitiesAnswer() override {
    ++asked;
    // The member is copied, not moved out, so a second request would get the same answer.
    co_return _answer;
  }
  int asked = 0;

 private:
  std::optional<boost::json::value> _answer;
};

// The values differ on purpose: a reader that swapped thermalPressure with a neighbour, or filled
// in true everywhere, would be caught.
AutoCpuCaps cpuCapsOfTheHelper() {
  AutoCpuCaps cpu;
  cpu.scope = CpuScope::helperAndClient;
  cpu.systemLoad = true;
  cpu.thermalPressure = false;
  cpu.powerSave = true;
  return cpu;
}

// The answer is one array that mixes plain feature names with the structured entry, and that entry
// comes last. With nullopt the entry is still there but carries no CPU part, which is a different
// gap from an array of names alone.
boost::json::value cpuCapsAnswer(std::optional<AutoCpuCaps> cpu) {
  AutoCapsV1 caps;
  caps.engineBuild = 7;
  caps.cpu = std::move(cpu);
  return boost::json::array{"tcp", "mtu", caps.toCapabilityEntry()};
}

TEST(EngineCpuCaps, ReadsTheCpuPartOfTheAnswerAndNoneForEveryGap) {
  boost::asio::io_context io;
  const auto read = [&](AutoHostLink* link) {
    return qb::testing::runFor(io, engineCpuCaps(link), std::chrono::seconds(5));
  };
  // The gaps go from the outside in: no link, no answer, an answer without the structured entry,
  // an entry without a CPU part.
  EXPECT_FALSE(read(nullptr));
  CpuCapsLink failed(std::nullopt);
  EXPECT_FALSE(read(&failed));
  EXPECT_EQ(failed.asked, 1);
  CpuCapsLink oldHelper(boost::json::array{"tcp", "mtu"});
  EXPECT_FALSE(read(&oldHelper));
  CpuCapsLink noCpu(cpuCapsAnswer(std::nullopt));
  EXPECT_FALSE(read(&noCpu));
  CpuCapsLink full(cpuCapsAnswer(cpuCapsOfTheHelper()));
  const auto caps = read(&full);
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->systemLoad, true);
  EXPECT_EQ(caps->thermalPressure, false);
  EXPECT_EQ(caps->powerSave, true);
}

// A power check that saw a critical CPU sample.
boost::asio::awaitable<void> cpuCapsHotCheck(DevicePowerMonitor& monitor) {
  // With keepThermal false the check takes the sample handed in, here critical, as the new thermal
  // value.
  co_await monitor.refresh({.keepThermal = false, .thermal = ThermalPressure::critical});
}

// The hot check runs while the shared reading is still empty, and the desk reading is put in only
// afterwards. The card's refresh must therefore pick up the new reading and still hold the
// critical value from the check before it.
TEST(EngineCpuCaps, ThePowerCardsRefreshKeepsTheLastThermalValue) {
  boost::asio::io_context io;
  auto reading = std::make_shared<std::optional<DevicePowerV1>>();
  DevicePowerMonitor monitor(io.get_executor(), instantPowerSource(reading));
  qb::testing::runFor(io, cpuCapsHotCheck(monitor), std::chrono::seconds(5));
  DevicePowerV1 desk;
  desk.hasBattery = false;
  desk.onMains = true;
  *reading = desk;
  qb::testing::runFor(io, refreshDevicePowerForCard(monitor), std::chrono::seconds(5));
  EXPECT_EQ(monitor.state().reading, desk);
  EXPECT_EQ(monitor.thermal(), ThermalPressure::critical);
  // A desktop on mains gives no battery reason for a constraint, so the thermal one can only come
  // from the kept value.
  EXPECT_TRUE(monitor.state().verdict.holds(PowerConstraint::thermal));
}

}  // namespace
}  // namespace qb::app::testing
