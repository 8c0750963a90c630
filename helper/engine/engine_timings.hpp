#pragma once

// The engine's durations in one constant record, so that every wait of a run
// names the value it uses and a test can see them all in one place.

#include <chrono>
#include <string>

namespace qb::helper {

struct EngineTimings {
  using Ms = std::chrono::milliseconds;

  // Window of one attempt when the request names only its two servers.
  Ms pairAttempt{30'000};
  // Window of one attempt per entry of an endpoint list.
  Ms endpointAttempt{10'000};
  // Window of one attempt per CDN entry.
  Ms cdnAttempt{45'000};
  // Budget of the first pass over an endpoint list.
  Ms firstPass{45'000};
  // Budget of the first pass over CDN entries.
  Ms cdnFirstPass{100'000};
  // How long stopping a session waits for its run.
  Ms stopWait{20'000};
  // Status poll interval while an attempt waits for the VPN session.
  Ms poll{400};
  // Supervision tick and the step of a reconnect wait.
  Ms tick{1'000};
  // A longer gap between two wake-ups counts as a system sleep.
  Ms sleepGap{15'000};
  // DHCP lease wait.
  Ms dhcpWait{20'000};
  // Direct R-UDP wait.
  Ms directRudpWait{6'000};
  // Limit of each crash-recovery step, and of a disconnect's wait for recovery.
  Ms recoveryStep{45'000};
  // How long the warm-up waits for recovery before it sets the adapter's MAC.
  Ms warmUpGate{30'000};
  // How long shutdown waits for a running warm-up.
  Ms warmUpStopWait{10'000};
  // Longest wait for the session facts read after the DHCP lease.
  Ms sessionInfoWait{1'500};
  // Window of the one retry of a failed network set-up step.
  Ms stepRetry{10'000};
  // Least time that must remain for that retry.
  Ms retryLeast{2'000};
  // Least time given to one more entry of a short pass.
  Ms floorMin{3'000};
  // Least reserve kept for the entries left in a short pass.
  Ms reserveMin{3'000};
  // The first wait before a failed clear of the stored kill-switch intent is
  // tried again, doubled after each failure up to clearRetryMax.
  Ms clearRetryFirst{5'000};
  Ms clearRetryMax{300'000};

  // The least time one more attempt needs when the last account connect took
  // `lastSetup`: one and a half times it (whole microseconds) plus a second,
  // never below floorMin.
  std::chrono::microseconds floorFor(std::chrono::microseconds lastSetup) const noexcept;
};

// The one instance the engine uses.
inline constexpr EngineTimings kEngineTimings{};

// Seconds with one decimal, as the engine's log lines give durations.
std::string secondsText(std::chrono::nanoseconds d);

}  // namespace qb::helper
