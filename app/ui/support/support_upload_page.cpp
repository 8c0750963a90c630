/*
 * Builds the support page's widgets once, keeps their texts and style up to date, and turns the
 * user's input into calls on the upload model. Input goes from a widget's signal to the model, and
 * the model's onChanged comes back through _render, so the widgets show what the model holds
 * rather than deciding anything themselves. The build steps, texts and drawing share the widget
 * pointers in Parts, which must all be set before the signals are connected or a text is put in. A
 * new look renews only the style sheet, while a new language sets the fixed texts and then draws
 * again.
 */
#include "app/ui/support/support_upload_page.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/about/licenses.hpp"
#include "app/runtime/view_state_bridge.hpp"
#include "app/ui/kit/busy_button.hpp"
#include "app/ui/kit/kit_colors.hpp"
#include "app/ui/kit/snack_bar.hpp"
#include "app/ui/kit/text_button.hpp"
#include "app/ui/support/support_upload_model.hpp"
#include "app/ui/support/support_upload_page_parts.hpp"

namespace qb::app {

namespace {

// The page's column at most this wide, top-centred.
constexpr int kSupportColumnWidth = 560;

// Labels start as rich text, so what goes into them must be HTML-escaped first. Callers that want
// characters such as < and & shown as they are switch the label to plain text afterwards. Without
// a key the label gets no object name.
QLabel* supportWrapped(QWidget* parent, const char* key = nullptr) {
  auto* label = new QLabel(parent);
  label->setWordWrap(true);
  label->setTextFormat(Qt::RichText);
  if (key) label->setObjectName(QString::fromLatin1(key));
  return label;
}

// Exactly one of the two properties is set, and the selectors in _restyle match on it. That way a
// button needs no styling of its own when the colours change.
QPushButton* supportButton(QWidget* parent, const char* key, bool filled) {
  auto* button = new QPushButton(parent);
  button->setObjectName(QString::fromLatin1(key));
  button->setProperty(filled ? "filled" : "outlined", true);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

// A paragraph with its bold lead-in, as rich text.
QString supportParagraphHtml(const std::string& text) {
  // The lead is a count of UTF-8 bytes, so the text is split before it is converted and escaped;
  // escaping first would move the split, since & grows to five characters. The cut falls right
  // after an ASCII colon and so never inside a character. "Note: a & b" has a lead of 5 and gives
  // "<b>Note:</b> a &amp; b".
  const auto lead = supportLeadBytes(text);
  const QString head = supportQs(std::string_view(text).substr(0, lead)).toHtmlEscaped();
  const QString rest = supportQs(std::string_view(text).substr(lead)).toHtmlEscaped();
  // Both parts go in with one arg call, which replaces the markers in a single pass. Chained calls
  // would also replace a "%1" that happens to stand in the paragraph's own text.
  return lead ? QStringLiteral("<b>%1</b>%2").arg(head, rest) : rest;
}
}  // namespace

// The model is built from _source.open, so _source must stay declared before _model in the class.
// The session opens during that initialisation, before a single widget exists.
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
    // A missing view, account or capability hands over nullopt, which puts the note's limit back
    // to the default 1000 instead of keeping the last account's limit.
    auto follow = [this](const ViewSnapshot& view) {
      _model->setCapability(view && view->account ? view->account->supportUpload : std::nullopt);
    };
    // The signal tells only of later changes, so the view state already there is applied by hand
    // first.
    follow(_source.views->latest());
    QObject::connect(_source.views, &ViewStateBridge::viewStateChanged, this, follow);
  }
  // Set only now, so that the first capability above cannot draw a page that has no texts yet. A
  // change made before this point is not lost: _retranslate ends with a draw of the model's
  // current state.
  _model->onChanged = [this] { _render(); };
  _restyle();
  _retranslate();
}

