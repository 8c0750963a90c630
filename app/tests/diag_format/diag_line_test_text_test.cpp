/*
 * Checks the text that says which target a line test uses and how that target was chosen. Each
 * table row builds a LineTestState and holds the English and the Romanian sentence expected for
 * it. The loop then compares both, so a change to the selection rules or to the wording shows up
 * in either language.
 */
#include <gtest/gtest.h>

#include "app/connection/line_test_controller.hpp"
#include "app/ui/diagnostics/diag_format.hpp"

namespace qb::app {
namespace {

TEST(DiagLineTestChosen, FirstThatAppliesInBothLanguages) {
  auto state = [](std::optional<std::string> target, bool manual, LineTestSource source,
                  std::optional<std::string> measured) {
    LineTestState s;
    s.targetLabel = std::move(target);
    s.manual = manual;
    s.source = source;
    s.measuredLabel = std::move(measured);
    return s;
  };
  struct Case {
    LineTestState state;
    const char* en;
    const char* ro;
  };
  // The name is the target label, else the measured label, else the word Server. With no target
  // and "CDN" measured the text is "CDN (the closest)", even though manual is true in that row. A
  // target that is present wins over a different measured label: "Romania 2" stays although
  // "Romania 1" was measured.
  const Case cases[] = {
      // The user's own choice wins over how the target was found.
      {state("Romania 1", true, LineTestSource::fallback, "CDN"), "Romania 1 (set by you)",
       "Romania 1 (ales de tine)"},
      {state("Romania 2", false, LineTestSource::fallback, std::nullopt),
       "Romania 2 (Automatic's ranking; its exact choice could not be checked)",
       "Romania 2 (după clasamentul modului Automat; alegerea exactă nu a putut fi verificată)"},
      {state("Romania 2", false, LineTestSource::plan, "Romania 1"), "Romania 2 (chosen by Automatic)",
       "Romania 2 (ales de modul Automat)"},
      {state("Romania 1", false, LineTestSource::ranking, std::nullopt), "Romania 1 (chosen by Automatic)",
       "Romania 1 (ales de modul Automat)"},
      {state(std::nullopt, true, LineTestSource::manual, "CDN"), "CDN (the closest)",
       "CDN (cel mai apropiat)"},
      {state(std::nullopt, false, LineTestSource::ranking, std::nullopt), "Server (the closest)",
       "Server (cel mai apropiat)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lineTestChosenText(lookupAppLocalizations("en"), c.state), c.en);
    EXPECT_EQ(lineTestChosenText(lookupAppLocalizations("ro"), c.state), c.ro);
  }
}

}  // namespace
}  // namespace qb::app
