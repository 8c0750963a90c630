#pragma once

// The support upload page's rules in plain C++: which view each phase
// shows, what the form enables, the texts of sizes, failures, progress and
// the unsent package, the note's limit, and the actions it forwards to the
// session. The page keeps no copy of the controller's state beyond the last
// one it was handed.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/l10n/app_localizations.hpp"
#include "app/ui/page_life.hpp"
#include "app/ui/support/support_session.hpp"
#include "qb_core/account/support_upload_cap.hpp"
#include "qb_core/support/support_upload_controller.hpp"

namespace qb::app {

enum class SupportView { form, progress, sent, unsent };
SupportView supportViewOf(SupportPhase phase) noexcept;

// A number of bytes for display: "< 1 KB", "1.5 KB" ("1,5 KB" in "ro"),
// "10 KB", "2.9 MB". A negative count reads as 0.
std::string supportSizeText(std::int64_t bytes, std::string_view language);

// The support address the texts quote (a build setting).
std::string_view supportEmail() noexcept;

// The failure's text, with the support address put in.
std::string supportFailureText(const AppLocalizations& texts, SupportFailure failure);

// The progress as a whole percent, rounded down and kept in 0..100 (not a
// number reads as 0); the progress row's text and the bar's label.
int supportProgressPercent(double progress) noexcept;
std::string supportUploadingText(const AppLocalizations& texts, double progress);

// The bytes of a paragraph's bold lead-in: up to and including the colon of
// its first ": " when that starts at character 1 to 40; 0 for none.
std::size_t supportLeadBytes(std::string_view text) noexcept;

// The six paragraphs of the form, in order, with the build's retention days
// and support address put in.
std::vector<std::string> supportFormParagraphs(const AppLocalizations& texts);

// Unicode code points of UTF-8 text (the bytes that start one), and the
// longest prefix of at most `max` of them, never cut inside a code point.
std::int64_t supportCodePoints(std::string_view utf8) noexcept;
std::string supportCutToCodePoints(std::string_view utf8, std::int64_t max);

// The note's limit in code points: the capability's "note_max", else 1000.
std::int64_t supportNoteLimit(const std::optional<SupportUploadCap>& cap) noexcept;

// One source row: its element id, label, and size text (none: not on this
// device), and whether the not-permitted hint follows.
struct SupportSourceRow {
  std::string id;
  std::string label;
  std::optional<std::string> size;
  bool permissionHint = false;
  friend bool operator==(const SupportSourceRow&, const SupportSourceRow&) = default;
};
std::vector<SupportSourceRow> supportSnapshotRows(const SupportSnapshot& snapshot, std::string_view language);
// The stored package's items in stored order; an id this build does not
// know is skipped.
std::vector<SupportSourceRow> supportPendingRows(const SupportPendingPackage& pending,
                                                 std::string_view language);

// "Unsent package from {date} {time}" with the texts already formatted.
std::string supportUnsentTitle(const AppLocalizations& texts, std::string_view date, std::string_view time);
// The unsent view's note line: the bold "Note: " and the trimmed note;
// none for a blank note.
struct SupportNoteLine {
  std::string lead;
  std::string note;
};
std::optional<SupportNoteLine> supportNoteLine(const AppLocalizations& texts, std::string_view note);

enum class SupportStepMark { done, current, later };
struct SupportStepRow {
  SupportPhase phase;
  std::string text;
  SupportStepMark mark;
};
// The progress view's three rows for a busy phase.
std::vector<SupportStepRow> supportStepRows(const AppLocalizations& texts, const SupportUploadState& state);

// What the form shows and enables.
struct SupportFormView {
  bool checking = false;  // the spinner beside "Checking what is on this device…"
  bool noteEnabled = false;
  bool consentEnabled = false;
  std::optional<SupportFailure> failure;
  bool send = false;
  bool sendEnabled = false;
  bool retry = false;
  bool close = false;
};
SupportFormView supportFormViewOf(const SupportUploadState& state, bool consent);

class SupportUploadModel {
 public:
  // Opens the session at once (a fresh survey); empty: no session, the
  // state stays surveying until setState.
  explicit SupportUploadModel(const SupportSessionOpener& open);
  ~SupportUploadModel();
  SupportUploadModel(const SupportUploadModel&) = delete;
  SupportUploadModel& operator=(const SupportUploadModel&) = delete;

  // Told after each change of the state, the consent or the note.
  std::function<void()> onChanged;

  const SupportUploadState& state() const noexcept { return _state; }
  void setState(SupportUploadState state);
  SupportView view() const noexcept { return supportViewOf(_state.phase); }
  SupportFormView form() const { return supportFormViewOf(_state, _consent); }

  bool consent() const noexcept { return _consent; }
  // Ignored where the form does not let the tick change.
  void setConsent(bool consent);

  const std::string& note() const noexcept { return _note; }
  // A text over the limit is refused (the note stays); answers the note.
  const std::string& setNote(std::string note);
  std::int64_t noteLimit() const noexcept { return _noteLimit; }
  // A smaller limit cuts a longer note at it.
  void setCapability(const std::optional<SupportUploadCap>& cap);

  // Each does nothing where its control is not offered or enabled.
  void send(std::string language);
  void retry();
  void cancel();
  void discardPending();
  // A back gesture: false (and a cancel) while busy.
  bool requestBack();

 private:
  void _changed() const;

  PageLife _life;
  SupportUploadState _state;
  bool _consent = false;
  std::string _note;
  std::int64_t _noteLimit = SupportUploadCap::kDefaultNoteMax;
  std::unique_ptr<SupportSession> _session;
};

}  // namespace qb::app
