// The support page's rules without a display: the texts of sizes,
// progress, paragraphs and the unsent package, the note's limit, what the
// form enables in each phase, and what reaches the session.

#include "app/ui/support/support_upload_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "app/ui/support/support_build_settings.hpp"

namespace qb::app {
namespace {

// Tests the support page's logic from plain functions up to SupportUploadModel. The functions that
// turn sizes, progress, snapshots and phases into texts, rows and flags are run against tables of
// expected values. For the model, supportRecordingOpener hands it a session that writes each call
// down as a string and keeps the sink the model gave, so a test plays the session's side: it
// pushes states in through the sink and reads which calls come out. The helper functions build the
// states for both kinds of test.
const AppLocalizations& supportEn() { return lookupAppLocalizations("en"); }
const AppLocalizations& supportRo() { return lookupAppLocalizations("ro"); }

// The lookup result is dereferenced unchecked, so the id must be one that supportSourceById knows.
// Callers give either a size or a reason, not both.
SupportItem supportItem(std::string_view id, std::optional<std::int64_t> bytes,
                        std::optional<SupportMissingReason> missing = std::nullopt) {
  return {*supportSourceById(id), bytes, missing};
}

// One item with a size, one barred by permission and one that is empty; the row test below relies
// on this order.
std::shared_ptr<const SupportSnapshot> supportSnapshot() {
  auto s = std::make_shared<SupportSnapshot>();
  s->items = {supportItem("app", 2048),
              supportItem("helper", std::nullopt, SupportMissingReason::notPermitted),
              supportItem("history", std::nullopt, SupportMissingReason::empty)};
  return s;
}

// Without a snapshot the pointer stays null, which is how a survey still running or failed is set
// up. Progress keeps its default, and the step test expects that to read as 0%.
SupportUploadState supportStateOf(SupportPhase phase, bool snapshot = true) {
  SupportUploadState s;
  s.phase = phase;
  if (snapshot) s.snapshot = supportSnapshot();
  return s;
}

// Anything under 1024 bytes, negative numbers included, reads as "< 1 KB", and MB is the largest
// unit. Values below 10 keep one decimal unless it is zero; larger ones are whole numbers.
TEST(SupportSizeText, BytesReadAsTheScreenShowsThem) {
  struct Row {
    std::int64_t bytes;
    const char* en;
    const char* ro;
  };
  // The unit is chosen before rounding: 1048575 bytes is 1023.999 KB and reads "1024 KB", while
  // one byte more gives "1 MB". 10239 bytes is 9.999 KB, which rounds to 10.0 and loses its zero.
  // 3000000 bytes is 2.86 MB and shows as 2.9.
  const Row rows[] = {
      {-5, "< 1 KB", "< 1 KB"},
      {0, "< 1 KB", "< 1 KB"},
      {1023, "< 1 KB", "< 1 KB"},
      {1024, "1 KB", "1 KB"},
      {1536, "1.5 KB", "1,5 KB"},
      {10239, "10 KB", "10 KB"},
      {10 * 1024 + 512, "11 KB", "11 KB"},  // a half rounds away from zero
      {1048575, "1024 KB", "1024 KB"},
      {1048576, "1 MB", "1 MB"},
      {2097152, "2 MB", "2 MB"},
      {3000000, "2.9 MB", "2,9 MB"},
      {std::numeric_limits<std::int64_t>::max(), "8796093022208 MB", "8796093022208 MB"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes);
    EXPECT_EQ(supportSizeText(row.bytes, "en"), row.en);
    EXPECT_EQ(supportSizeText(row.bytes, "ro"), row.ro);
  }
}

// Rounding down keeps 100 for a finished upload: 0.999 is 99.9 percent and gives 99. Values
// outside 0 to 1 are clamped. NaN needs its own care, because it fails every ordered comparison
// and has no defined conversion to int; it must give 0.
TEST(SupportProgressText, TheNumberIsRoundedDownAndKeptInRange) {
  const std::pair<double, int> rows[] = {
      {0.999, 99}, {0.5, 50}, {0.0, 0}, {1.0, 100}, {1.7, 100}, {-0.2, 0}, {std::nan(""), 0},
  };
  for (const auto& [progress, percent] : rows) {
    SCOPED_TRACE(progress);
    EXPECT_EQ(supportProgressPercent(progress), percent);
  }
  EXPECT_EQ(supportUploadingText(supportEn(), 0.999), "Uploading… 99%");
  EXPECT_EQ(supportUploadingText(supportRo(), 0.999), "Se încarcă… 99%");
}

// The limit counts characters, but the result is a length in bytes with the colon included, ready
// for cutting the UTF-8 string. In "A: b" the colon is at index 1, so the lead is 2 bytes.
TEST(SupportParagraphLead, OnlyAColonAndBlankAtCharacterOneToFortyStartsABoldLead) {
  const std::string forty(40, 'a');
  struct Row {
    std::string text;
    std::size_t lead;
  };
  // "Cât timp:" is nine characters but ten bytes, as â takes two. Forty times ă is 80 bytes, plus
  // the colon 81. In the "Time:" row the first colon with a blank after it ends the lead, so 5.
  const Row rows[] = {
      {"Why: only to investigate", 4},
      {": no lead", 0},
      {"A: b", 2},
      {forty + ": at index forty", 41},
      {forty + "a: at index forty-one", 0},
      {"No colon and blank here:at all", 0},
      {"Time: 10:30: later ones do not count", 5},
      // Counted in characters: 40 letters with diacritics are 80 bytes.
      {std::string("Cât timp: ") + "x", 10},
      {[] {
         std::string s;
         for (int i = 0; i < 40; ++i) s += "ă";
         return s + ": still a lead";
       }(),
       81},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(supportLeadBytes(row.text), row.lead);
  }
}

TEST(SupportParagraphs, TheRetentionDaysAndTheAddressArePutIn) {
  for (const auto* texts : {&supportEn(), &supportRo()}) {
    SCOPED_TRACE(texts->localeName());
    const auto paragraphs = supportFormParagraphs(*texts);
    ASSERT_EQ(paragraphs.size(), 6u);
    // A brace left in a paragraph means that a placeholder was not filled in.
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
      EXPECT_EQ(paragraphs[i].find('{'), std::string::npos) << paragraphs[i];
      // The first five open with a bold lead-in; the last is plain.
      EXPECT_EQ(supportLeadBytes(paragraphs[i]) > 0, i < 5) << paragraphs[i];
    }
    // The fifth paragraph is the one about keeping times, and all three day counts have to stand
    // in it as digits. Moving paragraphs around in the texts breaks this index.
    const std::string& howLong = paragraphs[4];
    for (int days : {kSupportKeepDays, kSupportHoldDays, kSupportRecordDays})
      EXPECT_NE(howLong.find(std::to_string(days)), std::string::npos) << days;
  }
  // Romanian counts 20 and more with "de".
  EXPECT_NE(supportFormParagraphs(supportRo())[4].find("30 de zile"), std::string::npos);
  EXPECT_NE(supportFormParagraphs(supportEn())[4].find("30 days"), std::string::npos);
}

// The list is written out by hand, so a new SupportFailure value is covered only once it is added
// here.
TEST(SupportFailureTexts, EveryKindHasItsTextWithTheAddress) {
  const SupportFailure all[] = {
      SupportFailure::signInAgain, SupportFailure::notAvailable, SupportFailure::consentOutdated,
      SupportFailure::notEligible, SupportFailure::limitDay,     SupportFailure::limitMonth,
      SupportFailure::limit,       SupportFailure::unavailable,  SupportFailure::tooLarge,
      SupportFailure::redaction,   SupportFailure::generic,
  };
  std::set<std::string> seen;
  for (auto failure : all) {
    SCOPED_TRACE(supportFailureName(failure));
    const auto text = supportFailureText(supportEn(), failure);
    EXPECT_EQ(text.find('{'), std::string::npos);
    // insert reports false for a text already in the set, which catches two kinds sharing one
    // message.
    EXPECT_TRUE(seen.insert(text).second) << "two kinds share " << text;
  }
  EXPECT_EQ(supportFailureText(supportEn(), SupportFailure::limitDay),
            "Limit reached for today. You can send again tomorrow.");
  EXPECT_EQ(supportFailureText(supportEn(), SupportFailure::tooLarge),
            "The package is too large to send. Write to " + std::string(supportEmail()) + " instead.");
  EXPECT_EQ(supportFailureText(supportRo(), SupportFailure::generic),
            "Trimiterea a eșuat. Scrie-ne la " + std::string(supportEmail()) + " și descrie problema.");
}

// Lengths are in code points, neither bytes nor UTF-16 units: "ăîș" is six bytes and counts 3. A
// cut falls between code points, so emoji, x, emoji cut to 2 keeps five whole bytes. A limit past
// the end returns the text unchanged.
TEST(SupportNoteCount, CodePointsAreCountedAndNeverCut) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // one code point, two UTF-16 units, four bytes
  EXPECT_EQ(supportCodePoints("abc"), 3);
  EXPECT_EQ(supportCodePoints("ăîș"), 3);
  EXPECT_EQ(supportCodePoints(emoji + emoji), 2);
  EXPECT_EQ(supportCutToCodePoints("ăîș", 2), "ăî");
  EXPECT_EQ(supportCutToCodePoints(emoji + "x" + emoji, 2), emoji + "x");
  EXPECT_EQ(supportCutToCodePoints("ab", 5), "ab");
  EXPECT_EQ(supportCutToCodePoints("ab", 0), "");
}

