/*
 * Prints the VPN state once, or follows it until Ctrl+C or the end of the link. A single run reads
 * the current status, marks the session and prints it as JSON or text. With the watch flag, the
 * status listener, the interrupt hook and a spawned wait for the link's end push into one queue,
 * and a single loop takes the events off in turn. Each status passes through one speed meter that
 * lives as long as the watch, so the rates depend on the statuses seen before.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <variant>

#include "cli/print/status_output.hpp"
#include "cli/shell/command_base.hpp"
#include "cli/shell/exit_codes.hpp"
#include "qb_core/runtime/async_queue.hpp"
#include "qb_core/speed/display_format.hpp"
#include "qb_core/speed/speed_meter.hpp"

namespace qb::cli {

namespace {

std::string clockText(Millis now) {
  // Floors to whole seconds, so 1999 ms counts as second 1 and the clock does not run ahead.
  auto secs = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  time_t t = static_cast<time_t>(secs);
  struct tm local {};
  ::localtime_r(&t, &local);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

std::string watchLine(const VpnStatus& s, Millis now, const SpeedMeter& meter) {
  std::string line = clockText(now) + "  " + std::string(name(s.state));
  if (s.serverId) line += "  " + *s.serverId;
  if (s.state == VpnState::connected)
    line += "  down " + formatBitrate(meter.currentDown()) + ", up " + formatBitrate(meter.currentUp());
  if (s.state == VpnState::error) line += "  " + s.errorCode.value_or("internal");
  if (s.killSwitchHeld) line += "  kill switch held";
  return line;
}

boost::json::object watchJson(const VpnStatus& s, const SpeedMeter& meter) {
  auto map = statusJson(s);
  // The rates stand in the object while connected and are absent otherwise. The meter is fed byte
  // counts, so times 8 gives bits: 125000 becomes 1000000.
  if (s.state == VpnState::connected) {
    map["downBps"] = static_cast<std::int64_t>(std::llround(meter.currentDown() * 8));
    map["upBps"] = static_cast<std::int64_t>(std::llround(meter.currentUp() * 8));
  }
  return map;
}

struct Interrupted {};
struct LinkEnded {};
using WatchEvent = std::variant<VpnStatus, Interrupted, LinkEnded>;

// Follows the link's statuses until Ctrl+C (0) or the end of the link (8),
// whichever comes first.
boost::asio::awaitable<int> watch(CommandContext& ctx, std::shared_ptr<helper::HelperClient> link,
                                  SessionMarker& marker) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Bounded: a helper that floods statuses faster than the terminal takes
  // them loses the oldest ones, never memory.
  auto events = std::make_shared<rt::AsyncQueue<WatchEvent>>(256);
  // Listening starts before the current status is asked for, so a change that arrives during that
  // request waits in the queue and is shown after the reply.
  auto statusSub = link->status().listen([events](const VpnStatus& s) { events->tryPush(s); });
  std::shared_ptr<void> ctrlC;
  if (ctx.deps.interrupts) ctrlC = ctx.deps.interrupts(ex, [events] { events->tryPush(Interrupted{}); });
  // The detached coroutine can outlive the watch, for instance after Ctrl+C, so it holds its own
  // shares of the link and the queue.
  boost::asio::co_spawn(
      ex,
      [link, events]() -> boost::asio::awaitable<void> {
        co_await link->done();
        events->tryPush(LinkEnded{});
      },
      boost::asio::detached);

  SpeedMeter meter;
  std::optional<VpnStatus::Time> lastSince;
  std::optional<Millis> lastMark;
  auto show = [&](const VpnStatus& s) {
    const auto now = nowMs(ctx.deps);
    if (s.state == VpnState::connected) {
      // The first connected status marks the session at once, later ones when 60 s have passed
      // since the last mark: statuses at 0, 30 and 61 s mark at 0 and 61.
      if (!lastMark || now - *lastMark >= std::chrono::seconds(60)) {
        marker.mark(s);
        lastMark = now;
      }
      // Another start time means another session, whose byte counts must not be compared with the
      // old one's.
      if (s.connectedSince != lastSince) {
        meter.reset();
        lastSince = s.connectedSince;
      }
      meter.add(s.sampledAt.value_or(now), s.bytesIn, s.bytesOut);
    } else if (s.state != VpnState::reconnecting) {
      // Reconnecting keeps the samples; other states that are not connected drop them.
      meter.reset();
    }
    ctx.output().event(watchJson(s, meter), watchLine(s, now, meter));
  };

  int result = kExitEngine;
  std::exception_ptr failure;
  try {
    show(co_await currentStatus(*link));
  } catch (...) {
    failure = std::current_exception();
  }
  // The subscription ends before the error leaves, so the listener does not go on filling a queue
  // that nobody reads.
  if (failure) {
    statusSub.cancel();
    std::rethrow_exception(failure);
  }
  for (;;) {
    auto event = co_await events->pop();
    // A pop without an event is treated like the end of the link.
    if (!event || std::holds_alternative<LinkEnded>(*event)) {
      result = kExitEngine;
      break;
    }
    if (std::holds_alternative<Interrupted>(*event)) {
      result = kExitOk;
      break;
    }
    show(std::get<VpnStatus>(*event));
  }
  statusSub.cancel();
  ctrlC.reset();
  if (result == kExitEngine) ctx.output().note("quillbarrow: lost the connection to the engine");
  co_return result;
}

boost::asio::awaitable<int> runStatus(CommandContext& ctx) {
  auto client = co_await openEngine(ctx.deps, true, ctx.socket);
  // The body and the operation are named: g++ 12 destroys a temporary with
  // a destructor twice inside a co_await expression.
  auto body = [&ctx, client](helper::HelperClient& link) -> boost::asio::awaitable<int> {
    SessionMarker marker(ctx.deps);
    // The watch gets the shared pointer, not the reference, because its spawned coroutine has to
    // share ownership.
    if (ctx.args.flag("watch")) co_return co_await watch(ctx, client, marker);
    auto status = co_await currentStatus(link);
    marker.mark(status);
    ctx.output().result(statusJson(status), statusHuman(status, nowMs(ctx.deps)));
    co_return kExitOk;
  };
  auto op = withLink(client, std::move(body));
  co_return co_await std::move(op);
}

}  // namespace

CommandSpec statusCommand() {
  CommandSpec spec;
  spec.name = "status";
  spec.help = "Show the VPN state.";
  spec.options = {{"watch", 'w', OptionSpec::Kind::flag, "Follow changes and live speed until Ctrl+C.", "",
                   false, false}};
  spec.run = runStatus;
  return spec;
}

}  // namespace qb::cli
