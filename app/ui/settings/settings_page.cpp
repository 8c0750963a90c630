/*
 * Builds the settings page and the licences page out of Qt widgets. The settings widgets are made
 * once by _build and kept in Rows; afterwards new views, facts, proxy lanes, languages and looks
 * each end in _render, which turns the stored values into _view and writes it into the rows. A
 * click on a setting leaves the stored values alone: it sends a SettingsChange towards the core
 * thread, and the page shows what the next setFacts brings. The start-at-login switch works apart
 * from this and reads and writes its own entry directly.
 */
#include "app/ui/settings/settings_page.hpp"

#include <QButtonGroup>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <array>
#include <utility>
#include <vector>

#include "app/about/app_version.hpp"
#include "app/about/licenses.hpp"
#include "app/ui/account/account_widgets.hpp"
#include "app/ui/kit/card.hpp"
#include "app/ui/kit/kit_colors.hpp"
#include "app/ui/kit/switch_button.hpp"
#include "app/ui/kit/text_button.hpp"
#include "app/ui/main/account_panel.hpp"
#include "app/ui/proxy/proxy_sheet.hpp"
#include "app/ui/settings/performance_card.hpp"

namespace qb::app {

namespace {

constexpr int kSettingsColumnGap = 24;
// Upper bounds of the content's width in two columns and in one list; _relayout centres the
// content when the page is wider.
constexpr int kSettingsWideMax = 1280;
constexpr int kSettingsListMax = 560;

// A row that opens something: a title, an optional second line and a
// chevron; clicked by the mouse, Space or Enter.
class SettingsNavRow : public QWidget {
 public:
  // The texts take the free width and the trailing label keeps its natural size. The subtitle
  // holds its place in the row until the page hides it, either by settingsSetLine with an empty
  // text or by hide().
  SettingsNavRow(const char* key, bool chevron, QWidget* parent) : QWidget(parent) {
    setObjectName(QString::fromLatin1(key));
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 6, 0, 6);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    title = new QLabel(this);
    title->setObjectName(QStringLiteral("rowTitle"));
    title->setWordWrap(true);
    subtitle = new QLabel(this);
    subtitle->setObjectName(QStringLiteral("rowSubtitle"));
    subtitle->setWordWrap(true);
    texts->addWidget(title);
    texts->addWidget(subtitle);
    row->addLayout(texts, 1);
    trailing = new QLabel(chevron ? QStringLiteral("›") : QString(), this);
    row->addWidget(trailing);
  }

  // While this is empty, clicks do nothing and the keys go on to QWidget.
  std::function<void()> onClick;
  // The labels are children of the row, which deletes them; the page writes their texts and
  // colours directly.
  QLabel* title;
  QLabel* subtitle;
  QLabel* trailing;

 protected:
  // Acts on the release and only inside the row, so a press can be called off by dragging out
  // before letting go.
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && isEnabled() &&
        onClick)
      onClick();
  }
  // A key that is used returns without calling the base, which would ignore the event and so pass
  // it on to the parent.
  void keyPressEvent(QKeyEvent* event) override {
    if ((event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        onClick)
      return onClick();
    QWidget::keyPressEvent(event);
  }
};

// Starts without text; settingsSetLine fills or hides it later.
QLabel* settingsSecondLine(QWidget* parent, const char* key) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(key));
  label->setWordWrap(true);
  return label;
}

// An empty text hides the label, so that its row closes up instead of keeping a blank line.
void settingsSetLine(QLabel* label, const std::string& text) {
  label->setText(qs(text));
  label->setVisible(!text.empty());
}

// A text colour of the look, by a style sheet of the label's own (the
// theme's sheet would win over a palette); set again only when it changed.
void settingsColor(QWidget* widget, std::uint32_t argb) {
  const QString sheet = QStringLiteral("color: %1;").arg(cssColor(argb));
  if (widget->styleSheet() != sheet) widget->setStyleSheet(sheet);
}

// A thin line, filled in the look's outline colour on each render.
QFrame* settingsDivider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setObjectName(QStringLiteral("settingsDivider"));
  line->setFrameShape(QFrame::NoFrame);
  line->setFixedHeight(1);
  // A frame without a shape paints nothing itself; what shows is this fill in the palette's Window
  // colour, which _render sets.
  line->setAutoFillBackground(true);
  return line;
}

}  // namespace

