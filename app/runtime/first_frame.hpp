#pragma once

// Runs a task once a window's first frame is on the screen: after its first
// paint event, in the next loop step, when the painted backing store has
// been flushed. A window shown but never exposed (minimised at its show
// under X11 without a compositor, or covered) is not painted until it is
// uncovered: what waits runs anyway a bounded time after the show. Header
// only and Qt only, so that the first-frame benchmark's bare window
// measures the same moment as the app.

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

namespace qb::app {

// How long after its show a window's first frame is waited for. A start's
// first frame comes in a small part of it (84 ms in the lab), so on a
// normal start the paint comes first even on a loaded machine; what waits
// (a backup, a heap trim, a power read) loses nothing by coming this late
// on a window nobody sees.
inline constexpr std::chrono::milliseconds kFirstFrameDeadline{5000};

// One per window while its first paint is awaited: the tasks run once, at
// the first paint or at the deadline, whichever comes first, in the order
// they were asked for, so that what is asked first (the start-up's own
// marks) is not held behind work that was put after the frame later. A
// deadline of 0 is none: the tasks wait for a real paint (a benchmark's
// mark must not fire at a deadline on a window that never paints).
class FirstFrameWatch : public QObject {
 public:
  // The deadline counts from the window's show, or from now when it is
  // shown already.
  explicit FirstFrameWatch(QWidget& window, std::chrono::milliseconds deadline = kFirstFrameDeadline)
      : QObject(&window), _window(window), _deadline(deadline) {
    _timer.setSingleShot(true);
    QObject::connect(&_timer, &QTimer::timeout, this, [this] { _run(); });
    window.installEventFilter(this);
    if (window.isVisible()) _startDeadline();
  }
  FirstFrameWatch(QWidget& window, std::function<void()> task,
                  std::chrono::milliseconds deadline = kFirstFrameDeadline)
      : FirstFrameWatch(window, deadline) {
    add(std::move(task));
  }

  // Still waiting for the paint or the deadline: a task added now runs
  // with the others.
  bool waiting() const noexcept { return !_seen; }
  std::chrono::milliseconds deadline() const noexcept { return _deadline; }
  void add(std::function<void()> task) { _tasks.push_back(std::move(task)); }
  // The tasks are dropped unrun (the app began to quit): neither the paint
  // nor the deadline runs them, nor does a batch under way go on past the
  // task that began the quit.
  void cancel() {
    _cancelled = true;
    _tasks.clear();
    _finish();
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (_seen) return false;
    if (event->type() == QEvent::Show && !_timer.isActive()) {
      _startDeadline();
    } else if (event->type() == QEvent::Paint) {
      _seen = true;
      _timer.stop();
      QTimer::singleShot(0, this, [this] { _run(); });
    }
    return false;
  }

 private:
  void _run() {
    if (_done) return;
    auto tasks = std::move(_tasks);
    _tasks.clear();
    _finish();
    // A task may end the window, and the watch with it.
    const QPointer<FirstFrameWatch> self(this);
    for (auto& task : tasks) {
      if (!self || _cancelled) return;
      if (task) task();
    }
  }
  void _startDeadline() {
    if (_deadline.count() > 0) _timer.start(_deadline);
  }
  // Once run or cancelled the watch waits for nothing more and goes.
  void _finish() {
    _seen = true;
    _done = true;
    _timer.stop();
    _window.removeEventFilter(this);
    deleteLater();
  }

  QWidget& _window;
  std::chrono::milliseconds _deadline;
  QTimer _timer;
  std::vector<std::function<void()>> _tasks;
  bool _seen = false;  // the paint came, or the watch is done
  bool _done = false;  // the tasks ran or were dropped
  bool _cancelled = false;
};

// The watch belongs to the window and ends with it or after the tasks. A
// task asked for after the first paint came waits for the next one (or the
// deadline); one asked while a watch waits joins it, with its deadline. A
// watch without a deadline (a benchmark's) and one with a deadline never
// join: the app's tasks keep their deadline, the mark waits for the paint.
inline void runAfterFirstFrame(QWidget& window, std::function<void()> task,
                               std::chrono::milliseconds deadline = kFirstFrameDeadline) {
  FirstFrameWatch* watch = nullptr;
  for (QObject* child : window.children())
    if (auto* found = dynamic_cast<FirstFrameWatch*>(child);
        found && found->waiting() && (found->deadline().count() > 0) == (deadline.count() > 0))
      watch = found;
  if (!watch) watch = new FirstFrameWatch(window, deadline);
  watch->add(std::move(task));
}

// Drops what still waits for the window's first frame, the paint seen but
// its tasks not yet run included: none of it runs once a quit began.
inline void cancelFirstFrameTasks(QWidget& window) {
  for (QObject* child : window.children())
    if (auto* found = dynamic_cast<FirstFrameWatch*>(child)) found->cancel();
}

}  // namespace qb::app