TEST(SupportNoteLimit, TheAccountsLimitOrAThousand) {
  SupportUploadCap cap;
  cap.noteMax = 40;
  EXPECT_EQ(supportNoteLimit(std::nullopt), 1000);
  EXPECT_EQ(supportNoteLimit(cap), 40);
  // Zero is a real limit and must not be taken as "not set", which would give 1000.
  cap.noteMax = 0;
  EXPECT_EQ(supportNoteLimit(cap), 0);
}

// The permission hint belongs to notPermitted alone; an item that is missing because it is empty
// gets neither a size nor a hint.
TEST(SupportRows, SnapshotRowsShowSizesHintsAndTheMissing) {
  const auto rows = supportSnapshotRows(*supportSnapshot(), "ro");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, "app");
  EXPECT_EQ(rows[0].size, "2 KB");
  EXPECT_FALSE(rows[0].permissionHint);
  EXPECT_EQ(rows[1].id, "helper");
  // A missing item has no size at all, which keeps it apart from a tiny one that reads "< 1 KB".
  EXPECT_EQ(rows[1].size, std::nullopt);
  EXPECT_TRUE(rows[1].permissionHint);
  EXPECT_FALSE(rows[2].permissionHint);
  EXPECT_EQ(rows[0].label, supportSourceLabel(SupportLanguage::romanian, *supportSourceById("app")));
}

