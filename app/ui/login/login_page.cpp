/*
 * Lays out the sign-in page and ties its widgets to a LoginModel that holds the state. Typing goes
 * from the fields into the model, the model calls onChanged, and _render() copies the model's
 * state back to the widgets. Return in the password field and the submit button both end in the
 * model's submit(). The links for an account, a forgotten password and the proxy only emit signals
 * for the owner of the page to act on. A change of language runs _retranslate(), which sets the
 * fixed texts and then renders.
 */
#include "app/ui/login/login_page.hpp"

#include <QHBoxLayout>
#include <QShowEvent>
#include <QVBoxLayout>
#include <utility>

#include "app/about/licenses.hpp"
#include "app/ui/kit/kit_colors.hpp"
#include "app/ui/kit/text_button.hpp"

namespace qb::app {

namespace {

// A string_view need not end in a null character, so the length is passed along instead of being
// searched for.
QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

// An empty `launcher` is replaced by the one from makeUrlLauncher(), so the privacy link has
// something to call. The labels start out empty and get their texts from _retranslate() at the
// end.
LoginPage::LoginPage(AppActions& actions, std::string language, std::function<void()> onLoggedIn,
                     UrlLauncher launcher, QWidget* parent)
    : QWidget(parent),
      _language(std::move(language)),
      _launcher(launcher ? std::move(launcher) : makeUrlLauncher()),
      _model(actions, std::move(onLoggedIn)),
      _logo(new BrandLogo(64, this)),
      _tagline(new QLabel(this)),
      _user(new TextField({}, this)),
      _password(new PasswordField({}, this)),
      _error(new QLabel(this)),
      _submit(new BusyButton({}, this)),
      _create(new QPushButton(this)),
      _forgot(new QPushButton(this)),
      _proxy(new QPushButton(this)),
      _privacy(new QPushButton(this)) {
  setObjectName(QStringLiteral("login"));
  _logo->setObjectName(QStringLiteral("brandLogo"));
  _tagline->setObjectName(QStringLiteral("loginTagline"));
  _tagline->setAlignment(Qt::AlignCenter);
  // The keys name the line edits, where a user types.
  _user->edit()->setObjectName(QStringLiteral("loginUsername"));
  _password->edit()->setObjectName(QStringLiteral("loginPassword"));
  _password->eyeAction()->setObjectName(QStringLiteral("loginShowPassword"));
  _error->setObjectName(QStringLiteral("loginError"));
  _error->setWordWrap(true);
  _submit->setObjectName(QStringLiteral("loginSubmit"));
  _submit->setFilled(true);
  _submit->spinner()->setObjectName(QStringLiteral("loginSpinner"));
  _create->setObjectName(QStringLiteral("loginCreateAccount"));
  _forgot->setObjectName(QStringLiteral("loginForgotPassword"));
  _proxy->setObjectName(QStringLiteral("loginProxySettings"));
  _privacy->setObjectName(QStringLiteral("privacyPolicy"));
  for (auto* link : {_create, _forgot, _proxy, _privacy}) {
    link->setCursor(Qt::PointingHandCursor);
    styleTextButton(link);
  }

  auto* column = new QVBoxLayout;
  column->addWidget(_logo, 0, Qt::AlignHCenter);
  column->addWidget(_tagline);
  column->addWidget(_user);
  column->addWidget(_password);
  column->addWidget(_error);
  column->addWidget(_submit);
  auto* pair = new QHBoxLayout;
  pair->addWidget(_create, 1);
  pair->addWidget(_forgot, 1);
  column->addLayout(pair);
  column->addWidget(_proxy);
  column->addWidget(_privacy);
  column->addStretch(1);
  // At most 400 pixels wide, centred.
  auto* frame = new QWidget(this);
  // The stretches 1, 4 and 1 give the frame about two thirds of the width until it reaches its
  // maximum: near 320 in a row of 480, but 400 in a row of 1200, where the rest is shared by both
  // sides.
  frame->setMaximumWidth(400);
  frame->setLayout(column);
  auto* outer = new QHBoxLayout(this);
  outer->addStretch(1);
  outer->addWidget(frame, 4);
  outer->addStretch(1);

  // textEdited reports only what the user types, so text set by code does not come back into the
  // model this way.
  QObject::connect(_user, &TextField::textEdited, this,
                   [this](const QString& t) { _model.setUser(t.toStdString()); });
  QObject::connect(_password, &TextField::textEdited, this,
                   [this](const QString& t) { _model.setPassword(t.toStdString()); });
  // Return in the name field only moves on to the password; there it submits, and the model
  // ignores that while a field is still missing.
  QObject::connect(_user, &TextField::returnPressed, this, [this] { _password->edit()->setFocus(); });
  QObject::connect(_password, &TextField::returnPressed, this, [this] { _model.submit(); });
  QObject::connect(_password, &PasswordField::obscuredChanged, this, [this](bool obscured) {
    // Toggling the model renders the page, which sets the field's state again. The comparison
    // keeps a report of the model's own value from flipping it back.
    if (obscured != _model.obscured()) _model.toggleObscured();
  });
  QObject::connect(_submit, &QPushButton::clicked, this, [this] { _model.submit(); });
  QObject::connect(_create, &QPushButton::clicked, this, [this] {
    if (!_model.busy()) Q_EMIT createAccountRequested();
  });
  QObject::connect(_forgot, &QPushButton::clicked, this, [this] { Q_EMIT forgotPasswordRequested(); });
  QObject::connect(_proxy, &QPushButton::clicked, this, [this] { Q_EMIT proxySettingsRequested(); });
  QObject::connect(_privacy, &QPushButton::clicked, this, [this] {
    try {
      // The language is read at the click, so the policy's address follows a change made since the
      // page was built.
      _launcher(privacyPolicyUri(_language));
    } catch (...) {
      // No browser to open it: nothing else to do on this page.
    }
  });
  // These are set once the widgets exist, since each call reaches into them; the first render
  // comes from _retranslate() below.
  _model.onChanged = [this] { _render(); };
  _model.onFocusPassword = [this] { _password->edit()->setFocus(); };
  _model.onBypassed = [this](const LoginAnswer& answer) {
    if (auto text = loginBypassText(_texts(), answer)) Q_EMIT snackRequested(qs(*text));
  };
  _retranslate();
}

const AppLocalizations& LoginPage::_texts() const { return lookupAppLocalizations(_language); }

// An error on show changes its language too, because _render() builds its text anew from the value
// the model keeps.
void LoginPage::setLanguage(const std::string& language) {
  _language = language;
  _retranslate();
}

void LoginPage::registered(const QString& user) {
  // _render() does not write the name field, so it is filled here; the model needs its own call
  // because setText() does not emit textEdited. That call also moves the focus to the password.
  _user->setText(user);
  _model.registered(user.toStdString());
}

void LoginPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The first keys typed go to the user name, also before the window
  // manager has handed the window the focus.
  if (std::exchange(_shownOnce, true)) return;
  _user->edit()->setFocus(Qt::OtherFocusReason);
}

void LoginPage::_retranslate() {
  const auto& t = _texts();
  _tagline->setText(qs(t.text("loginTagline")));
  _user->setLabel(qs(t.text("loginUsername")));
  _password->setLabel(qs(t.text("loginPassword")));
  _password->setEyeTooltip(qs(t.text("loginShowPassword")));
  _create->setText(qs(t.text("loginCreateAccount")));
  _forgot->setText(qs(t.text("loginForgotPassword")));
  _proxy->setText(qs(t.text("proxySettingsTitle")));
  _privacy->setText(qs(t.text("privacyPolicy")));
  // The submit button's label and the error text are missing above because _render() sets them.
  _render();
}

// Runs after each change in the model, so also while the user types. It leaves the text of both
// fields alone and can be repeated at any time.
void LoginPage::_render() {
  const auto& t = _texts();
  const bool busy = _model.busy();
  _password->setObscured(_model.obscured());
  // Readiness and busy are passed on separately: a form that is filled in stays ready while its
  // sign-in runs.
  _submit->setActionEnabled(_model.ready());
  _submit->setBusy(busy);
  _submit->setText(qs(t.text("loginSubmit")));
  _submit->setBusyLabel(qs(t.text("loginSubmit")));
  _create->setEnabled(!busy);
  const auto& error = _model.error();
  _error->setText(error ? qs(loginErrorText(t, *error)) : QString());
  _error->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(kitColors(palette()).error)));
  _error->setVisible(error.has_value());
}

}  // namespace qb::app
