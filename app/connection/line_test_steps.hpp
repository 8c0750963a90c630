#pragma once

// The two steps of the line test that need what the connect road knows
// (line_test_steps.cpp): which server a connect would use now (the manual
// server, the first of an Automatic plan, or the first of the direct
// ranking) and the path MTU to it outside the tunnel. It keeps nothing of
// its own: it reads the pick, the plan path, the retries, the fingerprints
// and the directory it is handed, and asks the plan gate through a hook.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>

#include "app/connection/controller_context.hpp"
#include "qb_core/auto/auto_capabilities.hpp"
#include "qb_core/net/proxy_config.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/settings/app_settings.hpp"

namespace qb::app {

class EndpointPick;
class DirectoryKeeper;
class ErrorRetries;
class NetworkFingerprints;
class PlanPath;
struct LineTestPathAnswer;
struct LineTestTarget;

class LineTestSteps {
 public:
  struct Hooks {
    // The helper's plan capabilities when a connect may hand the walk to
    // it (the plan gate).
    std::function<std::optional<rt::SharedTask<std::optional<AutoCapsV1>>>(const AppSettings&)> planGate;
  };
  struct Parts {
    const EndpointPick& pick;
    PlanPath& planPath;
    const ErrorRetries& retries;
    NetworkFingerprints& fingerprints;
    DirectoryKeeper& directories;
  };
  LineTestSteps(const ControllerContext& ctx, Parts parts, Hooks hooks);
  LineTestSteps(const LineTestSteps&) = delete;
  LineTestSteps& operator=(const LineTestSteps&) = delete;

  // The server a connect would use now with `proxy`: the manual server, the
  // first server of an Automatic plan (its gate waited for at most 4 s), or
  // the first of the direct ranking.
  boost::asio::awaitable<LineTestTarget> lineTestTarget(std::optional<ProxyConfig> proxy);
  // The largest packet that passes on the path to the target's address,
  // outside the tunnel: none through a proxy, without an IPv4 address or
  // when no probe could be sent; an answer without `mtu` when no echo came
  // back.
  boost::asio::awaitable<std::optional<LineTestPathAnswer>> lineTestPathMtu(LineTestTarget target,
                                                                            bool viaProxy);

 private:
  const ControllerContext& _ctx;
  const EndpointPick& _pick;
  PlanPath& _planPath;
  const ErrorRetries& _retries;
  NetworkFingerprints& _fingerprints;
  DirectoryKeeper& _directories;
  Hooks _hooks;
};

}  // namespace qb::app
