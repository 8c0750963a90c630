#pragma once

// The proxy sheet's widgets over its model: a modal sheet over the window
// with the host, user and password fields, the error under the host field
// and the save button that shows the check while it runs. Each control's
// objectName is its element key.

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <string>

#include "app/ui/proxy/proxy_sheet_model.hpp"

namespace qb::app {

class ProxySheet : public QDialog {
  Q_OBJECT

 public:
  ProxySheet(AppActions& actions, std::string language, QWidget* parent = nullptr);
  ~ProxySheet() override;

  ProxySheetModel& model() noexcept { return _model; }

 private:
  void _render();

  std::string _language;
  ProxySheetModel _model;
  QLabel* _title;
  QLabel* _muted;
  QLineEdit* _host;
  QLabel* _error;
  QLineEdit* _user;
  QLineEdit* _password;
  QPushButton* _save;
};

// Opens the sheet over `parent`; it deletes itself when closed.
ProxySheet* showProxySheet(AppActions& actions, const std::string& language, QWidget* parent);

}  // namespace qb::app
