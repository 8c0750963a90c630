#include "qb_core/runtime/spawn.hpp"

#include <iostream>

#include "qb_core/runtime/error_text.hpp"

namespace qb::rt {
namespace {
std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s = [](std::string_view line) { std::cerr << line << '\n'; };
  return s;
}
}  // namespace

void setUnhandledErrorSink(std::function<void(std::string_view line)> s) { sink() = std::move(s); }

void reportUnhandled(std::exception_ptr e) {
  if (!e || isCancellation(e)) return;
  sink()("unhandled error: " + errorText(e));
}

}  // namespace qb::rt
