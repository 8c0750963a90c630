/*
 * Turns the state of a line test into the rows of its card, or into nothing while there is no
 * outcome. Title, chosen server and the closing information line are always there; the rest
 * depends on what the test found. lineFellBackNote explains a result that isn't the chosen
 * server's own, and the chips come from metricItems, as on the session cards.
 */
#include "app/ui/diagnostics/line_card_model.hpp"

#include <chrono>
#include <utility>

#include "app/connection/line_test_controller.hpp"
#include "app/ui/diagnostics/diag_format.hpp"
#include "app/ui/diagnostics/entry_card_model.hpp"
#include "qb_core/speed/display_format.hpp"

namespace qb::app {

namespace {

// Why the card does not show the chosen server's own measurement; none when
// it does.
std::optional<std::string> lineFellBackNote(const AppLocalizations& texts, const LineTestState& state) {
  const ThroughputResult& result = state.outcome->result;
  // A missing download speed counts as no result, even if an upload speed or latency was measured.
  // It is therefore handled before any server is named, and falling back matters only once there
  // is a speed.
  if (result.downMbps && !state.fellBack()) return std::nullopt;
  if (!result.downMbps)
    return std::string(
        (state.killSwitchHeld ? texts.text("lineKillSwitchBlocks") : texts.text("lineNothingAnswered")));
  const std::string& chosen = *state.targetLabel;  // fellBack() holds one
  const std::string measured = state.measuredLabel ? *state.measuredLabel : speedServerLabel(result.server);
  // The wording depends on whether the chosen server had a test point at all.
  return state.outcome->hadPoint ? lineTestFellBack(texts, chosen, measured)
                                 : lineTestNoPoint(texts, chosen, measured);
}

}  // namespace

std::optional<LineCardView> lineCardView(const AppLocalizations& texts, const LineTestState& state) {
  if (!state.outcome) return std::nullopt;
  const ThroughputResult& result = state.outcome->result;
  LineCardView view;
  auto& rows = view.rows;

  CardRow title = cardTextRow("lineCardTitle", std::string(texts.text("lineCardTitle")));
  title.strong = true;
  rows.push_back(std::move(title));
  std::string chosen = lineTestChosenText(texts, state);
  if (state.viaProxy) chosen += std::string(kDiagJoin) + std::string(texts.text("viaProxyLabel"));
  rows.push_back(cardTextRow("lineChosen", std::move(chosen)));
  if (auto note = lineFellBackNote(texts, state))
    rows.push_back(cardTextRow("line-test-fell-back", std::move(*note), CardTone::accent));
  if (state.at) rows.push_back(cardTextRow("lineAt", formatDateTime(*state.at), CardTone::secondary, true));

  std::optional<std::int64_t> latencyMs;
  if (result.latency)
    latencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(*result.latency).count();
  auto metrics = metricItems(result.downMbps, result.upMbps, latencyMs);
  // The gap is tied to the chips, so a test without values leaves no empty space.
  if (!metrics.empty()) {
    rows.push_back(cardGapRow());
    CardRow chips;
    chips.kind = CardRowKind::metrics;
    chips.key = "lineMetrics";
    chips.metrics = std::move(metrics);
    rows.push_back(std::move(chips));
  }

  // Three cases: a measured value is shown, a measurement without a value gets the no-echo text,
  // and a path never measured gets no row.
  if (state.pathMtu) {
    rows.push_back(
        cardTextRow("linePathMtu", diagPathMtuLine(texts, *state.pathMtu), CardTone::secondary, true));
  } else if (state.pathMtuMeasured) {
    rows.push_back(
        cardTextRow("linePathMtu", std::string(texts.text("linePathNoEcho")), CardTone::secondary, true));
  }
  if (auto errors = diagErrorsLine(texts, result.errors))
    rows.push_back(cardTextRow("lineErrors", std::move(*errors), CardTone::error, true));
  rows.push_back(
      cardTextRow("lineInfoOnly", std::string(texts.text("lineInfoOnly")), CardTone::secondary, true));
  return view;
}

}  // namespace qb::app
