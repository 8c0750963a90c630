#pragma once

// The login page's widgets over its model: the two fields, the eye button,
// the error, "Log in" with its spinner, and the buttons to the sign-up,
// recovery, proxy and privacy pages. Each control's objectName is its
// element key.

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <string>

#include "app/runtime/uri_openers.hpp"
#include "app/ui/kit/brand_logo.hpp"
#include "app/ui/kit/busy_button.hpp"
#include "app/ui/kit/password_field.hpp"
#include "app/ui/kit/text_field.hpp"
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
  PasswordField* passwordField() const noexcept { return _password; }
  // The sign-up flow closed with the service's user name.
  void registered(const QString& user);

 Q_SIGNALS:
  void createAccountRequested();
  void forgotPasswordRequested();
  void proxySettingsRequested();
  // A sign-in that went around the proxy: the snack bar's text.
  void snackRequested(const QString& text);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void _render();
  void _retranslate();
  const AppLocalizations& _texts() const;

  std::string _language;
  UrlLauncher _launcher;
  LoginModel _model;
  BrandLogo* _logo;
  QLabel* _tagline;
  TextField* _user;
  PasswordField* _password;
  QLabel* _error;
  BusyButton* _submit;
  QPushButton* _create;
  QPushButton* _forgot;
  QPushButton* _proxy;
  QPushButton* _privacy;
  bool _shownOnce = false;
};

}  // namespace qb::app
