// Arbitrary bytes through the strict plan parser. The parser may refuse input
// only with its own format error; anything else escapes and is a finding.
// A plan that parses must write and parse back to an equal plan.

#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qb_core/auto/auto_plan.hpp"
#include "qb_core/util/json_write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec);
  if (ec || !v.is_object()) return 0;
  qb::AutoPlanV1 plan;
  try {
    plan = qb::AutoPlanV1::fromMap(v);
  } catch (const qb::AutoPlanFormatException&) {
    return 0;
  }
  // Once as a map and once through text, as the plan travels.
  if (!(qb::AutoPlanV1::fromMap(plan.toMap()) == plan)) std::abort();
  boost::json::value again = boost::json::parse(qb::json::write(plan.toMap()));
  if (!(qb::AutoPlanV1::fromMap(again) == plan)) std::abort();
  return 0;
}
