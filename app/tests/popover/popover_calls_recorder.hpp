/*
 * Turns a panel's callbacks into text lines in one list, so a test can compare which calls came
 * and in what order.
 */
#pragma once

// Every call a popover panel made, in order, as short lines.

#include <string>
#include <vector>

#include "app/ui/popover/popover_model.hpp"

namespace qb::app::testing {

struct PanelCalls {
  std::vector<std::string> calls;

  // The callbacks hold a pointer to this recorder, so it must outlive the model they go to and
  // must not be moved meanwhile.
  PopoverCalls popoverCalls() {
    return PopoverCalls{
        .toggle = [this] { calls.push_back("toggle"); },
        .useServer = [this](ServerChoice c) { calls.push_back("useServer " + std::string(name(c))); },
        .disconnect = [this] { calls.push_back("disconnect"); },
        .connectRestricted = [this] { calls.push_back("connectRestricted"); },
        .declineRestricted = [this] { calls.push_back("declineRestricted"); },
        .openApp = [this] { calls.push_back("openApp"); },
        .openSettings = [this] { calls.push_back("openSettings"); },
    };
  }
};

}  // namespace qb::app::testing
