/*
 * Builds the card's widgets once and afterwards only redraws them. A new set of inputs, a new
 * language, a change of look and the reset button lead to _render, which computes a fresh _view
 * from the stored inputs and writes it into the widgets that Rows points to. User input goes the
 * other way: a control's signal becomes a SettingsChange that leaves through _emit, and the stored
 * inputs change only when show brings new ones. The handlers read _view at the moment they fire,
 * so they start from what was last drawn. Chips are found again by key, so the keys built here
 * must match those of the model.
 */
#include "app/ui/settings/performance_card.hpp"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <utility>
#include <vector>

#include "app/theme/theme_colors.hpp"
#include "app/ui/kit/chips.hpp"
#include "app/ui/kit/int_field.hpp"
#include "app/ui/kit/kit_colors.hpp"
#include "app/ui/kit/slider_tile.hpp"
#include "app/ui/kit/switch_button.hpp"
#include "app/ui/kit/text_button.hpp"

namespace qb::app {

namespace {

QString perfQs(const std::string& text) { return QString::fromStdString(text); }

// A style sheet of the label's own, not its palette: the app's style sheet
// would put back an earlier palette at its next change of look.
void perfMuted(QLabel* label) {
  const QString sheet = QStringLiteral("color: %1;").arg(cssColor(themeColors(appScheme()).onSurfaceVariant));
  // Qt polishes a widget again whenever a style sheet is set, and this runs on each render, so an
  // equal sheet is skipped.
  if (label->styleSheet() != sheet) label->setStyleSheet(sheet);
}

// A null key leaves the object name empty, as for the subtitle inside a switch row. The muted
// colour is a fixed value in the sheet, so a label made muted here needs perfMuted again after a
// change of look; the render methods do that.
QLabel* perfLabel(QWidget* parent, const char* key, bool muted, bool wrap = true) {
  auto* label = new QLabel(parent);
  if (key) label->setObjectName(QString::fromLatin1(key));
  label->setWordWrap(wrap);
  if (muted) perfMuted(label);
  return label;
}

// A thin line in the look's outline colour.
void perfPaintDivider(QFrame* line) {
  const QString sheet =
      QStringLiteral("background-color: %1; border: none;").arg(cssColor(themeColors(appScheme()).outline));
  if (line->styleSheet() != sheet) line->setStyleSheet(sheet);
}

QFrame* perfDivider(QWidget* parent) {
  auto* line = new QFrame(parent);
  // With no frame shape, the one pixel of height shows nothing but the background colour of the
  // sheet.
  line->setFrameShape(QFrame::NoFrame);
  line->setFixedHeight(1);
  // _render finds the manual section's lines by this shared name to paint them again; a line with
  // another name would keep its first colour.
  line->setObjectName(QStringLiteral("perfDivider"));
  perfPaintDivider(line);
  return line;
}

// A title over a muted second line, with the switch at the right.
class PerfSwitchRow : public QWidget {
 public:
  PerfSwitchRow(const char* key, QWidget* parent)
      : QWidget(parent),
        title(new QLabel(this)),
        subtitle(perfLabel(this, nullptr, true)),
        toggle(new Switch(this)) {
    // The switch gets the plain key and the row a derived name: for "tuning-qos" the row is
    // "tuning-qos-row", so a lookup by key finds the control itself.
    setObjectName(QString::fromLatin1(key) + QStringLiteral("-row"));
    toggle->setObjectName(QString::fromLatin1(key));
    title->setWordWrap(true);
    auto* text = new QVBoxLayout;
    text->setContentsMargins(0, 0, 0, 0);
    text->setSpacing(2);
    text->addWidget(title);
    text->addWidget(subtitle);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 4, 0, 4);
    // The text takes all spare width, and the switch keeps its own size beside it.
    row->addLayout(text, 1);
    row->addWidget(toggle, 0, Qt::AlignVCenter);
  }