// Plain pointers to widgets that Qt's parent tree owns. They are set during _build and stay the
// same afterwards, as _relayout moves the sections but does not rebuild what is in them.
struct SettingsPage::Rows {
  QLabel* title = nullptr;
  QScrollArea* scroll = nullptr;
  QWidget* body = nullptr;
  // Server, Connection, Performance, Language, Account, About.
  std::array<QWidget*, 6> sections{};
  // By the same index as sections; the list of title keys in _render must keep that order too.
  std::array<QLabel*, 6> headers{};
  // In the order of _view.servers, which _render reads by the same index; languages and
  // _view.languages go together likewise.
  std::array<QRadioButton*, 3> servers{};
  std::array<QLabel*, 3> serverLines{};
  std::array<QRadioButton*, 3> languages{};
  // Holds the autostart divider as well, so that _render recolours them all in one loop.
  std::vector<QFrame*> dividers;
  // Keyed by the row and not by its place, as each entry of _view.connection names the row it is
  // for.
  std::map<SettingsSwitch, Switch*> switches;
  std::map<SettingsSwitch, QLabel*> switchTitles;
  std::map<SettingsSwitch, QLabel*> switchLines;
  SettingsNavRow* proxy = nullptr;
  PerformanceCard* performance = nullptr;
  SettingsNavRow* diagnostics = nullptr;
  AccountBanner* banner = nullptr;
  QLabel* sessions = nullptr;
  SettingsNavRow* deleteAccount = nullptr;
  SettingsNavRow* logOut = nullptr;
  QLabel* version = nullptr;
  QLabel* lastChecked = nullptr;
  SettingsNavRow* update = nullptr;
  SettingsNavRow* privacy = nullptr;
  SettingsNavRow* terms = nullptr;
  SettingsNavRow* licenses = nullptr;
  // "Start at login": the app's own autostart entry, not a setting.
  QFrame* autostartDivider = nullptr;
  QWidget* autostartRow = nullptr;
  QLabel* autostartTitle = nullptr;
  QLabel* autostartLine = nullptr;
  Switch* autostart = nullptr;
};

// _build must come before the first _render, which writes into the widgets it makes. The look's
// signal is tied to `this` and is cut when the page goes. The page keeps a reference to
// `settings`, which must outlive it.
SettingsPage::SettingsPage(AppActions& actions, SettingsActions& settings, std::string language,
                           UrlLauncher launcher, UriOpener opener, QWidget* parent)
    : QWidget(parent),
      _actions(actions),
      _settings(settings),
      _language(std::move(language)),
      _texts(&lookupAppLocalizations(_language)),
      _launcher(std::move(launcher)),
      _opener(std::move(opener)),
      _rows(std::make_unique<Rows>()) {
  setObjectName(QStringLiteral("settings"));
  _build();
  _rows->performance->setLanguage(_language);
  QObject::connect(&KitLook::instance(), &KitLook::changed, this, [this] { _render(); });
  _render();
}

SettingsPage::~SettingsPage() = default;

// The frame comes first: the title row, the scroll area and six sections with a header each. The
// other _build methods then add their cards to these sections, and _relayout runs last to place
// all six in columns.
void SettingsPage::_build() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(16, 8, 16, 0);
  _rows->title = new QLabel(this);
  _rows->title->setObjectName(QStringLiteral("settingsTitle"));
  QFont titleFont = _rows->title->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
  titleFont.setBold(true);
  _rows->title->setFont(titleFont);
  // Not while a sign-out runs: its end must still reach the root view.
  outer->addLayout(titleRow(this, _rows->title, [this] {
    if (!_loggingOut) Q_EMIT backRequested();
  }));
  _rows->scroll = new QScrollArea(this);
  _rows->scroll->setObjectName(QStringLiteral("settingsScroll"));
  // The body follows the viewport's width, so long labels wrap instead of running out to the side,
  // where the scroll bar is turned off.
  _rows->scroll->setWidgetResizable(true);
  _rows->scroll->setFrameShape(QFrame::NoFrame);
  _rows->scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(_rows->scroll, 1);
  _rows->body = new QWidget;
  _rows->scroll->setWidget(_rows->body);
  // The viewport is watched rather than the page, because its width, which the vertical scroll bar
  // can narrow, decides between one column and two.
  _rows->scroll->viewport()->installEventFilter(this);
  for (int i = 0; i < 6; ++i) {
    auto* section = new QWidget(_rows->body);
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* header = new QLabel(section);
    QFont font = header->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 0.85);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1.0);
    header->setFont(font);
    column->addWidget(header);
    _rows->sections[i] = section;
    _rows->headers[i] = header;
  }
  _buildServer();
  _buildConnection();
  _buildPerformance();
  _buildLanguage();
  _buildAccount();
  _buildAbout();
  _relayout();
}

