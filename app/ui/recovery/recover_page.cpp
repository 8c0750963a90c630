/*
 * Shows a recovery form and, after an accepted request, a confirmation in its place. Input goes to
 * RecoverModel, and each change it reports runs _render, which copies error, busy state and button
 * state back to the widgets. The move to the confirmation happens once and is not undone. The back
 * control and the button to the login page both leave through requestBack.
 */
#include "app/ui/recovery/recover_page.hpp"

#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include "app/ui/account/account_widgets.hpp"
#include "app/ui/kit/busy_button.hpp"
#include "app/ui/kit/text_field.hpp"

namespace qb::app {

RecoverPage::RecoverPage(AccountCalls calls, const AppLocalizations& texts, QWidget* parent)
    : QWidget(parent), _model(std::make_unique<RecoverModel>(std::move(calls))), _texts(&texts) {
  setObjectName(QStringLiteral("recoverScreen"));
  // Widgets first: setTexts writes to them and ends in _render, and their pointers are null until
  // _build has run.
  _build();
  _model->setOnChanged([this] { _render(); });
  setTexts(texts);
}

RecoverPage::~RecoverPage() { _model->close(); }

void RecoverPage::_build() {
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(24, 16, 24, 16);
  _title = new QLabel(this);
  _title->setObjectName(QStringLiteral("recoverTitle"));
  _title->setStyleSheet(QStringLiteral("font-size: 18pt; font-weight: 600;"));
  page->addLayout(titleRow(this, _title, [this] { requestBack(); }));
  _views = new QStackedWidget(this);
  page->addWidget(_views, 1);

  auto* before = new QWidget(_views);
  before->setObjectName(QStringLiteral("recoverForm"));
  auto* form = new QVBoxLayout(before);
  form->setContentsMargins(0, 0, 0, 0);
  _intro = wrappedLabel(before);
  _ident = new TextField({}, before);
  _ident->setObjectName(QStringLiteral("recoverIdent"));
  _ident->edit()->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoPredictiveText);
  _send = new BusyButton({}, before);
  _send->setObjectName(QStringLiteral("recoverSend"));
  _send->setFilled(true);
  form->addWidget(_intro);
  form->addWidget(_ident);
  form->addWidget(_send);
  form->addStretch();
  _views->addWidget(before);

  auto* after = new QWidget(_views);
  after->setObjectName(QStringLiteral("recoverSent"));
  auto* sent = new QVBoxLayout(after);
  auto* icon = new QLabel(after);
  icon->setPixmap(style()->standardIcon(QStyle::SP_DialogApplyButton).pixmap(48, 48));
  _sentLine = wrappedLabel(after);
  _sentLine->setObjectName(QStringLiteral("recoverSentLine"));
  _backToLogin = new QPushButton(after);
  _backToLogin->setObjectName(QStringLiteral("recoverBackToLogin"));
  _backToLogin->setProperty("filled", true);
  sent->addWidget(icon);
  sent->addWidget(_sentLine);
  sent->addWidget(_backToLogin);
  sent->addStretch();
  // Added second, so its index is 1, the number _render switches to.
  _views->addWidget(after);

  connect(_ident, &TextField::textEdited, this,
          [this](const QString& t) { _model->setIdentifier(t.toStdString()); });
  // The send key runs under the button's own condition.
  connect(_ident, &TextField::returnPressed, this, [this] { _model->send(); });
  connect(_send, &QPushButton::clicked, this, [this] { _model->send(); });
  connect(_backToLogin, &QPushButton::clicked, this, [this] { requestBack(); });
}

void RecoverPage::setTexts(const AppLocalizations& texts) {
  // Only the address is kept, because _render looks up error texts later; the object must outlive
  // that use.
  _texts = &texts;
  _title->setText(qs(texts.text("recoverPageTitle")));
  _intro->setText(qs(texts.text("recoverIntro")));
  _ident->setLabel(qs(texts.text("recoverIdentLabel")));
  _send->setText(qs(texts.text("recoverSendLabel")));
  _send->setBusyLabel(qs(texts.text("busyWorking")));
  _sentLine->setText(qs(texts.text("recoverSentLine")));
  _backToLogin->setText(qs(texts.text("accountBackToLogin")));
  // Puts an error already on display into the new language.
  _render();
}

void RecoverPage::_render() {
  const RecoverModel& m = *_model;
  const auto error = m.error();
  _ident->setError(error ? qs(_texts->text(*error)) : QString());
  _ident->setEnabled(!m.busy());
  // sendEnabled() is false while busy, so the second term keeps the button enabled then; a click
  // at that time does nothing, as send() tests the condition again.
  _send->setActionEnabled(m.sendEnabled() || m.busy());
  _send->setBusy(m.busy());
  // _render also runs on new texts and palette changes; without _sentShown each of those would
  // replay the fade and take the focus again.
  if (m.sent() && !_sentShown) {
    _sentShown = true;
    _views->setCurrentIndex(1);
    fadeIn(_views->currentWidget());
    _backToLogin->setFocus();
  }
}

void RecoverPage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) _render();
}

void RecoverPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Once the confirmation shows, the field is on the hidden view, so a later show leaves the focus
  // alone.
  if (!_sentShown) _ident->edit()->setFocus();
}

void RecoverPage::requestBack() {
  // A second press before the page is removed does nothing, so finished() is emitted once.
  if (_finished) return;
  _finished = true;
  _model->close();
  Q_EMIT finished();
}

}  // namespace qb::app
