/*
 * Runs up to two stages of proxy sources and validates what they find, one candidate at a time,
 * until one passes. A stage starts its sources together, waits for them up to the stage limit and
 * walks their lists in source order, so a fast source gains no priority. The second stage starts
 * only when the first gave no valid candidate. Both stages share one Walk, so duplicates and the
 * cap on validations count across them.
 */
#include "qb_core/proxy/proxy_discovery.hpp"

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "qb_core/runtime/notifier.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb {

namespace asio = boost::asio;

namespace {

using Candidates = std::vector<ProxyCandidate>;

// Shared with the running sources, which may outlive their stage.
struct Gathering {
  // One slot per source, by index; an empty slot is a source that has not finished.
  std::vector<std::optional<Candidates>> lists;
  std::size_t left = 0;
  rt::Notifier ended;
};

asio::awaitable<void> waitForAll(std::shared_ptr<Gathering> g) {
  while (g->left > 0) co_await g->ended.wait();
}

asio::awaitable<std::vector<Candidates>> gather(const std::vector<ProxySource>& sources) {
  auto g = std::make_shared<Gathering>();
  g->lists.resize(sources.size());
  g->left = sources.size();
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // The state is shared and the source copied, since a source can still be running after gather
    // has returned.
    rt::spawn(ex, [g, i, source = sources[i]]() -> asio::awaitable<void> {
      Candidates found;
      try {
        if (source) found = co_await source();
      } catch (...) {
        found.clear();
      }
      g->lists[i] = std::move(found);
      if (--g->left == 0) g->ended.notifyAll();
    });
  }
  co_await rt::tryWithTimeout(
      [](std::shared_ptr<Gathering> state) -> asio::awaitable<bool> {
        // The state is a parameter, not a capture: it lives in the coroutine frame after the
        // temporary lambda is gone.
        co_await waitForAll(state);
        co_return true;
      }(g),
      kDiscoveryStageLimit);
  std::vector<Candidates> out;
  for (auto& list : g->lists) out.push_back(list ? *list : Candidates{});
  co_return out;
}

struct Walk {
  DiscoveryOutcome outcome;
  std::unordered_set<std::string> seen;
};

asio::awaitable<bool> runStage(const std::vector<ProxySource>& sources, const ProxyValidator& validate,
                               Walk& walk) {
  if (sources.empty()) co_return false;
  auto lists = co_await gather(sources);
  for (const auto& list : lists) {
    for (const auto& candidate : list) {
      if (!walk.seen.insert(candidateKey(candidate)).second) continue;
      // Past the cap the walk goes on, so that the remaining candidates are still recorded as
      // skipped.
      if (candidate.scheme != "http" || walk.outcome.tried.size() >= kDiscoveryMaxValidated) {
        walk.outcome.skipped.push_back(candidate);
        continue;
      }
      ProxyValidation validation;
      try {
        validation = co_await validate(candidate);
      } catch (const std::exception& e) {
        validation = ProxyValidation{};
        validation.error = e.what();
      }
      walk.outcome.tried.emplace_back(candidate, validation);
      if (validation.valid) {
        walk.outcome.best = candidate;
        walk.outcome.validation = validation;
        co_return true;
      }
    }
  }
  co_return false;
}

}  // namespace

asio::awaitable<DiscoveryOutcome> discoverProxy(std::vector<ProxySource> stage1,
                                                std::vector<ProxySource> stage2, ProxyValidator validate) {
  Walk walk;
  if (co_await runStage(stage1, validate, walk)) co_return std::move(walk.outcome);
  co_await runStage(stage2, validate, walk);
  co_return std::move(walk.outcome);
}

}  // namespace qb
