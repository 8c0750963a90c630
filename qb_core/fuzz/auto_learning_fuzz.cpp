// The stored Automatic learning is a file a user can edit. Arbitrary JSON
// through its reader: nothing may throw, the maps keep their bounds, a pending
// experiment sits under its own session id, and what reads writes one text
// that reads back to the same text.

#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qb_core/optimizer/auto_learning.hpp"
#include "qb_core/util/json_write.hpp"

namespace {

// 2026-06-01T00:00:00Z.
constexpr std::int64_t kLearningFuzzNow = 1'780'272'000'000;

void checkBounds(const qb::AutoLearning& l) {
  using qb::AutoLearning;
  if (l.incumbents.size() > AutoLearning::kMaxIncumbents ||
      l.udpStability.size() > AutoLearning::kMaxUdpStability ||
      l.planContexts.size() > AutoLearning::kMaxPlanContexts || l.pending.size() > AutoLearning::kMaxPending)
    std::abort();
  for (const auto& [key, p] : l.pending)
    if (key != p.sessionId) std::abort();
  for (const auto& [key, s] : l.udpStability)
    if (s.empty()) std::abort();
  for (const auto& [key, s] : l.incumbents)
    if (s.rateHintAtMs && !s.rateHint) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec);
  if (ec) return 0;
  const qb::AutoLearning learning = qb::AutoLearning::fromJson(v, kLearningFuzzNow);
  checkBounds(learning);
  const std::string text = learning.toText();
  const qb::AutoLearning back = qb::AutoLearning::fromJson(boost::json::parse(text), kLearningFuzzNow);
  if (back.toText() != text) std::abort();
  return 0;
}
