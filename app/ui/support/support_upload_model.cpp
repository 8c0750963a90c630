/*
 * Turns the upload controller's states and the app's texts into what the support page shows, and
 * lets the user's actions through only when the current state offers them. The free functions work
 * out texts, rows and switches without keeping anything; SupportUploadModel keeps the last state,
 * the consent, the note and its limit. States arrive from the session through setState and are
 * announced through `onChanged`. The actions check the kept state and pass on to the session
 * without changing that state themselves: their effect shows when the next state arrives.
 */
#include "app/ui/support/support_upload_model.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/ui/support/support_build_settings.hpp"

namespace qb::app {

namespace {

// True for every byte but a UTF-8 continuation byte (binary 10xxxxxx), so counting these bytes
// counts code points. "ă" is C4 83: C4 masks to C0 and counts, 83 masks to 80 and does not, which
// makes one.
bool supportStartsCodePoint(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; }

SupportLanguage supportLanguageOf(std::string_view language) {
  return language == "ro" ? SupportLanguage::romanian : SupportLanguage::english;
}

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: an empty one is found at every position and the loop would not
// end.
std::string supportReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// "30 days", "30 de zile", by the language's plural rule.
std::string supportDaysText(const AppLocalizations& texts, int days) {
  const PluralForms forms{texts.text("supportDayOne"), texts.text("supportDaysFew"),
                          texts.text("supportDaysOther")};
  return supportReplaceAll(std::string(texts.plural(days, forms)), "{n}", std::to_string(days));
}

// Trims both ends and leaves inner blanks and line breaks alone. The result points into the
// argument and must not outlive it.
std::string_view supportTrimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

}  // namespace

SupportView supportViewOf(SupportPhase phase) noexcept {
  switch (phase) {
    case SupportPhase::collecting:
    case SupportPhase::redacting:
    case SupportPhase::uploading:
      return SupportView::progress;
    case SupportPhase::sent:
      return SupportView::sent;
    case SupportPhase::unsent:
      return SupportView::unsent;
    // These three share the form; supportFormViewOf tells them apart.
    case SupportPhase::surveying:
    case SupportPhase::ready:
    case SupportPhase::failed:
      break;
  }
  return SupportView::form;
}

// One decimal below 10, whole numbers from there, and no decimal when it is 0. 1536 bytes give
// 1.5, so 15 tenths: "1.5 KB", or "1,5 KB" in Romanian; 2048 give "2 KB", and 10752 (10.5) give
// "11 KB". The unit is chosen before rounding, so 1048575 bytes read "1024 KB".
std::string supportSizeText(std::int64_t bytes, std::string_view language) {
  constexpr std::int64_t kKilo = 1024;
  constexpr std::int64_t kMega = 1024 * 1024;
  if (bytes < kKilo) return "< 1 KB";
  const bool mega = bytes >= kMega;
  const double value = static_cast<double>(bytes) / static_cast<double>(mega ? kMega : kKilo);
  std::string number;
  if (value >= 10) {
    number = std::to_string(std::llround(value));
  } else {
    const long long tenths = std::llround(value * 10);
    number = std::to_string(tenths / 10);
    if (tenths % 10 != 0) number += (language == "ro" ? "," : ".") + std::to_string(tenths % 10);
  }
  return number + (mega ? " MB" : " KB");
}

std::string_view supportEmail() noexcept { return QB_SUPPORT_EMAIL; }

std::string supportFailureText(const AppLocalizations& texts, SupportFailure failure) {
  const auto key = [failure]() -> TextKey {
    switch (failure) {
      case SupportFailure::signInAgain:
        return "supportDiagFailSignInAgain";
      case SupportFailure::notAvailable:
        return "supportDiagFailNotAvailable";
      case SupportFailure::consentOutdated:
        return "supportDiagFailConsentOutdated";
      case SupportFailure::notEligible:
        return "supportDiagFailNotEligible";
      case SupportFailure::limitDay:
        return "supportDiagFailLimitDay";
      case SupportFailure::limitMonth:
        return "supportDiagFailLimitMonth";
      case SupportFailure::limit:
        return "supportDiagFailLimit";
      case SupportFailure::unavailable:
        return "supportDiagFailUnavailable";
      case SupportFailure::tooLarge:
        return "supportDiagFailTooLarge";
      case SupportFailure::redaction:
        return "supportDiagFailRedaction";
      case SupportFailure::generic:
        break;
    }
    // Reached by `generic` and by any value the switch does not list.
    return "supportDiagFailGeneric";
  }();
  return texts.format(key, {{"supportEmail", supportEmail()}});
}

// The negated test also catches NaN, which compares false with everything. Rounding down keeps
// 0.999 at 99, so 100 appears only when progress has reached 1.
int supportProgressPercent(double progress) noexcept {
  if (!(progress > 0)) return 0;
  if (progress >= 1) return 100;
  return static_cast<int>(std::floor(progress * 100));
}

std::string supportUploadingText(const AppLocalizations& texts, double progress) {
  return texts.format("supportDiagUploading", {{"N", std::to_string(supportProgressPercent(progress))}});
}

// Length in bytes of a leading label with its colon but without the blank: "Note: x" has ": " at 4
// and gives 5. Only the first ": " is looked at, and the label must have 1 to 40 code points;
// otherwise the result is 0, no label.
std::size_t supportLeadBytes(std::string_view text) noexcept {
  const auto at = text.find(": ");
  if (at == std::string_view::npos) return 0;
  const auto index = supportCodePoints(text.substr(0, at));
  return index >= 1 && index <= 40 ? at + 1 : 0;
}

// Each placeholder is replaced by number and noun together, "{keepDays}" by "30 days" with the
// default setting, so the translated text must not add the noun itself.
std::vector<std::string> supportFormParagraphs(const AppLocalizations& texts) {
  std::string howLong(texts.text("supportDiagHowLong"));
  howLong = supportReplaceAll(std::move(howLong), "{keepDays}", supportDaysText(texts, kSupportKeepDays));
  howLong = supportReplaceAll(std::move(howLong), "{holdDays}", supportDaysText(texts, kSupportHoldDays));
  howLong = supportReplaceAll(std::move(howLong), "{recordDays}", supportDaysText(texts, kSupportRecordDays));
  return {
      std::string(texts.text("supportDiagWhatWeSend")),
      std::string(texts.text("supportDiagWhatWeRemove")),
      std::string(texts.text("supportDiagWhy")),
      std::string(texts.text("supportDiagWhoSees")),
      std::move(howLong),
      std::string(texts.text("supportDiagHowSent")),
  };
}

std::int64_t supportCodePoints(std::string_view utf8) noexcept {
  return std::count_if(utf8.begin(), utf8.end(), supportStartsCodePoint);
}

// Cuts only in front of a byte that starts a code point, so no character is split. "aăb" (61 C4 83
// 62) with max 2 counts 61 and C4, skips 83 and stops at 62, keeping three bytes, "aă". A negative
// max never matches and would keep the whole text.
std::string supportCutToCodePoints(std::string_view utf8, std::int64_t max) {
  std::int64_t seen = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if (!supportStartsCodePoint(utf8[i])) continue;
    if (seen == max) return std::string(utf8.substr(0, i));
    ++seen;
  }
  return std::string(utf8);
}