// Ids are matched exactly, so "APP" and the empty id are dropped along with the unknown one. What
// remains keeps the order of the stored package. 5000 bytes is 4.88 KB, shown as 4.9.
TEST(SupportRows, AStoredPackageListsOnlyTheSourcesThisBuildKnows) {
  SupportPendingPackage pending;
  pending.items = {{"history", 5000}, {"martian-log", 10}, {"app", 1536}, {"", 1}, {"APP", 1}};
  const auto rows = supportPendingRows(pending, "en");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "history");
  EXPECT_EQ(rows[0].size, "4.9 KB");
  EXPECT_EQ(rows[1].id, "app");
  EXPECT_EQ(rows[1].size, "1.5 KB");
}

// Date and time come in already formatted and are put in as they are. A note of nothing but blanks
// gives no line; otherwise the ends are trimmed and the lead is returned apart from the note.
TEST(SupportUnsentTexts, TitleAndTheTrimmedNoteLine) {
  EXPECT_EQ(supportUnsentTitle(supportEn(), "12/20/26", "09:05"), "Unsent package from 12/20/26 09:05");
  EXPECT_EQ(supportUnsentTitle(supportRo(), "20.12.2026", "21:40"), "Pachet netrimis din 20.12.2026 21:40");
  EXPECT_EQ(supportNoteLine(supportEn(), " \n\t "), std::nullopt);
  EXPECT_EQ(supportNoteLine(supportEn(), ""), std::nullopt);
  const auto line = supportNoteLine(supportRo(), "  drops at 9  \n");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->lead, "Notă: ");
  EXPECT_EQ(line->note, "drops at 9");
}

