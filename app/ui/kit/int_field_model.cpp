/*
 * Decides what a typed number means for its owner. An edit stores the text as typed and reports a
 * number only if it is in range; focus loss and owner updates then decide whether the stored value
 * replaces that text. An unaccepted text survives both, except when the reset count changes.
 */
#include "app/ui/kit/int_field_model.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace qb::app {

std::optional<std::int64_t> parseWholeNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: 9223372036854775808 is one too many and gives none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

IntFieldModel::IntFieldModel(const IntFieldConfig& config)
    : _config(config), _text(std::to_string(config.value)) {}

std::optional<std::int64_t> IntFieldModel::edited(std::string_view text) {
  _text = std::string(text);
  const auto number = parseWholeNumber(text);
  const bool accepted = number && _config.range.contains(*number);
  _showError = !accepted;
  _invalid = !accepted;
  // With 1500 stored, typing "01500" is accepted but reported only if reportUnchanged is set.
  if (accepted && (*number != _config.value || _config.reportUnchanged)) return number;
  return std::nullopt;
}

bool IntFieldModel::focusLost() {
  if (_invalid) return false;
  // Numbers are compared, not texts: "01500" stays for a stored 1500, while an accepted 1400 the
  // owner did not take over goes back to 1500.
  if (parseWholeNumber(_text) == _config.value && !_showError) return false;
  _replace();
  return true;
}

bool IntFieldModel::update(const IntFieldConfig& config) {
  const IntFieldConfig old = _config;
  _config = config;
  if (config.resetCount != old.resetCount) {
    _replace();
    return true;
  }
  if (config.value == old.value || _invalid) return false;
  // The owner often hands back the number just typed; rewriting the text then would drop its
  // leading zeros.
  if (parseWholeNumber(_text) == config.value) return false;
  _text = std::to_string(config.value);
  _showError = false;
  return true;
}

std::string IntFieldModel::hintText(const AppLocalizations& texts) const {
  if (!_config.enabled) return std::string(texts.text("intFieldNotAvailable"));
  return std::to_string(_config.range.min) + "–" + std::to_string(_config.range.max);
}

std::string IntFieldModel::errorText(const AppLocalizations& texts) const {
  if (!_showError) return {};
  const std::string min = std::to_string(_config.range.min);
  const std::string max = std::to_string(_config.range.max);
  return texts.format("intFieldAllowed", {{"min", min}, {"max", max}});
}

void IntFieldModel::_replace() {
  _text = std::to_string(_config.value);
  _showError = false;
  _invalid = false;
}

std::int64_t sliderValue(double position, TuningRange range) {
  // NaN would pass through the clamp and has no whole number to round to; infinities end here too.
  if (!std::isfinite(position)) return range.min;
  const double clamped = std::clamp(position, static_cast<double>(range.min), static_cast<double>(range.max));
  return std::llround(clamped);
}

}  // namespace qb::app
