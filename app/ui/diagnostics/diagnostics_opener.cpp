/*
 * Builds the diagnostics page over the app's feeds and shows it on the root view. Each feed that
 * is given first hands over its present value and is then connected to the same setter, so the
 * page is filled before it is pushed and follows changes afterwards. The page is the context of
 * these connections, so they end with it. The actions are kept by reference and must outlive the
 * page.
 */
#include "app/ui/diagnostics/diagnostics_opener.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <utility>

#include "app/runtime/view_state_bridge.hpp"
#include "app/ui/main/main_feed.hpp"
#include "app/ui/root/root_view.hpp"
#include "app/ui/settings/settings_feed.hpp"

namespace qb::app {

namespace {

// The live MTU exists only with an MTU advice. It goes in together with the settings because the
// page weighs both for its use-as-MTU offer.
void diagFeedSettings(DiagnosticsPage* page, const SettingsFacts& facts) {
  std::optional<int> liveMtu;
  if (facts.mtuAdvice) liveMtu = facts.mtuAdvice->liveMtu;
  page->setSettings(facts.settings, liveMtu);
}

// The settings change through the settings actions. They give no answer,
// so the page's message follows the hand-over, in a later loop step.
// The page's model drops it when the page closed meanwhile.
DiagSettingsUpdate diagSettingsUpdateOf(SettingsActions* actions) {
  // An empty function tells the page that settings cannot be changed; its calls object tests for
  // that before calling.
  if (!actions) return {};
  return [actions](SettingsChange change, std::function<void()> done) {
    actions->update(std::move(change));
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(done), Qt::QueuedConnection);
  };
}

void diagConnectFeeds(DiagnosticsPage* page, const DiagnosticsSources& s) {
  if (s.views) {
    // The latest snapshot may still be null, so it is tested before use.
    if (const auto& latest = s.views->latest()) page->setViewState(*latest);
    QObject::connect(s.views, &ViewStateBridge::viewStateChanged, page, [page](const ViewSnapshot& view) {
      if (view) page->setViewState(*view);
    });
  }
  if (s.feed) {
    page->setHistory(s.feed->history());
    page->setLineTest(s.feed->lineTest());
    page->setFacts(s.feed->facts());
    QObject::connect(s.feed, &DiagnosticsFeed::historyChanged, page, &DiagnosticsPage::setHistory);
    // `setLineTest` has two overloads, so a bare member pointer would be ambiguous; the lambda
    // picks the snapshot one.
    QObject::connect(s.feed, &DiagnosticsFeed::lineTestChanged, page,
                     [page](const LineTestSnapshot& state) { page->setLineTest(state); });
    QObject::connect(s.feed, &DiagnosticsFeed::factsChanged, page, &DiagnosticsPage::setFacts);
  }
  if (s.main) {
    page->setDirectory(s.main->facts().directory);
    QObject::connect(s.main, &MainFeed::factsChanged, page,
                     [page](const MainFacts& facts) { page->setDirectory(facts.directory); });
  }
  if (s.settings) {
    diagFeedSettings(page, s.settings->facts());
    QObject::connect(s.settings, &SettingsFeed::factsChanged, page,
                     [page](const SettingsFacts& facts) { diagFeedSettings(page, facts); });
  }
}

}  // namespace

DiagnosticsPage* makeDiagnosticsPage(const DiagnosticsSources& sources, const std::string& language) {
  auto* page = new DiagnosticsPage(*sources.actions, diagSettingsUpdateOf(sources.settingsActions), language);
  // Read once, when the page is made; without a callback the user counts as logged in.
  page->setLoggedIn(sources.loggedIn ? sources.loggedIn() : true);
  diagConnectFeeds(page, sources);
  return page;
}

DiagnosticsPage* openDiagnosticsPage(RootView& root, const DiagnosticsSources& sources) {
  DiagnosticsPage* page = makeDiagnosticsPage(sources, root.language());
  QObject::connect(page, &DiagnosticsPage::leaveRequested, &root, [&root] { root.popPage(); });
  // The support source is copied into the slot, so `sources` may go once this function returns.
  // The language is read at the press, so the upload page gets the one in use then.
  QObject::connect(page, &DiagnosticsPage::supportRequested, &root, [&root, support = sources.support] {
    auto* upload = new SupportUploadPage(support, root.language());
    QObject::connect(upload, &SupportUploadPage::leaveRequested, &root, [&root] { root.popPage(); });
    root.pushPage(upload);
  });
  root.pushPage(page);
  return page;
}

}  // namespace qb::app