// Parts holds plain pointers and deletes no widget itself. Left to the QWidget destructor, the
// views would outlive the model and Parts that their handlers use. Deleting the scroll area takes
// the body, the column and all four views with it, and clearing onChanged first keeps the model
// from drawing into them.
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
  // Made without a parent, like the views, the column and the body: the layouts and the scroll
  // area further down take them over, which puts them all under p.scroll for the destructor.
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
  // The large stretch gives the column nearly all the width until its maximum stops it. A body 408
  // wide gives it about 400 with 4 on each side; one 1020 wide gives it 560, with 230 on each
  // side.
  centre->addWidget(column, 100);
  centre->addStretch(1);
  p.scroll = new QScrollArea(this);
  p.scroll->setObjectName(QStringLiteral("supportScroll"));
  // The body follows the viewport's width, so long labels wrap and grow downwards, and the
  // horizontal bar can stay off.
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
  // One label for each paragraph of supportFormParagraphs, in its order; _retranslate fills them
  // by index.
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
  // Left empty here to hold the rows' place between the checking line and the note; the rows come
  // and go with the state.
  p.formRows = new QVBoxLayout;
  p.formRows->setSpacing(4);
  column->addLayout(p.formRows);
  p.noteLabel = supportWrapped(p.form, "supportNoteLabel");
  column->addWidget(p.noteLabel);
  p.note = new QPlainTextEdit(p.form);
  p.note->setObjectName(QStringLiteral("supportNote"));
  // Tab moves on to the next control instead of typing a tab into the note, so the keyboard can
  // reach the consent tick.
  p.note->setTabChangesFocus(true);
  const int line = p.note->fontMetrics().lineSpacing();
  // Border and document margin count on both sides, so that whole lines fit. With a line of 20, a
  // border of 1 and a margin of 4, the frame is 10 and the field is 50 to 110 high, which is two
  // to five lines.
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
  // Matches the whole percent of supportProgressPercent, which stays in 0 to 100.
  p.bar->setRange(0, 100);
  p.bar->setTextVisible(false);
  // Twice the 4px radius in the style sheet, which makes the bar's ends fully round.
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
  // The text can be selected by mouse or keyboard, so the reference can also be taken without the
  // Copy button.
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
  // This label and the heading stay rich text for their bold parts, unlike the title and body
  // above.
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
    // The language is read at the click, so the link follows a later setLanguage; Send does the
    // same.
    if (_source.launcher) _source.launcher(privacyPolicyUri(_language));
  });
  QObject::connect(p.note, &QPlainTextEdit::textChanged, this, [this] { _noteEdited(); });
  QObject::connect(p.consent, &QCheckBox::toggled, this, [this](bool on) {
    _model->setConsent(on);
    _render();  // a refused toggle shows the tick as it is
  });
  QObject::connect(p.send, &QPushButton::clicked, this, [this] { _model->send(_language); });
  QObject::connect(p.retry, &QPushButton::clicked, this, [this] { _model->retry(); });
  // An unsent package goes out through the same retry as the form's button, which takes neither a
  // note nor a language.
  QObject::connect(p.sendPending, &QPushButton::clicked, this, [this] { _model->retry(); });
  QObject::connect(p.cancel, &QPushButton::clicked, this, [this] { _model->cancel(); });
  QObject::connect(p.discard, &QPushButton::clicked, this, [this] { _model->discardPending(); });
  QObject::connect(p.copy, &QPushButton::clicked, this, [this] { _copy(); });
  // Both buttons only emit the signal. The page does not remove itself; whoever pushed it must pop
  // it.
  for (auto* leave : {p.close, p.done})
    QObject::connect(leave, &QPushButton::clicked, this, [this] { Q_EMIT leaveRequested(); });
  // The look object is shared and outlives the page; with this page as the context, the connection
  // ends when the page does.
  QObject::connect(&KitLook::instance(), &KitLook::changed, this, [this] { _restyle(); });
}

bool SupportUploadPage::requestBack() { return _model->requestBack(); }

void SupportUploadPage::setLanguage(const std::string& language) {
  // An unchanged language stops here, because _retranslate throws the row lists away and builds
  // them again.
  if (language == _language) return;
  _language = language;
  _retranslate();
}

void SupportUploadPage::_restyle() {
  const ThemeColors& c = themeColors(appScheme());
  // The selectors rely on the button properties and object names given at build time, so a renamed
  // key loses its style here. The markers follow the order of the arg list, and %2 and %4 serve
  // several rules.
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
  // Bounded by both lists, so a difference in their lengths cannot read past either end.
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
  // Step rows are remembered by phase alone. Without this reset, a language change in the middle
  // of a phase would leave them in the old language.
  p.shownStep.reset();
  _render();
}

void SupportUploadPage::_noteEdited() {
  auto& p = *_parts;
  const std::string typed = p.note->toPlainText().toStdString();
  // The model answers the note it now holds, so an equal text means it was accepted. Input over
  // the limit is refused whole, not cut: with a limit of 1000, pasting 5 characters into a note of
  // 998 leaves the 998.
  if (_model->setNote(typed) == typed) return;
  // Refused: the note stays as it was, the cursor where the input began.
  const int at = p.note->textCursor().position();
  // Putting the kept note back would otherwise emit textChanged and run this method again from
  // inside itself.
  const QSignalBlocker quiet(p.note);
  const QString kept = supportQs(_model->note());
  p.note->setPlainText(kept);
  QTextCursor cursor = p.note->textCursor();
  // Cursor positions and QString sizes both count UTF-16 units, while the note's limit counts code
  // points, so an emoji may be 2 here and 1 there. The bound keeps the position inside the shorter
  // text: 1003 becomes 998 when 998 units were kept.
  cursor.setPosition(std::min<int>(at, static_cast<int>(kept.size())));
  p.note->setTextCursor(cursor);
}

void SupportUploadPage::_copy() {
  const auto& reference = _model->state().reference;
  // With no reference, the clipboard keeps what it had and no "copied" message appears.
  if (!reference) return;
  QGuiApplication::clipboard()->setText(supportQs(*reference));
  SnackBar::post(this, supportQs(lookupAppLocalizations(_language).text("supportDiagCopied")));
}

}  // namespace qb::app
