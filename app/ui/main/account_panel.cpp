#include "app/ui/main/account_panel.hpp"

namespace qb::app {

AccountPanel::AccountPanel(const AppLocalizations& texts, QWidget* parent) : Card(parent), _texts(&texts) {
  setObjectName(QStringLiteral("accountPanel"));
}
void AccountPanel::setAccount(const AccountInfo& info, bool stale) {
  _info = info;
  _stale = stale;
}
void AccountPanel::setCompact(bool compact) { _compact = compact; }
void AccountPanel::setLocalizations(const AppLocalizations& texts) { _texts = &texts; }
void AccountPanel::changeEvent(QEvent* event) { Card::changeEvent(event); }
void AccountPanel::_rebuild() {}

AccountBanner::AccountBanner(const AppLocalizations& texts, QWidget* parent) : Card(parent), _texts(&texts) {
  setObjectName(QStringLiteral("accountBanner"));
}
void AccountBanner::setAccount(const AccountInfo& info, bool stale) {
  _info = info;
  _stale = stale;
}
void AccountBanner::setLocalizations(const AppLocalizations& texts) { _texts = &texts; }
void AccountBanner::changeEvent(QEvent* event) { Card::changeEvent(event); }
void AccountBanner::_rebuild() {}

}  // namespace qb::app
