#pragma once

// Runs a task once a window's first frame is on the screen: after its first
// paint event, in the next loop step, when the painted backing store has
// been flushed. Header only and Qt only, so that the first-frame benchmark's
// bare window measures the same moment as the app.

#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <utility>

namespace qb::app {

class FirstFrameWatch : public QObject {
 public:
  FirstFrameWatch(QWidget& window, std::function<void()> task) : QObject(&window), _task(std::move(task)) {
    window.installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !_seen) {
      _seen = true;
      watched->removeEventFilter(this);
      QTimer::singleShot(0, this, [this] {
        auto task = std::move(_task);
        deleteLater();
        if (task) task();
      });
    }
    return false;
  }

 private:
  std::function<void()> _task;
  bool _seen = false;
};

// The watch belongs to the window and ends with it or after the task.
inline void runAfterFirstFrame(QWidget& window, std::function<void()> task) {
  new FirstFrameWatch(window, std::move(task));
}

}  // namespace qb::app