// Adds the card at the bottom of the section, so what a _build method put there before, such as
// the performance card or the account banner, stays above it.
Card* SettingsPage::_section(int index) {
  auto* card = new Card(_rows->sections[index]);
  _rows->sections[index]->layout()->addWidget(card);
  return card;
}

// Each radio button is followed by its second line. The button group makes the three exclusive.
void SettingsPage::_buildServer() {
  Card* card = _section(0);
  auto* group = new QButtonGroup(card);
  const std::array<std::pair<const char*, ServerChoice>, 3> choices = {
      {{"server-automatic", ServerChoice::automatic},
       {"server-buc1", ServerChoice::buc1},
       {"server-buc2", ServerChoice::buc2}}};
  for (std::size_t i = 0; i < choices.size(); ++i) {
    auto* radio = new QRadioButton(card);
    radio->setObjectName(QString::fromLatin1(choices[i].first));
    group->addButton(radio);
    card->body()->addWidget(radio);
    auto* line = settingsSecondLine(card, i == 0   ? "serverLine-automatic"
                                          : i == 1 ? "serverLine-buc1"
                                                   : "serverLine-buc2");
    line->setContentsMargins(26, 0, 0, 0);
    card->body()->addWidget(line);
    // Captured by value below, since the array is gone by the time a click comes.
    const ServerChoice server = choices[i].second;
    // QRadioButton emits clicked for the user's action and not for setChecked, so _render can set
    // the selection without sending a change back.
    QObject::connect(radio, &QRadioButton::clicked, this,
                     [this, server] { _settings.update(chooseServerChange(server)); });
    _rows->servers[i] = radio;
    _rows->serverLines[i] = line;
  }
}

