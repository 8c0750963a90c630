#include "app/ui/support/support_upload_page.hpp"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <chrono>

#include "app/shell/view_state_bridge.hpp"
#include "app/startup/licenses.hpp"
#include "app/ui/kit/busy_button.hpp"
#include "app/ui/kit/kit_colors.hpp"
#include "app/ui/kit/snack_bar.hpp"
#include "app/ui/kit/text_button.hpp"
#include "app/ui/kit/tv_wrappers.hpp"
#include "app/ui/support/support_upload_model.hpp"

namespace qb::app {

namespace {

QString supportQs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The page's column at most this wide, top-centred.
constexpr int kSupportColumnWidth = 560;

QLabel* supportWrapped(QWidget* parent, const char* key = nullptr) {
  auto* label = new QLabel(parent);
  label->setWordWrap(true);
  label->setTextFormat(Qt::RichText);
  if (key) label->setObjectName(QString::fromLatin1(key));
  return label;
}

QPushButton* supportButton(QWidget* parent, const char* key, bool filled) {
  auto* button = new QPushButton(parent);
  button->setObjectName(QString::fromLatin1(key));
  button->setProperty(filled ? "filled" : "outlined", true);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

// A paragraph with its bold lead-in, as rich text.
QString supportParagraphHtml(const std::string& text) {
  const auto lead = supportLeadBytes(text);
  const QString head = supportQs(std::string_view(text).substr(0, lead)).toHtmlEscaped();
  const QString rest = supportQs(std::string_view(text).substr(lead)).toHtmlEscaped();
  return lead ? QStringLiteral("<b>%1</b>%2").arg(head, rest) : rest;
}

void supportAnnounce(QWidget* widget) {
  QAccessibleEvent event(widget, QAccessible::Alert);
  QAccessible::updateAccessibility(&event);
}

void supportClear(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    // Out of the page at once (no search finds it), deleted in a later
    // loop step (it may be in the middle of an event).
    if (QWidget* widget = item->widget()) {
      widget->hide();
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    delete item;
  }
}

// One source row, its size at the end, and the not-permitted hint under it;
// the row is one unit for assistive technology.
QWidget* supportRowWidget(const SupportSourceRow& row, const AppLocalizations& texts) {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* line = new QWidget(box);
  line->setObjectName(QStringLiteral("supportSource-") + supportQs(row.id));
  auto* cells = new QHBoxLayout(line);
  cells->setContentsMargins(0, 2, 0, 2);
  auto* label = new QLabel(supportQs(row.label), line);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  const QString sizeText = row.size ? supportQs(*row.size) : supportQs(texts.text("supportDiagNotOnDevice"));
  auto* size = new QLabel(sizeText, line);
  size->setObjectName(QStringLiteral("supportSize"));
  size->setTextFormat(Qt::PlainText);
  // Right-aligned; Qt 6.4 has no switch for tabular figures.
  QFont figures = size->font();
  figures.setItalic(!row.size);
  size->setFont(figures);
  const ThemeColors& c = themeColors(appScheme());
  const QString muted = QStringLiteral("color: %1;").arg(cssColor(c.onSurfaceVariant));
  size->setStyleSheet(muted);
  if (!row.size) label->setStyleSheet(muted);
  cells->addWidget(label, 1);
  cells->addWidget(size, 0, Qt::AlignRight | Qt::AlignVCenter);
  line->setAccessibleName(label->text() + QStringLiteral(", ") + sizeText);
  line->setFocusPolicy(Qt::NoFocus);
  column->addWidget(line);
  if (row.permissionHint) {
    auto* hint = new QLabel(supportQs(texts.text("supportDiagNotPermittedHint")), box);
    hint->setObjectName(QStringLiteral("supportHint-") + supportQs(row.id));
    hint->setWordWrap(true);
    QFont small = hint->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    hint->setFont(small);
    hint->setStyleSheet(muted);
    column->addWidget(hint);
  }
  return box;
}

void supportFillRows(QVBoxLayout* layout, const std::vector<SupportSourceRow>& rows,
                     const AppLocalizations& texts) {
  supportClear(layout);
  for (const auto& row : rows) layout->addWidget(supportRowWidget(row, texts));
}

// The creation time in local time: the locale's short date, a blank, and
// the hour and minute in 24-hour form.
std::pair<QString, QString> supportLocalStamp(SupportPendingTime createdAt, std::string_view language) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(createdAt.time_since_epoch()).count();
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
  const QLocale locale(language == "ro" ? QLocale::Romanian : QLocale::English,
                       language == "ro" ? QLocale::Romania : QLocale::UnitedStates);
  return {locale.toString(local.date(), QLocale::ShortFormat),
          local.time().toString(QStringLiteral("HH:mm"))};
}

}  // namespace

struct SupportUploadPage::Parts {
  QLabel* title = nullptr;
  QScrollArea* scroll = nullptr;
  // The four views in one column, only the current one shown, so that the
  // column is as tall as that view.
  QWidget* views = nullptr;
  // The form.
  QWidget* form = nullptr;
  std::vector<QLabel*> paragraphs;
  QPushButton* privacy = nullptr;
  QLabel* formHeading = nullptr;
  QWidget* checking = nullptr;
  QLabel* checkingText = nullptr;
  QVBoxLayout* formRows = nullptr;
  QLabel* noteLabel = nullptr;
  QPlainTextEdit* note = nullptr;
  QLabel* noteCounter = nullptr;
  QCheckBox* consent = nullptr;
  QLabel* failure = nullptr;
  QPushButton* send = nullptr;
  QPushButton* retry = nullptr;
  QPushButton* close = nullptr;
  // The progress.
  QWidget* progress = nullptr;
  QVBoxLayout* steps = nullptr;
  QProgressBar* bar = nullptr;
  // The rows are made again only for a new step; progress updates change
  // the uploading row's text.
  std::optional<SupportPhase> shownStep;
  QLabel* uploadingText = nullptr;
  QPushButton* cancel = nullptr;
  // The sent view.
  QWidget* sent = nullptr;
  QLabel* sentMark = nullptr;
  QLabel* sentText = nullptr;
  QPushButton* copy = nullptr;
  QPushButton* done = nullptr;
  // The unsent view.
  QWidget* unsent = nullptr;
  QLabel* unsentTitle = nullptr;
  QLabel* unsentBody = nullptr;
  QLabel* unsentNote = nullptr;
  QLabel* unsentHeading = nullptr;
  QVBoxLayout* unsentRows = nullptr;
  QPushButton* sendPending = nullptr;
  QPushButton* discard = nullptr;
  // What the row lists were last built from.
  std::vector<SupportSourceRow> shownFormRows;
  std::vector<SupportSourceRow> shownUnsentRows;
  std::optional<SupportView> shownView;
};

SupportUploadPage::SupportUploadPage(SupportPageSource source, std::string language, QWidget* parent)
    : QWidget(parent),
      _language(std::move(language)),
      _source(std::move(source)),
      _model(std::make_unique<SupportUploadModel>(_source.open)),
      _parts(std::make_unique<Parts>()) {
  setObjectName(QStringLiteral("supportUpload"));
  _build();
  _connect();
  if (_source.views) {
    auto follow = [this](const ViewSnapshot& view) {
      _model->setCapability(view && view->account ? view->account->supportUpload : std::nullopt);
    };
    follow(_source.views->latest());
    QObject::connect(_source.views, &ViewStateBridge::viewStateChanged, this, follow);
  }
  _model->onChanged = [this] { _render(); };
  _restyle();
  _retranslate();
}

SupportUploadPage::~SupportUploadPage() {
  // The widgets go while the model still lives, then the controller.
  _model->onChanged = {};
  delete _parts->scroll;
  _parts->scroll = nullptr;
}

void SupportUploadPage::_build() {
  auto& p = *_parts;
  p.title = new QLabel(this);
  p.title->setObjectName(QStringLiteral("supportTitle"));
  p.title->setAlignment(Qt::AlignCenter);
  p.title->setWordWrap(true);
  p.views = new QWidget;
  auto* viewColumn = new QVBoxLayout(p.views);
  viewColumn->setContentsMargins(0, 0, 0, 0);
  _buildForm();
  _buildProgress();
  _buildSent();
  _buildUnsent();
  for (QWidget* view : {p.form, p.progress, p.sent, p.unsent}) {
    viewColumn->addWidget(view);
    view->hide();
  }

  auto* column = new QWidget;
  column->setMaximumWidth(kSupportColumnWidth);
  auto* columnLayout = new QVBoxLayout(column);
  columnLayout->setContentsMargins(16, 8, 16, 24);
  columnLayout->addWidget(p.views);
  columnLayout->addStretch(1);
  auto* body = new QWidget;
  auto* centre = new QHBoxLayout(body);
  centre->setContentsMargins(0, 0, 0, 0);
  centre->addStretch(1);
  centre->addWidget(column, 100);
  centre->addStretch(1);
  p.scroll = new QScrollArea(this);
  p.scroll->setObjectName(QStringLiteral("supportScroll"));
  p.scroll->setWidgetResizable(true);
  p.scroll->setFrameShape(QFrame::NoFrame);
  p.scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  p.scroll->setWidget(body);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 12, 0, 0);
  outer->addWidget(p.title);
  outer->addWidget(p.scroll, 1);
}