// There is one row each for collecting, redacting and uploading, and the marks follow from where
// the current phase stands among them. The upload row has its text even before its turn.
TEST(SupportSteps, RowsBeforeTheCurrentAreDoneAndAfterItLater) {
  auto state = supportStateOf(SupportPhase::redacting);
  auto rows = supportStepRows(supportEn(), state);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].mark, SupportStepMark::done);
  EXPECT_EQ(rows[1].mark, SupportStepMark::current);
  EXPECT_EQ(rows[2].mark, SupportStepMark::later);
  EXPECT_EQ(rows[2].text, "Uploading… 0%");
  state.phase = SupportPhase::uploading;
  state.progress = 0.999;
  rows = supportStepRows(supportEn(), state);
  EXPECT_EQ(rows[1].mark, SupportStepMark::done);
  EXPECT_EQ(rows[2].mark, SupportStepMark::current);
  EXPECT_EQ(rows[2].text, "Uploading… 99%");
}

// A failure has no view of its own: it is shown in the form, whose flags then depend on the kind
// of failure.
TEST(SupportViews, EachPhaseHasItsView) {
  const std::pair<SupportPhase, SupportView> rows[] = {
      {SupportPhase::surveying, SupportView::form},     {SupportPhase::ready, SupportView::form},
      {SupportPhase::failed, SupportView::form},        {SupportPhase::collecting, SupportView::progress},
      {SupportPhase::redacting, SupportView::progress}, {SupportPhase::uploading, SupportView::progress},
      {SupportPhase::sent, SupportView::sent},          {SupportPhase::unsent, SupportView::unsent},
  };
  for (const auto& [phase, view] : rows) EXPECT_EQ(supportViewOf(phase), view) << supportPhaseName(phase);
}

