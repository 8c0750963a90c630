#pragma once

// The MTU of a live session: verified after a connect, recorded in the
// network's MTU memory, lowered live when the path carries less, raised live
// step by step when it allows more, and an emergency value below 1280 when
// even 1280 gets no answer. Works on a private copy of the network's flags;
// the caller merges it (NetworkFlags::takeMtuFrom) and logs the outcome.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "qb_core/mtu/mtu_tester.hpp"
#include "qb_core/ranking/memory_time.hpp"
#include "qb_core/ranking/network_flags.hpp"

namespace qb {

enum class MtuAdvice { keep, lowerNextTime, reconnect };
// "keep", "lowerNextTime", "reconnect"
std::string_view name(MtuAdvice advice) noexcept;
// "MtuAdvice.keep"
std::string toString(MtuAdvice advice);

struct MtuLadderOutcome {
  MtuProbeResult result;
  std::optional<int> measured;
  MtuAdvice advice = MtuAdvice::keep;
  std::optional<int> live;  // the MTU applied live in this run, when it stuck
  int changes = 0;          // every setMtu that succeeded, restores included
  bool emergency = false;
  bool restoreFailed = false;

  // "MtuLadderOutcome(measured 1420, keep, live 1420, 1 changes, MtuProbeResult(...))"
  std::string toString() const;
  friend bool operator==(const MtuLadderOutcome&, const MtuLadderOutcome&) = default;
};

// Changes the tunnel MTU live and answers the MTU really applied (the
// helper engine's setMtu). Empty: no engine that can change it live.
using LiveMtuSetter = std::function<boost::asio::awaitable<int>(int mtu)>;

namespace testing {
struct MtuLadderTestView;
}

struct MtuLadder {
  static constexpr std::array<int, 5> kLiveSteps{1500, 1492, 1464, 1450, 1436};
  static constexpr int kEmergencyFloor = 1280;
  static constexpr int kEmergencyMin = 500;
  static constexpr int kMinGap = 8;  // a live change must move at least this far
  static constexpr int kLowerNextTimeGap = 40;
  static constexpr int kTrialReach = 40;  // a trial goes at most this far above the current MTU
  static constexpr int kMaxRaises = 5;
  static constexpr int kRestoreAttempts = 2;
  static constexpr std::chrono::milliseconds kTrialBlock = std::chrono::days(30);

  struct AfterConnect {
    // The session is still the measured one, live, within its budget.
    std::function<bool()> alive;
    bool engineTakesMtu = false;
    int ceiling = 1500;  // the highest MTU a raise may reach
    bool raiseAllowed = false;
    bool again = false;  // the run follows an engine reconnect
    int current = 1500;
    bool emergencyAllowed = false;
    NetworkFlags* flags = nullptr;  // the private copy; must be set
    // The tunnel has carried traffic.
    std::function<bool()> traffic;
    LiveMtuSetter engine;
    bool manual = false;
    MemoryTime now{};
    MtuTester* tester = nullptr;  // must be set
    bool trial = false;           // the connect used a trial MTU
  };

  struct Reprobe {
    std::function<bool()> alive;
    int ceiling = 1500;
    int current = 1500;
    NetworkFlags* flags = nullptr;
    std::function<bool()> traffic;
    LiveMtuSetter engine;
    bool manual = false;
    MemoryTime now{};
    MtuTester* tester = nullptr;
  };

  struct LiveUp {
    int changes = 0;
    bool restoreFailed = false;
    int tried = 0;
    std::optional<int> value;  // the raised MTU that passed
  };

  static boost::asio::awaitable<MtuLadderOutcome> afterConnect(AfterConnect run);
  static boost::asio::awaitable<MtuLadderOutcome> reprobe(Reprobe run);
  // Measures 500..current and records nothing.
  static boost::asio::awaitable<MtuLadderOutcome> advise(int current, MtuTester& tester);
  // The next trial above the current MTU: a live step 8 to 40 above it, else
  // up to 40 above it under the ceiling, or none.
  static std::optional<int> nextTrialFor(int current, int ceiling) noexcept;

 private:
  // Tests drive the recording step on its own.
  friend struct testing::MtuLadderTestView;

  static boost::asio::awaitable<LiveUp> _liveUp(MtuTester& tester, const LiveMtuSetter& engine,
                                                const std::function<bool()>& alive, int ceiling, int current);
  static void _verified(NetworkFlags& flags, int mtu, MemoryTime now, bool ceilingBound = false,
                        bool headroom = true, bool manualBound = false);
  static boost::asio::awaitable<MtuLadderOutcome> _emergency(MtuTester& tester, MtuProbeResult failed,
                                                             NetworkFlags& flags, const LiveMtuSetter& engine,
                                                             MemoryTime now);
};

}  // namespace qb
