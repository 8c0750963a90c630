/*
 * Draws the diagnostics page from the last values handed to it and passes presses on to the
 * actions. Most setters store a value and call `_render`, which works out texts, button states and
 * visible sections anew from everything stored, so the values may arrive in any order. The history
 * cards and the line card are kept out of `_render` and rebuilt by the setters whose values they
 * show. Questions are asked in one dialog at a time, and its answer goes to the model. Everything
 * here touches widgets and so belongs on the GUI thread.
 */
#include "app/ui/diagnostics/diagnostics_page.hpp"

#include <QAccessible>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <utility>

#include "app/connection/line_test_controller.hpp"
#include "app/ui/account/account_widgets.hpp"
#include "app/ui/diagnostics/device_cards.hpp"
#include "app/ui/diagnostics/diag_format.hpp"
#include "app/ui/diagnostics/entry_card.hpp"
#include "app/ui/diagnostics/entry_card_model.hpp"
#include "app/ui/diagnostics/line_card.hpp"
#include "app/ui/kit/busy_button.hpp"
#include "app/ui/kit/kit_colors.hpp"
#include "app/ui/kit/kit_icons.hpp"
#include "app/ui/kit/modal_overlay.hpp"
#include "app/ui/kit/snack_bar.hpp"

namespace qb::app {

namespace {

// Zero is left for a dialog closed without a button. The readers test only for yes, so 0 and 1
// both count as no.
constexpr int kDiagAnswerNo = 1;
constexpr int kDiagAnswerYes = 2;
// The page's side padding; the body is what is left of the width.
constexpr int kDiagPad = 16;
// The history's cards made before the first frame, then in each later step.
constexpr std::size_t kDiagFirstCards = 12;
constexpr std::size_t kDiagCardBatch = 24;

// A short centred line in the secondary text colour, hidden until shown.
QLabel* diagNote(QWidget* parent, const char* key) {
  auto* label = wrappedLabel(parent);
  label->setObjectName(QString::fromLatin1(key));
  label->setAlignment(Qt::AlignHCenter);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, QColor::fromRgba(kitColors(parent->palette()).onSurfaceVariant));
  label->setPalette(palette);
  label->hide();
  return label;
}

// Without a text the label is hidden but keeps its old text, so a reader of the label must look at
// its visibility first.
void diagShowLine(QLabel* label, const std::optional<std::string>& text, bool accessible = false) {
  label->setVisible(text.has_value());
  if (!text) return;
  label->setText(qs(*text));
  if (accessible) label->setAccessibleName(qs(diagAccessibleLabel(*text)));
}

// A spinner inside a button, at its left, shown while its call runs.
BusySpinner* diagButtonSpinner(QPushButton* button) {
  auto* spinner = new BusySpinner(button);
  spinner->hide();
  return spinner;
}

// The spinner is in no layout, so it has to be placed by hand again whenever the button may have
// changed its size. It sits 12 pixels from the left and is centred in height: a 20-pixel spinner
// in a 40-pixel button starts at 10.
void diagPlaceSpinner(QPushButton* button, BusySpinner* spinner) {
  const QSize s = spinner->sizeHint();
  spinner->resize(s);
  spinner->move(12, (button->height() - s.height()) / 2);
}

// The outlined look of the page's secondary buttons, in the app's look; a
// style sheet of its own, so restyled when the look changes.
constexpr const char* kDiagOutlineLook = "diagOutlineLook";

void diagRestyleOutlined(QPushButton* button) {
  const ColorScheme look = appScheme();
  // The look is remembered on the button itself, so that a later change signal can tell whether
  // the style sheet is out of date.
  button->setProperty(kDiagOutlineLook, static_cast<int>(look));
  const ThemeColors& c = themeColors(look);
  // Ends in a blank, so that %5 and %6 join into one border value of width, style and colour.
  const QString ring = QString::number(kFocusOutlineWidth) + QStringLiteral("px solid ");
  button->setStyleSheet(
      QStringLiteral("QPushButton { color: %1; background: transparent; border: 1px solid %2;"
                     " border-radius: %3px; padding: 8px 16px; }"
                     "QPushButton:disabled { color: %4; }"
                     "QPushButton:focus { border: %5%6; }")
          .arg(cssColor(c.primary), cssColor(c.outline), QString::number(kCornerRadius),
               cssColor(c.onSurfaceVariant), ring, cssColor(c.onSurface)));
}

void diagOutlined(QPushButton* button) {
  diagRestyleOutlined(button);
  // The button is the context, so the connection ends with it. A signal that leaves the colour
  // scheme as it was causes no restyling.
  QObject::connect(&KitLook::instance(), &KitLook::changed, button, [button] {
    if (button->property(kDiagOutlineLook).toInt() != static_cast<int>(appScheme()))
      diagRestyleOutlined(button);
  });
}

}  // namespace