void SettingsPage::_buildConnection() {
  Card* card = _section(1);
  // Makes one row, with the texts on the left and the switch on the right. The switch's object
  // name is the row's key, and the line's is the same key with "Row" added. The three map entries
  // at the end are what _render writes through.
  auto addSwitch = [this, card](SettingsSwitch row) {
    auto* line = new QWidget(card);
    line->setObjectName(QString::fromStdString(settingsSwitchKey(row) + "Row"));
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 4, 0, 4);
    auto* texts = new QVBoxLayout;
    auto* title = new QLabel(line);
    title->setWordWrap(true);
    auto* subtitle = settingsSecondLine(line, "rowSubtitle");
    texts->addWidget(title);
    texts->addWidget(subtitle);
    layout->addLayout(texts, 1);
    auto* toggle = new Switch(line);
    toggle->setObjectName(QString::fromStdString(settingsSwitchKey(row)));
    layout->addWidget(toggle, 0, Qt::AlignVCenter);
    QObject::connect(toggle, &Switch::clicked, this,
                     [this, row](bool on) { _settings.update(settingsSwitchChange(row, on)); });
    card->body()->addWidget(line);
    _rows->switches[row] = toggle;
    _rows->switchTitles[row] = title;
    _rows->switchLines[row] = subtitle;
  };
  auto divider = [this, card] {
    _rows->dividers.push_back(settingsDivider(card));
    card->body()->addWidget(_rows->dividers.back());
  };
  addSwitch(SettingsSwitch::killSwitch);
  divider();
  addSwitch(SettingsSwitch::publicDns);
  divider();
  _rows->proxy = new SettingsNavRow("proxyRow", true, card);
  // _language is read at the click, so the sheet opens in the language last set.
  _rows->proxy->onClick = [this] { showProxySheet(_actions, _language, window()); };
  card->body()->addWidget(_rows->proxy);
  addSwitch(SettingsSwitch::proxyFallbackDirect);
  addSwitch(SettingsSwitch::proxyAutoDetect);
  divider();
  addSwitch(SettingsSwitch::autoConnect);
  // Kept by itself besides being in the list, because this divider is shown and hidden together
  // with the row under it.
  _rows->autostartDivider = settingsDivider(card);
  _rows->dividers.push_back(_rows->autostartDivider);
  card->body()->addWidget(_rows->autostartDivider);
  auto* line = new QWidget(card);
  line->setObjectName(QStringLiteral("startAtLoginRow"));
  auto* layout = new QHBoxLayout(line);
  layout->setContentsMargins(0, 4, 0, 4);
  auto* texts = new QVBoxLayout;
  _rows->autostartTitle = new QLabel(line);
  _rows->autostartTitle->setWordWrap(true);
  _rows->autostartLine = settingsSecondLine(line, "rowSubtitle");
  texts->addWidget(_rows->autostartTitle);
  texts->addWidget(_rows->autostartLine);
  layout->addLayout(texts, 1);
  _rows->autostart = new Switch(line);
  _rows->autostart->setObjectName(QStringLiteral("startAtLogin"));
  layout->addWidget(_rows->autostart, 0, Qt::AlignVCenter);
  // The entry on disk is the truth: after a write that failed the switch
  // goes back to what is there.
  QObject::connect(_rows->autostart, &Switch::clicked, this, [this](bool on) {
    if (_autostart) (void)_autostart->setEnabled(on);
    _renderAutostart();
  });
  card->body()->addWidget(line);
  // Set only now: _renderAutostart returns while it is null, and from here on the title, line and
  // switch it touches are all there.
  _rows->autostartRow = line;
  _renderAutostart();
}

// A directory puts the row on the page. None takes it off again and leaves no entry for the switch
// to write to.
void SettingsPage::setAutostart(std::optional<std::filesystem::path> dir) {
  if (dir)
    _autostart.emplace(std::move(*dir));
  else
    _autostart.reset();
  _renderAutostart();
}

// Runs from _render as well, so the switch is read from the entry again with each new view, facts
// or look.
void SettingsPage::_renderAutostart() {
  if (!_rows || !_rows->autostartRow) return;
  const bool shown = _autostart.has_value();
  _rows->autostartDivider->setVisible(shown);
  _rows->autostartRow->setVisible(shown);
  if (!shown) return;
  _rows->autostartTitle->setText(qs(_texts->text("startAtLoginTitle")));
  settingsSetLine(_rows->autostartLine, std::string(_texts->text("startAtLoginSubtitle")));
  settingsColor(_rows->autostartLine, kitColors(palette()).onSurfaceVariant);
  _rows->autostart->setChecked(_autostart->enabled());
}

void SettingsPage::_buildPerformance() {
  // The cast holds because _build gives each section a QVBoxLayout. The performance card goes
  // straight into it, and the diagnostics row gets a card of its own below.
  auto* column = static_cast<QVBoxLayout*>(_rows->sections[2]->layout());
  _rows->performance = new PerformanceCard(_rows->sections[2]);
  _rows->performance->setObjectName(QStringLiteral("performanceCard"));
  _rows->performance->onChange = [this](SettingsChange change) { _settings.update(std::move(change)); };
  _rows->performance->onForeground = [this] { _settings.refreshMtuAdvice(); };
  column->addWidget(_rows->performance);
  Card* card = _section(2);
  _rows->diagnostics = new SettingsNavRow("diagnosticsRow", true, card);
  _rows->diagnostics->onClick = [this] { Q_EMIT diagnosticsRequested(); };
  card->body()->addWidget(_rows->diagnostics);
}

