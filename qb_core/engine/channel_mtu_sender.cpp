/*
 * Sends each MTU probe as an "mtuProbe" call over a method channel and reads the reply as an
 * outcome. A missing handler, an "unsupported" code and an unreadable answer are thrown as
 * MtuProbeUnsupported; a platform error with another code counts as a probe too big for the path.
 */
#include "qb_core/engine/channel_mtu_sender.hpp"

namespace qb {

namespace asio = boost::asio;

ChannelMtuSender::ChannelMtuSender(std::shared_ptr<NativeChannel> channel)
    : _channel(channel ? std::move(channel) : std::make_shared<UnhandledNativeChannel>(kVpnChannel)) {}

asio::awaitable<MtuProbeOutcome> ChannelMtuSender::probe(int payloadBytes, std::optional<std::string> host) {
  // The coroutine gets its own shared pointer to the channel, so the channel outlives this sender
  // if the sender goes while a call is pending.
  return probeOn(_channel, payloadBytes, std::move(host));
}

asio::awaitable<MtuProbeOutcome> ChannelMtuSender::probeOn(std::shared_ptr<NativeChannel> channel,
                                                           int payloadBytes,
                                                           std::optional<std::string> host) {
  boost::json::object args;
  // "size" counts the header bytes on top of the payload.
  args["size"] = payloadBytes + kProbeHeaderBytes;
  args["payload"] = payloadBytes;
  if (host) args["host"] = *host;
  boost::json::value answer;
  try {
    answer = co_await channel->invokeMethod("mtuProbe", std::move(args));
  } catch (const MissingPluginError&) {
    throw MtuProbeUnsupported("mtuProbe not implemented");
  } catch (const PlatformError& e) {
    if (e.code() == "unsupported") throw MtuProbeUnsupported("mtuProbe: " + e.message());
    co_return MtuProbeOutcome::tooBigPath;
  }
  auto outcome = parseMtuProbeOutcome(answer);
  if (!outcome) throw MtuProbeUnsupported("mtuProbe: no answer");
  if (*outcome == MtuProbeOutcome::unsupported) throw MtuProbeUnsupported("mtuProbe: unsupported");
  co_return *outcome;
}

}  // namespace qb
