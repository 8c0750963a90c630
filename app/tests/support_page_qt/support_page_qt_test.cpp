// The support page on Qt's offscreen platform over the real upload
// controller on a core thread and the stand-in's upload endpoint: each
// answer of the service and the view it leads to, the failed survey, a
// stored package with a source this build does not know, back during an
// upload, the note's limit from the account, Copy and the privacy link.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "app/about/licenses.hpp"
#include "app/runtime/view_state_bridge.hpp"
#include "app/tests/support_page_qt/support_stage.hpp"
#include "app/ui/kit/snack_bar.hpp"

namespace qb::app::testing {
namespace {

using qb::testing::HttpsStandIn;

// The reference goes into the JSON as it stands, without escaping, so pass only characters that
// need none, such as letters, digits and dashes.
std::string supportReceipt(const std::string& reference) {
  return HttpsStandIn::answer(201, "Created", R"({"type":"ok","id":")" + reference + R"("})");
}

// Types the text one character (code point) at a time, as a keyboard
// would; QTest's own typing knows only Latin-1 keys.
void supportType(QWidget* field, const QString& text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    // A character beyond the BMP takes two UTF-16 units and must arrive in one key event, or the
    // field would get half a character. An emoji gives n = 2, "ă" gives n = 1; the step at the end
    // of the loop then skips the second unit.
    const qsizetype n = text[i].isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, text.mid(i, n));
    QApplication::sendEvent(field, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, text.mid(i, n));
    QApplication::sendEvent(field, &release);
    i += n - 1;
  }
}

// A shown page whose survey ended in `phase`.
struct SupportOpenPage {
  // The page's source holds callbacks into the stage, so the stage must be declared before this
  // object and outlive it.
  explicit SupportOpenPage(SupportStage& stage, std::string language = "en")
      : page(stage.source(), std::move(language)) {
    page.resize(480, 900);
    page.show();
  }
  SupportPhase phase() { return page.model().state().phase; }
  // The phase is looked at only between rounds of the event loop, for up to 20 seconds. Wait for
  // phases that last, since one that comes and goes within a round is missed.
  bool reaches(SupportPhase wanted) {
    return supportWaitFor([&] { return phase() == wanted; });
  }
  QPushButton* button(const char* key) { return supportChild<QPushButton>(page, key); }
  // The key must name an existing QLabel, because the result of the lookup is used without a null
  // check.
  QString text(const char* key) { return supportChild<QLabel>(page, key)->text(); }
  // A widget that was never created counts as hidden, just like one that exists but is not visible
  // within the page.
  bool shown(const char* key) {
    auto* w = supportChild(page, key);
    return w && w->isVisibleTo(&page);
  }
  // A failed ASSERT here returns from this helper only; the test goes on and stops at its next
  // wait for a phase.
  void tickAndSend() {
    // QTest clicks a widget's centre by default, which in a wide check box can lie beyond its box
    // and label, so the click names a point near the top left corner.
    QTest::mouseClick(supportChild<QCheckBox>(page, "supportConsent"), Qt::LeftButton, {}, QPoint(8, 8));
    ASSERT_TRUE(button("supportSend")->isEnabled());
    QTest::mouseClick(button("supportSend"), Qt::LeftButton);
  }

  SupportUploadPage page;
};

