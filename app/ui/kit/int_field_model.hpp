#pragma once

// The rules of the integer field, without a display: which texts are
// accepted and reported, when the text is replaced by the stored value, and
// its hint and error lines. The widget (int_field.hpp) feeds it the edits,
// the focus losses and the owner's updates and shows what it answers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/l10n/app_localizations.hpp"

namespace qb::app {

// An inclusive range of whole numbers that bounds a tuning control.
struct TuningRange {
  std::int64_t min = 0;
  std::int64_t max = 0;
  bool contains(std::int64_t v) const noexcept { return min <= v && v <= max; }
  friend bool operator==(const TuningRange&, const TuningRange&) = default;
};

// What the owner hands the field on each update.
struct IntFieldConfig {
  std::int64_t value = 0;
  TuningRange range;
  bool enabled = true;
  bool reportUnchanged = false;
  int resetCount = 0;
  friend bool operator==(const IntFieldConfig&, const IntFieldConfig&) = default;
};

// A whole number in decimal: digits only (an optional leading zero run is
// fine, "01500" is 1500); an empty text, a sign, anything else or a number
// beyond 64 bits is none.
std::optional<std::int64_t> parseWholeNumber(std::string_view text);

class IntFieldModel {
 public:
  explicit IntFieldModel(const IntFieldConfig& config);

  const std::string& text() const noexcept { return _text; }
  bool showError() const noexcept { return _showError; }
  bool invalid() const noexcept { return _invalid; }
  const IntFieldConfig& config() const noexcept { return _config; }

  // The user changed the text: the number to report to the owner, if any.
  std::optional<std::int64_t> edited(std::string_view text);
  // The field lost the focus: a text the user is still correcting stays;
  // otherwise the stored value comes back when the text shows another.
  // True when the text was replaced.
  bool focusLost();
  // The owner's update. A new reset count replaces the text whatever was
  // typed; a new value replaces a text that is accepted and reads another
  // number. True when the text was replaced.
  bool update(const IntFieldConfig& config);

  // "{min}–{max}" when enabled, else the not-available text.
  std::string hintText(const AppLocalizations& texts) const;
  // "Allowed: {min}–{max}" while the error shows, else empty.
  std::string errorText(const AppLocalizations& texts) const;

 private:
  void _replace();

  IntFieldConfig _config;
  std::string _text;
  bool _showError = false;
  bool _invalid = false;
};

// The slider's position rounded to the nearest whole number (halves away
// from zero), within the range.
std::int64_t sliderValue(double position, TuningRange range);

}  // namespace qb::app
