// Which server the line test measured against, and why that one.

#include "app/connection/line_test_controller.hpp"
#include "app/ui/diagnostics/diag_format.hpp"

namespace qb::app {

// The manual flag is tested before the source, so a manual choice reads as manual whatever the
// source says.
std::string lineTestChosenText(const AppLocalizations& texts, const LineTestState& state) {
  if (state.targetLabel) {
    const std::string_view name = *state.targetLabel;
    if (state.manual) return texts.format("lineTestChosenManual", {{"name", name}});
    if (state.source == LineTestSource::fallback)
      return texts.format("lineTestChosenFallback", {{"name", name}});
    return texts.format("lineTestChosenAuto", {{"name", name}});
  }
  // Without a target only the measuring point can be named, with "Server" when that is missing
  // too.
  return texts.format("lineTestClosest", {{"name", state.measuredLabel.value_or("Server")}});
}

}  // namespace qb::app
