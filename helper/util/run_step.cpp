/*
 * Logs how a step ended, from its error and duration; a slow failure gets both lines, the warning
 * first.
 */
#include "helper/util/run_step.hpp"

namespace qb::helper::detail {

void endStep(const Log& log, const std::string& label, rt::LoopClock::duration took,
             const std::exception_ptr& error) {
  if (error) log.warn(label + " failed: " + rt::errorText(error));
  if (took >= kSlowStep) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    log.info(label + " took " + std::to_string(ms) + " ms");
  }
}

}  // namespace qb::helper::detail
