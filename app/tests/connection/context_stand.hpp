#pragma once

// What a component of the connection controller sees of it, kept by a test:
// the view (and how often it was published), the engine's last status, the
// session, whether the controller is mounted, the attempt generation and the
// current attempt, and the roads run again. `context` ties a
// ControllerContext to them, so a component is tested with no controller.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "app/connection/controller_context.hpp"
#include "qb_core/runtime/life_token.hpp"
#include "qb_core/testing/recording_app_log.hpp"

namespace qb::app::testing {

struct ContextStand {
  rt::LifeToken life;
  ConnectionViewState view;
  VpnStatus status;
  std::shared_ptr<Session> session;
  bool mounted = true;
  int published = 0;
  std::int64_t generation = 0;
  // The attempt that may act; none: every attempt may.
  AttemptRef current;
  // The roads run again: the attempt and the routes skipped.
  std::vector<std::pair<AttemptRef, RouteSet>> roads;

  ControllerContext context(const ConnectionDeps& deps) {
    return ControllerContext{deps,
                             life,
                             [this]() -> const ConnectionViewState& { return view; },
                             [this](const ConnectionViewState::Changes& changes) {
                               ++published;
                               view = view.copyWith(changes);
                             },
                             [this]() -> const VpnStatus& { return status; },
                             [this]() -> const std::shared_ptr<Session>& { return session; },
                             [this] { return mounted; },
                             [this] { return generation; },
                             [this](const AttemptRef& attempt) { return !current || attempt == current; },
                             [this](AttemptRef attempt, RouteSet skip) -> boost::asio::awaitable<void> {
                               roads.emplace_back(std::move(attempt), std::move(skip));
                               co_return;
                             }};
  }
};

// The log holds `line` as one of its lines.
inline bool logged(const qb::testing::RecordingAppLog& log, std::string_view line) {
  return std::find(log.lines.begin(), log.lines.end(), line) != log.lines.end();
}

}  // namespace qb::app::testing
