// The CPU class under which the Automatic learning of this connect counts
// (PlanPath).

#include "app/connection/plan_choices.hpp"
#include "app/connection/plan_path.hpp"
#include "app/connection/status_notes.hpp"

namespace qb::app {

CpuCapacityClass PlanPath::cpuClassNow() {
  std::optional<CpuCapacityClass> remembered;
  if (_ctx.deps.learning) remembered = cpuClassNamed(_ctx.deps.learning->lastCpuClass());
  const CpuCapacityClass now = cpuClassFor(_notes.cpuSample(), remembered);
  if (now != CpuCapacityClass::unknown && now != remembered && _ctx.deps.learning)
    _ctx.deps.learning->rememberCpuClass(name(now));
  return now;
}

}  // namespace qb::app
