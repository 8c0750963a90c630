#pragma once

// The account deletion page: draws DeleteAccountModel and forwards input.
// It opens on the form (password typed again, the acknowledgement, the
// delete button) and shows the scheduled view with its cancel button once
// the service accepted the request. The controls carry their keys as
// object names: "deletePassword", "deleteAck", "deleteSubmit",
// "deleteCancelButton".

#include <QWidget>
#include <memory>
#include <optional>

#include "app/l10n/app_localizations.hpp"
#include "app/theme/theme_colors.hpp"
#include "app/ui/account/account_calls.hpp"
#include "app/ui/account/delete_account_model.hpp"

class QCheckBox;
class QLabel;
class QStackedWidget;

namespace qb::app {

class BusyButton;
class Card;
class PasswordField;

class DeleteAccountPage : public QWidget {
  Q_OBJECT

 public:
  // Needs the calls' deleteRequest and deleteCancel.
  DeleteAccountPage(AccountCalls calls, const AppLocalizations& texts, QWidget* parent = nullptr);
  ~DeleteAccountPage() override;

  void setTexts(const AppLocalizations& texts);
  // Back (the title row's button or Escape) closes the page; an answer
  // still to come is dropped.
  void requestBack();
  const DeleteAccountModel& model() const noexcept { return *_model; }

 Q_SIGNALS:
  // The page is done; whoever pushed it pops it.
  void finished();

 protected:
  void changeEvent(QEvent* event) override;
  // A click on the acknowledgement's text ticks its box.
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void _build();
  void _buildForm();
  void _buildScheduled();
  void _render();
  void _restyle();

  std::unique_ptr<DeleteAccountModel> _model;
  const AppLocalizations* _texts;
  QLabel* _title = nullptr;
  QStackedWidget* _views = nullptr;
  Card* _cancelledCard = nullptr;
  QLabel* _cancelledLine = nullptr;
  QLabel* _explanation = nullptr;
  PasswordField* _password = nullptr;
  QCheckBox* _ack = nullptr;
  QLabel* _ackLabel = nullptr;
  QLabel* _formError = nullptr;
  BusyButton* _submit = nullptr;
  QLabel* _cancelledIcon = nullptr;
  QLabel* _scheduledIcon = nullptr;
  QLabel* _dateLine = nullptr;
  QLabel* _mailNote = nullptr;
  QLabel* _scheduledError = nullptr;
  BusyButton* _cancel = nullptr;
  std::optional<ColorScheme> _styled;
  bool _scheduledShown = false;
  bool _finished = false;
};

}  // namespace qb::app