// The model's calls over the page's actions and settings update.
class DiagnosticsPage::Calls final : public DiagnosticsPageCalls {
 public:
  Calls(DiagnosticsActions& actions, DiagSettingsUpdate update)
      : _actions(actions), _update(std::move(update)) {}
  void runTestNow(std::function<void()> done) override { _actions.runTestNow(std::move(done)); }
  void forgetLearned(std::function<void(bool)> done) override { _actions.forgetLearned(std::move(done)); }
  void updateSettings(SettingsChange change, std::function<void()> done) override {
    // Without an update function the change is dropped and `done` is not called.
    if (_update) _update(std::move(change), std::move(done));
  }

 private:
  DiagnosticsActions& _actions;
  DiagSettingsUpdate _update;
};

// The model is made over `*_calls` and `*_texts`, so both members must be declared before it.
// History and line test start as empty objects instead of null, because rendering dereferences
// them untested. `_build` has to run first, since the other three calls work on the widgets it
// makes.
DiagnosticsPage::DiagnosticsPage(DiagnosticsActions& actions, DiagSettingsUpdate updateSettings,
                                 std::string language, QWidget* parent)
    : QWidget(parent),
      _actions(actions),
      _calls(std::make_unique<Calls>(actions, std::move(updateSettings))),
      _language(std::move(language)),
      _texts(&lookupAppLocalizations(_language)),
      _model(*_calls, *_texts, [this](std::string text) { _showMessage(text); }),
      _history(std::make_shared<const std::vector<DiagnosticsEntry>>()),
      _lineTest(std::make_shared<const LineTestState>()) {
  _build();
  _retranslate();
  _rebuildCards();
  _render();
}

DiagnosticsPage::~DiagnosticsPage() {
  // A dialog over the window outlives the page: close it unanswered.
  _model.close();
  // The model is closed before this, so an answer that the closing dialog still sends meets a
  // closed model. Zero is neither button's code and reads as no.
  if (_dialog) _dialog->finish(0);
}

