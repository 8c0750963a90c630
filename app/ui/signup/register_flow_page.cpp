/*
 * Shows the sign-up flow as a stack of three step pages over a RegisterFlowModel, which holds the
 * form and the progress. Control runs in a circle: a widget's signal calls the model, the model
 * reports a change, and _render draws the page again from the model. Texts that depend only on the
 * language are set in setTexts, which ends in the same _render. The back action and the buttons of
 * the last two steps leave through _finish, which closes the model and reports the result a single
 * time.
 */
#include "app/ui/signup/register_flow_page.hpp"

#include <QCheckBox>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <utility>

#include "app/ui/account/account_widgets.hpp"
#include "app/ui/account/legal_links.hpp"
#include "app/ui/kit/busy_button.hpp"
#include "app/ui/kit/kit_colors.hpp"
#include "app/ui/kit/onb_progress.hpp"
#include "app/ui/kit/password_field.hpp"
#include "app/ui/kit/text_field.hpp"

namespace qb::app {

RegisterFlowPage::RegisterFlowPage(AccountCalls calls, std::function<void()> onSignedIn, UrlLauncher launcher,
                                   const AppLocalizations& texts, QWidget* parent)
    : QWidget(parent),
      _model(std::make_unique<RegisterFlowModel>(std::move(calls), std::move(onSignedIn))),
      _launcher(std::move(launcher)),
      _texts(&texts) {
  setObjectName(QStringLiteral("registerFlow"));
  // The order matters: setTexts and _render use the widgets that _build creates, and _build
  // already reads _texts and _launcher. The closing setTexts also does the first drawing. The
  // texts are kept by pointer, so they must outlive the page or be replaced through setTexts.
  _build();
  _model->setOnChanged([this] { _render(); });
  setTexts(texts);
}

// Covers a page destroyed without _finish: a registration answered later then starts no sign-in.
RegisterFlowPage::~RegisterFlowPage() { _model->close(); }

void RegisterFlowPage::_build() {
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(24, 16, 24, 16);
  _title = new QLabel(this);
  _title->setObjectName(QStringLiteral("registerTitle"));
  _title->setStyleSheet(QStringLiteral("font-size: 18pt; font-weight: 600;"));
  // The title's back button takes the same road as requestBack, so it too is refused while a call
  // is running.
  page->addLayout(titleRow(this, _title, [this] { requestBack(); }));

  _header = new OnbProgressBar(42, {}, *_texts, this);
  page->addWidget(_header);

  // The pages must be added in the order of RegisterStep, account 0, created 1, done 2, because
  // _render uses the step's number as the stack index.
  _steps = new QStackedWidget(this);
  page->addWidget(_steps, 1);

  // The account form.
  auto* account = new QWidget(_steps);
  account->setObjectName(QStringLiteral("accountStep"));
  auto* form = new QVBoxLayout(account);
  form->setContentsMargins(0, 0, 0, 0);
  _intro = wrappedLabel(account);
  form->addWidget(_intro);
  _email = new TextField({}, account);
  _email->setObjectName(QStringLiteral("registerEmail"));
  _username = new TextField({}, account);
  _username->setObjectName(QStringLiteral("registerUsername"));
  _password = new PasswordField({}, account);
  _password->setObjectName(QStringLiteral("registerPassword"));
  // The cast gives the braced list one element type, without which the loop would not compile.
  for (TextField* f : {_email, _username, static_cast<TextField*>(_password)}) form->addWidget(f);
  _referralToggle = new QToolButton(account);
  _referralToggle->setObjectName(QStringLiteral("registerReferralToggle"));
  _referralToggle->setCheckable(true);
  _referralToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  // Arrow and hidden field start out matching the unchecked toggle; the toggled handler below
  // keeps them together.
  _referralToggle->setArrowType(Qt::RightArrow);
  form->addWidget(_referralToggle);
  _referral = new TextField({}, account);
  _referral->setObjectName(QStringLiteral("registerReferral"));
  _referral->setMaxLength(32, false);
  _referral->hide();
  form->addWidget(_referral);
  _terms = new QCheckBox(account);
  _terms->setObjectName(QStringLiteral("registerTerms"));
  form->addWidget(_terms);
  _termsError = errorLabel(account, "registerTermsError");
  form->addWidget(_termsError);
  _newsletter = new QCheckBox(account);
  _newsletter->setObjectName(QStringLiteral("registerNewsletter"));
  form->addWidget(_newsletter);
  _formError = errorLabel(account, "registerFormError");
  form->addWidget(_formError);
  _submit = new BusyButton({}, account);
  _submit->setObjectName(QStringLiteral("registerSubmit"));
  _submit->setFilled(true);
  form->addWidget(_submit);
  _legal = new LegalLinks(_launcher, account);
  form->addWidget(_legal);
  form->addStretch();
  _steps->addWidget(account);

  // Created, not signed in.
  auto* created = new QWidget(_steps);
  created->setObjectName(QStringLiteral("createdStep"));
  auto* createdBox = new QVBoxLayout(created);
  auto* createdIcon = new QLabel(created);
  createdIcon->setPixmap(style()->standardIcon(QStyle::SP_DialogApplyButton).pixmap(48, 48));
  createdBox->addWidget(createdIcon);
  _createdLine = wrappedLabel(created);
  _backToLogin = new QPushButton(created);
  _backToLogin->setObjectName(QStringLiteral("registerBackToLogin"));
  _backToLogin->setProperty("filled", true);
  createdBox->addWidget(_createdLine);
  createdBox->addWidget(_backToLogin);
  createdBox->addStretch();
  _steps->addWidget(created);

  // Created and signed in.
  auto* done = new QWidget(_steps);
  done->setObjectName(QStringLiteral("doneStep"));
  auto* doneBox = new QVBoxLayout(done);
  _doneLine = wrappedLabel(done);
  _start = new QPushButton(done);
  _start->setObjectName(QStringLiteral("registerStart"));
  _start->setProperty("filled", true);
  doneBox->addWidget(_doneLine);
  doneBox->addWidget(_start);
  doneBox->addStretch();
  _steps->addWidget(done);

  // The fields own their text and the model gets a copy on each edit. _render does not write it
  // back, so the redraw after each key leaves the text being typed alone.
  connect(_email, &TextField::textEdited, this,
          [this](const QString& t) { _model->setEmail(t.toStdString()); });
  connect(_username, &TextField::textEdited, this,
          [this](const QString& t) { _model->setUsername(t.toStdString()); });
  connect(_password, &TextField::textEdited, this,
          [this](const QString& t) { _model->setPassword(t.toStdString()); });
  connect(_referral, &TextField::textEdited, this,
          [this](const QString& t) { _model->setReferrer(t.toStdString()); });
  connect(_password, &PasswordField::obscuredChanged, this, [this](bool obscured) {
    // The signal carries a state but the model can only toggle, so it toggles just when the two
    // differ. If the field becomes readable while the model still says hidden, one toggle brings
    // them together; toggling without the test could turn a matching state round.
    if (obscured != _model->passwordHidden()) _model->togglePasswordHidden();
  });
  // Enter in these two fields moves on to the next one instead of sending the form.
  connect(_email, &TextField::returnPressed, this, [this] { _username->edit()->setFocus(); });
  connect(_username, &TextField::returnPressed, this, [this] { _password->edit()->setFocus(); });
  // Folding the referral field away hides it but keeps its text, which is still sent with the
  // form.
  connect(_referralToggle, &QToolButton::toggled, this, [this](bool open) {
    _referral->setVisible(open);
    _referralToggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
  });
  connect(_terms, &QCheckBox::toggled, this, [this](bool on) { _model->setTermsAccepted(on); });
  connect(_newsletter, &QCheckBox::toggled, this, [this](bool on) { _model->setNewsletter(on); });
  // The texts are read at the click, so the form goes out in the language shown then, even after a
  // language switch.
  connect(_submit, &QPushButton::clicked, this, [this] { _model->submit(*_texts); });
  // The name travels with the finished signal, and the root view passes it to the login page.
  connect(_backToLogin, &QPushButton::clicked, this,
          [this] { _finish(QString::fromStdString(_model->backToLogin())); });
  // An empty result, as the account is already signed in and the login page needs no name.
  connect(_start, &QPushButton::clicked, this, [this] { _finish({}); });
}

// May be called again while the page is open, as the root view does when the language changes.
// Input and step stay as they are.
void RegisterFlowPage::setTexts(const AppLocalizations& texts) {
  _texts = &texts;
  _title->setText(qs(texts.text("registerPageTitle")));
  _intro->setText(qs(texts.text("registerIntro")));
  _email->setLabel(qs(texts.text("registerEmailLabel")));
  _username->setLabel(qs(texts.text("registerUsernameLabel")));
  _username->setHint(qs(texts.text("registerUsernameHelp")));
  _password->setLabel(qs(texts.text("registerPasswordLabel")));
  _password->setHint(qs(texts.text("registerPasswordHelp")));
  _password->setEyeTooltip(qs(texts.text("accountShowPassword")));
  _referralToggle->setText(qs(texts.text("registerReferralTitle")));
  _referral->setLabel(qs(texts.text("registerReferralLabel")));
  _terms->setText(qs(texts.text("registerTermsLabel")));
  _newsletter->setText(qs(texts.text("registerNewsletterLabel")));
  _submit->setText(qs(texts.text("registerSubmitLabel")));
  _submit->setBusyLabel(qs(texts.text("busyWorking")));
  _legal->setTexts(texts);
  _header->dial()->setLocalizations(texts);
  _createdLine->setText(qs(texts.text("registerCreatedLine")));
  _backToLogin->setText(qs(texts.text("accountBackToLogin")));
  _start->setText(qs(texts.text("registerStart")));
  // Last, because the header title, the errors and the done line depend on both language and
  // state. The model keeps errors as text keys, so those already on show change language too.
  _render();
}

// Safe to repeat at any time in the sense that it only reads the model; each setter, each answer
// and each language change ends up here.
void RegisterFlowPage::_render() {
  const RegisterFlowModel& m = *_model;
  const AppLocalizations& texts = *_texts;
  if (const auto header = m.header()) {
    _header->show();
    _header->setTitle(qs(texts.text(header->title)));
    _header->setPercentage(header->percent);
  } else {
    _header->hide();
  }
  styleTextButton(_referralToggle);
  // Inputs stay locked through both the registration and the sign-in. The sign-in reads the
  // password from the model again, so an edit in between would send another one than was
  // registered.
  const bool busy = m.busy();
  for (QWidget* w :
       std::initializer_list<QWidget*>{_email, _username, _password, _referral, _terms, _newsletter})
    w->setEnabled(!busy);
  // The names are the service's form fields, not the widgets' names. Without an error an empty
  // string is set, which replaces the message of an earlier attempt.
  _email->setError(m.fieldError("mail") ? qs(texts.text(*m.fieldError("mail"))) : QString());
  _username->setError(m.fieldError("username") ? qs(texts.text(*m.fieldError("username"))) : QString());
  _password->setError(m.fieldError("pass1") ? qs(texts.text(*m.fieldError("pass1"))) : QString());
  showError(_termsError, m.fieldError("terms"), texts);
  showError(_formError, m.formError(), texts);
  // The button gets readiness and busy separately, so it can show its busy label; the model itself
  // refuses a second submit.
  _submit->setActionEnabled(m.ready());
  _submit->setBusy(busy);
  _doneLine->setText(qs(m.doneLine(texts)));
  // Only when the step changes. This function runs on each key typed, and without the test the
  // page would fade in again and the focus would be moved every time.
  if (m.step() != _shownStep) {
    _shownStep = m.step();
    _steps->setCurrentIndex(static_cast<int>(_shownStep));
    fadeIn(_steps->currentWidget());
    // The step's one button takes the focus.
    if (_shownStep == RegisterStep::created) _backToLogin->setFocus();
    if (_shownStep == RegisterStep::done) _start->setFocus();
  }
}

void RegisterFlowPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The first keys typed go to the first field, also before the window
  // manager has handed the window the focus.
  if (std::exchange(_shownOnce, true)) return;
  if (_shownStep == RegisterStep::account) _email->edit()->setFocus(Qt::OtherFocusReason);
}

void RegisterFlowPage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Styling done in _render, such as that of the referral toggle, is applied again under the new
  // palette.
  if (event->type() == QEvent::PaletteChange) _render();
}

bool RegisterFlowPage::requestBack() {
  // The outer optional is empty while a call is running: the page stays and the caller gets false.
  // Otherwise the inner one is the result, so the `created` step hands on the account name and the
  // other two an empty string.
  const auto result = _model->back();
  if (!result) return false;
  _finish(result->has_value() ? QString::fromStdString(**result) : QString());
  return true;
}

void RegisterFlowPage::_finish(const QString& result) {
  // A second click, or a back action after a button, must not report twice, as the receiver takes
  // the page off its stack on this signal.
  if (_finished) return;
  _finished = true;
  // Closed before the signal, so an answer arriving later no longer reaches the model. The signal
  // comes last because its receiver may remove the page.
  _model->close();
  Q_EMIT finished(result);
}

}  // namespace qb::app
