#pragma once

// The Automatic mode's small bookkeeping rules that the plan path logs by:
// why a plan session gets no experiment driver.

#include <optional>
#include <string>

#include "app/connection/connection_view_state.hpp"
#include "qb_core/optimizer/optimizer_input.hpp"

namespace qb::app {

// The one line that says why a plan session gets no experiment driver;
// none when it gets one (an experiment was asked for).
std::optional<std::string> noExperimentDriverWhy(const std::optional<AutoDecision>& decision, bool testsOn,
                                                 bool contextKnown, bool experimentAsked, bool accountKnown,
                                                 ConnectOrigin origin);

}  // namespace qb::app