// Makes each fixed widget once, in the order in which the page shows them. Texts are left to
// `_retranslate` and `_render`, and the notes start hidden until `_render` finds something for
// them.
void DiagnosticsPage::_build() {
  setObjectName(QStringLiteral("diagnostics"));
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(kDiagPad, 12, kDiagPad, 0);
  _title = new QLabel(this);
  _title->setObjectName(QStringLiteral("diagTitle"));
  QFont titleFont = _title->font();
  titleFont.setBold(true);
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
  _title->setFont(titleFont);
  auto* top = titleRow(this, _title, [this] { requestBack(); });
  _reset = new QToolButton(this);
  _reset->setObjectName(QStringLiteral("diagReset"));
  _reset->setAutoRaise(true);
  // The style's delete icon where it has one, else a drawn cross.
  const QIcon trash = style()->standardIcon(QStyle::SP_TrashIcon);
  if (trash.isNull()) {
    _reset->setText(QStringLiteral("\u2715"));
  } else {
    _reset->setIcon(trash);
    _reset->setIconSize({22, 22});
  }
  top->addWidget(_reset);
  page->addLayout(top);
  connect(_reset, &QToolButton::clicked, this, [this] { _confirmReset(); });

  _scroll = new QScrollArea(this);
  _scroll->setFrameShape(QFrame::NoFrame);
  _scroll->setWidgetResizable(true);
  _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* holder = new QWidget;
  auto* centre = new QHBoxLayout(holder);
  centre->setContentsMargins(0, 8, 0, 16);
  _content = new QWidget(holder);
  // The content gets a fixed width from `_relayout`; the equal stretches on both sides keep it
  // centred in a wider window.
  centre->addStretch(1);
  centre->addWidget(_content);
  centre->addStretch(1);
  _column = new QVBoxLayout(_content);
  _column->setContentsMargins(0, 0, 0, 0);
  _column->setSpacing(8);
  _scroll->setWidget(holder);
  page->addWidget(_scroll, 1);
  // The body is the viewport: a scroll bar that comes or goes changes it.
  _scroll->viewport()->installEventFilter(this);

  _test = new QPushButton(_content);
  _test->setObjectName(QStringLiteral("diagTest"));
  _test->setProperty("filled", true);
  _test->setMinimumHeight(40);
  _testSpinner = diagButtonSpinner(_test);
  _column->addWidget(_test, 0, Qt::AlignLeft);
  connect(_test, &QPushButton::clicked, this, [this] { _pressTest(); });

  _unavailable = diagNote(_content, "speed-test-unavailable");
  _refused = diagNote(_content, "extended-test-refused");
  _column->addWidget(_unavailable);
  _column->addWidget(_refused);

  _retest = new QPushButton(_content);
  _retest->setObjectName(QStringLiteral("recheckMtu"));
  _retest->setMinimumHeight(36);
  diagOutlined(_retest);
  _retestSpinner = diagButtonSpinner(_retest);
  _retestReason = diagNote(_content, "recheckMtuReason");
  _retestResult = diagNote(_content, "recheckMtuResult");
  _column->addWidget(_retest);
  _column->addWidget(_retestReason);
  _column->addWidget(_retestResult);
  connect(_retest, &QPushButton::clicked, this, [this] {
    // The state is worked out again at the press with the same function that enables the button,
    // so a press is passed on only while a re-test is allowed.
    const auto view = diagRetestView(_view.vpn.state == VpnState::connected,
                                     diagConnectionOf(_view, _lineTest->testing).busy, _view.mtuRetest);
    if (view.enabled) _actions.recheckMtu();
  });

  _support = new QPushButton(_content);
  _support->setObjectName(QStringLiteral("supportUploadButton"));
  diagOutlined(_support);
  _support->hide();
  _column->addWidget(_support);
  connect(_support, &QPushButton::clicked, this, [this] { Q_EMIT supportRequested(); });

  _deviceState = new DiagnosticsDeviceState(
      *_texts,
      [this](std::function<void(std::optional<AutoCpuCaps>)> done) { _actions.cpuCaps(std::move(done)); },
      _content);
  _devicePower = new DiagnosticsDevicePower(
      *_texts, [this] { _actions.refreshDevicePower(); }, _content);
  _column->addWidget(_deviceState);
  _column->addWidget(_devicePower);

  _sizes = diagNote(_content, "diagSizes");
  _autoUdp = diagNote(_content, "diagAutoUdp");
  _autoBudget = diagNote(_content, "diagAutoBudget");
  _setup = diagNote(_content, "setupInProgress");
  _hint = diagNote(_content, "lineTestHint");
  // The order of this list is the order on the page.
  for (QLabel* label : {_sizes, _autoUdp, _autoBudget, _setup, _hint}) _column->addWidget(label);

  // The slot stays in the column while the card inside it is deleted and made anew, so the card
  // keeps its place on the page.
  _lineSlot = new QWidget(_content);
  auto* lineColumn = new QVBoxLayout(_lineSlot);
  lineColumn->setContentsMargins(0, 8, 0, 0);
  _lineSlot->hide();
  _column->addWidget(_lineSlot);
  _column->addSpacing(8);  // after the store note, which is empty here

  _empty = diagNote(_content, "diagNoTests");
  _empty->setContentsMargins(0, 32, 0, 32);
  _column->addWidget(_empty);

  _cardsArea = new QWidget(_content);
  _cardsArea->setObjectName(QStringLiteral("diagHistory"));
  _grid = new QGridLayout(_cardsArea);
  _grid->setContentsMargins(0, 0, 0, 0);
  _column->addWidget(_cardsArea);
  _column->addStretch(1);
}

