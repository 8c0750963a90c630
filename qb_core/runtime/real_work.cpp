#include "qb_core/runtime/real_work.hpp"

namespace qb::rt {

// One count for the process, wherever the header is included.
std::atomic<int>& RealWork::count() {
  static std::atomic<int> works{0};
  return works;
}

}  // namespace qb::rt
