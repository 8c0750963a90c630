#pragma once

// The password recovery page: draws RecoverModel and forwards input. The
// controls carry their keys as object names.

#include <QWidget>
#include <memory>

#include "app/l10n/app_localizations.hpp"
#include "app/ui/recovery/recover_model.hpp"

class QLabel;
class QPushButton;
class QStackedWidget;

namespace qb::app {

class BusyButton;
class TextField;

class RecoverPage : public QWidget {
  Q_OBJECT

 public:
  RecoverPage(AccountCalls calls, const AppLocalizations& texts, QWidget* parent = nullptr);
  ~RecoverPage() override;

  void setTexts(const AppLocalizations& texts);
  // Back closes the page in both views; an answer still to come is dropped.
  void requestBack();
  const RecoverModel& model() const noexcept { return *_model; }

 Q_SIGNALS:
  void finished();

 protected:
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void _build();
  void _render();

  std::unique_ptr<RecoverModel> _model;
  const AppLocalizations* _texts;
  QLabel* _title = nullptr;
  QStackedWidget* _views = nullptr;
  QLabel* _intro = nullptr;
  TextField* _ident = nullptr;
  BusyButton* _send = nullptr;
  QLabel* _sentLine = nullptr;
  QPushButton* _backToLogin = nullptr;
  bool _sentShown = false;
  bool _finished = false;
};

}  // namespace qb::app
