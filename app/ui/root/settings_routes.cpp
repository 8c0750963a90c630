// The root view's routes of the settings page: the page over the main
// screen, the pages it opens and its sign-out back to the login page.

#include "app/ui/account/delete_account_page.hpp"
#include "app/ui/root/root_view.hpp"
#include "app/ui/settings/settings_page.hpp"

namespace qb::app {

// The first call connects settingsRequested; later ones only swap the sources, and a page already
// open keeps those it was built with.
void RootView::setSettingsSources(SettingsActions* actions, SettingsFeed* feed) {
  _settingsActions = actions;
  _settingsFeed = feed;
  if (_settingsFollowed) return;
  _settingsFollowed = true;
  QObject::connect(this, &RootView::settingsRequested, this, &RootView::openSettings);
}

void RootView::openSettings() {
  // _settingsPage is a QPointer and turns null by itself when the page is deleted, so a second
  // request opens nothing until the old page is gone.
  if (!_settingsActions || !_settingsFeed || !_main || _settingsPage) return;
  auto* page = new SettingsPage(_actions, *_settingsActions, _language, _launcher, _opener);
  _settingsPage = page;
  page->setAutostart(_autostartDir);
  // The present value first, then the connection for later changes, as the signal alone would
  // leave the page without facts until the next change. With the page as receiver, the connection
  // ends when it is deleted.
  page->setFacts(_settingsFeed->facts());
  QObject::connect(_settingsFeed, &SettingsFeed::factsChanged, page, &SettingsPage::setFacts);
  if (_views) {
    page->setView(_views->latest());
    QObject::connect(_views, &ViewStateBridge::viewStateChanged, page, &SettingsPage::setView);
  }
  if (_feed) {
    page->setProxyLane(_feed->proxyLane());
    QObject::connect(_feed, &MainFeed::proxyLaneChanged, page,
                     [page](const ProxyLaneState& state) { page->setProxyLane(state); });
  }
  QObject::connect(page, &SettingsPage::backRequested, this, [this, page] {
    // popPage removes whatever is on top, so this page must be the one there; otherwise a late
    // back signal would take a page lying over it.
    if (_stack->indexOf(page) > 0 && _stack->currentWidget() == page) popPage();
  });
  // Pops to the first page and shows the login page; the logged-in flag
  // published false takes the tray's quick panel away.
  QObject::connect(page, &SettingsPage::loggedOut, this, [this] { loggedOut(); });
  QObject::connect(page, &SettingsPage::deleteAccountRequested, this, [this] { _openDeleteAccount(); });
  QObject::connect(page, &SettingsPage::diagnosticsRequested, this, &RootView::diagnosticsRequested);
  QObject::connect(page, &SettingsPage::licensesRequested, this, [this] { _openLicenses(); });
  // Pushed after the connections are made, so signals sent from opened() already have their
  // receivers.
  pushPage(page);
  page->opened();
}

void RootView::_openDeleteAccount() {
  if (!_accountCalls.deleteRequest) return;
  auto* page = new DeleteAccountPage(_accountCalls, lookupAppLocalizations(_language));
  QObject::connect(page, &DeleteAccountPage::finished, this, [this, page] {
    // With main, settings and this page stacked, the first finished() pops index 2; a second one
    // finds index -1 and leaves the settings page in place.
    if (_stack->indexOf(page) > 0 && _stack->currentWidget() == page) popPage();
  });
  pushPage(page);
}

void RootView::_openLicenses() {
  auto* page = new LicensesPage(_language);
  QObject::connect(page, &LicensesPage::backRequested, this, [this, page] {
    if (_stack->indexOf(page) > 0 && _stack->currentWidget() == page) popPage();
  });
  pushPage(page);
}

void RootView::_retranslateSettingsPages() {
  const AppLocalizations& texts = lookupAppLocalizations(_language);
  // Walks the whole stack because the delete-account page has no member pointer, and pages under
  // the top one need the new language too. The casts give null for other page types.
  for (int i = 0; i < _stack->count(); ++i) {
    if (auto* settings = qobject_cast<SettingsPage*>(_stack->widget(i))) settings->setLanguage(_language);
    if (auto* remove = qobject_cast<DeleteAccountPage*>(_stack->widget(i))) remove->setTexts(texts);
  }
}

}  // namespace qb::app
