#pragma once

// The last MTU prober of the desktop app: asks the native runner. On Linux the
// runner has no handler, so it always gives up with "mtuProbe not
// implemented" and the measurement reports the probe as unsupported.

#include <memory>

#include "qb_core/engine/native_channel.hpp"
#include "qb_core/mtu/mtu_prober.hpp"

namespace qb {

class ChannelMtuSender : public MtuProber {
 public:
  // By default the Linux runner's channel, which has no handler.
  explicit ChannelMtuSender(std::shared_ptr<NativeChannel> channel = nullptr);

  boost::asio::awaitable<MtuProbeOutcome> probe(int payloadBytes, std::optional<std::string> host) override;

 private:
  static boost::asio::awaitable<MtuProbeOutcome> probeOn(std::shared_ptr<NativeChannel> channel,
                                                         int payloadBytes, std::optional<std::string> host);
  std::shared_ptr<NativeChannel> _channel;
};

}  // namespace qb
