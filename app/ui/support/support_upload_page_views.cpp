// The support page's drawing of each state: the form's rows and enabled
// controls, the progress steps, the sent reference and the stored package.

#include <QAccessible>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLocale>
#include <chrono>

#include "app/ui/kit/busy_button.hpp"
#include "app/ui/kit/kit_colors.hpp"
#include "app/ui/support/support_upload_page_parts.hpp"

namespace qb::app {

namespace {

// Send this after the widget's text is set: the event carries no text of its own, only the widget
// that assistive technology should look at.
void supportAnnounce(QWidget* widget) {
  QAccessibleEvent event(widget, QAccessible::Alert);
  QAccessible::updateAccessibility(&event);
}

// Empties a layout of the widgets placed directly in it. An empty layout is left as it is, since
// takeAt(0) returns null at once.
void supportClear(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    // Out of the page at once (no search finds it), deleted in a later
    // loop step (it may be in the middle of an event).
    if (QWidget* widget = item->widget()) {
      // A widget without a parent counts as a window of its own, so it is hidden before it is cut
      // loose.
      widget->hide();
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    // takeAt passes the item to the caller, and deleting it does not delete its widget; that is
    // why both need their own deletion.
    delete item;
  }
}

// One source row, its size at the end, and the not-permitted hint under it;
// the row is one unit for assistive technology.
QWidget* supportRowWidget(const SupportSourceRow& row, const AppLocalizations& texts) {
  // It has no parent yet; addWidget in supportFillRows places it in the page, which then owns it.
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* line = new QWidget(box);
  line->setObjectName(QStringLiteral("supportSource-") + supportQs(row.id));
  auto* cells = new QHBoxLayout(line);
  cells->setContentsMargins(0, 2, 0, 2);
  auto* label = new QLabel(supportQs(row.label), line);
  // A QLabel guesses by default whether its text is markup; plain text shows characters such as
  // "<" as they are.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  // A row without a size shows the not-on-device text instead, and the same test below makes it
  // italic and mutes the label too.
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
  // Set by hand from both cells, so a row "Log" of "12 KB" is read as "Log, 12 KB".
  line->setAccessibleName(label->text() + QStringLiteral(", ") + sizeText);
  line->setFocusPolicy(Qt::NoFocus);
  column->addWidget(line);
  if (row.permissionHint) {
    auto* hint = new QLabel(supportQs(texts.text("supportDiagNotPermittedHint")), box);
    hint->setObjectName(QStringLiteral("supportHint-") + supportQs(row.id));
    hint->setWordWrap(true);
    QFont small = hint->font();
    // Relative to the label's own font: 10 points become 8.5.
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
  // createdAt must count from the Unix epoch, because fromMSecsSinceEpoch reads the number that
  // way; anything finer than a millisecond is cut off.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(createdAt.time_since_epoch()).count();
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
  // Any language but "ro" gets United States English. The locale shapes only the date: five past
  // two in the afternoon is "14:05" in both.
  const QLocale locale(language == "ro" ? QLocale::Romanian : QLocale::English,
                       language == "ro" ? QLocale::Romania : QLocale::UnitedStates);
  return {locale.toString(local.date(), QLocale::ShortFormat),
          local.time().toString(QStringLiteral("HH:mm"))};
}
}  // namespace

// Redraws the page from the model and can be called again at any time. The parts remember what
// they last showed, so a repeated call leaves focus and unchanged rows alone.
void SupportUploadPage::_render() {
  auto& p = *_parts;
  const SupportView view = _model->view();
  QWidget* shown = view == SupportView::form       ? p.form
                   : view == SupportView::progress ? p.progress
                   : view == SupportView::sent     ? p.sent
                                                   : p.unsent;
  // The other views are hidden before the right one is shown, so two views do not share the page
  // in between.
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
  // Focus moves only when the view changes. Moving it on each redraw would pull it away from the
  // control the user is working with.
  if (p.shownView != view) {
    p.shownView = view;
    // The view's first button takes the focus where it leads the way.
    QWidget* first = nullptr;
    if (view == SupportView::progress) first = p.cancel;
    if (view == SupportView::sent) first = p.done;
    if (view == SupportView::unsent) first = p.sendPending;
    // A form without a failure leaves the focus where it is; with one, the retry button is
    // preferred and close is the fallback.
    if (view == SupportView::form && _model->form().failure) first = _model->form().retry ? p.retry : p.close;
    if (first && isVisible()) first->setFocus(Qt::OtherFocusReason);
  }
}

// Copies the model into the form's widgets, writing the note, the tick and the rows only where
// they differ, so that a redraw does not disturb typing.
void SupportUploadPage::_renderForm() {
  auto& p = *_parts;
  const AppLocalizations& t = lookupAppLocalizations(_language);
  const SupportFormView form = _model->form();
  const auto& state = _model->state();
  p.checking->setVisible(form.checking);
  // Without a snapshot the list is empty, which also clears rows drawn earlier.
  auto rows =
      state.snapshot ? supportSnapshotRows(*state.snapshot, _language) : std::vector<SupportSourceRow>{};
  // Rows are rebuilt when their content changed or when the layout holds another number of widgets
  // than the list, so the remembered copy alone is not relied on.
  if (rows != p.shownFormRows || p.formRows->count() != static_cast<int>(rows.size())) {
    supportFillRows(p.formRows, rows, t);
    // Moved only after supportFillRows has read the rows; `rows` must not be used below this
    // point.
    p.shownFormRows = std::move(rows);
  }
  p.note->setEnabled(form.noteEnabled);
  p.note->setReadOnly(!form.noteEnabled);
  const QString typed = p.note->toPlainText();
  // While the user types, the editor and the model normally agree and nothing is written.
  // setPlainText would reset the cursor and the undo history, so it runs only when the model holds
  // another text.
  if (typed.toStdString() != _model->note()) {
    // Keeps the editor's change signal from reporting the model's own text back as if it had been
    // typed.
    const QSignalBlocker quiet(p.note);
    p.note->setPlainText(supportQs(_model->note()));
    // setPlainText leaves the cursor at the start; at the end the user can type on.
    p.note->moveCursor(QTextCursor::End);
  }
  // Both numbers come from the model, so the counter agrees with the note that is kept there.
  p.noteCounter->setText(
      QStringLiteral("%1/%2").arg(supportCodePoints(_model->note())).arg(_model->noteLimit()));
  p.consent->setEnabled(form.consentEnabled);
  if (p.consent->isChecked() != _model->consent()) {
    // setChecked emits toggled as a click does, so the signal is held back here too.
    const QSignalBlocker quiet(p.consent);
    p.consent->setChecked(_model->consent());
  }
  const QString failure = form.failure ? supportQs(supportFailureText(t, *form.failure)) : QString();
  // Compared with the old text, so this must come before setText. The same failure drawn twice is
  // announced once; if it was cleared in between, the label is empty and it is announced again.
  const bool announce = !failure.isEmpty() && failure != p.failure->text();
  p.failure->setText(failure);
  p.failure->setVisible(!failure.isEmpty());
  if (announce) supportAnnounce(p.failure);
  p.send->setVisible(form.send);
  p.send->setEnabled(form.sendEnabled);
  p.retry->setVisible(form.retry);
  p.close->setVisible(form.close);
}

// Draws the steps in one of two ways: a new phase rebuilds all rows, while news within the same
// phase only rewrites the uploading row's text, so its widgets stay in place.
void SupportUploadPage::_renderProgress() {
  auto& p = *_parts;
  const AppLocalizations& t = lookupAppLocalizations(_language);
  const auto& state = _model->state();
  const auto steps = supportStepRows(t, state);
  // The short path takes the last step as the uploading one, so supportStepRows must return at
  // least one row and keep that step last.
  if (p.shownStep == state.phase && p.uploadingText) {
    p.uploadingText->setText(supportQs(steps.back().text));
    // The parent is the row made by _stepRow, which holds a copy of the text as its accessible
    // name; both have to change together.
    p.uploadingText->parentWidget()->setAccessibleName(p.uploadingText->text());
  } else {
    p.shownStep = state.phase;
    supportClear(p.steps);
    for (const auto& step : steps) p.steps->addWidget(_stepRow(step));
  }
  const bool uploading = state.phase == SupportPhase::uploading;
  p.bar->setVisible(uploading);
  const int percent = supportProgressPercent(state.progress);
  // Outside the upload the hidden bar goes back to 0, so it does not reappear with an old value.
  p.bar->setValue(uploading ? percent : 0);
  // The finished number is put in place of the bar's own placeholders: 42 gives the text "42%".
  p.bar->setFormat(QStringLiteral("%1%").arg(percent));
  p.bar->setAccessibleName(supportQs(supportUploadingText(t, state.progress)));
  p.bar->setAccessibleDescription(QStringLiteral("%1%").arg(percent));
}

// Builds one step's row without a parent; the caller adds it to the steps layout. The current step
// gets a spinner, a done one a tick, and any other an empty circle.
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
    // The fixed width lines up the texts of done and later steps, whichever glyph they carry.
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
  // Kept for the short path in _renderProgress. The label lives only as long as its row, so a
  // rebuild that draws this step replaces the pointer.
  if (step.phase == SupportPhase::uploading) _parts->uploadingText = text;
  return row;
}

// A missing reference is drawn as an empty one. The old text is compared before it is replaced, so
// repeated redraws announce the result once.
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
  // Without a stored package the texts and rows stay as they were.
  if (!pending) return;
  const auto [date, time] = supportLocalStamp(pending->createdAt, _language);
  p.unsentTitle->setText(supportQs(supportUnsentTitle(t, date.toStdString(), time.toStdString())));
  const auto line = supportNoteLine(t, pending->request.note);
  p.unsentNote->setVisible(line.has_value());
  // The label shows markup, so both parts are escaped and a note "a<b" appears as typed. The
  // two-argument arg fills both places in one pass, so a "%2" inside the lead is not filled in.
  if (line)
    p.unsentNote->setText(
        QStringLiteral("<b>%1</b>%2")
            .arg(supportQs(line->lead).toHtmlEscaped(), supportQs(line->note).toHtmlEscaped()));
  auto rows = supportPendingRows(*pending, _language);
  // The same test as for the form's rows: unchanged rows keep their widgets.
  if (rows != p.shownUnsentRows || p.unsentRows->count() != static_cast<int>(rows.size())) {
    supportFillRows(p.unsentRows, rows, t);
    p.shownUnsentRows = std::move(rows);
  }
}

}  // namespace qb::app
