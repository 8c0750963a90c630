#pragma once

// Don't-fragment echoes on Linux. Each echo blocks a short-lived worker
// thread of its own; the result is posted back to the loop. At most
// kMaxWorkers echoes run at once: any caller may ask for probes, and each
// running echo holds a thread and an ICMP socket.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>

#include "qb_core/mtu/df_echo_link.hpp"

namespace qb {

class LinuxDfEchoLink : public DfEchoLink {
 public:
  // Echoes that may run at once; one more answers unavailable "echo probe
  // busy" without starting anything.
  static constexpr int kMaxWorkers = 4;

  explicit LinuxDfEchoLink(boost::asio::any_io_executor executor);
  ~LinuxDfEchoLink() override;
  LinuxDfEchoLink(const LinuxDfEchoLink&) = delete;
  LinuxDfEchoLink& operator=(const LinuxDfEchoLink&) = delete;

  boost::asio::awaitable<EchoResult> echo(std::string target, int payloadSize,
                                          std::chrono::milliseconds timeout) override;

  // Shared with the workers; never keeps the link alive (see the .cpp).
  struct Life;

 private:
  std::shared_ptr<Life> _life;
};

}  // namespace qb
