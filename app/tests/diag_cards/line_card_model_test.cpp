// The line test card: shown only with an outcome; the note when another
// point measured, when nothing answered or when the kill switch held the
// test; the path line; the chips; the masked errors.

#include "app/ui/diagnostics/line_card_model.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/connection/line_test_controller.hpp"
#include "app/tests/diag_cards/diag_card_rows.hpp"
#include "qb_core/testing/time_zone_scope.hpp"

namespace qb::app::testing {
namespace {

// Both text tables live for the whole run, and lineRowText takes the English one unless a test
// passes another.
const AppLocalizationsEn kLineEn;
const AppLocalizationsRo kLineRo;

// A test against "Romania 1" chosen by Automatic that its own point
// answered.
LineTestState lineAnswered() {
  // The asked and the measuring server are the same, so by itself this state gives no fell-back
  // note. It sets neither errors nor a path probe, so a test that wants those rows adds them to
  // its own copy.
  LineTestState s;
  LineTestOutcome outcome;
  outcome.serverId = "buc-1";
  outcome.measuredServerId = "buc-1";
  outcome.result.downMbps = 93.14;
  outcome.result.upMbps = 41.0;
  outcome.result.latency = std::chrono::microseconds(42'900);
  s.outcome = outcome;
  s.targetLabel = "Romania 1";
  s.measuredLabel = "Romania 1";
  s.source = LineTestSource::plan;
  return s;
}

// Builds the whole card again on each call, so a test can change the state between two calls and
// compare one row. "(no card)" and "(none)" are kept apart: the first means the view was refused,
// the second that the card exists without that row.
std::string lineRowText(const LineTestState& state, const std::string& key,
                        const AppLocalizations& texts = kLineEn) {
  const auto view = lineCardView(texts, state);
  if (!view) return "(no card)";
  const auto row = rowOf(view->rows, key);
  return row ? row->text : "(none)";
}

// A target label and a path MTU are filled in on purpose: neither is enough to bring the card up
// while the outcome is empty.
TEST(LineCardModel, NoOutcomeNoCard) {
  LineTestState s;
  s.targetLabel = "Romania 1";
  s.pathMtu = 1500;
  EXPECT_FALSE(lineCardView(kLineEn, s));
}

TEST(LineCardModel, AnsweredTestShowsTitleChosenServerTimeChipsAndTheInfoLine) {
  // The time row is written in local time, so the zone is pinned; 1'780'000'000 s is 28.05.2026
  // 20:26:40 in UTC, and the row drops the seconds.
  const qb::testing::TimeZoneScope utc("UTC0");
  LineTestState s = lineAnswered();
  s.at = std::chrono::system_clock::time_point(std::chrono::seconds(1'780'000'000));
  const auto view = lineCardView(kLineEn, s);
  ASSERT_TRUE(view);
  // The full key list checks the order and also what is absent: no fell-back note, no path line
  // and no error row for a plain answered test. ASSERT_TRUE above has to come first, as the view
  // is dereferenced here.
  EXPECT_EQ(rowKeys(view->rows), (std::vector<std::string>{"lineCardTitle", "lineChosen", "lineAt", "(gap)",
                                                           "lineMetrics", "lineInfoOnly"}));
  EXPECT_EQ(view->rows[0].text, "Line to Quillbarrow servers");
  EXPECT_TRUE(view->rows[0].strong);
  EXPECT_EQ(lineRowText(s, "lineChosen"), "Romania 1 (chosen by Automatic)");
  EXPECT_EQ(lineRowText(s, "lineAt"), "28.05.2026 20:26");
  // 93.14 is shown with one decimal as 93.1, and 42'900 microseconds become 42 ms because the
  // fraction is cut, not rounded to 43.
  EXPECT_EQ(
      rowOf(view->rows, "lineMetrics")->metrics,
      (std::vector<MetricItem>{
          {MetricIcon::down, "93.1 Mbps"}, {MetricIcon::up, "41.0 Mbps"}, {MetricIcon::timer, "42 ms"}}));
  EXPECT_EQ(lineRowText(s, "lineInfoOnly"), "For information only; not used for automatic tuning.");
  EXPECT_EQ(lineRowText(s, "lineInfoOnly", kLineRo),
            "Doar informativ; nu se folosește la reglarea automată.");

  // The proxy adds a part to the chosen-server row instead of a row of its own.
  s.viaProxy = true;
  EXPECT_EQ(lineRowText(s, "lineChosen"), "Romania 1 (chosen by Automatic) · via proxy");
  EXPECT_EQ(lineRowText(s, "lineChosen", kLineRo), "Romania 1 (ales de modul Automat) · prin proxy");
}

// Each case starts from the answered state and changes only what picks the note. The last two
// cases differ in the kill switch flag alone, so that flag decides between their texts.
TEST(LineCardModel, FellBackNoteSaysWhoMeasuredOrWhyNothingDid) {
  struct Case {
    const char* name;
    bool chosenAnswered;
    bool hasDown;
    bool hadPoint;
    std::optional<std::string> measuredLabel;
    std::optional<std::string> resultServer;
    bool killSwitchHeld;
    std::optional<std::string> note;
  };
  const Case cases[] = {
      {"the chosen server answered", true, true, true, "Romania 1", std::nullopt, false, std::nullopt},
      {"another server measured", false, true, true, "Romania 2", std::nullopt, false,
       "Romania 1 did not answer; measured on Romania 2 instead."},
      {"the chosen server has no point", false, true, false, "Romania 2", std::nullopt, false,
       "Romania 1 has no speed test point; measured on Romania 2 instead."},
      {"no measured label: the result's point", false, true, true, std::nullopt, std::nullopt, false,
       "Romania 1 did not answer; measured on Server instead."},
      {"nothing answered", false, false, true, std::nullopt, std::nullopt, false,
       "Nothing answered the test: neither our servers nor the backup test point."},
      {"the kill switch held the test", false, false, true, std::nullopt, std::nullopt, true,
       "The kill switch blocks the speed test while you are not connected."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineTestState s = lineAnswered();
    // The target stays "buc-1", so "buc-2" here is what makes the test count as measured
    // elsewhere.
    s.outcome->measuredServerId = c.chosenAnswered ? "buc-1" : "buc-2";
    // Has to follow the line that sets the measured id, because it clears that id again, and to
    // precede the server name below, which the fresh result would wipe.
    if (!c.hasDown) {
      s.outcome->result = ThroughputResult{};
      s.outcome->measuredServerId = std::nullopt;
    }
    s.outcome->hadPoint = c.hadPoint;
    s.outcome->result.server = c.resultServer;
    s.measuredLabel = c.measuredLabel;
    s.killSwitchHeld = c.killSwitchHeld;
    const auto view = lineCardView(kLineEn, s);
    ASSERT_TRUE(view);
    const auto row = rowOf(view->rows, "line-test-fell-back");
    // Both must be present or both absent; after this check c.note holds a value wherever row
    // does.
    ASSERT_EQ(row.has_value(), c.note.has_value());
    if (row) {
      EXPECT_EQ(row->text, *c.note);
      EXPECT_EQ(row->tone, CardTone::accent);
    }
    // Nothing measured: no empty row of chips.
    EXPECT_EQ(rowOf(view->rows, "lineMetrics").has_value(), c.hasDown);
  }
}

// Two fields are needed to tell three situations apart: a size that passed, a probe that ran
// without an answer, and no probe at all, which leaves the row out.
TEST(LineCardModel, PathLineShowsTheProbesAnswer) {
  struct Case {
    std::optional<int> pathMtu;
    bool measured;
    std::string line;
  };
  const Case cases[] = {
      {1420, true, "Path to the server (outside the tunnel): 1420-byte packets pass"},
      {std::nullopt, true, "Path to the server (outside the tunnel): no echo came back"},
      {std::nullopt, false, "(none)"},
  };
  for (const auto& c : cases) {
    LineTestState s = lineAnswered();
    s.pathMtu = c.pathMtu;
    s.pathMtuMeasured = c.measured;
    EXPECT_EQ(lineRowText(s, "linePathMtu"), c.line);
  }
}

TEST(LineCardModel, ErrorsAreMaskedAndLatencyIsTruncated) {
  LineTestState s = lineAnswered();
  // One error carries a host name inside a URL, the other a bare IP address with a port, so both
  // forms have to be masked.
  s.outcome->result.errors = {"GET https://speed.node-1.example.com:8443/garbage refused",
                              "connect 198.51.100.7:8443 timed out"};
  s.outcome->result.latency = std::chrono::microseconds(999);
  const auto view = lineCardView(kLineEn, s);
  ASSERT_TRUE(view);
  const auto errors = rowOf(view->rows, "lineErrors");
  ASSERT_TRUE(errors);
  EXPECT_EQ(errors->tone, CardTone::error);
  EXPECT_EQ(errors->text.find("198.51.100.7"), std::string::npos);
  EXPECT_EQ(errors->text.find("node-1.example.com"), std::string::npos);
  // Latency is the last chip; 999 microseconds are cut to 0 ms rather than rounded up to 1.
  EXPECT_EQ(rowOf(view->rows, "lineMetrics")->metrics.back().text, "0 ms");
}

}  // namespace
}  // namespace qb::app::testing