void SupportUploadPage::_buildForm() {
  auto& p = *_parts;
  p.form = new QWidget;
  auto* column = new QVBoxLayout(p.form);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  for (int i = 0; i < 6; ++i) {
    p.paragraphs.push_back(supportWrapped(p.form));
    column->addWidget(p.paragraphs.back());
  }
  p.privacy = new QPushButton(p.form);
  p.privacy->setObjectName(QStringLiteral("supportPrivacyLink"));
  p.privacy->setCursor(Qt::PointingHandCursor);
  styleTextButton(p.privacy);
  column->addWidget(p.privacy, 0, Qt::AlignLeft);
  p.formHeading = supportWrapped(p.form, "supportInPackage");
  column->addWidget(p.formHeading);
  p.checking = new QWidget(p.form);
  p.checking->setObjectName(QStringLiteral("supportChecking"));
  auto* checkingRow = new QHBoxLayout(p.checking);
  checkingRow->setContentsMargins(0, 0, 0, 0);
  auto* spinner = new BusySpinner(p.checking);
  spinner->setColor(QColor::fromRgba(themeColors(appScheme()).primary));
  checkingRow->addWidget(spinner);
  p.checkingText = supportWrapped(p.checking);
  checkingRow->addWidget(p.checkingText, 1);
  column->addWidget(p.checking);
  p.formRows = new QVBoxLayout;
  p.formRows->setSpacing(4);
  column->addLayout(p.formRows);
  p.noteLabel = supportWrapped(p.form, "supportNoteLabel");
  column->addWidget(p.noteLabel);
  p.note = KeyboardOnSelect::wrap(new QPlainTextEdit(p.form));
  p.note->setObjectName(QStringLiteral("supportNote"));
  p.note->setTabChangesFocus(true);
  const int line = p.note->fontMetrics().lineSpacing();
  const int frame = 2 * (p.note->frameWidth() + static_cast<int>(p.note->document()->documentMargin()));
  p.note->setMinimumHeight(2 * line + frame);
  p.note->setMaximumHeight(5 * line + frame);
  column->addWidget(p.note);
  p.noteCounter = new QLabel(p.form);
  p.noteCounter->setObjectName(QStringLiteral("supportNoteCounter"));
  column->addWidget(p.noteCounter, 0, Qt::AlignRight);
  p.consent = new QCheckBox(p.form);
  p.consent->setObjectName(QStringLiteral("supportConsent"));
  column->addWidget(p.consent);
  p.failure = supportWrapped(p.form, "supportFailure");
  p.failure->setTextFormat(Qt::PlainText);
  column->addWidget(p.failure);
  p.send = supportButton(p.form, "supportSend", true);
  p.retry = supportButton(p.form, "supportRetry", true);
  p.close = supportButton(p.form, "supportClose", false);
  for (auto* button : {p.send, p.retry, p.close}) column->addWidget(button);
}