// A limit of 0 is valid and leaves no room for a note; only a missing or negative one falls back
// to the default.
std::int64_t supportNoteLimit(const std::optional<SupportUploadCap>& cap) noexcept {
  if (!cap || cap->noteMax < 0) return SupportUploadCap::kDefaultNoteMax;
  return cap->noteMax;
}

std::vector<SupportSourceRow> supportSnapshotRows(const SupportSnapshot& snapshot,
                                                  std::string_view language) {
  std::vector<SupportSourceRow> rows;
  rows.reserve(snapshot.items.size());
  for (const auto& item : snapshot.items) {
    SupportSourceRow row{std::string(item.source.id),
                         supportSourceLabel(supportLanguageOf(language), item.source), std::nullopt,
                         item.missing == SupportMissingReason::notPermitted};
    // An item without bytes keeps an empty size, which differs from an item of 0 bytes, shown as
    // "< 1 KB".
    if (item.bytes) row.size = supportSizeText(*item.bytes, language);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<SupportSourceRow> supportPendingRows(const SupportPendingPackage& pending,
                                                 std::string_view language) {
  std::vector<SupportSourceRow> rows;
  for (const auto& [id, bytes] : pending.items) {
    const auto source = supportSourceById(id);
    // The package holds only ids, and one this build does not know has no label, so its row is
    // left out. The rows can be fewer than the package's items.
    if (!source) continue;
    rows.push_back({std::string(source->id), supportSourceLabel(supportLanguageOf(language), *source),
                    supportSizeText(bytes, language), false});
  }
  return rows;
}

std::string supportUnsentTitle(const AppLocalizations& texts, std::string_view date, std::string_view time) {
  return texts.format("supportDiagUnsentTitle", {{"date", date}, {"time", time}});
}

// Trims only what is shown; the model sends the note as typed. A note of blanks alone gives no
// line.
std::optional<SupportNoteLine> supportNoteLine(const AppLocalizations& texts, std::string_view note) {
  const auto trimmed = supportTrimmed(note);
  if (trimmed.empty()) return std::nullopt;
  return SupportNoteLine{std::string(texts.text("supportDiagNote")) + ": ", std::string(trimmed)};
}

// Marks follow from the index of the state's phase: with redacting (1), collecting is done,
// redacting is current and uploading is later, at 0 percent. A phase outside the three gives the
// index 3, which marks all rows as done.
std::vector<SupportStepRow> supportStepRows(const AppLocalizations& texts, const SupportUploadState& state) {
  const SupportPhase steps[] = {SupportPhase::collecting, SupportPhase::redacting, SupportPhase::uploading};
  const auto* found = std::find(std::begin(steps), std::end(steps), state.phase);
  const auto current = found - std::begin(steps);
  std::vector<SupportStepRow> rows;
  for (std::ptrdiff_t i = 0; i < std::ssize(steps); ++i) {
    std::string text;
    if (steps[i] == SupportPhase::collecting) text = texts.text("supportDiagCollecting");
    if (steps[i] == SupportPhase::redacting) text = texts.text("supportDiagRedacting");
    if (steps[i] == SupportPhase::uploading)
      text = supportUploadingText(texts, state.phase == SupportPhase::uploading ? state.progress : 0);
    const auto mark = i < current    ? SupportStepMark::done
                      : i == current ? SupportStepMark::current
                                     : SupportStepMark::later;
    rows.push_back({steps[i], std::move(text), mark});
  }
  return rows;
}

// The note can be typed while the survey still runs, but sending waits for the ready phase, a
// snapshot and the consent. A failure swaps the send button for close and locks note and consent.
// Retry is offered for `unavailable` alone; without a failure the comparison is false, as an empty
// optional equals no value.
SupportFormView supportFormViewOf(const SupportUploadState& state, bool consent) {
  SupportFormView view;
  const bool hasSnapshot = state.snapshot != nullptr;
  const bool failed = state.phase == SupportPhase::failed;
  view.checking = state.phase == SupportPhase::surveying && !hasSnapshot;
  view.noteEnabled =
      state.phase == SupportPhase::surveying || (state.phase == SupportPhase::ready && hasSnapshot);
  view.consentEnabled = !failed;
  // A failed state that names no reason is shown as the generic one.
  if (failed) view.failure = state.failure.value_or(SupportFailure::generic);
  view.send = !failed;
  view.sendEnabled = state.phase == SupportPhase::ready && hasSnapshot && consent;
  view.retry = view.failure == SupportFailure::unavailable;
  view.close = failed;
  return view;
}

// With an empty opener there is no session: the state stays at its default and the actions do
// nothing.
SupportUploadModel::SupportUploadModel(const SupportSessionOpener& open) {
  if (open) _session = open(_life.guard([this](SupportUploadState state) { setState(std::move(state)); }));
}

SupportUploadModel::~SupportUploadModel() {
  // The session goes first: no state reaches a half-destroyed model.
  _life.end();
  _session.reset();
}

// Consent and note are left as they are, so they survive a failed or cancelled upload.
void SupportUploadModel::setState(SupportUploadState state) {
  _state = std::move(state);
  _changed();
}

void SupportUploadModel::setConsent(bool consent) {
  if (view() != SupportView::form || !form().consentEnabled || consent == _consent) return;
  _consent = consent;
  _changed();
}

// A note over the limit is refused whole, not cut, and the earlier one stays. The returned text is
// the one kept, so the caller can put it back into the field.
const std::string& SupportUploadModel::setNote(std::string note) {
  if (note != _note && supportCodePoints(note) <= _noteLimit) {
    _note = std::move(note);
    _changed();
  }
  return _note;
}

// The new limit is set before the cut, which uses it: going from 5 to 3 turns "ăbcde" into "ăbc".
// Raising the limit later does not bring the lost end back.
void SupportUploadModel::setCapability(const std::optional<SupportUploadCap>& cap) {
  const auto limit = supportNoteLimit(cap);
  if (limit == _noteLimit) return;
  _noteLimit = limit;
  if (supportCodePoints(_note) > _noteLimit) _note = supportCutToCodePoints(_note, _noteLimit);
  _changed();
}

void SupportUploadModel::send(std::string language) {
  if (!_session || view() != SupportView::form || !form().sendEnabled) return;
  _session->send(std::move(language), _note);
}

// Offered for a package left unsent and for the one failure where the form shows its retry button.
void SupportUploadModel::retry() {
  const bool offered =
      _state.phase == SupportPhase::unsent ||
      (_state.phase == SupportPhase::failed && _state.failure == SupportFailure::unavailable);
  if (_session && offered) _session->retry();
}

void SupportUploadModel::cancel() {
  if (_session && supportPhaseBusy(_state.phase)) _session->cancel();
}

void SupportUploadModel::discardPending() {
  if (_session && _state.phase == SupportPhase::unsent && _state.pending) _session->discardPending();
}

// True lets the page leave at once. During an upload step it asks for the cancel instead and the
// page stays; leaving works once a state that is not busy has arrived.
bool SupportUploadModel::requestBack() {
  if (!supportPhaseBusy(_state.phase)) return true;
  cancel();
  return false;
}

void SupportUploadModel::_changed() const {
  if (onChanged) onChanged();
}

}  // namespace qb::app