// Each row gets its own stage and page, so no stored package or phase carries over to the next. In
// the table, retry and kept go together: a refusal for size or limit drops the package, while an
// unavailable service keeps it and offers another try.
TEST(SupportPageFlow, EachAnswerOfTheServiceLeadsToItsView) {
  struct Row {
    const char* name;
    std::string answer;
    SupportFailure failure;
    bool retry;
    bool kept;  // the package stays for a retry
  };
  // The receipt with this reference is a well-formed 201, yet the page has to treat it as an
  // unavailable service because of its length of 10,243 characters.
  const std::string longReference = "QB-" + std::string(10 * 1024, 'A');
  const Row rows[] = {
      {"413", HttpsStandIn::answer(413, "Payload Too Large", R"({"error":"payload_too_large"})"),
       SupportFailure::tooLarge, false, false},
      {"429 day", HttpsStandIn::answer(429, "Too Many Requests", R"({"limit":"day"})"),
       SupportFailure::limitDay, false, false},
      {"429 month", HttpsStandIn::answer(429, "Too Many Requests", R"({"limit":"month"})"),
       SupportFailure::limitMonth, false, false},
      {"429 other", HttpsStandIn::answer(429, "Too Many Requests", R"({"limit":"year"})"),
       SupportFailure::limit, false, false},
      {"503", HttpsStandIn::answer(503, "Service Unavailable", "busy"), SupportFailure::unavailable, true,
       true},
      {"a 10 KB reference", supportReceipt(longReference), SupportFailure::unavailable, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SupportStage stage;
    stage.script([answer = row.answer](const auto&) { return answer; });
    SupportOpenPage open(stage);
    ASSERT_TRUE(open.reaches(SupportPhase::ready));
    open.tickAndSend();
    ASSERT_TRUE(open.reaches(SupportPhase::failed));
    EXPECT_EQ(open.page.model().state().failure, row.failure);
    const QString failure = open.text("supportFailure");
    EXPECT_EQ(failure.toStdString(), supportFailureText(lookupAppLocalizations("en"), row.failure));
    // Only the row with the long reference can trip this check; the other answers contain no such
    // run of letters.
    EXPECT_FALSE(failure.contains(QStringLiteral("AAAA"))) << "the raw answer never shows";
    EXPECT_TRUE(open.shown("supportFailure"));
    EXPECT_FALSE(open.shown("supportSend"));
    EXPECT_EQ(open.shown("supportRetry"), row.retry);
    EXPECT_TRUE(open.shown("supportClose"));
    EXPECT_FALSE(supportChild(open.page, "supportConsent")->isEnabled());
    EXPECT_FALSE(supportChild(open.page, "supportNote")->isEnabled());
    // The stage's credentials name "alice", and the package is stored under that name. The store
    // is read without a further wait, so it must be settled by the time the failed phase shows.
    EXPECT_EQ(stage.pending()->load("alice").has_value(), row.kept);
    bool left = false;
    QObject::connect(&open.page, &SupportUploadPage::leaveRequested, [&left] { left = true; });
    QTest::mouseClick(open.button("supportClose"), Qt::LeftButton);
    EXPECT_TRUE(left);
  }
}

TEST(SupportPageFlow, ASentPackageShowsItsReferenceAndCopyPutsItOnTheClipboard) {
  SupportStage stage;
  stage.script([](const auto&) { return supportReceipt("QB-7K2M9P4Q"); });
  SupportOpenPage open(stage);
  ASSERT_TRUE(open.reaches(SupportPhase::ready));
  open.tickAndSend();
  ASSERT_TRUE(open.reaches(SupportPhase::sent));
  EXPECT_TRUE(open.text("supportSent").contains(QStringLiteral("Reference QB-7K2M9P4Q.")));
  EXPECT_TRUE(open.text("supportSent").contains(QString::fromUtf8(supportEmail().data())));
  EXPECT_EQ(open.button("supportCopy")->text(), QStringLiteral("Copy QB-7K2M9P4Q"));
  // Emptying the clipboard first makes sure the text read below comes from this click and not from
  // an earlier copy.
  QGuiApplication::clipboard()->clear();
  QTest::mouseClick(open.button("supportCopy"), Qt::LeftButton);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("QB-7K2M9P4Q"));
  auto* snack = SnackBar::current(&open.page);
  ASSERT_NE(snack, nullptr);
  EXPECT_EQ(snack->text(), QStringLiteral("Reference copied"));
  // Once the service has given its receipt, the stored package must be gone, or the next opening
  // would offer to send it again.
  EXPECT_FALSE(stage.pending()->load("alice").has_value());
  bool left = false;
  QObject::connect(&open.page, &SupportUploadPage::leaveRequested, [&left] { left = true; });
  QTest::mouseClick(open.button("supportDone"), Qt::LeftButton);
  EXPECT_TRUE(left);
}