// Sets only what depends on nothing but the language and the look. Texts that follow the state are
// set by `_render`, so a change of language needs both calls.
void DiagnosticsPage::_retranslate() {
  _title->setText(qs(_texts->text("diagTitle")));
  _reset->setToolTip(qs(_texts->text("diagResetTitle")));
  _reset->setAccessibleName(qs(_texts->text("diagResetTitle")));
  _support->setText(qs(_texts->text("sendDiagnostics")));
  const ThemeColors& colors = themeColors(appScheme());
  _testSpinner->setColor(QColor::fromRgba(colors.onPrimary));
  _retestSpinner->setColor(QColor::fromRgba(colors.primary));
}

// Cards and device lines take their texts when they are made, so they are all replaced here; an
// unchanged language returns early and spares that. `_texts` must be switched before anything is
// rebuilt. `_render` comes last, because the new device lines get their status, power state and
// tuning setting only from there.
void DiagnosticsPage::setLanguage(const std::string& language) {
  if (language == _language) return;
  _language = language;
  _texts = &lookupAppLocalizations(_language);
  _model.setTexts(*_texts);
  // The device lines take their texts when made: make them anew.
  auto* oldState = _deviceState;
  auto* oldPower = _devicePower;
  _deviceState = new DiagnosticsDeviceState(
      *_texts,
      [this](std::function<void(std::optional<AutoCpuCaps>)> done) { _actions.cpuCaps(std::move(done)); },
      _content);
  _devicePower = new DiagnosticsDevicePower(
      *_texts, [this] { _actions.refreshDevicePower(); }, _content);
  _column->replaceWidget(oldState, _deviceState);
  _column->replaceWidget(oldPower, _devicePower);
  delete oldState;
  delete oldPower;
  _retranslate();
  _rebuildLineCard();
  _rebuildCards();
  _render();
}

void DiagnosticsPage::setViewState(const ConnectionViewState& view) {
  _view = view;
  _render();
}

void DiagnosticsPage::setHistory(DiagHistory history) {
  // A null history counts as an empty one, which keeps `_history` safe to dereference everywhere
  // else.
  if (!history) history = std::make_shared<const std::vector<DiagnosticsEntry>>();
  _history = std::move(history);
  _rebuildCards();
  _render();
}

void DiagnosticsPage::setLineTest(const LineTestState& state) {
  setLineTest(std::make_shared<const LineTestState>(state));
}

void DiagnosticsPage::setLineTest(LineTestSnapshot state) {
  if (!state) state = std::make_shared<const LineTestState>();
  // The card changes only with a new result; `testing` alone leaves it.
  const bool resultChanged = state->outcome.has_value() != _lineTest->outcome.has_value() ||
                             state->at != _lineTest->at || state->pathMtu != _lineTest->pathMtu;
  // The new state is stored only after the comparison above, which needs the old one. A repeated
  // test with the same path MTU still rebuilds the card when its `at` differs.
  _lineTest = std::move(state);
  if (resultChanged) _rebuildLineCard();
  _render();
}

void DiagnosticsPage::setFacts(const DiagnosticsFacts& facts) {
  _facts = facts;
  _render();
}

// The offer is worked out from the new values and compared with the one the cards were built for.
// As long as it stays on the same entry, the cards are kept.
void DiagnosticsPage::setSettings(const AppSettings& settings, std::optional<int> liveMtu) {
  _settings = settings;
  _liveMtu = liveMtu;
  // The use-as-MTU offer moves with the manual MTU.
  if (mtuOfferEntry(*_history, _settings, _liveMtu) != _offered) _rebuildCards();
  _render();
}

void DiagnosticsPage::setLoggedIn(bool loggedIn) {
  _loggedIn = loggedIn;
  _render();
}

void DiagnosticsPage::setDirectory(std::shared_ptr<const ServerDirectory> directory) {
  _directory = std::move(directory);
  // `_render` reads nothing of the directory, so only the cards, which show server names, are made
  // anew.
  _rebuildCards();
}