void SupportUploadPage::_buildProgress() {
  auto& p = *_parts;
  p.progress = new QWidget;
  auto* column = new QVBoxLayout(p.progress);
  column->setContentsMargins(0, 8, 0, 0);
  column->setSpacing(12);
  p.steps = new QVBoxLayout;
  p.steps->setSpacing(10);
  column->addLayout(p.steps);
  p.bar = new QProgressBar(p.progress);
  p.bar->setObjectName(QStringLiteral("supportProgressBar"));
  p.bar->setRange(0, 100);
  p.bar->setTextVisible(false);
  p.bar->setFixedHeight(8);
  column->addWidget(p.bar);
  p.cancel = supportButton(p.progress, "supportCancel", false);
  column->addWidget(p.cancel);
}

void SupportUploadPage::_buildSent() {
  auto& p = *_parts;
  p.sent = new QWidget;
  auto* column = new QVBoxLayout(p.sent);
  column->setContentsMargins(0, 16, 0, 0);
  column->setSpacing(14);
  p.sentMark = new QLabel(QStringLiteral("\u2714"), p.sent);
  p.sentMark->setObjectName(QStringLiteral("supportSentMark"));
  p.sentMark->setAlignment(Qt::AlignCenter);
  column->addWidget(p.sentMark);
  p.sentText = supportWrapped(p.sent, "supportSent");
  p.sentText->setTextFormat(Qt::PlainText);
  p.sentText->setAlignment(Qt::AlignCenter);
  p.sentText->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  column->addWidget(p.sentText);
  p.copy = supportButton(p.sent, "supportCopy", false);
  p.copy->setIcon(QIcon::fromTheme(QStringLiteral("edit-copy")));
  p.done = supportButton(p.sent, "supportDone", true);
  column->addWidget(p.copy);
  column->addWidget(p.done);
}

