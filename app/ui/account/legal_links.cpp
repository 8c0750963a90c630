/*
 * Shows two flat text buttons that open the terms and privacy pages through the given launcher.
 * The addresses are built at the moment of a press from the language last stored by setTexts, so a
 * language change needs no new connections. Until the first setTexts the buttons have no text.
 */
#include "app/ui/account/legal_links.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <exception>

#include "app/about/licenses.hpp"
#include "app/ui/account/account_support.hpp"
#include "app/ui/account/account_widgets.hpp"

namespace qb::app {

LegalLinks::LegalLinks(UrlLauncher launcher, QWidget* parent)
    : QWidget(parent),
      _launcher(std::move(launcher)),
      _terms(new QPushButton(this)),
      _privacy(new QPushButton(this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  row->addStretch();
  for (auto* b : {_terms, _privacy}) {
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    row->addWidget(b);
  }
  row->addStretch();
  _terms->setObjectName(QStringLiteral("legalTerms"));
  _privacy->setObjectName(QStringLiteral("legalPrivacy"));
  // The style is applied here and again on every palette change, so the buttons follow a new
  // theme.
  for (auto* b : {_terms, _privacy}) styleTextButton(b);
  connect(_terms, &QPushButton::clicked, this, [this] { _open(termsUri(_language)); });
  connect(_privacy, &QPushButton::clicked, this, [this] { _open(privacyPolicyUri(_language)); });
}

void LegalLinks::setTexts(const AppLocalizations& texts) {
  _language = std::string(serverLang(texts));
  _terms->setText(QString::fromUtf8(texts.text("legalTerms")));
  _privacy->setText(QString::fromUtf8(texts.text("legalPrivacy")));
}

void LegalLinks::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange)
    for (auto* b : {_terms, _privacy}) styleTextButton(b);
}

void LegalLinks::_open(const std::string& uri) {
  // An empty launcher is allowed and makes a press do nothing; calling an empty std::function
  // would throw.
  if (!_launcher) return;
  try {
    _launcher(uri);
  } catch (const std::exception&) {
    // Nothing is shown for a page the desktop could not open.
  }
}

}  // namespace qb::app
