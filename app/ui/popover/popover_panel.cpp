/*
 * Builds the popover's widgets once and redraws them from a PopoverLook. The setters for the
 * model's inputs copy those inputs, replace one field and pass them to _update, which stores them
 * and then renders, or marks the panel as behind while it is hidden; showEvent catches up. Speed
 * readings bypass the model and go straight to their row. Presses travel the other way, from
 * widget signals to the model's press methods.
 */
#include "app/ui/popover/popover_panel.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <utility>

#include "app/ui/kit/brand_logo.hpp"
#include "app/ui/kit/kit_colors.hpp"
#include "app/ui/kit/segmented_control.hpp"
#include "app/ui/kit/text_button.hpp"
#include "app/ui/kit/tune_button.hpp"
#include "app/ui/main/connect_button.hpp"
#include "app/ui/main/speed_card.hpp"
#include "app/ui/main/status_block_view.hpp"

namespace qb::app {
namespace {

constexpr int kLogoHeight = 24;
constexpr double kButtonDiameter = 120;
constexpr int kQuestionLines = 6;
constexpr int kPadding = 16;

QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The look a panel button was last styled for, as an int.
constexpr const char* kStyledLook = "popoverButtonLook";

enum class Fill { tonal, filled };

// The panel's own filled buttons, smaller than the pages': tonal (the
// primary colour faint under the text colour) or filled in the primary.
void restyle(QPushButton* button, Fill fill) {
  const ColorScheme look = appScheme();
  // Records the scheme that the style sheet is made for, so that the handler in styleButton can
  // skip a change that leaves the scheme as it was.
  button->setProperty(kStyledLook, static_cast<int>(look));
  const ThemeColors& c = themeColors(look);
  const bool tonal = fill == Fill::tonal;
  // Keeps the colour's lower 24 bits and replaces its alpha with 0x2E, 46 of 255 or about 18
  // percent: 0xFF112233 becomes 0x2E112233.
  const std::uint32_t background = tonal ? (c.primary & 0x00FFFFFFu) | 0x2E000000u : c.primary;
  const std::uint32_t ink = tonal ? c.onSurface : c.onPrimary;
  const int height = tonal ? 44 : 36;
  // The border is as wide without focus as with it, only transparent, so the text does not shift
  // when focus arrives. The radius is half the minimum height, 22 for 44 and 18 for 36, which
  // gives round ends.
  button->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %2; min-height: %3px;"
                                       " padding: 0 16px; font-weight: 600; border-radius: %4px;"
                                       " border: %5px solid transparent; }"
                                       "QPushButton:focus { border: %5px solid %6; }")
                            .arg(cssColor(background), cssColor(ink), QString::number(height),
                                 QString::number(height / 2), QString::number(kFocusOutlineWidth),
                                 cssColor(c.onSurface)));
}

void styleButton(QPushButton* button, Fill fill) {
  restyle(button, fill);
  // The button is the connection's context, so Qt drops the connection when the button is
  // destroyed and the captured pointer is not used after that.
  QObject::connect(&KitLook::instance(), &KitLook::changed, button, [button, fill] {
    if (button->property(kStyledLook).toInt() != static_cast<int>(appScheme())) restyle(button, fill);
  });
}

}  // namespace

PopoverPanel::PopoverPanel(PopoverCalls calls, std::string language, QWidget* parent)
    : QFrame(parent), _model(std::move(calls)), _language(std::move(language)) {
  setObjectName(QStringLiteral("popover"));
  // Has to come before _render, which uses the widgets without a null check. Rendering directly,
  // and not through _update, fills the look although the panel is still hidden.
  _build();
  _render();
}

PopoverPanel::~PopoverPanel() = default;

