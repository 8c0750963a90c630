/*
 * Finds the largest packet size that passes by sending probes in rounds and bisecting between two
 * bounds. A round asks every host side by side through askSender and folds the answers into one
 * outcome. check repeats rounds for a single size, while run goes through RunState, which also
 * counts probes and keeps the smallest size refused locally. Lack of support travels as an
 * exception out of check, but run turns it into a result.
 */
#include "qb_core/mtu/mtu_probe.hpp"

#include "qb_core/runtime/when_all.hpp"

namespace qb {

namespace asio = boost::asio;

std::string MtuProbeResult::toString() const {
  std::string s = "MtuProbeResult(";
  s += mtu ? std::to_string(*mtu) : unsupported ? "unsupported" : "unknown";
  s += ", " + std::to_string(probes) + " probes";
  if (localLimit) s += ", local < " + std::to_string(*localLimit);
  if (minBlocked) s += ", min blocked";
  return s + ")";
}

namespace {

struct SenderAnswer {
  std::optional<MtuProbeOutcome> outcome;
  std::optional<std::string> unsupported;  // the MtuProbeUnsupported message
};

// Failures become answers here so that one host's exception does not cut short the round; _round
// throws again once all answers are in. The sender and host are taken by value, so each coroutine
// owns them across its suspensions.
asio::awaitable<SenderAnswer> askSender(MtuSender sender, int payload, std::optional<std::string> host) {
  SenderAnswer answer;
  try {
    answer.outcome = co_await sender(payload, std::move(host));
  } catch (const MtuProbeUnsupported& e) {
    answer.unsupported = e.message();
  } catch (...) {
    // A sender that broke down probed nothing that passed.
    answer.outcome = MtuProbeOutcome::tooBigPath;
  }
  co_return answer;
}

// What probing one size ended with, inside a run.
enum class SizeAnswer { ok, tooBigLocal, tooBigPath };

}  // namespace

struct MtuProbe::RunState {
  const MtuProbe& probe;
  MtuSender& sender;
  int probes = 0;
  std::optional<int> localLimit;

  asio::awaitable<SizeAnswer> at(int size) {
    const int perRound = probe.hosts.empty() ? 1 : static_cast<int>(probe.hosts.size());
    for (int attempt = 0; attempt < probe.attempts; ++attempt) {
      // Counted before the round, so one that ends as unsupported is included. Two hosts and two
      // attempts cost 4 probes for a size lost on the path.
      probes += perRound;
      const MtuProbeOutcome outcome = co_await probe._round(sender, size - kProbeHeaderBytes);
      if (outcome == MtuProbeOutcome::ok) co_return SizeAnswer::ok;
      if (outcome == MtuProbeOutcome::tooBigLocal) {
        // Bisection can meet several refused sizes in any order, so the smallest is kept. A local
        // refusal ends the size after one round.
        if (!localLimit || *localLimit > size) localLimit = size;
        co_return SizeAnswer::tooBigLocal;
      }
    }
    co_return SizeAnswer::tooBigPath;
  }
};

asio::awaitable<MtuProbeOutcome> MtuProbe::_round(MtuSender sender, int payload) const {
  std::vector<std::optional<std::string>> targets(hosts.begin(), hosts.end());
  // An empty host list still makes one call, with no host given.
  if (targets.empty()) targets.emplace_back(std::nullopt);
  std::vector<asio::awaitable<SenderAnswer>> calls;
  calls.reserve(targets.size());
  for (auto& host : targets) calls.push_back(askSender(sender, payload, std::move(host)));
  const std::vector<SenderAnswer> answers = co_await rt::whenAll(std::move(calls));

  bool ok = false, local = false, allUnsupported = true;
  for (const auto& a : answers) {
    // Lack of support at one host outweighs a pass at another, because this throws before the
    // outcomes are weighed.
    if (a.unsupported) throw MtuProbeUnsupported(*a.unsupported);
    ok = ok || a.outcome == MtuProbeOutcome::ok;
    local = local || a.outcome == MtuProbeOutcome::tooBigLocal;
    allUnsupported = allUnsupported && a.outcome == MtuProbeOutcome::unsupported;
  }
  if (ok) co_return MtuProbeOutcome::ok;
  if (local) co_return MtuProbeOutcome::tooBigLocal;
  // Reached only if every answer was unsupported; mixed with tooBigPath, the round counts as
  // tooBigPath.
  if (allUnsupported) throw MtuProbeUnsupported("sender answered unsupported");
  co_return MtuProbeOutcome::tooBigPath;
}

asio::awaitable<MtuProbeOutcome> MtuProbe::check(MtuSender sender, int size) const {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const MtuProbeOutcome outcome = co_await _round(sender, size - kProbeHeaderBytes);
    if (outcome != MtuProbeOutcome::tooBigPath) co_return outcome;
  }
  co_return MtuProbeOutcome::tooBigPath;
}

asio::awaitable<MtuProbeResult> MtuProbe::run(MtuSender sender, int min, int max) const {
  RunState state{*this, sender, 0, std::nullopt};
  MtuProbeResult result;
  try {
    // With max not above min, only min is probed.
    if (max > min && co_await state.at(max) == SizeAnswer::ok) {
      result.mtu = max;
    } else {
      const SizeAnswer atMin = co_await state.at(min);
      if (atMin != SizeAnswer::ok) {
        // A local refusal of min does not count as blocked, so the ladder starts no emergency
        // search for it.
        result.minBlocked = atMin == SizeAnswer::tooBigPath;
      } else if (max > min) {
        // good has passed and bad has failed throughout, as both ends were probed first. For
        // 1280..1420 the first mid is 1350; if it passes, the search goes on in 1350..1420 until
        // the two are neighbours, and good is the answer.
        int good = min, bad = max;
        while (bad - good > 1) {
          const int mid = (good + bad) / 2;
          if (co_await state.at(mid) == SizeAnswer::ok)
            good = mid;
          else
            bad = mid;
        }
        result.mtu = good;
      } else {
        result.mtu = min;
      }
    }
  } catch (const MtuProbeUnsupported&) {
    // Sizes that passed before the exception are dropped, but the probe count and local limit
    // gathered so far are still copied below.
    result.mtu.reset();
    result.unsupported = true;
    result.minBlocked = false;
  }
  result.probes = state.probes;
  result.localLimit = state.localLimit;
  co_return result;
}

}  // namespace qb