TEST(SupportPageFlow, RetryAfterAnUnavailableServiceSendsTheKeptPackage) {
  SupportStage stage;
  int answered = 0;
  stage.script([&answered](const auto&) {
    // The count is compared before it is raised: the first upload sees 0 and gets the 502, the
    // second sees 1 and gets the receipt.
    return answered++ == 0 ? HttpsStandIn::answer(502, "Bad Gateway", "") : supportReceipt("QB-RETRY01");
  });
  SupportOpenPage open(stage);
  ASSERT_TRUE(open.reaches(SupportPhase::ready));
  open.tickAndSend();
  ASSERT_TRUE(open.reaches(SupportPhase::failed));
  QTest::mouseClick(open.button("supportRetry"), Qt::LeftButton);
  ASSERT_TRUE(open.reaches(SupportPhase::sent));
  EXPECT_EQ(open.page.model().state().reference, "QB-RETRY01");
  // Two uploads, one for each click, show that the controller does not repeat a failed upload by
  // itself.
  EXPECT_EQ(stage.uploads(), 2);
}

TEST(SupportPageFlow, ASurveyWithoutASnapshotLeavesOnlyClose) {
  SupportStage stage;
  // Set this before the page opens: the stage copies the flag into the survey callback when it
  // builds the controller's dependencies.
  stage.surveyFails = true;
  SupportOpenPage open(stage);
  ASSERT_TRUE(open.reaches(SupportPhase::failed));
  EXPECT_EQ(open.text("supportFailure").toStdString(),
            supportFailureText(lookupAppLocalizations("en"), SupportFailure::generic));
  EXPECT_FALSE(open.shown("supportChecking"));
  // The source rows come from the snapshot, so without one there is not even a row for the app's
  // own log.
  EXPECT_EQ(supportChild(open.page, "supportSource-app"), nullptr);
  EXPECT_FALSE(supportChild(open.page, "supportNote")->isEnabled());
  EXPECT_FALSE(supportChild(open.page, "supportConsent")->isEnabled());
  EXPECT_FALSE(open.shown("supportSend"));
  EXPECT_FALSE(open.shown("supportRetry"));
  EXPECT_TRUE(open.shown("supportClose"));
  EXPECT_EQ(stage.uploads(), 0);
}

TEST(SupportPageFlow, AStoredPackageListsOnlyTheSourcesThisBuildKnows) {
  SupportStage stage;
  SupportPendingRequest request;
  request.uploadId = newSupportUploadId();
  request.consentVersion = "2026-01";
  request.note = "   drops every night   ";
  request.lang = "en";
  request.os = "linux";
  request.dist = "website";
  request.variant = "website";
  request.version = "6.2.2";
  request.build = "102";
  request.deviceId = "device";
  request.zip = {'P', 'K', 5, 6, 0, 0, 0, 0};
  // The package is saved before the page exists, because the page looks for a stored one as it
  // opens. Of the three sources listed, "martian-log" is the unknown one and must be left out
  // without hiding the two around it.
  stage.pending()->save(request, "alice", {{"app", 2048}, {"martian-log", 99}, {"history", 1536}});
  stage.script([](const auto&) { return supportReceipt("QB-PENDING1"); });
  SupportOpenPage open(stage);
  ASSERT_TRUE(open.reaches(SupportPhase::unsent));
  EXPECT_NE(supportChild(open.page, "supportSource-app"), nullptr);
  EXPECT_NE(supportChild(open.page, "supportSource-history"), nullptr);
  EXPECT_EQ(supportChild(open.page, "supportSource-martian-log"), nullptr);
  // The stored note has three spaces at each end; the view shows it trimmed and puts a bold label
  // in front.
  EXPECT_EQ(open.text("supportUnsentNote"), QStringLiteral("<b>Note: </b>drops every night"));
  EXPECT_TRUE(open.text("supportUnsentTitle").startsWith(QStringLiteral("Unsent package from ")));
  QTest::mouseClick(open.button("supportDiscard"), Qt::LeftButton);
  // Discarding does not close the page: it goes on to a fresh form, with the old package gone and
  // nothing sent.
  ASSERT_TRUE(open.reaches(SupportPhase::ready));
  EXPECT_FALSE(stage.pending()->load("alice").has_value());
  EXPECT_EQ(stage.uploads(), 0);
}