  // Writes the whole record into the row except its key, which was fixed as the object name at
  // construction.
  void render(const PerfSwitch& view) {
    title->setText(perfQs(view.title));
    subtitle->setText(perfQs(view.subtitle));
    // A hidden label takes no room in the layout, so a row without a subtitle has no blank line.
    subtitle->setVisible(!view.subtitle.empty());
    perfMuted(subtitle);
    // Not blocked: the switch's thumb follows its own toggled signal; the
    // card listens to clicks only.
    toggle->setChecked(view.on);
    toggle->setEnabled(view.enabled);
    // The title is a separate label, so a screen reader needs its text on the switch as well.
    toggle->setAccessibleName(perfQs(view.title));
  }

  QLabel* title;
  QLabel* subtitle;
  Switch* toggle;
};

}  // namespace

// Plain pointers for finding the widgets again. The widgets belong to their Qt parents, so
// destroying Rows deletes none of them.
struct PerformanceCard::Rows {
  PerfSwitchRow* automatic = nullptr;
  QLabel* appliesTop = nullptr;
  QWidget* manual = nullptr;
  QVBoxLayout* manualColumn = nullptr;
  // Transports.
  QFrame* transportDivider = nullptr;
  QLabel* transportsTitle = nullptr;
  QLabel* transportsText = nullptr;
  ChipFlow* transportChips = nullptr;
  // The keys that transportChips was last built with; _renderTransports compares them with the
  // view's to decide whether to rebuild.
  std::vector<std::string> transportKeys;
  QLabel* cdnNote = nullptr;
  QFrame* cdnAloneDivider = nullptr;
  PerfSwitchRow* cdnAlone = nullptr;
  // Ports.
  QFrame* portDivider = nullptr;
  QLabel* portsTitle = nullptr;
  QLabel* portsSubtitle = nullptr;
  ChipFlow* portChips = nullptr;
  // Knobs, each after its divider.
  std::vector<std::pair<QWidget*, QFrame*>> knobRows;
  SliderTile* connections = nullptr;
  PerfSwitchRow* half = nullptr;
  PerfSwitchRow* udp = nullptr;
  PerfSwitchRow* compression = nullptr;
  PerfSwitchRow* qos = nullptr;
  IntField* interval = nullptr;
  IntField* idle = nullptr;
  IntField* mtu = nullptr;
  QWidget* adviceRow = nullptr;
  QLabel* advice = nullptr;
  QPushButton* useAdvice = nullptr;
  QLabel* appliesBottom = nullptr;
  QPushButton* reset = nullptr;
};

// Starts hidden, with English texts and no inputs. _build relies on _rows, and on _texts for the
// number fields, so both are set in the initializer list before it runs.
PerformanceCard::PerformanceCard(QWidget* parent)
    : Card(parent), _texts(&lookupAppLocalizations("en")), _rows(std::make_unique<Rows>()) {
  setObjectName(QStringLiteral("performanceCard"));
  _build();
  // The muted lines and the dividers take their colours from the look.
  connect(&KitLook::instance(), &KitLook::changed, this, &PerformanceCard::_render);
  // Other application states arrive here too, and only the step to active is passed on. With the
  // card as context object, Qt drops the connection when the card is destroyed.
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive && onForeground) onForeground();
  });
  hide();
}

// Defined here because unique_ptr needs the complete Rows to delete it, and the header only
// declares that type.
PerformanceCard::~PerformanceCard() = default;

// The inputs are kept so that a new language or look can be drawn without asking the caller again.
// Rendering comes before Card::show, so the card appears already filled.
void PerformanceCard::show(const PerformanceInputs& inputs) {
  _inputs = inputs;
  _render();
  Card::show();
}

void PerformanceCard::setLanguage(const std::string& language) {
  _language = language;
  _texts = &lookupAppLocalizations(language);
  // _renderKnobs hands the fields only a label and a config, so their own localizations are
  // replaced here, even before the first show.
  for (IntField* field : {_rows->interval, _rows->idle, _rows->mtu}) field->setLocalizations(*_texts);
  if (_inputs) _render();
}

