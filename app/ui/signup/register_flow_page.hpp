#pragma once

// The sign-up flow's page: draws RegisterFlowModel and forwards what the
// user does. The controls carry their keys as object names.

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

#include "app/l10n/app_localizations.hpp"
#include "app/runtime/uri_openers.hpp"
#include "app/ui/signup/register_flow_model.hpp"

class QCheckBox;
class QShowEvent;
class QLabel;
class QStackedWidget;
class QToolButton;
class QPushButton;

namespace qb::app {

class BusyButton;
class LegalLinks;
class OnbProgressBar;
class PasswordField;
class TextField;

class RegisterFlowPage : public QWidget {
  Q_OBJECT

 public:
  // `onSignedIn` runs once the new account is signed in (the root view
  // turns to the signed-in app).
  RegisterFlowPage(AccountCalls calls, std::function<void()> onSignedIn, UrlLauncher launcher,
                   const AppLocalizations& texts, QWidget* parent = nullptr);
  ~RegisterFlowPage() override;

  void setTexts(const AppLocalizations& texts);
  // The back action: false (nothing happens) while a call runs; else the
  // page emits `finished`.
  bool requestBack();
  const RegisterFlowModel& model() const noexcept { return *_model; }

 Q_SIGNALS:
  // The page is done; the account name from the `created` step, else empty.
  void finished(const QString& accountName);

 protected:
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void _build();
  void _render();
  void _finish(const QString& result);

  std::unique_ptr<RegisterFlowModel> _model;
  UrlLauncher _launcher;
  const AppLocalizations* _texts;
  RegisterStep _shownStep = RegisterStep::account;
  QLabel* _title = nullptr;
  OnbProgressBar* _header = nullptr;
  QStackedWidget* _steps = nullptr;
  QLabel* _intro = nullptr;
  TextField* _email = nullptr;
  TextField* _username = nullptr;
  PasswordField* _password = nullptr;
  QToolButton* _referralToggle = nullptr;
  TextField* _referral = nullptr;
  QCheckBox* _terms = nullptr;
  QLabel* _termsError = nullptr;
  QCheckBox* _newsletter = nullptr;
  QLabel* _formError = nullptr;
  BusyButton* _submit = nullptr;
  LegalLinks* _legal = nullptr;
  QLabel* _createdLine = nullptr;
  QPushButton* _backToLogin = nullptr;
  QLabel* _doneLine = nullptr;
  QPushButton* _start = nullptr;
  bool _finished = false;
  bool _shownOnce = false;
};

}  // namespace qb::app