void SupportUploadPage::_buildUnsent() {
  auto& p = *_parts;
  p.unsent = new QWidget;
  p.unsent->setObjectName(QStringLiteral("supportUnsent"));
  auto* column = new QVBoxLayout(p.unsent);
  column->setContentsMargins(0, 8, 0, 0);
  column->setSpacing(10);
  p.unsentTitle = supportWrapped(p.unsent, "supportUnsentTitle");
  p.unsentTitle->setTextFormat(Qt::PlainText);
  p.unsentBody = supportWrapped(p.unsent, "supportUnsentBody");
  p.unsentBody->setTextFormat(Qt::PlainText);
  p.unsentNote = supportWrapped(p.unsent, "supportUnsentNote");
  p.unsentHeading = supportWrapped(p.unsent, "supportUnsentHeading");
  for (auto* label : {p.unsentTitle, p.unsentBody, p.unsentNote, p.unsentHeading}) column->addWidget(label);
  p.unsentRows = new QVBoxLayout;
  p.unsentRows->setSpacing(4);
  column->addLayout(p.unsentRows);
  p.sendPending = supportButton(p.unsent, "supportSendPending", true);
  p.discard = supportButton(p.unsent, "supportDiscard", false);
  column->addWidget(p.sendPending);
  column->addWidget(p.discard);
}

void SupportUploadPage::_connect() {
  auto& p = *_parts;
  QObject::connect(p.privacy, &QPushButton::clicked, this, [this] {
    if (_source.launcher) _source.launcher(privacyPolicyUri(_language));
  });
  QObject::connect(p.note, &QPlainTextEdit::textChanged, this, [this] { _noteEdited(); });
  QObject::connect(p.consent, &QCheckBox::toggled, this, [this](bool on) {
    _model->setConsent(on);
    _render();  // a refused toggle shows the tick as it is
  });
  QObject::connect(p.send, &QPushButton::clicked, this, [this] { _model->send(_language); });
  QObject::connect(p.retry, &QPushButton::clicked, this, [this] { _model->retry(); });
  QObject::connect(p.sendPending, &QPushButton::clicked, this, [this] { _model->retry(); });
  QObject::connect(p.cancel, &QPushButton::clicked, this, [this] { _model->cancel(); });
  QObject::connect(p.discard, &QPushButton::clicked, this, [this] { _model->discardPending(); });
  QObject::connect(p.copy, &QPushButton::clicked, this, [this] { _copy(); });
  for (auto* leave : {p.close, p.done})
    QObject::connect(leave, &QPushButton::clicked, this, [this] { Q_EMIT leaveRequested(); });
  QObject::connect(&KitLook::instance(), &KitLook::changed, this, [this] { _restyle(); });
}

