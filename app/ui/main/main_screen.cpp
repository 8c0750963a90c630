/*
 * Builds the main screen and keeps it in step with the values brought to it. setView, setSpeed and
 * setFacts store what they get; on a visible screen _relayout then picks the sizes and _render
 * fills the parts, while a hidden one only notes in _behind that showEvent has to catch up. The
 * parts are made once, in the constructor, and _arrange moves them into a new container when the
 * layout changes between one and two columns. Presses go the other way: they are checked against
 * the present view and then passed to AppActions.
 */
#include "app/ui/main/main_screen.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>
#include <utility>

#include "app/ui/kit/brand_logo.hpp"
#include "app/ui/kit/kit_colors.hpp"
#include "app/ui/kit/snack_bar.hpp"
#include "app/ui/kit/text_button.hpp"
#include "app/ui/kit/tune_button.hpp"
#include "app/ui/main/account_panel.hpp"
#include "app/ui/main/connect_button.hpp"
#include "app/ui/main/speed_card.hpp"
#include "app/ui/main/status_block_view.hpp"
#include "app/ui/main/status_texts.hpp"

namespace qb::app {

namespace {

QString screenQs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

constexpr int kTopBarHeight = 56;
constexpr int kLogoHeight = 30;
constexpr int kColumnSpacing = 16;
constexpr int kUpdateIconSize = 24;

// The dialog's answers as ModalOverlay results; 0 is "closed otherwise".
constexpr int kAnswerYes = 1;
constexpr int kAnswerNo = 2;

// Stands in until a first snapshot arrives. It is static because callers keep the reference.
const ConnectionViewState& emptyView() {
  static const ConnectionViewState view;
  return view;
}

// The update notice's "system_update_alt" icon: an arrow down into a tray.
QPixmap updateIcon(const QColor& color, qreal ratio) {
  // 24 logical pixels at a ratio of 1.5 make 36 physical ones; the strokes below stay in the
  // 24-unit grid.
  QPixmap pixmap(QSize(kUpdateIconSize, kUpdateIconSize) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawLine(QPointF(12, 3), QPointF(12, 14));
  p.drawPolyline(QPolygonF({QPointF(7.5, 10), QPointF(12, 14.5), QPointF(16.5, 10)}));
  p.drawPolyline(QPolygonF({QPointF(4, 13), QPointF(4, 20), QPointF(20, 20), QPointF(20, 13)}));
  return pixmap;
}

QLabel* plainLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  // Texts carry outside data (a proxy's address, a server's name): never
  // read as markup.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

}  // namespace

// The initializers read members set before them: _texts needs _language, and _question needs _view
// for its first offer. Members are initialized in the order the class declares them, so that order
// has to be kept.
MainScreen::MainScreen(AppActions& actions, std::string language, ViewSnapshot view, UriOpener opener,
                       QWidget* parent)
    : QWidget(parent),
      _actions(actions),
      _language(std::move(language)),
      _texts(&lookupAppLocalizations(_language)),
      _opener(std::move(opener)),
      _view(std::move(view)),
      _question(RestrictedQuestion::Calls{
                    [this](const RestrictedOffer& offer, RestrictedQuestion::Answered answered) {
                      return _openRestricted(offer, std::move(answered));
                    },
                    [this] { _actions.connectRestricted(); }, [this] { _actions.declineRestricted(); }},
                _view ? _view->offer : std::nullopt),
      _proxyNotice(std::nullopt) {
  setObjectName(QStringLiteral("main"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* bar = new QWidget(this);
  _buildTopBar(bar);
  column->addWidget(bar);
  _scroll = new QScrollArea(this);
  _scroll->setFrameShape(QFrame::NoFrame);
  _scroll->setWidgetResizable(true);
  _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The layout follows the size of the scroll area, not of the whole screen, so its resizes are
  // the ones watched.
  _scroll->installEventFilter(this);
  column->addWidget(_scroll, 1);

  // The parts start as plain children of the screen, in no layout; the first _relayout below gives
  // them their places.
  _account = new AccountPanel(*_texts, this);
  _button = new ConnectButton(this);
  _status = new StatusBlockView(this);
  _status->setConnectedForFactory([this](VpnStatus::Time since, QWidget* parent) -> QWidget* {
    auto* line = new ConnectedFor(*_texts, since, parent);
    // The clock is looked up when a line is made, so one set later reaches only the lines made
    // after it.
    if (_clock) line->setClock(_clock);
    return line;
  });
  _status->setActionEnabled(
      [this](StatusActionKind kind) { return mainStatusActionEnabled(kind, _view ? *_view : emptyView()); });
  _speedCard = new SpeedCard(*_texts, this);
  _buildUpdateCard();
  QObject::connect(_button, &QAbstractButton::clicked, this, [this] { _buttonPressed(); });
  QObject::connect(_status, &StatusBlockView::actionPressed, this,
                   [this](StatusActionKind kind) { _statusAction(kind); });

  // _relayout places the parts, then _retranslate sets their texts and ends in _render, which
  // fills them from the view.
  _relayout();
  _retranslate();
}

void MainScreen::opened() {
  if (std::exchange(_opened, true)) return;
  // Once per screen, right after the current work, without waiting for it.
  QTimer::singleShot(0, this, [this] { _actions.refreshAccount(); });
}

MainScreen::~MainScreen() {
  // The dialog lies on the window, which outlives this screen: it closes
  // with it and answers nothing.
  if (_dialog) {
    // Comes before finish: the closed signal would otherwise call back into the question while the
    // screen is being destroyed.
    QObject::disconnect(_dialog, nullptr, this, nullptr);
    _dialog->finish(0);
  }
}

void MainScreen::_buildTopBar(QWidget* bar) {
  bar->setObjectName(QStringLiteral("mainTopBar"));
  bar->setFixedHeight(kTopBarHeight);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(20, 8, 12, 8);
  row->addWidget(new BrandLogo(kLogoHeight, bar), 0, Qt::AlignVCenter);
  row->addStretch(1);
  _settings = new TuneButton(bar);
  _settings->setObjectName(QStringLiteral("mainSettings"));
  QObject::connect(_settings, &QAbstractButton::clicked, this, [this] { Q_EMIT settingsRequested(); });
  row->addWidget(_settings, 0, Qt::AlignVCenter);
}

void MainScreen::_buildUpdateCard() {
  _updateCard = new Card(this);
  _updateCard->setObjectName(QStringLiteral("updateNotice"));
  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  _updateIcon = new QLabel(_updateCard);
  // Keeps the icon's room in the row fixed, whatever pixmap _renderUpdate sets.
  _updateIcon->setFixedSize(kUpdateIconSize, kUpdateIconSize);
  _updateText = plainLabel(_updateCard);
  _updateButton = new QPushButton(_updateCard);
  _updateButton->setObjectName(QStringLiteral("updateBanner"));
  styleTextButton(_updateButton);
  row->addWidget(_updateIcon, 0, Qt::AlignVCenter);
  row->addWidget(_updateText, 1);
  row->addWidget(_updateButton, 0, Qt::AlignVCenter);
  _updateCard->body()->addLayout(row);
  QObject::connect(_updateButton, &QPushButton::clicked, this, [this] {
    // Ends quietly when no address opens.
    if (_update) openUpdate(*_update, _opener);
  });
}

bool MainScreen::eventFilter(QObject* watched, QEvent* event) {
  // The event is only observed and still passed on, so the scroll area handles its own resize as
  // usual.
  if (watched == _scroll && event->type() == QEvent::Resize) _relayout();
  return QWidget::eventFilter(watched, event);
}

void MainScreen::changeEvent(QEvent* event) {
  // The icon is a pixmap with its colour painted in, so a new palette does not reach it by itself.
  if (event->type() == QEvent::PaletteChange) _renderUpdate();
  QWidget::changeEvent(event);
}

void MainScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // If nothing came in while the screen was hidden, the parts still show the right values and no
  // work is needed.
  if (!std::exchange(_behind, false)) return;
  _relayout();
  _render();
}

void MainScreen::setView(const ViewSnapshot& view) {
  // A null snapshot changes nothing; the last view stays.
  if (!view) return;
  _view = view;
  _update = updateTargetOf(view->account);
  // Also while hidden: the question is the popover's too (one offer, one
  // answer).
  _question.offerChanged(view->offer);
  _renderShown();
}

void MainScreen::setSpeed(const SpeedSnapshot& speed) {
  _speed = speed;
  if (!isVisible()) {
    // Only the latest speed is kept while hidden; showEvent hands it on through _render.
    _behind = true;
    return;
  }
  // The card is hidden unless connected. A speed that comes then is only stored, and _render
  // passes it on once the card shows.
  if (_speed && _speedCard->isVisibleTo(this)) _speedCard->setSpeed(*_speed);
}

void MainScreen::_renderShown() {
  if (isVisible()) {
    // A new view can change the layout without a resize: in the narrow layout, connecting takes
    // the button from 0.24 to 0.19 of the height.
    _relayout();
    _render();
    return;
  }
  _behind = true;
  // buttonLabel() reads from the button itself, so the button is kept current even while hidden.
  // The rest waits for showEvent.
  const auto& view = _view ? *_view : emptyView();
  _button->setState(view.vpn.state);
  _button->setLabel(screenQs(connectButtonLabel(*_texts, view.vpn)));
  _button->setEnabled(mainButtonOf(view).enabled);
}

void MainScreen::setProxyLane(const ProxyLaneState& state) {
  // A value comes back only when there is a proxy to tell the user about; other changes of the
  // lane pass silently here.
  if (auto proxy = _proxyNotice.stateChanged(state))
    SnackBar::post(this, screenQs(_texts->format("proxyDetectedSnack", {{"proxy", *proxy}})));
}

void MainScreen::setFacts(const MainFacts& facts) {
  _facts = facts;
  _renderShown();
}

void MainScreen::setLanguage(const std::string& language) {
  if (language == _language) return;
  _language = language;
  _texts = &lookupAppLocalizations(_language);
  _retranslate();
}

QString MainScreen::buttonLabel() const { return _button->label(); }

void MainScreen::_retranslate() {
  // Forgets what the panel shows, so the _render at the end sets the account again in the new
  // language. Without this, equal data would be skipped.
  _shownAccount.reset();
  _account->setLocalizations(*_texts);
  _speedCard->setLocalizations(*_texts);
  // These lines are made by the factory set in the constructor and live inside the status block,
  // so they are searched for, and there may be none.
  for (auto* line : _status->findChildren<ConnectedFor*>()) line->setLocalizations(*_texts);
  _settings->setToolTip(screenQs(_texts->text("mainSettingsTooltip")));
  _settings->setAccessibleName(_settings->toolTip());
  _updateText->setText(screenQs(_texts->text("updateAvailableText")));
  _updateButton->setText(screenQs(_texts->text("updateButtonLabel")));
  _render();
}

// The layout from the body's size; a change between one and two columns
// builds the content anew.
void MainScreen::_relayout() {
  if (!_button) return;  // still being built
  // The scroll area's outer size stays the same when its vertical scroll bar comes or goes, so the
  // bar cannot make the layout flip back and forth.
  const QSize body = _scroll->size();
  const auto& view = _view ? *_view : emptyView();
  const MainLayout layout = mainLayoutFor(body.width(), body.height(), view.vpn.state == VpnState::connected);
  // Once a second a status comes in; the layout rarely changes with it.
  if (_arrangedWide && layout == _layout) return;
  // Stored before _arrange runs, which reads the layout from the member.
  _layout = layout;
  if (_arrangedWide != _layout.wide) _arrange();
  _button->setDiameter(_layout.diameter);
  _account->setCompact(_layout.compactPanel);
  _speedCard->setDense(_layout.speedDense);
  _speedCard->setChartHeight(static_cast<int>(_layout.chartHeight));
  _speedCard->setCaptionShown(_layout.speedCaption);
  _speedCard->setMaximumHeight(static_cast<int>(_layout.speedMaxHeight));
  if (auto* content = _scroll->widget()) {
    // Rounded down, so the two margins never take more than was computed: a narrow body 481 wide
    // gives 40.5, and so 40 on each side.
    const int side = static_cast<int>(std::floor(_layout.sideMargin));
    content->layout()->setContentsMargins(side, 16, side, 16);
  }
}

void MainScreen::_arrange() {
  _arrangedWide = _layout.wide;
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("mainContent"));
  const QList<QWidget*> parts{_account, _button, _status, _speedCard, _updateCard};
  // Takes the parts out of the old container. This has to happen before that container is deleted
  // below, as a widget destroys the children it still has.
  for (QWidget* part : parts) part->setParent(content);
  if (_layout.wide) {
    auto* row = new QHBoxLayout(content);
    row->setSpacing(static_cast<int>(kMainColumnGap));
    auto* left = new QVBoxLayout;
    left->setSpacing(kColumnSpacing);
    left->addStretch(1);
    left->addWidget(_button, 0, Qt::AlignHCenter);
    left->addWidget(_status);
    left->addStretch(1);
    auto* right = new QVBoxLayout;
    right->setSpacing(kColumnSpacing);
    right->addStretch(1);
    right->addWidget(_account);
    right->addWidget(_speedCard);
    right->addWidget(_updateCard);
    right->addStretch(1);
    // Equal stretch gives both columns the same share of the width, as the content width of
    // mainLayoutFor assumes.
    row->addLayout(left, 1);
    row->addLayout(right, 1);
  } else {
    auto* column = new QVBoxLayout(content);
    column->setSpacing(0);
    column->addWidget(_account);
    // The group fills the height left, its parts centred in it.
    auto* group = new QVBoxLayout;
    group->setSpacing(0);
    group->addStretch(1);
    group->addSpacing(static_cast<int>(_layout.gap));
    group->addWidget(_button, 0, Qt::AlignHCenter);
    group->addSpacing(static_cast<int>(_layout.gap));
    group->addWidget(_status);
    group->addSpacing(static_cast<int>(_layout.gapBeforeCard));
    group->addWidget(_speedCard);
    group->addStretch(1);
    column->addLayout(group, 1);
    column->addWidget(_updateCard);
  }
  // A new scroll view for each layout: it starts at the top.
  _scroll->setObjectName(_layout.wide ? QStringLiteral("main-wide") : QStringLiteral("main-narrow"));
  // takeWidget gives up the old container, which then has to be deleted here. The first time it
  // returns null, and the delete does nothing.
  delete _scroll->takeWidget();
  _scroll->setWidget(content);
  _scroll->verticalScrollBar()->setValue(0);
}

void MainScreen::_render() {
  ++_renders;
  const auto& view = _view ? *_view : emptyView();
  const VpnStatus& status = view.vpn;
  _account->setVisible(view.account.has_value());
  if (view.account) {
    // The panel builds its facts anew on each change: only on a real one.
    auto shown = std::make_pair(boost::json::value(view.account->toJson()), view.accountStale);
    // The stale flag is part of the comparison, so an account that only turned stale is set again.
    // The pair is kept while no account is there: if the same one returns, the panel just becomes
    // visible.
    if (shown != _shownAccount) {
      _shownAccount = std::move(shown);
      _account->setAccount(*view.account, view.accountStale);
    }
  }
  const MainButton button = mainButtonOf(view);
  _button->setState(status.state);
  _button->setLabel(screenQs(connectButtonLabel(*_texts, status)));
  _button->setEnabled(button.enabled);
  // The directory is lent as a bare pointer, null while none is cached; _facts keeps it alive for
  // the length of this call.
  const StatusInputs inputs{view, _facts.directory.get(), _facts.killSwitch, true};
  StatusBlock block = statusBlockOf(*_texts, inputs);
  // A status that changes nothing in the block leaves the status view alone.
  if (block != _status->block()) _status->setBlock(block);
  const bool connected = status.state == VpnState::connected;
  _speedCard->setVisible(connected);
  if (connected) {
    _speedCard->setStatus(status);
    // Hands over the last speed that came in while the card or the screen was hidden.
    if (_speed) _speedCard->setSpeed(*_speed);
  }
  _updateCard->setVisible(_update.has_value());
  _renderUpdate();
}

void MainScreen::_renderUpdate() {
  // A palette change can arrive while the constructor is still at work, before the icon's label
  // exists.
  if (!_updateIcon) return;
  const auto& colors = kitColors(palette());
  // Drawn again only for another colour or pixel ratio: a new pixmap
  // repaints the card and lays the screen out again.
  const std::pair<std::uint32_t, qreal> ink{colors.primary, devicePixelRatioF()};
  if (ink == _updateInk) return;
  _updateInk = ink;
  _updateIcon->setPixmap(updateIcon(QColor::fromRgba(colors.primary), ink.second));
}

void MainScreen::_buttonPressed() {
  const auto& view = _view ? *_view : emptyView();
  // Decided anew from the view at the moment of the press, so the action fits the present state
  // and not the label drawn last.
  const MainButton button = mainButtonOf(view);
  if (!button.enabled) return;
  if (button.action == MainButtonAction::disconnect) return _actions.disconnect();
  _actions.connect(ConnectOrigin::manual);
}

void MainScreen::_statusAction(StatusActionKind kind) {
  const auto& view = _view ? *_view : emptyView();
  // The same check that enables the action in the status block, made again when it is pressed.
  if (!mainStatusActionEnabled(kind, view)) return;
  // Every other kind ends in a connect that counts as manual, just like a press of the button.
  if (kind == StatusActionKind::disconnect) return _actions.disconnect();
  _actions.connect(ConnectOrigin::manual);
}

// Shows the offer as a modal dialog and returns a function that closes it. The buttons only finish
// the dialog with a result, and the closed signal turns that into the answer: 1 gives true, 2
// gives false, and anything else gives no value. The returned function finishes with 0, so closing
// the dialog from outside counts as neither yes nor no.
std::function<void()> MainScreen::_openRestricted(const RestrictedOffer& offer,
                                                  RestrictedQuestion::Answered answered) {
  ModalDialog* dialog = ModalDialog::open(this, QStringLiteral("restrictedDialog"));
  // Kept so that the destructor can close a dialog that is still open.
  _dialog = dialog;
  auto* title = plainLabel(dialog->panel());
  title->setObjectName(QStringLiteral("restrictedTitle"));
  QFont font = title->font();
  font.setBold(true);
  font.setPointSizeF(font.pointSizeF() * 1.25);
  title->setFont(font);
  title->setText(screenQs(restrictedTitle(*_texts, offer)));
  auto* question = plainLabel(dialog->panel());
  question->setObjectName(QStringLiteral("restrictedQuestion"));
  question->setText(screenQs(restrictedQuestion(*_texts, offer)));
  auto* cancel = new QPushButton(screenQs(_texts->text("restrictedCancelLabel")), dialog->panel());
  cancel->setObjectName(QStringLiteral("restrictedCancel"));
  styleTextButton(cancel);
  auto* confirm = new QPushButton(screenQs(restrictedConfirmLabel(*_texts, offer)), dialog->panel());
  confirm->setObjectName(QStringLiteral("restrictedConfirm"));
  confirm->setProperty("filled", true);
  dialog->body()->addWidget(title);
  dialog->body()->addWidget(question);
  dialog->body()->addSpacing(8);
  dialog->body()->addWidget(confirm);
  dialog->body()->addWidget(cancel, 0, Qt::AlignHCenter);
  QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { dialog->finish(kAnswerNo); });
  QObject::connect(confirm, &QPushButton::clicked, dialog, [dialog] { dialog->finish(kAnswerYes); });
  // The screen is the receiver here, so the destructor's disconnect cuts this connection. The two
  // button connections have the dialog as receiver and are not affected.
  QObject::connect(dialog, &ModalOverlay::closed, this, [answered = std::move(answered)](int result) {
    if (result == kAnswerYes) return answered(true);
    if (result == kAnswerNo) return answered(false);
    answered(std::nullopt);
  });
  confirm->setFocus();
  // The closing function may be called after the dialog is gone. The QPointer turns null when the
  // dialog is deleted, where a plain pointer would dangle.
  QPointer<ModalDialog> held(dialog);
  return [held] {
    if (held) held->finish(0);
  };
}

}  // namespace qb::app
