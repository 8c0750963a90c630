#include "app/connection/engine_choice.hpp"

#include <boost/asio/this_coro.hpp>

#include "app/connection/late_helper_engine.hpp"
#include "qb_core/runtime/cancel_token.hpp"
#include "qb_core/runtime/or_cancel.hpp"
#include "qb_core/runtime/timer.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

asio::awaitable<bool> askAvailable(std::shared_ptr<helper::HelperVpnEngine> engine) {
  co_return co_await engine->isAvailable();
}

}  // namespace

asio::awaitable<std::shared_ptr<VpnEngine>> resolveVpnEngine(EngineChoiceOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto engine = std::make_shared<helper::HelperVpnEngine>(ex, options.connector);
  // The limit fires a token rather than cancelling the request: the call
  // runs on to its own end while the choice moves on.
  rt::CancelToken giveUp;
  rt::Timer limit(ex, options.limit);
  limit.async_wait([giveUp](const boost::system::error_code& ec) mutable {
    if (!ec) giveUp.cancel();
  });
  // A late failure of the abandoned call means nothing more.
  const rt::LateError ignoreLate = [](std::exception_ptr) {};
  std::optional<bool> available;
  try {
    available = co_await rt::orCancel(askAvailable(engine), giveUp, ignoreLate);
  } catch (...) {
    available = false;
  }
  limit.cancel();
  if (available.value_or(false)) co_return engine;
  co_await engine->dispose();
  std::shared_ptr<VpnEngine> late = std::make_shared<LateHelperEngine>(ex, options.connector, options.limit);
  co_return late;
}

}  // namespace qb::app
