#pragma once

// The core thread: the app's one io_context, run on a thread of its own, so
// that the controller and everything below it keep the single-threaded loop
// of the other programs while the GUI thread draws. Plain C++.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <thread>

namespace qb::app {

class CoreThread {
 public:
  // `onError` hears of each error a task let out; the loop goes on.
  explicit CoreThread(std::function<void(std::exception_ptr)> onError);
  // Stops the loop and joins the thread.
  ~CoreThread();
  CoreThread(const CoreThread&) = delete;
  CoreThread& operator=(const CoreThread&) = delete;

  boost::asio::any_io_executor executor() { return _io.get_executor(); }
  // Runs the task on the core thread, in a later loop step.
  void post(std::function<void()> task) { boost::asio::post(_io, std::move(task)); }
  // Lets the loop end once its work is done; the join waits for that.
  void release() { _work.reset(); }
  // Ends the loop now, whatever is left.
  void stop() { _io.stop(); }
  // Waits for the loop to end.
  void join();

 private:
  std::function<void(std::exception_ptr)> _onError;
  boost::asio::io_context _io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> _work;
  std::thread _thread;
};

}  // namespace qb::app