// The first choice passes nullopt, so no language code at all, and the others pass theirs. The
// code is copied into the handler, as the array does not outlive this method.
void SettingsPage::_buildLanguage() {
  Card* card = _section(3);
  auto* group = new QButtonGroup(card);
  const std::array<std::pair<const char*, std::optional<std::string>>, 3> choices = {
      {{"language-system", std::nullopt}, {"language-ro", "ro"}, {"language-en", "en"}}};
  for (std::size_t i = 0; i < choices.size(); ++i) {
    auto* radio = new QRadioButton(card);
    radio->setObjectName(QString::fromLatin1(choices[i].first));
    group->addButton(radio);
    card->body()->addWidget(radio);
    QObject::connect(radio, &QRadioButton::clicked, this,
                     [this, code = choices[i].second] { _settings.update(chooseLanguageChange(code)); });
    _rows->languages[i] = radio;
  }
}

// The banner goes in before the card and so sits above it. Deleting the account is left to whoever
// receives the signal, while signing out is run by the page itself in _logOut.
void SettingsPage::_buildAccount() {
  auto* column = static_cast<QVBoxLayout*>(_rows->sections[4]->layout());
  _rows->banner = new AccountBanner(*_texts, _rows->sections[4]);
  _rows->banner->setObjectName(QStringLiteral("accountBanner"));
  column->addWidget(_rows->banner);
  Card* card = _section(4);
  _rows->sessions = settingsSecondLine(card, "openSessions");
  card->body()->addWidget(_rows->sessions);
  _rows->deleteAccount = new SettingsNavRow("deleteAccountRow", true, card);
  _rows->deleteAccount->onClick = [this] { Q_EMIT deleteAccountRequested(); };
  card->body()->addWidget(_rows->deleteAccount);
  _rows->logOut = new SettingsNavRow("logOutRow", false, card);
  _rows->logOut->onClick = [this] { _logOut(); };
  card->body()->addWidget(_rows->logOut);
}

// The privacy and terms addresses are made at the click, for the language then set; without a
// launcher both rows do nothing. The update row is made here in any case, and _renderAccount shows
// it only while there is an update.
void SettingsPage::_buildAbout() {
  Card* card = _section(5);
  _rows->version = settingsSecondLine(card, "aboutVersion");
  _rows->lastChecked = settingsSecondLine(card, "aboutLastChecked");
  card->body()->addWidget(_rows->version);
  card->body()->addWidget(_rows->lastChecked);
  _rows->update = new SettingsNavRow("updateRow", false, card);
  _rows->update->onClick = [this] { _openUpdate(); };
  card->body()->addWidget(_rows->update);
  _rows->privacy = new SettingsNavRow("privacyPolicyRow", false, card);
  _rows->privacy->onClick = [this] {
    if (_launcher) _launcher(privacyPolicyUri(_language));
  };
  card->body()->addWidget(_rows->privacy);
  _rows->terms = new SettingsNavRow("termsRow", false, card);
  _rows->terms->onClick = [this] {
    if (_launcher) _launcher(termsUri(_language));
  };
  card->body()->addWidget(_rows->terms);
  _rows->licenses = new SettingsNavRow("licensesRow", true, card);
  _rows->licenses->onClick = [this] { Q_EMIT licensesRequested(); };
  card->body()->addWidget(_rows->licenses);
}

