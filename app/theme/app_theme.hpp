#pragma once

// The app's look on the Qt side: follows the desktop portal's colour-scheme
// setting (read once, then its SettingChanged signal), and moves the app's
// palette and style sheet to the new look over 200 ms. Without a portal, or
// with an answer that is not a number, the look stays light.

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QString>
#include <QVariantAnimation>
#include <optional>

#include "app/theme/theme_colors.hpp"

namespace qb::app {

class AppTheme : public QObject {
  Q_OBJECT

 public:
  explicit AppTheme(QDBusConnection bus, QObject* parent = nullptr);
  // Drops the signal match: the bus connection outlives the theme.
  ~AppTheme() override;

  // Asks the portal without waiting and listens for its changes; applies
  // the light look until an answer comes.
  void start();

  ColorScheme scheme() const noexcept { return _scheme; }
  // The colours in force now: mid-transition, a blend of the two looks.
  const ThemeColors& shown() const noexcept { return _shown; }
  bool transitioning() const { return _animation.state() == QAbstractAnimation::Running; }

  // The style sheet of a set of colours: the corner radius, the focus
  // outline of every button, the filled button, the text field and the card.
  static QString styleSheet(const ThemeColors& colors);
  // Puts a set of colours in force app-wide (palette and style sheet), as
  // the theme does at each step; the pages' pictures draw each look so.
  static void applyColors(const ThemeColors& colors);

 Q_SIGNALS:
  void schemeChanged(qb::app::ColorScheme scheme);

 private Q_SLOTS:
  void _onSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

 private:
  void _portalAnswer(std::optional<std::uint32_t> value);
  void _apply(const ThemeColors& colors);

  QDBusConnection _bus;
  ColorScheme _scheme = ColorScheme::light;
  ThemeColors _shown = kLightColors;
  ThemeColors _from = kLightColors;
  QVariantAnimation _animation;
  bool _oddAnswerLogged = false;
  bool _listening = false;
};

}  // namespace qb::app