// Only hands the change over: _inputs and _view stay as they are until the next show. With no
// callback set, the change is dropped.
void PerformanceCard::_emit(SettingsChange change) {
  if (onChange) onChange(std::move(change));
}

// Callers pass a whole profile, made from _view.profile with one field replaced; setProfile clamps
// it.
void PerformanceCard::_knob(const TuningProfile& profile) { _emit(setProfile(profile)); }

// Runs once, from the constructor, and creates the widgets mostly without texts; those, the
// visibility and the enabled states come from _render. The Automatic row and the first notice sit
// in the card's own column, the rest inside r.manual, so hiding that one widget hides the whole
// manual part.
void PerformanceCard::_build() {
  Rows& r = *_rows;
  QVBoxLayout* column = body();
  r.automatic = new PerfSwitchRow("tuning-automatic", this);
  // clicked is not emitted by setChecked, so drawing a new state into the switch cannot send a
  // change back to onChange.
  connect(r.automatic->toggle, &QAbstractButton::clicked, this,
          [this](bool on) { _emit(setAutoTuning(on)); });
  column->addWidget(r.automatic);
  r.appliesTop = perfLabel(this, "tuning-applies-next-connect", true);
  column->addWidget(r.appliesTop);

  r.manual = new QWidget(this);
  r.manual->setObjectName(QStringLiteral("tuning-manual"));
  r.manualColumn = new QVBoxLayout(r.manual);
  r.manualColumn->setContentsMargins(0, 0, 0, 0);
  r.manualColumn->setSpacing(8);
  column->addWidget(r.manual);
  QWidget* m = r.manual;
  QVBoxLayout* mc = r.manualColumn;

  r.transportDivider = perfDivider(m);
  r.transportsTitle = perfLabel(m, "transportsTitle", false);
  r.transportsText = perfLabel(m, "transportsText", true);
  // Stays empty until _renderTransports replaces it, because the chips depend on the engine and
  // the account.
  r.transportChips = new ChipFlow(m);
  r.cdnNote = perfLabel(m, "wssCdnAccountNote", true);
  r.cdnAloneDivider = perfDivider(m);
  // The lane has this same key as a chip in the flow; the model fills either the chip or this row,
  // not both.
  r.cdnAlone = new PerfSwitchRow("transport-cdnws", m);
  // The choice is read from _view at the click. Captured here, it would still be the empty one
  // from before the first render.
  connect(r.cdnAlone->toggle, &QAbstractButton::clicked, this,
          [this](bool on) { _emit(setCdn(on, _view.choice)); });
  r.portDivider = perfDivider(m);
  r.portsTitle = perfLabel(m, "tcpPortsTitle", false);
  r.portsSubtitle = perfLabel(m, "tcpPortsSubtitle", true);
  r.portChips = new ChipFlow(m);
  // The ports are a fixed list, so their chips are made once and later only redrawn. The key must
  // match the model's "port-" plus number, which _renderPorts looks up.
  for (int port : kAllPorts) {
    const QString key = QStringLiteral("port-%1").arg(port);
    r.portChips->addChip(key, QString::number(port), true);
  }
  connect(r.portChips, &ChipFlow::chipClicked, this, [this](const QString& key) {
    Chip* chip = _rows->portChips->chip(key);
    // mid(5) cuts off "port-", so "port-443" gives 443. The chip's checked state is taken as the
    // state wanted, and a chip that is not found counts as off.
    _emit(setPort(key.mid(5).toInt(), chip && chip->isChecked()));
  });
  // The order of this list is the order on screen, from top to bottom.
  for (QWidget* w : std::initializer_list<QWidget*>{
           r.transportDivider, r.transportsTitle, r.transportsText, r.transportChips, r.cdnNote,
           r.cdnAloneDivider, r.cdnAlone, r.portDivider, r.portsTitle, r.portsSubtitle, r.portChips})
    mc->addWidget(w);
  _buildKnobs();
}