// Two columns from 840 wide (Server, Connection, Language | Performance,
// Account, About), else one list of all six.
void SettingsPage::_relayout() {
  const bool wide = settingsWide(_rows->scroll->viewport()->width());
  // The first call finds no layout and always goes on. Later ones rebuild only when the column
  // count changes: from 900 to 1000 wide nothing happens, from 900 to 700 the two columns become a
  // list.
  if (_rows->body->layout() && wide == _wide) return;
  _wide = wide;
  // Taken out first, because the old inner widget is deleted at the end and would take its child
  // sections with it. In the first call they are still children of the body, whose other widgets
  // are deleted there too.
  for (QWidget* section : _rows->sections) section->setParent(nullptr);
  // A widget accepts a new layout only once the old one is deleted. Deleting a layout leaves alive
  // the widgets it placed.
  delete _rows->body->layout();
  _rows->body->setObjectName(wide ? QStringLiteral("settings-wide") : QStringLiteral("settings-list"));
  auto* centre = new QHBoxLayout(_rows->body);
  // Clear of the scroll bar on the right.
  centre->setContentsMargins(0, 8, 12, 16);
  auto* inner = new QWidget(_rows->body);
  inner->setMaximumWidth(wide ? kSettingsWideMax : kSettingsListMax);
  // The stretches take what inner cannot use. With a list 800 wide, 788 remain beside the right
  // margin, inner takes its 560 and each side gets 114.
  centre->addStretch(0);
  centre->addWidget(inner, 1);
  centre->addStretch(0);
  // The new layout belongs to no widget yet, so the sections get `inner` as their parent here.
  // setParent hides a widget, hence the show() after it.
  auto column = [inner](std::initializer_list<QWidget*> sections) {
    auto* layout = new QVBoxLayout;
    layout->setSpacing(20);
    for (QWidget* section : sections) {
      section->setParent(inner);
      layout->addWidget(section);
      section->show();
    }
    // Takes up the spare height, so the sections of the shorter column stay at the top instead of
    // spreading out.
    layout->addStretch(1);
    return layout;
  };
  const auto& s = _rows->sections;
  if (wide) {
    auto* pair = new QHBoxLayout(inner);
    pair->setContentsMargins(0, 0, 0, 0);
    pair->setSpacing(kSettingsColumnGap);
    pair->addLayout(column({s[0], s[1], s[3]}), 1);
    pair->addLayout(column({s[2], s[4], s[5]}), 1);
  } else {
    auto* list = column({s[0], s[1], s[2], s[3], s[4], s[5]});
    list->setContentsMargins(0, 0, 0, 0);
    inner->setLayout(list);
  }
  // The old inner widget went with its layout's owner.
  for (QObject* child : _rows->body->children())
    if (auto* widget = qobject_cast<QWidget*>(child); widget && widget != inner) widget->deleteLater();
}

// The event is passed on in either case, so the viewport still handles its own resize.
bool SettingsPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _rows->scroll->viewport() && event->type() == QEvent::Resize) _relayout();
  return QWidget::eventFilter(watched, event);
}

// The setters may come in any order: until the first view arrives, _render leaves the account and
// the latencies at their defaults.
void SettingsPage::setView(const ViewSnapshot& view) {
  _viewState = view;
  _render();
}

void SettingsPage::setFacts(const SettingsFacts& facts) {
  _facts = facts;
  _render();
}

// Keeps only the lane's active proxy, so no lane and a lane without an active one look the same to
// _render.
void SettingsPage::setProxyLane(const std::optional<ProxyLaneState>& lane) {
  _laneProxy = lane ? lane->active : std::nullopt;
  _render();
}

// The banner and the performance card are told by themselves and before _render, which does not
// hand them the language; the other rows read _texts anew each time.
void SettingsPage::setLanguage(const std::string& language) {
  if (language == _language) return;
  _language = language;
  _texts = &lookupAppLocalizations(_language);
  _rows->banner->setLocalizations(*_texts);
  _rows->performance->setLanguage(_language);
  _render();
}

// Asks for fresh values without waiting for them. The page goes on showing the last ones until
// setView or setFacts brings others.
void SettingsPage::opened() {
  _settings.measureLatencies();
  _actions.refreshAccount();
  _settings.refreshMtuAdvice();
}

