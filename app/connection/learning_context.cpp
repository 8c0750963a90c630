// The CPU class under which the Automatic learning of this connect counts.

#include "app/connection/connection_controller.hpp"
#include "app/connection/plan_choices.hpp"

namespace qb::app {

CpuCapacityClass ConnectionController::_cpuClassNow() {
  std::optional<CpuCapacityClass> remembered;
  if (_deps.learning) remembered = cpuClassNamed(_deps.learning->lastCpuClass());
  const CpuCapacityClass now = cpuClassFor(_notes.cpuSample(), remembered);
  if (now != CpuCapacityClass::unknown && now != remembered && _deps.learning)
    _deps.learning->rememberCpuClass(name(now));
  return now;
}

}  // namespace qb::app