TEST(SupportPageFlow, BackDuringTheUploadCancelsItAndKeepsTheTickAndTheNote) {
  SupportStage stage;  // the service never answers
  SupportOpenPage open(stage);
  ASSERT_TRUE(open.reaches(SupportPhase::ready));
  auto* note = supportChild<QPlainTextEdit>(open.page, "supportNote");
  note->setFocus();
  QTest::keyClicks(note, QStringLiteral("  after sleep "));
  open.tickAndSend();
  ASSERT_TRUE(open.reaches(SupportPhase::uploading));
  EXPECT_TRUE(open.shown("supportCancel"));
  // False means the page stays: this first back only cancels the upload. Once the form is ready
  // again, the same call returns true and the page may be left.
  EXPECT_FALSE(open.page.requestBack());
  ASSERT_TRUE(open.reaches(SupportPhase::ready));
  EXPECT_TRUE(supportChild<QCheckBox>(open.page, "supportConsent")->isChecked());
  // The note keeps its outer spaces in the field, so cancelling gives back exactly what was typed.
  EXPECT_EQ(note->toPlainText(), QStringLiteral("  after sleep "));
  EXPECT_TRUE(open.page.requestBack());
}

TEST(SupportPageFlow, ClosingThePageDuringTheUploadAbandonsItAndTheNextOpeningOffersThePackage) {
  SupportStage stage;  // the service never answers
  {
    // The inner scope destroys the page while its upload is still running.
    SupportOpenPage open(stage);
    ASSERT_TRUE(open.reaches(SupportPhase::ready));
    open.tickAndSend();
    ASSERT_TRUE(open.reaches(SupportPhase::uploading));
  }
  // With the page gone there is no phase left to watch, so the test polls the store until the
  // package can be loaded.
  ASSERT_TRUE(supportWaitFor([&] { return stage.pending()->load("alice").has_value(); }));
  stage.script([](const auto&) { return supportReceipt("QB-LATER001"); });
  SupportOpenPage again(stage);
  ASSERT_TRUE(again.reaches(SupportPhase::unsent));
  EXPECT_TRUE(again.shown("supportUnsent"));
  // The stored package goes out without a new tick of the consent box.
  QTest::mouseClick(again.button("supportSendPending"), Qt::LeftButton);
  ASSERT_TRUE(again.reaches(SupportPhase::sent));
  EXPECT_EQ(again.page.model().state().reference, "QB-LATER001");
}

TEST(SupportPageFlow, TheNoteTakesTheAccountsLimitInCharacters) {
  SupportStage stage;
  ViewStateBridge views;
  ConnectionViewState view;
  AccountInfo account;
  SupportUploadCap cap;
  cap.maxBytes = 1 << 20;
  // The stage's own capability still says 1000, so a limit of 5 in the field can only come from
  // the published view.
  cap.noteMax = 5;
  cap.terms = "2026-01";
  account.supportUpload = cap;
  view.account = account;
  views.publish(view);
  ASSERT_TRUE(supportWaitFor([&] { return views.latest() != nullptr; }));
  auto source = stage.source();
  // The bridge is declared before the page, so it is still there when the page is destroyed.
  source.views = &views;
  SupportUploadPage page(source, "en");
  page.show();
  ASSERT_TRUE(supportWaitFor([&] { return page.model().state().phase == SupportPhase::ready; }));
  auto* note = supportChild<QPlainTextEdit>(page, "supportNote");
  note->setFocus();
  // Six characters in seven UTF-16 units are typed against a limit of five. The emoji counts as
  // one, so "x" and "y" still fit and "z" is refused; counting units would have refused "y" as
  // well.
  supportType(note, QString::fromUtf8("ăî\xF0\x9F\x98\x80xyz"));
  EXPECT_EQ(note->toPlainText(), QString::fromUtf8("ăî\xF0\x9F\x98\x80xy"));
  EXPECT_EQ(supportChild<QLabel>(page, "supportNoteCounter")->text(), QStringLiteral("5/5"));
  // Without the capability the limit is 1000 again.
  view.account->supportUpload.reset();
  views.publish(view);
  ASSERT_TRUE(supportWaitFor([&] { return page.model().noteLimit() == 1000; }));
}