// _view has to be made before anything is written, as both the loops here and _renderAccount at
// the end read it. The whole page is written each time, so no setter needs to know which rows its
// value touches.
void SettingsPage::_render() {
  SettingsPageInputs in;
  in.settings = _facts.settings;
  if (_viewState) {
    in.account = _viewState->account;
    in.accountStale = _viewState->accountStale;
    in.latencies = _viewState->latencies;
  }
  in.laneProxy = _laneProxy;
  _view = settingsPageOf(in, *_texts);
  const ThemeColors& colors = kitColors(palette());
  const auto& t = *_texts;
  _rows->title->setText(qs(t.text("mainSettingsTooltip")));
  const std::array<TextKey, 6> headers = {"settingsServerHeader",      "settingsConnectionHeader",
                                          "settingsPerformanceHeader", "settingsLanguageHeader",
                                          "settingsAccountHeader",     "settingsAboutHeader"};
  for (QFrame* line : _rows->dividers) {
    QPalette linePalette = line->palette();
    linePalette.setColor(QPalette::Window, QColor::fromRgba(colors.outline));
    line->setPalette(linePalette);
  }
  for (std::size_t i = 0; i < headers.size(); ++i) {
    _rows->headers[i]->setText(qs(t.text(headers[i])).toUpper());
    settingsColor(_rows->headers[i], colors.onSurfaceVariant);
  }
  for (std::size_t i = 0; i < _rows->servers.size(); ++i) {
    _rows->servers[i]->setText(qs(_view.servers[i].title));
    // In an exclusive group setChecked(false) does not clear the checked button. When the choice
    // moves from the first server to the second, the first is cleared only when the loop reaches
    // the second and checks it.
    _rows->servers[i]->setChecked(_view.servers[i].selected);
    settingsSetLine(_rows->serverLines[i], _view.servers[i].subtitle);
    settingsColor(_rows->serverLines[i], colors.onSurfaceVariant);
  }
  _renderAutostart();
  // Each row listed in _view.connection needs its addSwitch call in _buildConnection: for a row
  // without one, operator[] would insert a null pointer, which is then used here.
  for (const auto& row : _view.connection) {
    _rows->switchTitles[row.row]->setText(qs(row.title));
    settingsSetLine(_rows->switchLines[row.row], row.subtitle);
    settingsColor(_rows->switchLines[row.row], colors.onSurfaceVariant);
    _rows->switches[row.row]->setChecked(row.on);
  }
  _rows->proxy->title->setText(qs(t.text("proxySettingsTitle")));
  settingsSetLine(_rows->proxy->subtitle, _view.proxySubtitle);
  _rows->diagnostics->title->setText(qs(t.text("diagnosticsRowTitle")));
  settingsSetLine(_rows->diagnostics->subtitle, std::string(t.text("diagnosticsRowSubtitle")));
  for (std::size_t i = 0; i < _rows->languages.size(); ++i) {
    _rows->languages[i]->setText(qs(_view.languages[i].title));
    _rows->languages[i]->setChecked(_view.languages[i].selected);
  }
  PerformanceInputs perf;
  perf.settings = _facts.settings;
  perf.capsKnown = _facts.capsKnown;
  perf.caps = _facts.caps;
  perf.advice = _facts.mtuAdvice;
  if (_viewState) perf.vpn = _viewState->vpn.state;
  // The view's account wins; the cached one fills in while the view has none, as before the first
  // view.
  perf.account = in.account ? in.account : _facts.cachedAccount;
  perf.differs = _facts.tuningDiffers;
  _rows->performance->show(perf);
  _renderAccount();
}

// Writes the account and about rows from the _view of the last _render. _logOut runs it alone,
// since a change of _loggingOut alters nothing in _view.
void SettingsPage::_renderAccount() {
  const ThemeColors& colors = kitColors(palette());
  const auto& t = *_texts;
  for (QLabel* muted : {_rows->proxy->subtitle, _rows->diagnostics->subtitle, _rows->deleteAccount->subtitle,
                        _rows->lastChecked})
    settingsColor(muted, colors.onSurfaceVariant);
  _rows->banner->setVisible(_view.banner);
  // The banner takes the account of the view and not the cached one, so it is filled only when the
  // view has an account.
  if (_view.banner && _viewState && _viewState->account)
    _rows->banner->setAccount(*_viewState->account, _viewState->accountStale);
  // A missing line becomes the empty text, which settingsSetLine hides.
  settingsSetLine(_rows->sessions, _view.sessionsLine.value_or(""));
  _rows->deleteAccount->title->setText(qs(t.text("deletePageTitle")));
  settingsSetLine(_rows->deleteAccount->subtitle, std::string(t.text("deleteAccountSubtitle")));
  settingsColor(_rows->deleteAccount->title, colors.error);
  _rows->logOut->title->setText(qs(t.text("logOut")));
  _rows->logOut->subtitle->hide();
  settingsColor(_rows->logOut->title, colors.error);
  // A disabled widget gets no mouse or key input from the user, so the row cannot be used again
  // until the answer is in.
  _rows->logOut->setEnabled(!_loggingOut);
  settingsSetLine(_rows->version, _view.versionLine);
  settingsSetLine(_rows->lastChecked, _view.lastCheckedLine.value_or(""));
  _rows->update->setVisible(_view.update.has_value());
  _rows->update->title->setText(qs(t.text("updateAvailableText")));
  _rows->update->subtitle->hide();
  // This row is made without a chevron, which leaves its trailing label free for the button's
  // text.
  _rows->update->trailing->setText(qs(t.text("updateButtonLabel")));
  settingsColor(_rows->update->trailing, colors.primary);
  // Opening outside the app.
  _rows->privacy->title->setText(qs(t.text("privacyPolicy")) + QStringLiteral(" ↗"));
  _rows->privacy->subtitle->hide();
  _rows->terms->title->setText(qs(t.text("legalTerms")) + QStringLiteral(" ↗"));
  _rows->terms->subtitle->hide();
  _rows->licenses->title->setText(qs(t.text("openSourceLicenses")));
  _rows->licenses->subtitle->hide();
}

