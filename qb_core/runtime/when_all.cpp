/*
 * Starts each operation as its own coroutine, sleeps until the shared count of unfinished ones
 * reaches zero, then rethrows the recorded failure with the lowest index.
 */
#include "qb_core/runtime/when_all.hpp"

namespace qb::rt::detail {

boost::asio::awaitable<void> awaitAll(std::vector<boost::asio::awaitable<void>> ops) {
  if (ops.empty()) co_return;
  auto state = std::make_shared<AllState>();
  state->errors.resize(ops.size());
  state->left = ops.size();
  auto ex = co_await boost::asio::this_coro::executor;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    boost::asio::co_spawn(ex, std::move(ops[i]), [state, i](std::exception_ptr e) { state->finish(i, e); });
  }
  // Hands the failures to the unhandled-error report when this caller
  // stops waiting before the end.
  struct Leave {
    explicit Leave(std::shared_ptr<AllState> s) : state(std::move(s)) {}
    ~Leave() {
      if (state) state->abandon();
    }
    std::shared_ptr<AllState> state;
  } leave(state);
  while (state->left > 0) co_await state->ended.wait();
  // Disarms the guard. Every operation has ended by now, so the failures are this caller's to
  // throw and must not also be reported as unhandled.
  leave.state.reset();
  for (auto& e : state->errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace qb::rt::detail
