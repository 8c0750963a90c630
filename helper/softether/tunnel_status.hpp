#pragma once

// What the SoftEther driver tells the tunnel engine about the connection
// setting "QB" (one answer of `poll`), and the hint it leaves for the
// session-end log at every offline answer.

#include <cstdint>
#include <optional>
#include <string>

namespace qb::helper {

// A failure of the connection setting that the client wrote to its log.
struct TunnelFailure {
  int code = 0;
  std::string cause;

  bool isTerminal() const noexcept { return code == 9 || code == 12 || code == 20 || code == 150; }
  bool isCertificateRefused() const noexcept { return code == 85 || code == 106; }
  bool isServerBusy() const noexcept { return code == 15 || code == 16; }
  // The cause, with "tls: " in front for a refused certificate.
  std::string contractMessage() const;
  // "TunnelFailure(<code>: <cause>)"
  std::string toString() const;
  bool operator==(const TunnelFailure&) const = default;
};

enum class TunnelPhase { connected, connecting, offline };
// "TunnelPhase.connecting"
std::string toString(TunnelPhase phase);

struct TunnelStatus {
  TunnelPhase phase = TunnelPhase::offline;
  // Read from the client's own log.
  std::optional<TunnelFailure> failure;
  // The client process was running.
  bool clientAlive = true;
  // The client did not answer in time.
  bool hung = false;
  // Only while connecting: the server has already answered.
  bool answered = false;
  // The check was refused unstarted: the client's management port can be
  // reached by someone else (the text names who holds it).
  std::optional<std::string> portHeld;

  bool operator==(const TunnelStatus&) const = default;
};

struct TunnelEndHint {
  // 1 for the first hint of the helper's life, then one more per hint.
  std::int64_t seq = 0;
  std::optional<int> code;
  bool clientAlive = true;
  bool hung = false;

  bool operator==(const TunnelEndHint&) const = default;
};

}  // namespace qb::helper
