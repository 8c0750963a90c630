// The root view's roads to the account pages: the login page's "Create an
// account" and "Forgot password?" push the sign-up flow and the recovery
// page; the flow's name goes back into the login page.

#include "app/ui/recovery/recover_page.hpp"
#include "app/ui/root/root_view.hpp"
#include "app/ui/signup/register_flow_page.hpp"

namespace qb::app {

void RootView::setAccountCalls(AccountCalls calls) { _accountCalls = std::move(calls); }

void RootView::_openSignUp() {
  if (!_accountCalls.registerAccount) return;
  auto* page = new RegisterFlowPage(
      _accountCalls, [this] { _model.loggedIn(); }, _launcher, lookupAppLocalizations(_language));
  QObject::connect(page, &RegisterFlowPage::finished, this, [this, page](const QString& name) {
    if (_stack->indexOf(page) > 0 && _stack->currentWidget() == page) popPage();
    if (!name.isEmpty() && _login) _login->registered(name);
  });
  pushPage(page);
}

void RootView::_openRecovery() {
  if (!_accountCalls.recover) return;
  auto* page = new RecoverPage(_accountCalls, lookupAppLocalizations(_language));
  QObject::connect(page, &RecoverPage::finished, this, [this, page] {
    if (_stack->indexOf(page) > 0 && _stack->currentWidget() == page) popPage();
  });
  pushPage(page);
}

void RootView::_retranslateAccountPages() {
  const AppLocalizations& texts = lookupAppLocalizations(_language);
  for (int i = 0; i < _stack->count(); ++i) {
    if (auto* signUp = qobject_cast<RegisterFlowPage*>(_stack->widget(i))) signUp->setTexts(texts);
    if (auto* recover = qobject_cast<RecoverPage*>(_stack->widget(i))) recover->setTexts(texts);
  }
}

}  // namespace qb::app