// Runs once, from the constructor. The widgets get their parents here or from the layouts and the
// scroll area, so Qt deletes them with the panel and the members are plain, non-owning pointers.
void PopoverPanel::_build() {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(kPadding, 12, kPadding, kPadding);
  column->setSpacing(0);

  auto* header = new QHBoxLayout;
  _logo = new BrandLogo(kLogoHeight, this);
  header->addWidget(_logo, 0, Qt::AlignVCenter);
  header->addStretch(1);
  _settings = new TuneButton(this);
  _settings->setObjectName(QStringLiteral("popoverSettings"));
  header->addWidget(_settings, 0, Qt::AlignVCenter);
  column->addLayout(header);

  // Only the middle part scrolls: the header, the server switch and the open button lie outside it
  // and stay in reach when the question makes the middle taller.
  _scroll = new QScrollArea(this);
  _scroll->setFrameShape(QFrame::NoFrame);
  // Lets the middle widget grow to the viewport's height; without that the stretches above and
  // below would have no spare room to centre the content with.
  _scroll->setWidgetResizable(true);
  _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _scroll->viewport()->setAutoFillBackground(false);
  auto* middle = new QWidget;
  auto* centre = new QVBoxLayout(middle);
  centre->setContentsMargins(0, 0, 0, 0);
  centre->setSpacing(0);
  centre->addStretch(1);
  _connect = new ConnectButton(middle);
  _connect->setDiameter(kButtonDiameter);
  _connect->setAutofocus(false);
  centre->addWidget(_connect, 0, Qt::AlignHCenter);
  centre->addSpacing(8);
  _status = new StatusBlockView(middle);
  _status->setObjectName(QStringLiteral("popoverStatus"));
  _status->setDense(true);
  // Reads _look at the time it is called, so _render must assign _look before it hands over a new
  // status block. Disconnect needs no rule, as in the model.
  _status->setActionEnabled([this](StatusActionKind kind) {
    return kind == StatusActionKind::disconnect || _look.tryAgainEnabled;
  });
  // The language is looked up when a line is made, not when the factory is set.
  _status->setConnectedForFactory([this](VpnStatus::Time since, QWidget* parent) -> QWidget* {
    return new ConnectedFor(lookupAppLocalizations(_language), since, parent);
  });
  centre->addWidget(_status);
  _buildQuestion(middle);
  centre->addWidget(_question);
  centre->addStretch(1);
  _scroll->setWidget(middle);
  // The panel's own surface shows through (setWidget turned filling on).
  middle->setAutoFillBackground(false);
  column->addWidget(_scroll, 1);

  _server = new SegmentedControl(this);
  _server->setObjectName(QStringLiteral("popoverServer"));
  // The segments start without text; _render fills in the labels by key, so a change of language
  // needs no new segments.
  for (ServerChoice choice : kPopoverServerChoices)
    _server->addSegment(qs(popoverSegmentKey(choice)), QString());
  column->addWidget(_server);
  // The gaps are widgets and not layout spacing so that _render can hide them together with the
  // signed-in rows; spacing would stay behind as empty room.
  _speedGap = new QWidget(this);
  _speedGap->setFixedHeight(12);
  column->addWidget(_speedGap);
  _speed = new LiveSpeed(lookupAppLocalizations(_language), this);
  _speed->setObjectName(QStringLiteral("popoverSpeed"));
  column->addWidget(_speed);
  _bottomGap = new QWidget(this);
  _bottomGap->setFixedHeight(12);
  column->addWidget(_bottomGap);

  _openApp = new QPushButton(this);
  _openApp->setObjectName(QStringLiteral("popoverOpenApp"));
  styleButton(_openApp, Fill::tonal);
  column->addWidget(_openApp);

  QObject::connect(_settings, &QAbstractButton::clicked, this, [this] { _model.pressSettings(); });
  QObject::connect(_connect, &QAbstractButton::clicked, this, [this] { _model.pressConnect(); });
  QObject::connect(_status, &StatusBlockView::actionPressed, this,
                   [this](StatusActionKind kind) { _model.pressStatusAction(kind); });
  // The key is matched back to its choice, and an unknown key calls nothing. With automatic
  // stored, a tap on buc1 calls useServer(buc1), then the control returns to automatic unless
  // setServer(buc1) has already run inside that call.
  QObject::connect(_server, &SegmentedControl::currentChanged, this, [this](const QString& key) {
    for (ServerChoice choice : kPopoverServerChoices)
      if (qs(popoverSegmentKey(choice)) == key) _model.chooseServer(choice);
    // The control shows the stored choice; a new one comes back as a setting.
    _server->setCurrentKey(qs(popoverSegmentKey(_model.inputs().server)));
  });
  QObject::connect(_openApp, &QPushButton::clicked, this, [this] { _model.pressOpenApp(); });
}

// Makes the question's widgets but leaves placing them to _build. Neither button hides the
// question: _render does that once the offer is gone.
void PopoverPanel::_buildQuestion(QWidget* parent) {
  _question = new QWidget(parent);
  auto* column = new QVBoxLayout(_question);
  column->setContentsMargins(0, 12, 0, 0);
  column->setSpacing(6);
  _questionText = new StatusTextLine(kQuestionLines, _question);
  _questionText->setObjectName(QStringLiteral("popoverRestrictedQuestion"));
  QFont small = _questionText->font();
  small.setPointSizeF(small.pointSizeF() * 0.9);
  _questionText->setFont(small);
  column->addWidget(_questionText);
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  row->addStretch(1);
  _cancel = new QPushButton(_question);
  _cancel->setObjectName(QStringLiteral("popoverRestrictedCancel"));
  styleTextButton(_cancel);
  row->addWidget(_cancel);
  _confirm = new QPushButton(_question);
  _confirm->setObjectName(QStringLiteral("popoverRestrictedConfirm"));
  styleButton(_confirm, Fill::filled);
  row->addWidget(_confirm);
  row->addStretch(1);
  column->addLayout(row);
  QObject::connect(_cancel, &QPushButton::clicked, this, [this] { _model.cancelRestricted(); });
  QObject::connect(_confirm, &QPushButton::clicked, this, [this] { _model.confirmRestricted(); });
}