bool SupportUploadPage::requestBack() { return _model->requestBack(); }

void SupportUploadPage::setLanguage(const std::string& language) {
  if (language == _language) return;
  _language = language;
  _retranslate();
}

void SupportUploadPage::_restyle() {
  const ThemeColors& c = themeColors(appScheme());
  setStyleSheet(QStringLiteral("QPushButton[outlined=\"true\"] { border: 1px solid %1; color: %2;"
                               " background: transparent; min-height: 40px; padding: 0 16px; }"
                               "QPushButton[outlined=\"true\"]:focus { border: 2px solid %3; }"
                               "QPushButton[filled=\"true\"]:disabled { background-color: %4; color: %5; }"
                               "QLabel#supportFailure { color: %6; }"
                               "QLabel#supportSentMark { color: %2; font-size: 48pt; }"
                               "QLabel#supportTitle { font-size: 15pt; font-weight: 600; }"
                               "QProgressBar { border: none; border-radius: 4px; background: %4; }"
                               "QProgressBar::chunk { border-radius: 4px; background: %2; }")
                    .arg(cssColor(c.primary), cssColor(c.primary), cssColor(c.onSurface),
                         cssColor(c.surfaceContainerHighest), cssColor(c.onSurfaceVariant),
                         cssColor(c.error)));
}

void SupportUploadPage::_retranslate() {
  const AppLocalizations& t = lookupAppLocalizations(_language);
  auto& p = *_parts;
  p.title->setText(supportQs(t.text("sendDiagnostics")));
  const auto paragraphs = supportFormParagraphs(t);
  for (std::size_t i = 0; i < p.paragraphs.size() && i < paragraphs.size(); ++i)
    p.paragraphs[i]->setText(supportParagraphHtml(paragraphs[i]));
  p.privacy->setText(supportQs(t.text("privacyPolicy")));
  const QString heading =
      QStringLiteral("<b>%1</b>").arg(supportQs(t.text("supportDiagInPackage")).toHtmlEscaped());
  p.formHeading->setText(heading);
  p.unsentHeading->setText(heading);
  p.checkingText->setText(supportQs(t.text("supportDiagChecking")));
  p.noteLabel->setText(supportQs(t.text("supportDiagNote")).toHtmlEscaped());
  p.note->setPlaceholderText(supportQs(t.text("supportDiagNoteHint")));
  p.note->setAccessibleName(supportQs(t.text("supportDiagNote")));
  p.consent->setText(supportQs(t.text("supportDiagConsent")));
  p.send->setText(supportQs(t.text("supportDiagSend")));
  p.retry->setText(supportQs(t.text("supportDiagRetry")));
  p.close->setText(supportQs(t.text("supportDiagClose")));
  p.cancel->setText(supportQs(t.text("restrictedCancelLabel")));
  p.done->setText(supportQs(t.text("supportDiagDone")));
  p.unsentBody->setText(supportQs(t.text("supportDiagUnsentBody")));
  p.sendPending->setText(supportQs(t.text("supportDiagSendPending")));
  p.discard->setText(supportQs(t.text("supportDiagDiscard")));
  // The row lists are made again in the new language.
  p.shownFormRows.clear();
  p.shownUnsentRows.clear();
  p.shownStep.reset();
  _render();
}

}  // namespace qb::app