void DiagnosticsPage::_render() {
  _renderTestButton();
  _renderRetest();
  _renderSections();
}

void DiagnosticsPage::_renderTestButton() {
  // `_pressTest` asks the same function, so the label shown and the action taken come from one
  // rule.
  const auto button = diagTestButton(diagConnectionOf(_view, _lineTest->testing));
  _test->setText(qs(_texts->text(button.label)));
  _test->setEnabled(button.enabled());
  // Room for the spinner at the left while it shows; restyled only then.
  if (_testSpinner->isVisibleTo(_test) != button.spinner)
    _test->setStyleSheet(button.spinner ? QStringLiteral("padding-left: 40px;") : QString());
  // Must follow the comparison above, which reads the old state of the spinner. That one uses
  // `isVisibleTo`, because plain visibility is false while the page itself is hidden and would not
  // tell whether the spinner is switched on.
  _testSpinner->setVisible(button.spinner);
  diagPlaceSpinner(_test, _testSpinner);
}

// Turns the re-test's state into the button, a reason and a result line. Reason and result are
// independent: each is shown when the view gives one and hidden otherwise.
void DiagnosticsPage::_renderRetest() {
  const bool connected = _view.vpn.state == VpnState::connected;
  const auto view =
      diagRetestView(connected, diagConnectionOf(_view, _lineTest->testing).busy, _view.mtuRetest);
  _retest->setText(qs(_texts->text(view.running ? TextKey("recheckMtuTesting") : "recheckMtuButton")));
  _retest->setEnabled(view.enabled);
  // The spinner stands in for the network-check icon while it runs.
  _retest->setIcon(
      view.running ? QIcon() : kitIcon(KitIcon::network, QColor::fromRgba(themeColors(appScheme()).primary)));
  _retestSpinner->setVisible(view.running);
  diagPlaceSpinner(_retest, _retestSpinner);
  std::optional<std::string> reason;
  if (view.reason) reason = std::string(_texts->text(*view.reason));
  diagShowLine(_retestReason, reason);
  std::optional<std::string> result;
  if (view.result) {
    switch (*view.result) {
      case RetestResult::throughTunnel:
        result = throughTunnelLine(*_texts, view.value);
        break;
      case RetestResult::notThroughTunnel:
        // Leaving out the MTU selects the text that says it could not be measured.
        result = throughTunnelLine(*_texts, std::nullopt);
        break;
      case RetestResult::checking:
        result = std::string(_texts->text("recheckMtuChecking"));
        break;
      case RetestResult::unavailable:
        result = std::string(_texts->text("recheckMtuUnavailable"));
        break;
      case RetestResult::busy:
        result = std::string(_texts->text("recheckMtuBusy"));
        break;
      case RetestResult::lowered:
        result = _texts->format("recheckMtuLowered", {{"mtu", std::to_string(view.value.value_or(0))}});
        break;
    }
  }
  // Read before the label is overwritten. A hidden label still holds its old text, so it counts as
  // empty here, and the same result is announced again after it had disappeared.
  const QString before = _retestResult->isVisibleTo(this) ? _retestResult->text() : QString();
  diagShowLine(_retestResult, result);
  // A live region: assistive technology hears each new result.
  if (result && qs(*result) != before) {
    // The name is set before the event is sent, because the event tells assistive technology to
    // read the name.
    _retestResult->setAccessibleName(qs(*result));
    QAccessibleEvent event(_retestResult, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
  }
}

// Collects what is present into one input and lets `diagSections` decide which parts are shown.
// Each line below is formatted only when its section is listed; otherwise it gets no text, which
// hides it.
void DiagnosticsPage::_renderSections() {
  const auto connection = diagConnectionOf(_view, _lineTest->testing);
  DiagSectionInput input;
  input.connection = connection;
  input.inTunnelSpeedTestAvailable = _facts.inTunnelSpeedTestAvailable;
  input.refused = _view.userTestRefusal.has_value();
  input.supportAvailable = diagSupportAvailable(_loggedIn, _view);
  input.sizes = _view.vpn.sizes.has_value();
  input.autoUdp = _view.autoUdp.has_value();
  input.autoBudget = _view.autoBudget.has_value();
  input.settingUp = _view.settingUp;
  input.lineOutcome = _lineTest->outcome.has_value();
  input.historyEmpty = _history->empty();
  const auto sections = diagSections(input);
  const auto shown = [&sections](DiagSection s) {
    return std::find(sections.begin(), sections.end(), s) != sections.end();
  };
  using S = DiagSection;
  // Wrapped in an optional so that both branches of the conditionals below have a common type with
  // `nullopt`.
  const auto text = [this](TextKey key) { return std::optional<std::string>(_texts->text(key)); };
  diagShowLine(_unavailable, shown(S::speedTestUnavailable) ? text("speedTestUnavailable") : std::nullopt);
  // Dereferencing the refusal relies on `diagSections` listing this section only when `refused`
  // was set above.
  diagShowLine(_refused,
               shown(S::extendedRefused) ? text(refusalTextKey(*_view.userTestRefusal)) : std::nullopt);
  _support->setVisible(shown(S::support));
  _deviceState->setStatus(_view.vpn);
  _devicePower->setState(_facts.power);
  _devicePower->setAutoTuning(_settings.autoTuning);
  // The last argument asks for an accessible label, in which the middle dots between the parts
  // become commas.
  diagShowLine(_sizes, shown(S::sizes) ? sizesLine(*_texts, _view.vpn.sizes) : std::nullopt, true);
  // The date is formatted from the page's own texts, so it follows the language of the page.
  const DiagShortDate shortDate = [this](std::int64_t ms) { return diagShortDate(*_texts, ms); };
  diagShowLine(_autoUdp, shown(S::autoUdp) ? autoUdpLine(*_texts, _view.autoUdp, shortDate,
                                                         _facts.nodeMeasureLive, _view.autoTestWait)
                                           : std::nullopt);
  diagShowLine(_autoBudget, shown(S::autoBudget) ? autoBudgetLine(*_texts, _view.autoBudget) : std::nullopt);
  diagShowLine(_setup, shown(S::setupNote) ? text(setupNoteKey(_view.testing)) : std::nullopt);
  diagShowLine(_hint, shown(S::lineTestHint)
                          ? std::optional(_texts->format(
                                "lineTestHint", {{"server", lineTestServerName(*_texts, _settings.server)}}))
                          : std::nullopt);
  // Only the slot is shown or hidden here; the card in it is made and deleted by
  // `_rebuildLineCard`.
  _lineSlot->setVisible(shown(S::lineCard));
  diagShowLine(_empty, shown(S::emptyHistory) ? text("diagNoTests") : std::nullopt);
}

void DiagnosticsPage::_rebuildLineCard() {
  delete _lineCard;
  // Cleared at once, because the return below may leave without a new card, and the next call
  // would otherwise delete the old one twice.
  _lineCard = nullptr;
  if (!_lineTest->outcome) return;
  _lineCard = new LineCard(*_texts, *_lineTest, _lineSlot);
  _lineSlot->layout()->addWidget(_lineCard);
}

// Throws away all cards and starts a new round of making them. The offer, the server names and the
// layout must be ready before `_addCards`, which uses all three for each card.
void DiagnosticsPage::_rebuildCards() {
  for (QWidget* card : _cards) delete card;
  _cards.clear();
  // Batches still waiting from the previous round carry the old number and stop when they see the
  // new one; without it they would add cards to the new list.
  ++_cardsRound;
  _offered = mtuOfferEntry(*_history, _settings, _liveMtu);
  std::optional<ServerDirectory> directory;
  if (_directory) directory = *_directory;
  _servers = entryCardServers(directory);
  _cards.reserve(_history->size());
  // Gives `_placeCard` its column count and width before the first card; it returns early when the
  // layout is unchanged.
  _relayout();
  _addCards(_cardsRound);
}

void DiagnosticsPage::_addCards(std::uint64_t round) {
  if (round != _cardsRound) return;
  // The cards a window shows at first come at once; the rest in later loop
  // steps, so that a long history does not hold the page's first frame.
  const auto& history = *_history;
  // The number of cards already made is the only record of progress, so each batch goes on where
  // the last one ended.
  const std::size_t from = _cards.size();
  // A history of 50 entries has 12 cards after the first step, 36 after the second and 50 after
  // the third.
  const std::size_t to = std::min(history.size(), from + (from == 0 ? kDiagFirstCards : kDiagCardBatch));
  for (std::size_t k = from; k < to; ++k) {
    // The store keeps the oldest entry first, so the index runs backwards: with 50 entries, k = 0
    // takes entry 49 and k = 49 takes entry 0.
    const std::size_t i = history.size() - 1 - k;  // newest first
    std::function<void()> useMtu;
    // Only the offered entry gets a callback; the other cards receive an empty function. The
    // dereference relies on `mtuOfferEntry` picking an entry that has an MTU, and the value is
    // copied into the callback.
    if (_offered == i) useMtu = [this, mtu = *history[i].mtu] { _model.useMtu(mtu); };
    auto* card = new EntryCard(*_texts, history[i], _servers, std::move(useMtu), _cardsArea);
    // The card must be in the list before it is placed, because `_placeCard` looks it up by its
    // index.
    _cards.push_back(card);
    _placeCard(k);
  }
  // A zero timer lets the event loop run between two batches. With the page as context, the
  // pending step is dropped when the page is destroyed.
  if (to < history.size()) QTimer::singleShot(0, this, [this, round] { _addCards(round); });
}

void DiagnosticsPage::_placeCard(std::size_t index) {
  // At least one column, so that the divisions below never divide by zero.
  const int columns = std::max(_layout.columns, 1);
  QWidget* card = _cards[index];
  card->setFixedWidth(_layout.columnWidth);
  const int n = static_cast<int>(index);
  // Fills row by row: with two columns, index 3 lands in row 1, column 1.
  _grid->addWidget(card, n / columns, n % columns, Qt::AlignTop | Qt::AlignLeft);
}

// Empties the grid and places every card again, since another column count moves nearly all of
// them. Deleting a taken layout item leaves its widget alive, so the cards themselves survive.
void DiagnosticsPage::_placeCards() {
  while (_grid->count() > 0) delete _grid->takeAt(0);
  _grid->setHorizontalSpacing(kDiagGap);
  _grid->setVerticalSpacing(_layout.wide ? kDiagGap : kDiagNarrowGap);
  for (std::size_t i = 0; i < _cards.size(); ++i) _placeCard(i);
}

void DiagnosticsPage::_relayout() {
  const DiagLayout next = diagLayoutFor(std::max(_scroll->viewport()->width(), 0));
  // `_laidOut` lets the first call through even when the computed layout equals the initial one.
  // Later, an equal layout ends here, which also stops the resize events that the width changes
  // below may set off.
  if (next == _layout && _laidOut) return;
  _laidOut = true;
  _layout = next;
  _content->setObjectName(_layout.wide ? QStringLiteral("diagnostics-wide")
                                       : QStringLiteral("diagnostics-narrow"));
  _content->setFixedWidth(_layout.contentWidth);
  // The test button is as wide as one column of cards, so it changes with the layout just as they
  // do.
  _test->setFixedWidth(_layout.columnWidth);
  _placeCards();
  // The button widths or heights may have changed, and no layout moves the spinners along.
  diagPlaceSpinner(_test, _testSpinner);
  diagPlaceSpinner(_retest, _retestSpinner);
}

void DiagnosticsPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _relayout();
}