void PerformanceCard::_buildKnobs() {
  Rows& r = *_rows;
  QWidget* m = r.manual;
  QVBoxLayout* mc = r.manualColumn;
  // Notes the row and its divider in knobRows in the order of the calls. _renderKnobs pairs that
  // order with its own array by index, so a knob added here needs an entry at the same place
  // there. A null line means no divider, as for the idle and MTU fields, which follow the interval
  // field directly.
  auto knob = [&](QWidget* w, bool divider) {
    QFrame* line = divider ? perfDivider(m) : nullptr;
    if (line) mc->addWidget(line);
    mc->addWidget(w);
    r.knobRows.emplace_back(w, line);
  };
  r.connections = new SliderTile(SliderTileConfig{}, m);
  r.connections->setObjectName(QStringLiteral("maxConnections-tile"));
  // The slider reports 64-bit values; the range it is drawn with, 1 to 32, fits an int.
  connect(r.connections, &SliderTile::changed, this,
          [this](qint64 v) { _knob(_view.profile.copyWith({.maxConnections = static_cast<int>(v)})); });
  knob(r.connections, true);
  r.half = new PerfSwitchRow("tuning-halfConnection", m);
  connect(r.half->toggle, &QAbstractButton::clicked, this,
          [this](bool on) { _knob(_view.profile.copyWith({.halfConnection = on})); });
  knob(r.half, true);
  r.udp = new PerfSwitchRow("tuning-udpAcceleration", m);
  connect(r.udp->toggle, &QAbstractButton::clicked, this,
          [this](bool on) { _knob(_view.profile.copyWith({.udpAcceleration = on})); });
  knob(r.udp, true);
  r.compression = new PerfSwitchRow("tuning-compression", m);
  connect(r.compression->toggle, &QAbstractButton::clicked, this,
          [this](bool on) { _knob(_view.profile.copyWith({.compression = on})); });
  knob(r.compression, true);
  r.qos = new PerfSwitchRow("tuning-qos", m);
  connect(r.qos->toggle, &QAbstractButton::clicked, this,
          [this](bool on) { _knob(_view.profile.copyWith({.qos = on})); });
  knob(r.qos, true);
  // The empty label and this config last until _renderKnobs writes the model's, which has the same
  // range of 0 to 10.
  r.interval = new IntField(QStringLiteral("tuning-additionalConnectionIntervalSec"), QString(),
                            IntFieldConfig{1, {0, 10}}, *_texts, m);
  connect(r.interval, &IntField::changed, this, [this](qint64 v) {
    _knob(_view.profile.copyWith({.additionalConnectionIntervalSec = static_cast<int>(v)}));
  });
  knob(r.interval, true);
  r.idle = new IntField(QStringLiteral("tuning-connectionDisconnectSpanSec"), QString(),
                        IntFieldConfig{0, {0, 120}}, *_texts, m);
  connect(r.idle, &IntField::changed, this, [this](qint64 v) {
    _knob(_view.profile.copyWith({.connectionDisconnectSpanSec = static_cast<int>(v)}));
  });
  knob(r.idle, false);
  r.mtu = new IntField(QStringLiteral("tuning-mtu"), QStringLiteral("MTU"), IntFieldConfig{1400, {576, 1500}},
                       *_texts, m);
  // The MTU goes through setMtu rather than _knob because it must also be marked as set by hand;
  // without the mark, shownMtuOf could keep showing the session's live value over it.
  connect(r.mtu, &IntField::changed, this, [this](qint64 v) { _emit(setMtu(v)); });
  knob(r.mtu, false);

  r.adviceRow = new QWidget(m);
  auto* advice = new QHBoxLayout(r.adviceRow);
  advice->setContentsMargins(0, 0, 0, 0);
  r.advice = perfLabel(r.adviceRow, "tuning-mtu-recommended", true);
  r.useAdvice = new QPushButton(r.adviceRow);
  r.useAdvice->setObjectName(QStringLiteral("tuning-mtu-use-recommended"));
  styleTextButton(r.useAdvice);
  connect(r.useAdvice, &QPushButton::clicked, this, [this] {
    // The optional is read at the click, not captured, so the button sends the value of the last
    // render.
    if (_view.useRecommended) _emit(setMtu(*_view.useRecommended));
  });
  advice->addWidget(r.advice, 1);
  advice->addWidget(r.useAdvice, 0, Qt::AlignVCenter);
  mc->addWidget(r.adviceRow);
  r.appliesBottom = perfLabel(m, "tuning-applies-next-connect-bottom", true);
  mc->addWidget(r.appliesBottom);

  auto* resetRow = new QHBoxLayout;
  r.reset = new QPushButton(m);
  r.reset->setObjectName(QStringLiteral("tuning-reset"));
  r.reset->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
  styleTextButton(r.reset);
  connect(r.reset, &QPushButton::clicked, this, [this] {
    // The fields drop what is typed at once, before the settings come back.
    ++_resetCount;
    // _inputs still holds the old settings here, so what is new in this view is the reset count,
    // which reaches the number fields in their configs. The default values follow with the next
    // show.
    _render();
    _emit(resetTuning());
  });
  resetRow->addStretch(1);
  resetRow->addWidget(r.reset);
  mc->addLayout(resetRow);
}