namespace qb::app {

void SupportUploadPage::_render() {
  auto& p = *_parts;
  const SupportView view = _model->view();
  QWidget* shown = view == SupportView::form       ? p.form
                   : view == SupportView::progress ? p.progress
                   : view == SupportView::sent     ? p.sent
                                                   : p.unsent;
  for (QWidget* view : {p.form, p.progress, p.sent, p.unsent})
    if (view != shown) view->hide();
  shown->show();
  switch (view) {
    case SupportView::form:
      _renderForm();
      break;
    case SupportView::progress:
      _renderProgress();
      break;
    case SupportView::sent:
      _renderSent();
      break;
    case SupportView::unsent:
      _renderUnsent();
      break;
  }
  if (p.shownView != view) {
    p.shownView = view;
    // The view's first button takes the focus where it leads the way.
    QWidget* first = nullptr;
    if (view == SupportView::progress) first = p.cancel;
    if (view == SupportView::sent) first = p.done;
    if (view == SupportView::unsent) first = p.sendPending;
    if (view == SupportView::form && _model->form().failure) first = _model->form().retry ? p.retry : p.close;
    if (first && isVisible()) first->setFocus(Qt::OtherFocusReason);
  }
}

void SupportUploadPage::_renderForm() {
  auto& p = *_parts;
  const AppLocalizations& t = lookupAppLocalizations(_language);
  const SupportFormView form = _model->form();
  const auto& state = _model->state();
  p.checking->setVisible(form.checking);
  auto rows =
      state.snapshot ? supportSnapshotRows(*state.snapshot, _language) : std::vector<SupportSourceRow>{};
  if (rows != p.shownFormRows || p.formRows->count() != static_cast<int>(rows.size())) {
    supportFillRows(p.formRows, rows, t);
    p.shownFormRows = std::move(rows);
  }
  p.note->setEnabled(form.noteEnabled);
  p.note->setReadOnly(!form.noteEnabled);
  const QString typed = p.note->toPlainText();
  if (typed.toStdString() != _model->note()) {
    const QSignalBlocker quiet(p.note);
    p.note->setPlainText(supportQs(_model->note()));
    p.note->moveCursor(QTextCursor::End);
  }
  p.noteCounter->setText(
      QStringLiteral("%1/%2").arg(supportCodePoints(_model->note())).arg(_model->noteLimit()));
  p.consent->setEnabled(form.consentEnabled);
  if (p.consent->isChecked() != _model->consent()) {
    const QSignalBlocker quiet(p.consent);
    p.consent->setChecked(_model->consent());
  }
  const QString failure = form.failure ? supportQs(supportFailureText(t, *form.failure)) : QString();
  const bool announce = !failure.isEmpty() && failure != p.failure->text();
  p.failure->setText(failure);
  p.failure->setVisible(!failure.isEmpty());
  if (announce) supportAnnounce(p.failure);
  p.send->setVisible(form.send);
  p.send->setEnabled(form.sendEnabled);
  p.retry->setVisible(form.retry);
  p.close->setVisible(form.close);
}

void SupportUploadPage::_renderProgress() {
  auto& p = *_parts;
  const AppLocalizations& t = lookupAppLocalizations(_language);
  const auto& state = _model->state();
  const auto steps = supportStepRows(t, state);
  if (p.shownStep == state.phase && p.uploadingText) {
    p.uploadingText->setText(supportQs(steps.back().text));
    p.uploadingText->parentWidget()->setAccessibleName(p.uploadingText->text());
  } else {
    p.shownStep = state.phase;
    supportClear(p.steps);
    for (const auto& step : steps) p.steps->addWidget(_stepRow(step));
  }
  const bool uploading = state.phase == SupportPhase::uploading;
  p.bar->setVisible(uploading);
  const int percent = supportProgressPercent(state.progress);
  p.bar->setValue(uploading ? percent : 0);
  p.bar->setFormat(QStringLiteral("%1%").arg(percent));
  p.bar->setAccessibleName(supportQs(supportUploadingText(t, state.progress)));
  p.bar->setAccessibleDescription(QStringLiteral("%1%").arg(percent));
}

QWidget* SupportUploadPage::_stepRow(const SupportStepRow& step) {
  const ThemeColors& c = themeColors(appScheme());
  auto* row = new QWidget;
  row->setObjectName(QStringLiteral("supportStep-") + supportQs(supportPhaseName(step.phase)));
  auto* cells = new QHBoxLayout(row);
  cells->setContentsMargins(0, 0, 0, 0);
  QWidget* mark = nullptr;
  if (step.mark == SupportStepMark::current) {
    auto* spinner = new BusySpinner(row);
    spinner->setColor(QColor::fromRgba(c.primary));
    mark = spinner;
  } else {
    auto* glyph = new QLabel(
        step.mark == SupportStepMark::done ? QStringLiteral("\u2714") : QStringLiteral("\u25CB"), row);
    glyph->setStyleSheet(
        QStringLiteral("color: %1;")
            .arg(cssColor(step.mark == SupportStepMark::done ? c.primary : c.onSurfaceVariant)));
    glyph->setFixedWidth(22);
    glyph->setAlignment(Qt::AlignCenter);
    mark = glyph;
  }
  cells->addWidget(mark);
  auto* text = new QLabel(supportQs(step.text), row);
  text->setObjectName(QStringLiteral("supportStepText"));
  if (step.mark == SupportStepMark::current) text->setStyleSheet(QStringLiteral("font-weight: 600;"));
  if (step.mark == SupportStepMark::later)
    text->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(c.onSurfaceVariant)));
  cells->addWidget(text, 1);
  row->setAccessibleName(text->text());
  if (step.phase == SupportPhase::uploading) _parts->uploadingText = text;
  return row;
}

