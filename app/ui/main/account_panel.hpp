#pragma once

// The signed-in account's facts as the service last reported them:
// AccountPanel on the main screen (plan, speed, devices, validity, the
// status pill, the stale line) and AccountBanner at the top of the
// settings' account section (the status pill, validity, the not-active
// note, the stale line). Neither has controls; the texts come from
// account_panel_model.

#include <QLabel>
#include <optional>

#include "app/l10n/app_localizations.hpp"
#include "app/ui/kit/card.hpp"
#include "app/ui/main/account_panel_model.hpp"

namespace qb::app {

class FlowLayout;

// The status label in a rounded pill on its colour at 12 % opacity; the
// panel's adds a dot of 7 before the label.
class StatusPill : public QWidget {
  Q_OBJECT

 public:
  StatusPill(const QString& label, QColor color, bool dot, QWidget* parent = nullptr);

  QString label() const { return _label; }
  QColor color() const { return _color; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString _label;
  QColor _color;
  bool _dot;
};

// What both account cards share: the facts, the stale flag and the texts,
// and a rebuild on each change of them or of the look.
class AccountCard : public Card {
  Q_OBJECT

 public:
  void setAccount(const AccountInfo& info, bool stale);
  void setLocalizations(const AppLocalizations& texts);

 protected:
  AccountCard(const AppLocalizations& texts, QWidget* parent);
  void changeEvent(QEvent* event) override;
  virtual void rebuild() = 0;
  // An empty content widget under the card's column, in place of the last.
  QWidget* freshContent();

  const AppLocalizations* _texts;
  AccountInfo _info;
  bool _stale = false;

 private:
  QWidget* _content = nullptr;
};

class AccountPanel : public AccountCard {
  Q_OBJECT

 public:
  explicit AccountPanel(const AppLocalizations& texts, QWidget* parent = nullptr);

  // Compact on a main screen lower than 620.
  void setCompact(bool compact);
  bool compact() const noexcept { return _compact; }

 protected:
  void rebuild() override;

 private:
  bool _compact = false;
};

class AccountBanner : public AccountCard {
  Q_OBJECT

 public:
  explicit AccountBanner(const AppLocalizations& texts, QWidget* parent = nullptr);

 protected:
  void rebuild() override;
};

}  // namespace qb::app
