/*
 * Builds the labels, title row and fade that the account pages share, and the queue that carries
 * answers back to their thread; parents and context objects tie what is built to the page's
 * lifetime.
 */
#include "app/ui/account/account_widgets.hpp"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QShortcut>
#include <QToolButton>

#include "app/ui/kit/kit_colors.hpp"

namespace qb::app {

QLabel* wrappedLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setWordWrap(true);
  return label;
}

QLabel* errorLabel(QWidget* parent, const char* name) {
  auto* label = wrappedLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  label->hide();
  return label;
}

void showError(QLabel* label, const std::optional<TextKey>& key, const AppLocalizations& texts) {
  label->setText(key ? qs(texts.text(*key)) : QString());
  // The colour is taken from the label's palette at each call, so a message shown after a change
  // of look gets the new look's error colour.
  label->setStyleSheet(QStringLiteral("color: ") + cssColor(kitColors(label->palette()).error) +
                       QStringLiteral(";"));
  label->setVisible(key.has_value());
}

QHBoxLayout* titleRow(QWidget* page, QLabel* title, std::function<void()> back) {
  auto* row = new QHBoxLayout;
  auto* button = new QToolButton(page);
  button->setObjectName(QStringLiteral("pageBack"));
  button->setArrowType(Qt::LeftArrow);
  button->setAutoRaise(true);
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), page);
  // With the page as context, both connections end when it is destroyed, and `back` is not called
  // after that.
  QObject::connect(button, &QToolButton::clicked, page, back);
  QObject::connect(escape, &QShortcut::activated, page, back);
  row->addWidget(button);
  row->addWidget(title, 1);
  return row;
}

void fadeIn(QWidget* body) {
  auto* effect = new QGraphicsOpacityEffect(body);
  body->setGraphicsEffect(effect);
  auto* fade = new QPropertyAnimation(effect, "opacity", body);
  fade->setDuration(200);
  fade->setStartValue(0.0);
  fade->setEndValue(1.0);
  // Clearing the effect deletes it, so the body is drawn directly again once the fade is over.
  QObject::connect(fade, &QPropertyAnimation::finished, body, [body] { body->setGraphicsEffect(nullptr); });
  fade->start(QAbstractAnimation::DeleteWhenStopped);
}

std::function<void(std::function<void()>)> queuedTo(QObject* context) {
  return [context](std::function<void()> task) {
    // Queued even when the caller is already on the context's thread, so a task never runs inside
    // the call that posts it.
    QMetaObject::invokeMethod(context, std::move(task), Qt::QueuedConnection);
  };
}

}  // namespace qb::app
