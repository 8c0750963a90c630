#pragma once

// The proxy sheet's widgets over its model: a bottom sheet over the window
// with the host, user and password fields, the error under the host field
// and the save button that shows the check while it runs. Each control's
// objectName is its element key.

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <string>

#include "app/ui/kit/modal_overlay.hpp"
#include "app/ui/proxy/proxy_sheet_model.hpp"

namespace qb::app {

// The sheet's content; it lives in the sheet's panel and goes with it.
class ProxySheet : public QWidget {
  Q_OBJECT

 public:
  // `close` closes the sheet around it once a proxy is stored.
  ProxySheet(AppActions& actions, std::string language, std::function<void()> close,
             QWidget* parent = nullptr);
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

// Opens the sheet over the window of `host`; it is deleted once closed (by
// a stored proxy with the result 1, by any other means with 0).
BottomSheet* showProxySheet(AppActions& actions, const std::string& language, QWidget* host);

}  // namespace qb::app
