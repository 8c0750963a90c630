/*
 * Lays out the proxy form and keeps it in step with its model. Typing goes to the model through
 * the fields' textEdited signals, and the model's onChanged runs _render, which writes the values,
 * the error and the state of the check back. showProxySheet places the form in a bottom sheet and
 * ties the two together: the callback given to the model finishes the sheet, and the sheet's
 * closed signal closes the model.
 */
#include "app/ui/proxy/proxy_sheet.hpp"

#include <QVBoxLayout>

namespace qb::app {

namespace {

QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

ProxySheet::ProxySheet(AppActions& actions, std::string language, std::function<void()> close,
                       QWidget* parent)
    : QWidget(parent),
      _language(std::move(language)),
      _model(actions, std::move(close)),
      _title(new QLabel(this)),
      _muted(new QLabel(this)),
      _host(new QLineEdit(this)),
      _error(new QLabel(this)),
      _user(new QLineEdit(this)),
      _password(new QLineEdit(this)),
      _save(new QPushButton(this)) {
  _title->setObjectName(QStringLiteral("proxySettingsTitle"));
  _muted->setObjectName(QStringLiteral("proxyOnlyIfNeeded"));
  _muted->setWordWrap(true);
  _host->setObjectName(QStringLiteral("proxyHost"));
  _error->setObjectName(QStringLiteral("proxyError"));
  _error->setWordWrap(true);
  _user->setObjectName(QStringLiteral("proxyUser"));
  _password->setObjectName(QStringLiteral("proxyPassword"));
  _password->setEchoMode(QLineEdit::Password);
  _save->setObjectName(QStringLiteral("proxySave"));
  // Enter in a field moves on; it never saves by itself.
  _save->setAutoDefault(false);
  // The sheet's one action, filled like the login page's (the theme's style).
  _save->setProperty("filled", true);

  // Texts that depend only on the language are set once; the error and the save label also depend
  // on the model and belong to _render.
  const auto& t = lookupAppLocalizations(_language);
  _title->setText(qs(t.text("proxySettingsTitle")));
  _muted->setText(qs(t.text("proxyOnlyIfNeeded")));
  _host->setPlaceholderText(qs(t.text("proxyHostLabel")));
  _user->setPlaceholderText(qs(t.text("proxyUserLabel")));
  _password->setPlaceholderText(qs(t.text("proxyPasswordLabel")));

  auto* column = new QVBoxLayout(this);
  column->addWidget(_title);
  column->addWidget(_muted);
  column->addWidget(_host);
  column->addWidget(_error);
  column->addWidget(_user);
  column->addWidget(_password);
  column->addWidget(_save);

  // textEdited reports typing only, unlike textChanged, so the setText calls in _render do not
  // come back to the model as edits.
  QObject::connect(_host, &QLineEdit::textEdited, this,
                   [this](const QString& s) { _model.setHost(s.toStdString()); });
  QObject::connect(_user, &QLineEdit::textEdited, this,
                   [this](const QString& s) { _model.setUser(s.toStdString()); });
  QObject::connect(_password, &QLineEdit::textEdited, this,
                   [this](const QString& s) { _model.setPassword(s.toStdString()); });
  QObject::connect(_host, &QLineEdit::returnPressed, _user, [this] { _user->setFocus(); });
  QObject::connect(_user, &QLineEdit::returnPressed, _password, [this] { _password->setFocus(); });
  QObject::connect(_password, &QLineEdit::returnPressed, _save, [this] { _save->setFocus(); });
  QObject::connect(_save, &QPushButton::clicked, this, [this] { _model.save(); });
  // Set before open so that a change reported while opening is drawn too. The render in between
  // gives the form its first state, such as the save label.
  _model.onChanged = [this] { _render(); };
  _render();
  _model.open();
}

// Runs while the model and the child widgets still exist, so a render set off by close would still
// find them. If the sheet has signalled closed before, this is a second close.
ProxySheet::~ProxySheet() { _model.close(); }

void ProxySheet::_render() {
  const auto& t = lookupAppLocalizations(_language);
  // The stored values arrive after opening; a field the user edits keeps
  // its text (the model keeps what was typed).
  auto sync = [](QLineEdit* edit, const std::string& text) {
    QString value = QString::fromStdString(text);
    // setText moves the cursor to the end and clears the undo history, so equal text is left
    // alone; otherwise a render after a letter typed mid-word would throw the cursor to the end.
    if (edit->text() != value) edit->setText(value);
  };
  sync(_host, _model.host());
  sync(_user, _model.user());
  sync(_password, _model.password());
  const auto& error = _model.error();
  _error->setText(error ? qs(proxySheetErrorText(t, *error)) : QString());
  // A hidden label takes no room in the layout, so the user field moves up when there is no error.
  _error->setVisible(error.has_value());
  // Prevents a second save by click while a check runs; the fields stay editable.
  _save->setEnabled(!_model.checking());
  _save->setText(qs(_model.checking() ? t.text("proxyChecking") : t.text("proxySave")));
}

BottomSheet* showProxySheet(AppActions& actions, const std::string& language, QWidget* host) {
  auto* sheet = BottomSheet::open(host, QStringLiteral("proxySheet"));
  // The content is a child of the sheet's panel, so the sheet pointer captured here is used by
  // something that lives inside that sheet.
  auto* content = new ProxySheet(
      actions, language, [sheet] { sheet->finish(1); }, sheet->panel());
  // Closed by any means: a check still running ends without effect.
  QObject::connect(sheet, &ModalOverlay::closed, content, [content] { content->model().close(); });
  sheet->body()->addWidget(content);
  return sheet;
}

}  // namespace qb::app
