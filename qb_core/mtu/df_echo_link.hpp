#pragma once

// One ICMP echo with the don't-fragment bit, for path MTU probes. Shared by
// the helper and the desktop app.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace qb {

enum class EchoOutcome { reply, tooBigLocal, noReply, unavailable };

// "reply", "tooBigLocal", "noReply", "unavailable"
const char* echoOutcomeName(EchoOutcome outcome);

struct EchoResult {
  EchoOutcome outcome = EchoOutcome::unavailable;
  std::optional<std::string> detail;

  static EchoResult unavailable(std::string detail) { return {EchoOutcome::unavailable, std::move(detail)}; }

  bool operator==(const EchoResult&) const = default;
  // "EchoResult(<outcome>[, <detail>])"
  std::string toString() const;
};

class DfEchoLink {
 public:
  virtual ~DfEchoLink() = default;
  // Never throws: every failure is an EchoResult.
  virtual boost::asio::awaitable<EchoResult> echo(std::string target, int payloadSize,
                                                  std::chrono::milliseconds timeout) = 0;
};

}  // namespace qb
