/*
 * Builds two stacked views, the form and the scheduled view, and redraws both from
 * DeleteAccountModel. Input goes from the controls into the model, whose change callback runs
 * _render, which writes the state back to the controls. Since those writes can fire the controls'
 * own signals, values are compared before they are set, which ends the loop. Colours and icons are
 * made afresh only when the colour scheme differs from the one last applied. Leaving the page
 * closes the model before finished() is emitted.
 */
#include "app/ui/account/delete_account_page.hpp"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/ui/account/account_widgets.hpp"
#include "app/ui/kit/busy_button.hpp"
#include "app/ui/kit/card.hpp"
#include "app/ui/kit/kit_colors.hpp"
#include "app/ui/kit/kit_icons.hpp"
#include "app/ui/kit/password_field.hpp"

namespace qb::app {

namespace {

constexpr int kDeletePageIconSize = 48;

// Draws on a transparent square of `size` logical pixels, sharp on the
// screen's scale.
template <class Draw>
QPixmap deletePagePixmap(int size, qreal scale, Draw draw) {
  // The buffer is in device pixels while the drawing stays in logical ones: size 48 at scale 1.5
  // allocates 72 by 72 pixels, and with the ratio set the painter still works in a 48 by 48
  // square.
  QPixmap pixmap(QSize(size, size) * scale);
  pixmap.setDevicePixelRatio(scale);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  draw(p, static_cast<qreal>(size));
  return pixmap;
}

// A tick in a circle.
QPixmap deletePageTickIcon(const QColor& color, int size, qreal scale) {
  return deletePagePixmap(size, scale, [&](QPainter& p, qreal s) {
    // Pen and shape are fractions of the size, so the icon keeps its proportions. At size 28 the
    // pen is about 2.3 wide and the circle starts 2.24 from the edge, which leaves room for the
    // outer half of the stroke.
    p.setPen(QPen(color, s / 12, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawEllipse(QRectF(s * 0.08, s * 0.08, s * 0.84, s * 0.84));
    QPainterPath tick;
    tick.moveTo(s * 0.30, s * 0.52);
    tick.lineTo(s * 0.44, s * 0.66);
    tick.lineTo(s * 0.70, s * 0.38);
    p.drawPath(tick);
  });
}

// A calendar page with a cross on it.
QPixmap deletePageCalendarIcon(const QColor& color, qreal scale) {
  return deletePagePixmap(kDeletePageIconSize, scale, [&](QPainter& p, qreal s) {
    // At size 48 the pen is 3 wide. The frame is drawn first, then the header line, the two
    // binding marks across the top edge and the two strokes of the cross.
    p.setPen(QPen(color, s / 16, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawRoundedRect(QRectF(s * 0.12, s * 0.18, s * 0.76, s * 0.70), s * 0.08, s * 0.08);
    p.drawLine(QPointF(s * 0.12, s * 0.36), QPointF(s * 0.88, s * 0.36));
    p.drawLine(QPointF(s * 0.32, s * 0.10), QPointF(s * 0.32, s * 0.24));
    p.drawLine(QPointF(s * 0.68, s * 0.10), QPointF(s * 0.68, s * 0.24));
    p.drawLine(QPointF(s * 0.40, s * 0.50), QPointF(s * 0.60, s * 0.74));
    p.drawLine(QPointF(s * 0.60, s * 0.50), QPointF(s * 0.40, s * 0.74));
  });
}

// 8-bit alpha in place of the colour's own.
QString deletePageCss(std::uint32_t argb, std::uint32_t alpha = 0xFF) {
  // The mask removes the colour's own alpha so the new one does not mix with it: 0xFF112233 with
  // alpha 0x61 becomes 0x61112233.
  return cssColor((alpha << 24) | (argb & 0x00FFFFFFu));
}

}  // namespace

DeleteAccountPage::DeleteAccountPage(AccountCalls calls, const AppLocalizations& texts, QWidget* parent)
    : QWidget(parent), _model(std::make_unique<DeleteAccountModel>(std::move(calls))), _texts(&texts) {
  // The order matters: _render touches the widgets of both views, so _build comes before the
  // callback is set, and setTexts comes last because it fills the labels and does the first
  // render.
  setObjectName(QStringLiteral("deleteAccountScreen"));
  _build();
  _model->setOnChanged([this] { _render(); });
  setTexts(texts);
}

// Closed before the members and child widgets go, so a late answer cannot render into a page being
// torn down. After requestBack this second close has no effect.
DeleteAccountPage::~DeleteAccountPage() { _model->close(); }

void DeleteAccountPage::_build() {
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(24, 16, 24, 16);
  _title = new QLabel(this);
  _title->setObjectName(QStringLiteral("deleteTitle"));
  _title->setStyleSheet(QStringLiteral("font-size: 18pt; font-weight: 600;"));
  page->addLayout(titleRow(this, _title, [this] { requestBack(); }));
  _views = new QStackedWidget(this);
  _views->setObjectName(QStringLiteral("deleteViews"));
  page->addWidget(_views, 1);
  // The order of these two calls fixes the stack's indexes: the form is 0 and the scheduled view
  // is 1, as _render expects.
  _buildForm();
  _buildScheduled();
}

void DeleteAccountPage::_buildForm() {
  auto* body = new QWidget(_views);
  body->setObjectName(QStringLiteral("deleteForm"));
  auto* form = new QVBoxLayout(body);
  form->setContentsMargins(0, 0, 0, 0);
  form->setSpacing(12);
  _cancelledCard = new Card(body);
  _cancelledCard->setObjectName(QStringLiteral("deleteCancelledCard"));
  auto* cardRow = new QHBoxLayout;
  _cancelledIcon = new QLabel(_cancelledCard);
  _cancelledLine = wrappedLabel(_cancelledCard);
  _cancelledLine->setObjectName(QStringLiteral("deleteCancelledLine"));
  cardRow->addWidget(_cancelledIcon, 0, Qt::AlignTop);
  cardRow->addWidget(_cancelledLine, 1);
  _cancelledCard->body()->addLayout(cardRow);
  // Starts hidden; _render shows it while the model reports an accepted cancellation.
  _cancelledCard->hide();
  _explanation = wrappedLabel(body);
  _explanation->setObjectName(QStringLiteral("deleteExplanation"));
  _password = new PasswordField({}, body);
  _password->setObjectName(QStringLiteral("deletePassword"));
  // A check box's own text does not wrap: the box stands before a label
  // that does.
  auto* ackRow = new QHBoxLayout;
  _ack = new QCheckBox(body);
  _ack->setObjectName(QStringLiteral("deleteAck"));
  _ackLabel = wrappedLabel(body);
  _ackLabel->setObjectName(QStringLiteral("deleteAckLabel"));
  // A plain label does not emit clicks, so its mouse events are watched in eventFilter.
  _ackLabel->installEventFilter(this);
  ackRow->addWidget(_ack, 0, Qt::AlignTop);
  ackRow->addWidget(_ackLabel, 1);
  _formError = errorLabel(body, "deleteFormError");
  _submit = new BusyButton({}, body);
  _submit->setObjectName(QStringLiteral("deleteSubmit"));
  form->addWidget(_cancelledCard);
  form->addWidget(_explanation);
  form->addWidget(_password);
  form->addLayout(ackRow);
  form->addWidget(_formError);
  form->addWidget(_submit);
  form->addStretch();
  _views->addWidget(body);

  connect(_password, &TextField::textEdited, this,
          [this](const QString& t) { _model->setPassword(t.toStdString()); });
  connect(_password, &PasswordField::obscuredChanged, this,
          [this](bool obscured) { _model->setPasswordHidden(obscured); });
  connect(_ack, &QCheckBox::toggled, this, [this](bool on) {
    // setChecked in _render also fires toggled. By then the model already holds the value, so the
    // test stops a second change and another render.
    if (on != _model->acknowledged()) _model->setAcknowledged(on);
  });
  connect(_submit, &QPushButton::clicked, this, [this] { _model->requestDeletion(); });
}

void DeleteAccountPage::_buildScheduled() {
  auto* body = new QWidget(_views);
  body->setObjectName(QStringLiteral("deleteScheduled"));
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  _scheduledIcon = new QLabel(body);
  _scheduledIcon->setObjectName(QStringLiteral("deleteScheduledIcon"));
  _dateLine = wrappedLabel(body);
  _dateLine->setObjectName(QStringLiteral("deleteDateLine"));
  _dateLine->setStyleSheet(QStringLiteral("font-size: 14pt; font-weight: 600;"));
  _mailNote = wrappedLabel(body);
  _mailNote->setObjectName(QStringLiteral("deleteMailNote"));
  _scheduledError = errorLabel(body, "deleteScheduledError");
  _cancel = new BusyButton({}, body);
  _cancel->setObjectName(QStringLiteral("deleteCancelButton"));
  column->addWidget(_scheduledIcon, 0, Qt::AlignHCenter);
  // The spelled-out element type is needed because the list mixes QLabel and BusyButton pointers,
  // from which no common type can be deduced.
  for (QWidget* w : std::initializer_list<QWidget*>{_dateLine, _mailNote, _scheduledError, _cancel})
    column->addWidget(w);
  column->addStretch();
  _views->addWidget(body);
  connect(_cancel, &QPushButton::clicked, this, [this] { _model->cancelDeletion(); });
}

void DeleteAccountPage::setTexts(const AppLocalizations& texts) {
  // Only the address is kept, and later renders read through it, so `texts` must live until the
  // next setTexts or the end of the page.
  _texts = &texts;
  _title->setText(qs(texts.text("deletePageTitle")));
  _cancelledLine->setText(qs(texts.text("deletePageCancelledLine")));
  _explanation->setText(qs(texts.text("deletePageExplanation")));
  _password->setLabel(qs(texts.text("registerPasswordLabel")));
  _password->setHint(qs(texts.text("deletePagePasswordHelp")));
  _password->setEyeTooltip(qs(texts.text("accountShowPassword")));
  _ackLabel->setText(qs(texts.text("deletePageAckLabel")));
  _ack->setAccessibleName(_ackLabel->text());
  _submit->setText(qs(texts.text("deletePageTitle")));
  _submit->setBusyLabel(qs(texts.text("busyWorking")));
  _mailNote->setText(qs(texts.text("deletePageMailNote")));
  _cancel->setText(qs(texts.text("deletePageCancelLabel")));
  _cancel->setBusyLabel(qs(texts.text("busyWorking")));
  // Error texts and the date line are not set above; they depend on the model's state, so a render
  // puts them into the new language.
  _render();
}

void DeleteAccountPage::_restyle() {
  const ColorScheme scheme = schemeOf(palette());
  // _render calls this for every model change, even a typed character, so an unchanged scheme
  // returns before any pixmap or style sheet is rebuilt.
  if (_styled == scheme) return;
  _styled = scheme;
  const ThemeColors& c = kitColors(palette());
  const qreal scale = devicePixelRatioF();
  _cancelledIcon->setPixmap(deletePageTickIcon(QColor::fromRgba(c.primary), 28, scale));
  _scheduledIcon->setPixmap(deletePageCalendarIcon(QColor::fromRgba(c.error), scale));
  _password->setLeadingIcon(kitIcon(KitIcon::lock, QColor::fromRgba(c.onSurfaceVariant)));
  const QString big = QStringLiteral("min-height: 52px; font-size: 16pt; font-weight: 600;");
  // The disabled colours are onSurface at reduced alpha: 0x1F is 31 of 255, about 12 %, for the
  // background, and 0x61 is 97 of 255, about 38 %, for the text.
  _submit->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %2; %5 }"
                                        "QPushButton:disabled { background-color: %3; color: %4; }")
                             .arg(deletePageCss(c.error), deletePageCss(c.onError),
                                  deletePageCss(c.onSurface, 0x1F), deletePageCss(c.onSurface, 0x61), big));
  _cancel->setStyleSheet(QStringLiteral("QPushButton { background-color: transparent; color: %1;"
                                        " border: 1px solid %2; %4 }"
                                        "QPushButton:disabled { color: %3; }")
                             .arg(deletePageCss(c.primary), deletePageCss(c.onSurfaceVariant),
                                  deletePageCss(c.onSurface, 0x61), big));
}

// Copies the model's whole state into the widgets of both views, the hidden one included, so it
// can be called at any time after _build. The stack is switched last, when the view to be shown is
// already up to date.
void DeleteAccountPage::_render() {
  const DeleteAccountModel& m = *_model;
  const AppLocalizations& texts = *_texts;
  _restyle();
  const bool busy = m.busy();
  _cancelledCard->setVisible(m.cancelled());
  // The field is the model's text as typed; the model only ever empties it
  // (an accepted request), and no copy of the text is made to compare.
  if (m.password().empty() && !_password->text().isEmpty()) _password->setText({});
  // Setting the field may report the change back through obscuredChanged; the comparison makes the
  // nested render find nothing to do.
  if (_password->obscured() != m.passwordHidden()) _password->setObscured(m.passwordHidden());
  const auto passwordError = m.passwordError();
  _password->setError(passwordError ? qs(texts.text(*passwordError)) : QString());
  _password->setEnabled(!busy);
  if (_ack->isChecked() != m.acknowledged()) _ack->setChecked(m.acknowledged());
  _ack->setEnabled(!busy);
  _ackLabel->setEnabled(!busy);
  // deleteEnabled() is false during a call, so the second term keeps the action on while this
  // button's own request runs. A press in that time still does nothing, as requestDeletion tests
  // deleteEnabled() itself.
  _submit->setActionEnabled(m.deleteEnabled() || (busy && !m.scheduledView()));
  _submit->setBusy(busy && !m.scheduledView());
  // The model has a single form error. It goes to the label of the view in front, here or in the
  // scheduled view below, and the other label gets none.
  showError(_formError, m.scheduledView() ? std::nullopt : m.formError(), texts);

  const auto date = m.dateText();
  _dateLine->setText(date ? qs(texts.format("deletePageDateLine", {{"date", *date}})) : QString());
  _dateLine->setVisible(date.has_value());
  _mailNote->setVisible(m.mailNoteShown());
  showError(_scheduledError, m.scheduledView() ? m.formError() : std::nullopt, texts);
  _cancel->setActionEnabled(m.cancelEnabled() || (busy && m.scheduledView()));
  // One busy flag serves both calls; the view tells which is running, since a request starts from
  // the form and a cancellation from the scheduled view.
  _cancel->setBusy(busy && m.scheduledView());

  // Runs only when the view really changes. Otherwise each render would restart the fade and pull
  // the focus away from the control in use.
  if (m.scheduledView() != _scheduledShown) {
    _scheduledShown = m.scheduledView();
    _views->setCurrentIndex(_scheduledShown ? 1 : 0);
    fadeIn(_views->currentWidget());
    if (_scheduledShown)
      _cancel->setFocus();
    else
      _password->edit()->setFocus();
  }
}

void DeleteAccountPage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The new palette may mean another colour scheme; _render starts with _restyle, which decides
  // that.
  if (event->type() == QEvent::PaletteChange) _render();
}

bool DeleteAccountPage::eventFilter(QObject* watched, QEvent* event) {
  // Toggling the box sends toggled on to the model, just as a click on the box would. While a call
  // runs the box is disabled and the click is left to the default handling.
  if (watched == _ackLabel && event->type() == QEvent::MouseButtonRelease && _ack->isEnabled()) {
    _ack->toggle();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void DeleteAccountPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The form opens ready for typing. In the scheduled view the focus stays where _render put it,
  // on the cancel button.
  if (!_scheduledShown) _password->edit()->setFocus();
}

void DeleteAccountPage::requestBack() {
  // Back can be asked for more than once, for example by Escape after the button; the flag keeps
  // finished() to a single emission.
  if (_finished) return;
  _finished = true;
  _model->close();
  // The typed password goes with the page.
  _password->setText({});
  // Emitted last, because the receiver takes the page away and nothing here should touch it
  // afterwards.
  Q_EMIT finished();
}

}  // namespace qb::app
