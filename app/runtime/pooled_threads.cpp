#include "app/runtime/pooled_threads.hpp"

#include <QThreadPool>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace qb::app {

namespace {
// The name Qt gives its pool's threads, as the kernel keeps it (15 bytes).
constexpr const char* kPooledName = "Thread (pooled)";
}  // namespace

int pooledThreadCount() {
  int count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == kPooledName) ++count;
  }
  return count;
}

bool joinPooledThreads(std::chrono::milliseconds limit) {
  // Waits for the queued work, then joins and deletes every pool thread.
  if (!QThreadPool::globalInstance()->waitForDone(static_cast<int>(limit.count()))) return false;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (pooledThreadCount() > 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qb::app