bool DiagnosticsPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _scroll->viewport() && event->type() == QEvent::Resize) _relayout();
  // The event is only watched: the base class's answer lets the viewport handle the resize as
  // usual.
  return QWidget::eventFilter(watched, event);
}

void DiagnosticsPage::_pressTest() {
  const auto connection = diagConnectionOf(_view, _lineTest->testing);
  switch (diagTestButton(connection).action) {
    case DiagTestAction::confirmExtended:
      // Relies on this action being chosen only when the connection carries an offer.
      return _confirmExtended(*connection.offer);
    case DiagTestAction::runTestNow:
      // Nothing is left to do at the end, because the button follows the view state and the line
      // test's state.
      return _actions.runTestNow([] {});
    case DiagTestAction::runLineTest:
      return _actions.runLineTest();
    case DiagTestAction::none:
      return;
  }
}

namespace {

// A dialog of a title, paragraphs and two buttons; `answered(yes)` once it
// closes by one of them (or with no, closed from outside).
ModalDialog* diagDialog(QWidget* host, const QString& key, const QString& title,
                        const std::vector<QString>& paragraphs, const QString& yesKey, const QString& yesText,
                        const QString& noKey, const QString& noText) {
  ModalDialog* dialog = ModalDialog::open(host, key);
  auto* heading = wrappedLabel(dialog->panel());
  heading->setObjectName(key + QStringLiteral("Title"));
  QFont font = heading->font();
  font.setBold(true);
  font.setPointSizeF(font.pointSizeF() * 1.25);
  heading->setFont(font);
  heading->setText(title);
  dialog->body()->addWidget(heading);
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    auto* text = wrappedLabel(dialog->panel());
    // Numbered from 1, so a dialog with key "diagResetDialog" and three paragraphs has
    // "diagResetDialogText1" to "diagResetDialogText3".
    text->setObjectName(key + QStringLiteral("Text") + QString::number(i + 1));
    text->setText(paragraphs[i]);
    dialog->body()->addWidget(text);
  }
  auto* yes = new QPushButton(yesText, dialog->panel());
  yes->setObjectName(yesKey);
  yes->setProperty("filled", true);
  auto* no = new QPushButton(noText, dialog->panel());
  no->setObjectName(noKey);
  styleTextButton(no);
  dialog->body()->addSpacing(8);
  dialog->body()->addWidget(yes);
  dialog->body()->addWidget(no, 0, Qt::AlignHCenter);
  // The buttons only finish the dialog with their code; whoever opened it reads the answer from
  // the `closed` signal.
  QObject::connect(no, &QPushButton::clicked, dialog, [dialog] { dialog->finish(kDiagAnswerNo); });
  QObject::connect(yes, &QPushButton::clicked, dialog, [dialog] { dialog->finish(kDiagAnswerYes); });
  yes->setFocus();
  return dialog;
}

}  // namespace

