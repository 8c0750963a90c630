#pragma once

// The two legal links under an account form: the service's terms page and
// its privacy-policy page, in the language the service is told. A press
// only starts the opening; its outcome is not awaited and no error shows.

#include <QWidget>

#include "app/l10n/app_localizations.hpp"
#include "app/runtime/uri_openers.hpp"

class QPushButton;

namespace qb::app {

class LegalLinks : public QWidget {
  Q_OBJECT

 public:
  LegalLinks(UrlLauncher launcher, QWidget* parent = nullptr);
  void setTexts(const AppLocalizations& texts);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void _open(const std::string& uri);

  UrlLauncher _launcher;
  QPushButton* _terms;
  QPushButton* _privacy;
  std::string _language = "en";
};

}  // namespace qb::app