// Returns at once without inputs, since a change of look can arrive before the first show.
void PerformanceCard::_render() {
  if (!_inputs) return;
  _view = performanceCardOf(*_inputs, *_texts, _resetCount);
  Rows& r = *_rows;
  for (QFrame* line : r.manual->findChildren<QFrame*>(QStringLiteral("perfDivider"))) perfPaintDivider(line);
  r.automatic->render(_view.automatic);
  const bool applies = !_view.appliesNextConnect.empty();
  // Both copies of the notice get the same text and visibility, but the bottom one lies inside the
  // manual section and so is hidden along with it.
  for (QLabel* l : {r.appliesTop, r.appliesBottom}) {
    l->setText(perfQs(_view.appliesNextConnect));
    l->setVisible(applies);
    perfMuted(l);
  }
  r.manual->setVisible(_view.manual);
  // In Automatic mode the hidden widgets keep their last contents; they are brought up to date by
  // the render that shows them again.
  if (!_view.manual) return;
  _renderTransports();
  _renderPorts();
  _renderKnobs();
  r.reset->setText(perfQs(_view.resetLabel));
  r.reset->setEnabled(_view.resetEnabled);
}

// Makes new chips only when the list of keys differs, order included. Otherwise the chips are
// updated in place, so a redraw after a click keeps the chip that was clicked.
void PerformanceCard::_renderTransports() {
  Rows& r = *_rows;
  std::vector<std::string> keys;
  for (const PerfChip& chip : _view.transportChips) keys.push_back(chip.key);
  if (keys != r.transportKeys) {
    // Another engine or account: the chips are made anew in their place.
    const int at = r.manualColumn->indexOf(r.transportChips);
    // The position has to be read before this: deleting a widget also takes it out of its layout,
    // and the new flow would then have no place to go back to.
    delete r.transportChips;
    r.transportChips = new ChipFlow(r.manual);
    r.manualColumn->insertWidget(at, r.transportChips);
    for (const PerfChip& chip : _view.transportChips)
      r.transportChips->addChip(perfQs(chip.key), perfQs(chip.label), true);
    // The old flow's connection went with it, so the new one needs its own.
    connect(r.transportChips, &ChipFlow::chipClicked, this, [this](const QString& key) {
      Chip* chip = _rows->transportChips->chip(key);
      const bool on = chip && chip->isChecked();
      // The lane is a flag of its own in the settings and not one of the transports, so its chip
      // takes another road. For the others mid(10) cuts off "transport-": "transport-udp" gives
      // "udp".
      if (key == QStringLiteral("transport-cdnws"))
        _emit(setCdn(on, _view.choice));
      else
        _emit(setTransport(key.mid(10).toStdString(), on, _view.choice));
    });
    r.transportKeys = std::move(keys);
  }
  // The flow holds just the view's keys by now, so each lookup finds its chip and the result is
  // used without a test.
  for (const PerfChip& view : _view.transportChips) {
    Chip* chip = r.transportChips->chip(perfQs(view.key));
    chip->setChecked(view.selected);
    chip->setEnabled(view.enabled);
  }
  for (QWidget* w : std::initializer_list<QWidget*>{r.transportDivider, r.transportsTitle, r.transportsText,
                                                    r.transportChips})
    w->setVisible(_view.transportBlock);
  r.transportsTitle->setText(perfQs(_view.transportsTitle));
  r.transportsText->setText(perfQs(_view.transportsText));
  perfMuted(r.transportsText);
  r.cdnNote->setText(perfQs(_view.transportCdnNote));
  r.cdnNote->setVisible(_view.transportBlock && !_view.transportCdnNote.empty());
  perfMuted(r.cdnNote);
  // The model sets cdnAlone only when it leaves transportBlock false, so this row and the chips do
  // not show together.
  r.cdnAloneDivider->setVisible(_view.cdnAlone.has_value());
  r.cdnAlone->setVisible(_view.cdnAlone.has_value());
  if (_view.cdnAlone) r.cdnAlone->render(*_view.cdnAlone);
}

