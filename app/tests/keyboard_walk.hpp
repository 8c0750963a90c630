#pragma once

// Walking a window by the keyboard in a test: Tab until a control has the
// focus, and the check that every Tab stop looks other with the focus.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QList>
#include <QTest>
#include <QWidget>
#include <functional>
#include <string>

namespace qb::app::keyboard {

// Tab from the focus until `done` holds for the focused widget; false when
// the chain comes round without it.
inline bool tabUntil(const std::function<bool(QWidget*)>& done) {
  for (int i = 0; i < 40; ++i) {
    if (done(QApplication::focusWidget())) return true;
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  return done(QApplication::focusWidget());
}

// Every control the Tab key stops at looks other with the focus than
// without it (the window's focus is then on another control).
inline void expectEachTabStopShowsItsFocus(QWidget& window) {
  // A steady text cursor: a blink between two grabs is no focus.
  QApplication::setCursorFlashTime(0);
  QList<QWidget*> chain;
  QWidget* first = QApplication::focusWidget();
  ASSERT_NE(first, nullptr);
  for (int i = 0; i < 40; ++i) {
    QWidget* now = QApplication::focusWidget();
    if (!chain.isEmpty() && now == first) break;
    if (!chain.contains(now)) chain.append(now);
    QTest::keyClick(now, Qt::Key_Tab);
  }
  ASSERT_GE(chain.size(), 2);
  for (int i = 0; i < chain.size(); ++i) {
    QWidget* w = chain[i];
    QWidget* other = chain[(i + 1) % chain.size()];
    SCOPED_TRACE(w->objectName().toStdString() + " (" + w->metaObject()->className() + ")");
    EXPECT_TRUE(window.isAncestorOf(w));
    w->setFocus(Qt::TabFocusReason);
    QTest::qWait(20);
    ASSERT_TRUE(w->hasFocus());
    // With the ring the parent may draw around it.
    const QRect around = QRect(w->mapTo(&window, QPoint(0, 0)), w->size()).adjusted(-6, -6, 6, 6);
    const QImage focused = window.grab(around).toImage();
    other->setFocus(Qt::TabFocusReason);
    QTest::qWait(20);
    const QImage unfocused = window.grab(around).toImage();
    EXPECT_NE(focused, unfocused);
  }
}

inline void showActive(QWidget& window) {
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
}

}  // namespace qb::app::keyboard
