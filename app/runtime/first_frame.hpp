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
#include <vector>

namespace qb::app {

// One per window while its first paint is awaited: the tasks run in the
// order they were asked for, so that what is asked first (the start-up's
// own marks) is not held behind work that was put after the frame later.
class FirstFrameWatch : public QObject {
 public:
  explicit FirstFrameWatch(QWidget& window) : QObject(&window) { window.installEventFilter(this); }
  FirstFrameWatch(QWidget& window, std::function<void()> task) : FirstFrameWatch(window) {
    add(std::move(task));
  }

  // Still waiting for the paint: a task added now runs with the others.
  bool waiting() const noexcept { return !_seen; }
  void add(std::function<void()> task) { _tasks.push_back(std::move(task)); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !_seen) {
      _seen = true;
      watched->removeEventFilter(this);
      QTimer::singleShot(0, this, [this] {
        auto tasks = std::move(_tasks);
        deleteLater();
        for (auto& task : tasks)
          if (task) task();
      });
    }
    return false;
  }

 private:
  std::vector<std::function<void()>> _tasks;
  bool _seen = false;
};

// The watch belongs to the window and ends with it or after the tasks. A
// task asked for after the first paint came waits for the next one.
inline void runAfterFirstFrame(QWidget& window, std::function<void()> task) {
  FirstFrameWatch* watch = nullptr;
  for (QObject* child : window.children())
    if (auto* found = dynamic_cast<FirstFrameWatch*>(child); found && found->waiting()) watch = found;
  if (!watch) watch = new FirstFrameWatch(window);
  watch->add(std::move(task));
}

}  // namespace qb::app