void PerformanceCard::_renderPorts() {
  Rows& r = *_rows;
  for (QWidget* w :
       std::initializer_list<QWidget*>{r.portDivider, r.portsTitle, r.portsSubtitle, r.portChips})
    w->setVisible(_view.portBlock);
  r.portsTitle->setText(perfQs(_view.portsTitle));
  r.portsSubtitle->setText(perfQs(_view.portsSubtitle));
  perfMuted(r.portsSubtitle);
  // The view lists no ports while the block is hidden, so hidden chips keep their last state.
  // Otherwise its keys come from kAllPorts, the list the chips were made from.
  for (const PerfChip& view : _view.portChips) {
    Chip* chip = r.portChips->chip(perfQs(view.key));
    chip->setChecked(view.selected);
    chip->setEnabled(view.enabled);
  }
}

void PerformanceCard::_renderKnobs() {
  Rows& r = *_rows;
  if (_view.connections) {
    const PerfSlider& s = *_view.connections;
    r.connections->update(SliderTileConfig{perfQs(s.title), perfQs(s.subtitle), s.value, s.range, s.enabled});
  }
  // This helper and the next draw a row if the view has it and tell whether it does; an absent one
  // keeps its old contents and is hidden below.
  auto switchRow = [](PerfSwitchRow* row, const std::optional<PerfSwitch>& view) {
    if (view) row->render(*view);
    return view.has_value();
  };
  auto field = [](IntField* f, const std::optional<PerfIntField>& view) {
    if (!view) return false;
    f->setLabel(perfQs(view->label));
    f->update(view->config);
    return true;
  };
  // The order must be that of the knob calls in _buildKnobs: index 0 is the slider, 5 the interval
  // field, 7 the MTU. The loop below runs over knobRows, so a ninth knob without an entry here
  // would read past the end.
  const bool shown[] = {_view.connections.has_value(),
                        switchRow(r.half, _view.halfConnection),
                        switchRow(r.udp, _view.udpAcceleration),
                        switchRow(r.compression, _view.compression),
                        switchRow(r.qos, _view.qos),
                        field(r.interval, _view.interval),
                        field(r.idle, _view.idleLifetime),
                        field(r.mtu, _view.mtu)};
  for (std::size_t i = 0; i < r.knobRows.size(); ++i) {
    r.knobRows[i].first->setVisible(shown[i]);
    if (r.knobRows[i].second) r.knobRows[i].second->setVisible(shown[i]);
  }
  // Three cases: no recommendation hides the row, one equal to the shown MTU gives the text alone,
  // and a different one gives the text and the button.
  r.adviceRow->setVisible(!_view.mtuRecommended.empty());
  r.advice->setText(perfQs(_view.mtuRecommended));
  perfMuted(r.advice);
  r.useAdvice->setVisible(_view.useRecommended.has_value());
  r.useAdvice->setText(perfQs(_view.useRecommendedLabel));
}

}  // namespace qb::app
