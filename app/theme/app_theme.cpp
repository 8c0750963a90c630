/*
 * Turns the portal's number into a scheme, and the scheme into a palette and style sheet set on
 * the whole application. start() subscribes to the change signal and sends the Read call; both
 * answers meet in _portalAnswer, which ignores an unchanged scheme and otherwise restarts the one
 * animation. Each animation step blends _from towards the scheme's colours and hands the result to
 * _apply, which keeps it in _shown. Since a change copies _shown into _from, a switch arriving
 * mid-transition carries on from the blend then in force.
 */
#include "app/theme/app_theme.hpp"

#include <QApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPalette>

#include "app/log/app_log_file.hpp"

namespace qb::app {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString kGroup = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");

// fromRgba keeps the alpha byte; a QColor constructed straight from the number would be opaque.
QColor color(std::uint32_t argb) { return QColor::fromRgba(argb); }
QString css(std::uint32_t argb) { return color(argb).name(QColor::HexArgb); }

// The number inside the portal's answer (Read nests it in two variants, the
// signal in one); none for any other type.
std::optional<std::uint32_t> portalNumber(QVariant value) {
  // Read's answer reaches this loop as a QDBusVariant holding another, so two turns uncover the
  // number; the signal's handler has already taken its wrapper off. Anything still wrapped after
  // four turns fails the type test below.
  for (int depth = 0; depth < 4 && value.userType() == qMetaTypeId<QDBusVariant>(); ++depth)
    value = value.value<QDBusVariant>().variant();
  // Only an unsigned int counts: a string or a signed integer gives none rather than being
  // converted.
  if (value.userType() != QMetaType::UInt) return std::nullopt;
  return value.toUInt();
}

// setColor without a colour group sets the active, inactive and disabled groups alike, so a
// disabled widget gets no greyed palette colours from here.
QPalette paletteOf(const ThemeColors& c) {
  QPalette p;
  p.setColor(QPalette::Window, color(c.pageBackground));
  p.setColor(QPalette::WindowText, color(c.onSurface));
  p.setColor(QPalette::Base, color(c.surfaceContainerHighest));
  p.setColor(QPalette::AlternateBase, color(c.surfaceContainer));
  p.setColor(QPalette::Text, color(c.onSurface));
  p.setColor(QPalette::PlaceholderText, color(c.onSurfaceVariant));
  p.setColor(QPalette::Button, color(c.primary));
  p.setColor(QPalette::ButtonText, color(c.onPrimary));
  p.setColor(QPalette::Highlight, color(c.primary));
  p.setColor(QPalette::HighlightedText, color(c.onPrimary));
  p.setColor(QPalette::ToolTipBase, color(c.surface));
  p.setColor(QPalette::ToolTipText, color(c.onSurface));
  p.setColor(QPalette::Link, color(c.tertiary));
  return p;
}

}  // namespace

AppTheme::AppTheme(QDBusConnection bus, QObject* parent) : QObject(parent), _bus(std::move(bus)) {
  _animation.setDuration(static_cast<int>(kThemeTransition.count()));
  _animation.setStartValue(0.0);
  _animation.setEndValue(1.0);
  // The target is looked up from _scheme at every step, so _scheme and _from must both be set
  // before the animation starts.
  connect(&_animation, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& t) { _apply(blendColors(_from, themeColors(_scheme), t.toDouble())); });
}

AppTheme::~AppTheme() {
  // _listening is true only when the connect in start() succeeded, so there is a match to drop.
  if (_listening)
    _bus.disconnect(kService, kPath, kSettings, QStringLiteral("SettingChanged"), this,
                    SLOT(_onSettingChanged(QString, QString, QDBusVariant)));
}

void AppTheme::start() {
  _apply(kLightColors);
  if (!_bus.isConnected()) return;
  // The slot's QDBusVariant must be a known type before the connect, or the
  // connect fails and no change is ever heard.
  qRegisterMetaType<QDBusVariant>();
  // Subscribing before the Read call goes out leaves no gap in which a change could be missed.
  _listening = _bus.connect(kService, kPath, kSettings, QStringLiteral("SettingChanged"), this,
                            SLOT(_onSettingChanged(QString, QString, QDBusVariant)));
  auto call = QDBusMessage::createMethodCall(kService, kPath, kSettings, QStringLiteral("Read"));
  call << kGroup << kKey;
  // The call gives up after 3000 ms and then finishes as an error. The theme owns the watcher, so
  // destroying the theme first also ends the wait.
  auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call, 3000), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    QDBusPendingReply<QDBusVariant> reply = *w;
    // No portal (or no such setting) is no error: the light look stays.
    if (reply.isError()) return;
    _portalAnswer(portalNumber(QVariant::fromValue(reply.value())));
  });
}

void AppTheme::_onSettingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
  if (group != kGroup || key != kKey) return;
  _portalAnswer(portalNumber(value.variant()));
}

// An empty value is logged once per theme object, then goes through schemeFromPortal like any
// other and gives light.
void AppTheme::_portalAnswer(std::optional<std::uint32_t> value) {
  if (!value && !_oddAnswerLogged) {
    _oddAnswerLogged = true;
    appLog().write("theme: the portal's color-scheme is not a number; the light look stays");
  }
  ColorScheme next = schemeFromPortal(value);
  // A repeated answer must not restart the transition or emit the signal again; a first answer of
  // light also ends here, as _scheme starts out light.
  if (next == _scheme) return;
  _scheme = next;
  _from = _shown;
  _animation.stop();
  _animation.start();
  Q_EMIT schemeChanged(next);
}

void AppTheme::_apply(const ThemeColors& colors) {
  _shown = colors;
  applyColors(colors);
}

void AppTheme::applyColors(const ThemeColors& colors) {
  QApplication::setPalette(paletteOf(colors));
  qApp->setStyleSheet(styleSheet(colors));
}

// The first arg call fills %1 to %9 in one pass and leaves %10 for the second. The transparent
// button border is as wide as the focus ring, so gaining focus does not shift the contents. In the
// light look the ring reads "3px solid #ff182028".
QString AppTheme::styleSheet(const ThemeColors& c) {
  const QString radius = QString::number(kCornerRadius) + QStringLiteral("px");
  const QString ring = QString::number(kFocusOutlineWidth) + QStringLiteral("px solid ") + css(c.onSurface);
  return QStringLiteral(
             "QWidget#mainWindow { background-color: %1; color: %2; }"
             "QPushButton, QToolButton { border-radius: %3; border: %4px solid transparent; }"
             "QPushButton:focus, QToolButton:focus { border: %5; }"
             "QPushButton[filled=\"true\"] { background-color: %6; color: %7; min-height: 52px;"
             " font-size: 16pt; font-weight: 600; }"
             "QLineEdit { background-color: %8; border: 2px solid transparent; border-radius: %3; }"
             "QLineEdit:focus { border: 2px solid %6; }"
             "QLineEdit[error=\"true\"] { border: 1px solid %9; }"
             "QFrame[card=\"true\"] { background-color: %10; border-radius: %3; margin: 0; }")
      .arg(css(c.pageBackground), css(c.onSurface), radius, QString::number(kFocusOutlineWidth), ring,
           css(c.primary), css(c.onPrimary), css(c.surfaceContainerHighest), css(c.error))
      .arg(css(c.surfaceContainer));
}

}  // namespace qb::app