void PopoverPanel::setViewState(const ViewSnapshot& snapshot) {
  // A null snapshot keeps the last view instead of resetting the panel.
  if (!snapshot) return;
  PopoverInputs inputs = _model.inputs();
  inputs.view = *snapshot;
  _update(std::move(inputs));
}

void PopoverPanel::setLoggedIn(bool loggedIn) {
  PopoverInputs inputs = _model.inputs();
  inputs.loggedIn = loggedIn;
  _update(std::move(inputs));
}

void PopoverPanel::setLanguage(const std::string& language) {
  if (language == _language) return;
  // Stored before anything is redrawn, since the factory and _render both look up their texts by
  // it. Unlike the input setters, this one draws even while the panel is hidden.
  _language = language;
  const AppLocalizations& texts = lookupAppLocalizations(_language);
  _speed->setLocalizations(texts);
  // The connected-for line is made again in the new language.
  _status->setConnectedForFactory([this](VpnStatus::Time since, QWidget* parent) -> QWidget* {
    return new ConnectedFor(lookupAppLocalizations(_language), since, parent);
  });
  _render();
}

void PopoverPanel::setServer(ServerChoice server) {
  PopoverInputs inputs = _model.inputs();
  inputs.server = server;
  _update(std::move(inputs));
}

void PopoverPanel::setDirectory(std::shared_ptr<const ServerDirectory> directory) {
  PopoverInputs inputs = _model.inputs();
  inputs.directory = std::move(directory);
  _update(std::move(inputs));
}

void PopoverPanel::setKillSwitch(bool killSwitch) {
  PopoverInputs inputs = _model.inputs();
  inputs.killSwitch = killSwitch;
  _update(std::move(inputs));
}

// While hidden, only the newest reading is kept: after three of them, the third is drawn on
// opening. A reading does not count as a render.
void PopoverPanel::setSpeed(const SpeedView& view) {
  if (!isVisible()) {
    _pendingSpeed = view;
    return;
  }
  _speed->setSpeed(view);
}

void PopoverPanel::showEvent(QShowEvent* event) {
  QFrame::showEvent(event);
  // Both exchanges clear what they read, so showing the panel again without new input draws
  // nothing. Five statuses received while hidden cost one render here.
  if (auto speed = std::exchange(_pendingSpeed, std::nullopt)) _speed->setSpeed(*speed);
  if (std::exchange(_behind, false)) _render();
}

// A status a second reaches the panel while the popover is closed: its
// inputs are kept, and it is drawn when it opens.
void PopoverPanel::_update(PopoverInputs inputs) {
  // Comes before the visibility test so that the model is current even while hidden: an offer that
  // goes in that time still clears the answered flag.
  _model.setInputs(std::move(inputs));
  if (!isVisible()) {
    _behind = true;
    return;
  }
  _render();
}

// Writes the whole look each time instead of working out differences, so any input may have
// changed before the call. The constructor's call makes the first count 1.
void PopoverPanel::_render() {
  ++_renders;
  _speed->setState(_model.inputs().view.vpn.state);
  _look = popoverLookOf(lookupAppLocalizations(_language), _model.inputs());
  _connect->setState(_model.inputs().view.vpn.state);
  _connect->setLabel(qs(_look.connectLabel));
  _connect->setEnabled(_look.connectEnabled);
  _status->setBlock(_look.status);
  _question->setVisible(_look.question.has_value());
  // Without a question the old texts stay in the hidden widgets; they are replaced before a new
  // question can be seen.
  if (_look.question) {
    _questionText->setText(qs(_look.question->question));
    _cancel->setText(qs(_look.question->cancelLabel));
    _confirm->setText(qs(_look.question->confirmLabel));
  }
  for (const PopoverSegment& segment : _look.segments)
    _server->setSegmentText(qs(segment.key), qs(segment.label));
  // Should this signal currentChanged, the key is that of the stored choice, which chooseServer
  // ignores, so no callback runs.
  _server->setCurrentKey(qs(popoverSegmentKey(_look.selected)));
  // The casts give the elements one common type, without which the braced list could not be
  // deduced.
  for (QWidget* row : {static_cast<QWidget*>(_server), _speedGap, static_cast<QWidget*>(_speed), _bottomGap})
    row->setVisible(_look.signedInRows);
  _openApp->setText(qs(_look.openAppLabel));
}

void PopoverPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const ThemeColors& c = kitColors(palette());
  p.setPen(QPen(QColor::fromRgba(c.outline), 1));
  p.setBrush(QColor::fromRgba(c.surface));
  // A pen one pixel wide is centred on its path, so the half-pixel inset puts it fully inside: at
  // a width of 300 the path runs from 0.5 to 299.5 and the line covers whole edge pixels.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kCornerRadius, kCornerRadius);
}

void PopoverPanel::changeEvent(QEvent* event) {
  // paintEvent takes its colours from the palette, so a new palette needs a repaint. The panel's
  // own buttons follow KitLook::changed instead.
  if (event->type() == QEvent::PaletteChange) update();
  QFrame::changeEvent(event);
}

}  // namespace qb::app
