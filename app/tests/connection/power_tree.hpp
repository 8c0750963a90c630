#pragma once

// A power-supply class folder of the test's own: one battery and one mains
// adapter whose attributes the test rewrites between reads.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "qb_core/optimizer/power_gate.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::app::testing {

class PowerTree {
 public:
  PowerTree() {
    set("BAT0", "type", "Battery");
    set("BAT0", "present", "1");
    set("AC", "type", "Mains");
    battery("50", "Discharging", false);
  }

  // The battery's capacity text and status, and whether the adapter is online.
  void battery(const std::string& capacity, const std::string& status, bool mains) {
    set("BAT0", "capacity", capacity);
    set("BAT0", "status", status);
    set("AC", "online", mains ? "1" : "0");
  }

  void set(const std::string& supply, const std::string& attribute, const std::string& text) {
    std::filesystem::create_directories(supplies() / supply);
    std::ofstream(supplies() / supply / attribute, std::ios::trunc) << text << "\n";
  }

  std::filesystem::path supplies() const { return std::filesystem::path(_dir.path()) / "power_supply"; }
  // The root the profile files (TLP's, tuned's) are looked up under.
  std::string filesRoot() const { return (std::filesystem::path(_dir.path()) / "files").string(); }

 private:
  qb::testing::TempDir _dir{"qb-power-tree"};
};

// The verdict of `op` run to its end (runFor needs a result it can make
// empty, which a verdict has not).
inline AutoPowerVerdict runVerdict(boost::asio::io_context& io, boost::asio::awaitable<AutoPowerVerdict> op) {
  auto held = [](boost::asio::awaitable<AutoPowerVerdict> inner)
      -> boost::asio::awaitable<std::optional<AutoPowerVerdict>> { co_return co_await std::move(inner); };
  return *qb::testing::runFor(io, held(std::move(op)), std::chrono::seconds(10));
}

}  // namespace qb::app::testing