void SupportUploadPage::_renderSent() {
  auto& p = *_parts;
  const AppLocalizations& t = lookupAppLocalizations(_language);
  const std::string reference = _model->state().reference.value_or("");
  const QString text =
      supportQs(t.format("supportDiagSent", {{"reference", reference}, {"supportEmail", supportEmail()}}));
  const bool announce = text != p.sentText->text();
  p.sentText->setText(text);
  p.copy->setText(supportQs(t.format("supportDiagCopy", {{"reference", reference}})));
  if (announce) supportAnnounce(p.sentText);
}

void SupportUploadPage::_renderUnsent() {
  auto& p = *_parts;
  const AppLocalizations& t = lookupAppLocalizations(_language);
  const auto& pending = _model->state().pending;
  if (!pending) return;
  const auto [date, time] = supportLocalStamp(pending->createdAt, _language);
  p.unsentTitle->setText(supportQs(supportUnsentTitle(t, date.toStdString(), time.toStdString())));
  const auto line = supportNoteLine(t, pending->request.note);
  p.unsentNote->setVisible(line.has_value());
  if (line)
    p.unsentNote->setText(
        QStringLiteral("<b>%1</b>%2")
            .arg(supportQs(line->lead).toHtmlEscaped(), supportQs(line->note).toHtmlEscaped()));
  auto rows = supportPendingRows(*pending, _language);
  if (rows != p.shownUnsentRows || p.unsentRows->count() != static_cast<int>(rows.size())) {
    supportFillRows(p.unsentRows, rows, t);
    p.shownUnsentRows = std::move(rows);
  }
}

void SupportUploadPage::_noteEdited() {
  auto& p = *_parts;
  const std::string typed = p.note->toPlainText().toStdString();
  if (_model->setNote(typed) == typed) return;
  // Refused: the note stays as it was, the cursor where the input began.
  const int at = p.note->textCursor().position();
  const QSignalBlocker quiet(p.note);
  const QString kept = supportQs(_model->note());
  p.note->setPlainText(kept);
  QTextCursor cursor = p.note->textCursor();
  cursor.setPosition(std::min<int>(at, static_cast<int>(kept.size())));
  p.note->setTextCursor(cursor);
}

void SupportUploadPage::_copy() {
  const auto& reference = _model->state().reference;
  if (!reference) return;
  QGuiApplication::clipboard()->setText(supportQs(*reference));
  SnackBar::post(this, supportQs(lookupAppLocalizations(_language).text("supportDiagCopied")));
}

}  // namespace qb::app
