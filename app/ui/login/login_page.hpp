#pragma once

// The login page's widgets over its model: the two fields, the eye button,
// the error, "Log in" with its spinner, and the buttons to the sign-up,
// recovery, proxy and privacy pages. Each control's objectName is its
// element key.

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <string>

#include "app/shell/uri_openers.hpp"
#include "app/ui/login/login_model.hpp"

namespace qb::app {

class LoginPage : public QWidget {
  Q_OBJECT

 public:
  LoginPage(AppActions& actions, std::string language, std::function<void()> onLoggedIn,
            UrlLauncher launcher = {}, QWidget* parent = nullptr);

  void setLanguage(const std::string& language);
  LoginModel& model() noexcept { return _model; }
  QString submitText() const { return _submit->text(); }
  // The sign-up flow closed with the service's user name.
  void registered(const QString& user);

 Q_SIGNALS:
  void createAccountRequested();
  void forgotPasswordRequested();
  void proxySettingsRequested();
  // A sign-in that went around the proxy: the snack bar's text.
  void snackRequested(const QString& text);

 private:
  void _render();
  void _retranslate();
  const AppLocalizations& _texts() const;

  std::string _language;
  UrlLauncher _launcher;
  LoginModel _model;
  QLabel* _logo;
  QLabel* _tagline;
  QLineEdit* _user;
  QLineEdit* _password;
  QToolButton* _eye;
  QLabel* _error;
  QPushButton* _submit;
  QProgressBar* _spinner;
  QPushButton* _create;
  QPushButton* _forgot;
  QPushButton* _proxy;
  QPushButton* _privacy;
};

}  // namespace qb::app