void DiagnosticsPage::_confirmExtended(const AutoUserTestOffer& offer) {
  // Both questions share `_dialog`, so a second one is not opened while the first is still there.
  if (_dialog) return;
  _dialog = diagDialog(this, QStringLiteral("extendedTestDialog"), qs(_texts->text("extendedTestTitle")),
                       {qs(extendedTestText(*_texts, offer))}, QStringLiteral("extendedTestStart"),
                       qs(_texts->text("extendedTestStart")), QStringLiteral("extendedTestCancel"),
                       qs(_texts->text("restrictedCancelLabel")));
  // Any result other than yes, including a close from outside, is passed on as a refusal. The page
  // is the context, so no answer arrives once it is destroyed.
  connect(_dialog, &ModalOverlay::closed, this,
          [this](int result) { _model.answerExtended(result == kDiagAnswerYes); });
}

// Resetting is only asked for here; what was learned is forgotten through the model, after a yes.
void DiagnosticsPage::_confirmReset() {
  if (_dialog) return;
  _dialog = diagDialog(this, QStringLiteral("diagResetDialog"), qs(_texts->text("diagResetTitle")),
                       {qs(_texts->text("diagResetQuestion")), qs(_texts->text("diagResetWhat")),
                        qs(_texts->text("diagResetKept"))},
                       QStringLiteral("diagResetConfirm"), qs(_texts->text("diagResetConfirm")),
                       QStringLiteral("diagResetCancel"), qs(_texts->text("restrictedCancelLabel")));
  connect(_dialog, &ModalOverlay::closed, this,
          [this](int result) { _model.answerReset(result == kDiagAnswerYes); });
}

void DiagnosticsPage::_showMessage(const std::string& text) { SnackBar::post(this, qs(text)); }

}  // namespace qb::app