TEST(SupportPageViews, TheProgressBarAndItsTextAgree) {
  // With an empty source no controller drives the page, so the states set by hand below are the
  // only ones it shows.
  SupportUploadPage page(SupportPageSource{}, "en");
  page.show();
  SupportUploadState state;
  state.phase = SupportPhase::uploading;
  state.snapshot = supportStageSnapshot();
  // The percentage is cut, not rounded: 99.9 shows as 99%, so 100% appears only when the upload is
  // complete.
  state.progress = 0.999;
  page.model().setState(state);
  auto* row = supportChild(page, "supportStep-uploading");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->accessibleName(), QStringLiteral("Uploading… 99%"));
  auto* bar = supportChild<QProgressBar>(page, "supportProgressBar");
  EXPECT_EQ(bar->value(), 99);
  EXPECT_EQ(bar->text(), QStringLiteral("99%"));
  EXPECT_EQ(bar->accessibleName(), QStringLiteral("Uploading… 99%"));
  EXPECT_NE(supportChild(page, "supportStep-collecting"), nullptr);
  EXPECT_NE(supportChild(page, "supportStep-redacting"), nullptr);
  EXPECT_TRUE(supportChild(page, "supportCancel")->isVisibleTo(&page));
  // A later update of the same step changes the text in place.
  state.progress = 1.0;
  page.model().setState(state);
  // The same pointer proves that the row was updated and not rebuilt.
  EXPECT_EQ(supportChild(page, "supportStep-uploading"), row);
  EXPECT_EQ(row->accessibleName(), QStringLiteral("Uploading… 100%"));
  EXPECT_EQ(bar->text(), QStringLiteral("100%"));
  page.setLanguage("ro");
  // The row is looked up again because the test does not require it to survive a change of
  // language.
  EXPECT_EQ(supportChild(page, "supportStep-uploading")->accessibleName(),
            QStringLiteral("Se încarcă… 100%"));
}

TEST(SupportPageViews, TheFormListsTheSourcesAndOpensThePrivacyPolicy) {
  SupportStage stage;
  SupportOpenPage open(stage, "ro");
  // No event loop has run since the page was built, so the survey cannot have reported yet.
  EXPECT_TRUE(open.shown("supportChecking"));
  EXPECT_FALSE(open.button("supportSend")->isEnabled());
  ASSERT_TRUE(open.reaches(SupportPhase::ready));
  EXPECT_FALSE(open.shown("supportChecking"));
  EXPECT_NE(supportChild(open.page, "supportSource-app"), nullptr);
  // In the stage's snapshot the helper's log is missing for want of permission, which earns it a
  // hint; the app's log has a size and gets none.
  EXPECT_NE(supportChild(open.page, "supportHint-helper"), nullptr);
  EXPECT_EQ(supportChild(open.page, "supportHint-app"), nullptr);
  EXPECT_FALSE(open.shown("supportFailure"));
  // A finished survey is not enough to send: the consent box is still unticked.
  EXPECT_FALSE(open.button("supportSend")->isEnabled());
  QTest::mouseClick(open.button("supportPrivacyLink"), Qt::LeftButton);
  // The stage's launcher records addresses instead of opening them; exactly one is expected, in
  // the page's language.
  EXPECT_EQ(stage.opened, std::vector<std::string>{privacyPolicyUri("ro")});
}

}  // namespace
}  // namespace qb::app::testing