// Send is enabled only with the ready phase, a snapshot and the tick together. A failure locks the
// note and the tick, hides send and offers close, with retry only for unavailable.
TEST(SupportFormViews, WhatTheFormEnablesInEachState) {
  struct Row {
    const char* name;
    SupportUploadState state;
    bool consent;
    // The rows fill these flags by position, so their order here must match the tables below.
    bool checking, note, consentEnabled, send, sendEnabled, retry, close;
  };
  // The snapshot is chosen apart from the failure, since a survey can fail before there is one
  // while a later step fails with one in hand.
  auto failed = [](SupportFailure f, bool snapshot) {
    auto s = supportStateOf(SupportPhase::failed, snapshot);
    s.failure = f;
    return s;
  };
  const Row rows[] = {
      {"surveying, ticked", supportStateOf(SupportPhase::surveying, false), true, true, true, true, true,
       false, false, false},
      {"ready, not ticked", supportStateOf(SupportPhase::ready), false, false, true, true, true, false, false,
       false},
      {"ready, ticked", supportStateOf(SupportPhase::ready), true, false, true, true, true, true, false,
       false},
      {"ready without a snapshot", supportStateOf(SupportPhase::ready, false), true, false, false, true, true,
       false, false, false},
      {"survey failed", failed(SupportFailure::generic, false), true, false, false, false, false, false,
       false, true},
      {"unavailable", failed(SupportFailure::unavailable, true), true, false, false, false, false, false,
       true, true},
      {"too large", failed(SupportFailure::tooLarge, true), true, false, false, false, false, false, false,
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto v = supportFormViewOf(row.state, row.consent);
    EXPECT_EQ(v.checking, row.checking);
    EXPECT_EQ(v.noteEnabled, row.note);
    EXPECT_EQ(v.consentEnabled, row.consentEnabled);
    EXPECT_EQ(v.send, row.send);
    EXPECT_EQ(v.sendEnabled, row.sendEnabled);
    EXPECT_EQ(v.retry, row.retry);
    EXPECT_EQ(v.close, row.close);
  }
}

// The session as the model sees it: each call recorded.
struct SupportCalls {
  std::vector<std::string> calls;
  // Stays here after the model is gone, so a test can still push a late state.
  SupportStateSink sink;
};

// Writes to a SupportCalls it does not own, which must outlive it. The destructor adds "closed",
// so the end of a session can be checked after the object is gone.
class SupportRecordingSession final : public SupportSession {
 public:
  explicit SupportRecordingSession(SupportCalls& calls) : _calls(calls) {}
  ~SupportRecordingSession() override { _calls.calls.push_back("closed"); }
  void send(std::string language, std::string note) override {
    // The brackets make blanks at the ends of the note visible in the comparison.
    _calls.calls.push_back("send " + language + " [" + note + "]");
  }
  void retry() override { _calls.calls.push_back("retry"); }
  void cancel() override { _calls.calls.push_back("cancel"); }
  void discardPending() override { _calls.calls.push_back("discard"); }

 private:
  SupportCalls& _calls;
};

// The opener holds the record by reference, so each test declares its SupportCalls before the
// model. Locals are destroyed in reverse order, and the session's closing entry then still has a
// list to go to.
SupportSessionOpener supportRecordingOpener(SupportCalls& calls) {
  return [&calls](SupportStateSink sink) -> std::unique_ptr<SupportSession> {
    calls.sink = std::move(sink);
    return std::make_unique<SupportRecordingSession>(calls);
  };
}

// Tick and note are given before any state has arrived and must survive the ready state that
// follows. The note reaches the session with its blanks untouched.
TEST(SupportUploadModelFlow, TheTickSetWhileSurveyingEnablesSendWhenTheSnapshotArrives) {
  SupportCalls calls;
  SupportUploadModel model(supportRecordingOpener(calls));
  int changes = 0;
  model.onChanged = [&changes] { ++changes; };
  model.setConsent(true);
  model.setNote("  drops hourly  ");
  model.send("en");
  EXPECT_TRUE(calls.calls.empty()) << "send while surveying";
  calls.sink(supportStateOf(SupportPhase::ready));
  EXPECT_TRUE(model.form().sendEnabled);
  model.send("ro");
  ASSERT_EQ(calls.calls.size(), 1u);
  EXPECT_EQ(calls.calls[0], "send ro [  drops hourly  ]");  // as typed
  // Three fits one change each for the tick, the note and the ready state; neither send, refused
  // or passed on, adds one.
  EXPECT_EQ(changes, 3);
}

// requestBack returns whether the page may close. In the three busy phases it returns false and
// asks the session to cancel; once the phase is ready again it returns true and calls nothing.
TEST(SupportUploadModelFlow, BackWhileBusyCancelsAndKeepsTheTickAndTheNote) {
  SupportCalls calls;
  SupportUploadModel model(supportRecordingOpener(calls));
  calls.sink(supportStateOf(SupportPhase::ready));
  model.setConsent(true);
  model.setNote("it drops");
  for (auto phase : {SupportPhase::collecting, SupportPhase::redacting, SupportPhase::uploading}) {
    SCOPED_TRACE(supportPhaseName(phase));
    // Emptied on each round, so exactly one cancel is expected per phase.
    calls.calls.clear();
    calls.sink(supportStateOf(phase));
    EXPECT_FALSE(model.requestBack());
    EXPECT_EQ(calls.calls, std::vector<std::string>{"cancel"});
    model.setConsent(false);  // the progress view has no tick to change
  }
  calls.sink(supportStateOf(SupportPhase::ready));
  EXPECT_TRUE(model.consent());
  EXPECT_EQ(model.note(), "it drops");
  calls.calls.clear();
  EXPECT_TRUE(model.requestBack());
  EXPECT_TRUE(calls.calls.empty());
}

// The model itself checks each action against the current state, so a stray call from the page
// does not reach the session.
TEST(SupportUploadModelFlow, ActionsReachTheSessionOnlyWhereOffered) {
  SupportCalls calls;
  SupportUploadModel model(supportRecordingOpener(calls));
  // No state has come through the sink yet, so none of the three has anything to act on.
  model.retry();
  model.discardPending();
  model.cancel();
  EXPECT_TRUE(calls.calls.empty());
  auto failed = supportStateOf(SupportPhase::failed);
  failed.failure = SupportFailure::tooLarge;
  calls.sink(failed);
  model.retry();
  model.setConsent(true);
  EXPECT_FALSE(model.consent()) << "the tick is fixed after a failure";
  EXPECT_TRUE(calls.calls.empty());
  // The same state with another kind of failure: unavailable is what makes retry possible.
  failed.failure = SupportFailure::unavailable;
  calls.sink(failed);
  model.retry();
  auto unsent = supportStateOf(SupportPhase::unsent);
  unsent.pending = std::make_shared<SupportPendingPackage>();
  calls.sink(unsent);
  model.retry();
  model.discardPending();
  // The two retries come from the unavailable failure and the unsent package; the calls refused
  // earlier have left no trace.
  EXPECT_EQ(calls.calls, (std::vector<std::string>{"retry", "retry", "discard"}));
}

// setNote returns the note the model holds afterwards, which differs from the input when that was
// refused.
TEST(SupportUploadModelFlow, TheNoteLimitRefusesLongerInputAndASmallerLimitCuts) {
  SupportUploadModel model(SupportSessionOpener{});
  const std::string thousand(1000, 'n');
  EXPECT_EQ(model.setNote(thousand), thousand);
  EXPECT_EQ(model.setNote(thousand + "x"), thousand) << "input past the limit is refused";
  SupportUploadCap cap;
  cap.noteMax = 3;
  // A new limit of 3 applies at once to the note already held, so the thousand letters become
  // "nnn".
  model.setCapability(cap);
  EXPECT_EQ(model.note(), "nnn");
  // Three code points in eight bytes, so it just fits the limit of 3.
  EXPECT_EQ(model.setNote("ăî\xF0\x9F\x98\x80"), "ăî\xF0\x9F\x98\x80");
  // Four code points are refused as a whole and the earlier note stays; cutting the input would
  // have given "ăîș" here.
  EXPECT_EQ(model.setNote("ăîșx"), "ăî\xF0\x9F\x98\x80");
  model.setCapability(std::nullopt);
  EXPECT_EQ(model.noteLimit(), 1000);
}

// The inner scope destroys the model, and its session with it, while the test keeps the sink. A
// state pushed afterwards must be dropped without touching the destroyed model.
TEST(SupportUploadModelFlow, ClosingTheModelClosesItsSessionAndLateStatesAreDropped) {
  SupportCalls calls;
  { SupportUploadModel model(supportRecordingOpener(calls)); }
  EXPECT_EQ(calls.calls, std::vector<std::string>{"closed"});
  calls.sink(supportStateOf(SupportPhase::ready));  // nothing to reach: no crash
}

}  // namespace
}  // namespace qb::app