// Waits for the sign-out; a failed one leaves the page as it is.
void SettingsPage::_logOut() {
  if (_loggingOut) return;
  // Set before the request goes out: until the answer comes it turns down a second sign-out,
  // disables the row and holds the back button.
  _loggingOut = true;
  _renderAccount();
  // The answer may come after the page is gone; the QPointer is null then and the callback does
  // nothing.
  QPointer<SettingsPage> self(this);
  _settings.logout([self](bool ok) {
    if (!self) return;
    self->_loggingOut = false;
    self->_renderAccount();
    // Comes last, because a slot may delete the page and nothing here uses it afterwards.
    if (ok) Q_EMIT self->loggedOut();
  });
}

// The target's addresses in order, until one opened.
void SettingsPage::_openUpdate() {
  // Works on the update found by the last render; without one, or without an opener, nothing is
  // tried. If the first of three addresses fails and the second opens, the third is left alone,
  // and if all fail the page stays as it is.
  if (!_view.update || !_opener) return;
  for (const auto& uri : _view.update->uris)
    if (_opener(uri)) return;
}

// Fills the page once, in the language given, so another language needs a new page. Each licence
// gets its own card between the app's version at the top and the Qt notice and button at the end.
LicensesPage::LicensesPage(const std::string& language, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("licenses"));
  const AppLocalizations& texts = lookupAppLocalizations(language);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(16, 8, 16, 0);
  auto* title = new QLabel(qs(texts.text("openSourceLicenses")), this);
  QFont font = title->font();
  font.setBold(true);
  font.setPointSizeF(font.pointSizeF() * 1.3);
  title->setFont(font);
  outer->addLayout(titleRow(this, title, [this] { Q_EMIT backRequested(); }));
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll, 1);
  // Made without a parent, as the scroll area takes ownership in setWidget. That call comes at the
  // end because QScrollArea expects the widget's layout to be in place by then.
  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  auto* version = new QLabel(QStringLiteral("Quillbarrow ") + QString::fromStdString(appVersionText()), body);
  version->setObjectName(QStringLiteral("licensesVersion"));
  column->addWidget(version);
  for (const auto& entry : appLicenses().entries()) {
    auto* card = new Card(body);
    card->setObjectName(QStringLiteral("licenseEntry"));
    auto* name = new QLabel(QString::fromStdString(entry.package), card);
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    auto* text = new QLabel(QString::fromStdString(entry.text), card);
    // Wrapping fits the licence text to the width of the page, and the flag below lets the user
    // mark and copy it.
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    card->body()->addWidget(name);
    card->body()->addWidget(text);
    column->addWidget(card);
  }
  // qVersion() gives the version of the Qt library that is running, which can differ from the one
  // the app was built with.
  auto* qt = new QLabel(qs(texts.format("licensesQtNotice", {{"version", qVersion()}})), body);
  qt->setObjectName(QStringLiteral("licensesQt"));
  column->addWidget(qt);
  auto* aboutQt = new QPushButton(qs(texts.text("licensesAboutQt")), body);
  aboutQt->setObjectName(QStringLiteral("licensesAboutQt"));
  styleTextButton(aboutQt);
  QObject::connect(aboutQt, &QPushButton::clicked, this, [this] { QMessageBox::aboutQt(this); });
  column->addWidget(aboutQt, 0, Qt::AlignLeft);
  column->addStretch(1);
  scroll->setWidget(body);
}

}  // namespace qb::app
