#include "qb_core/runtime/spawn.hpp"

#include <cstdio>
#include <string>

#include "qb_core/runtime/error_text.hpp"

namespace qb::rt {
namespace {
std::function<void(std::string_view)>& sink() {
  // Standard error through stdio, the line and its newline in one write;
  // no stream object, so a program that prints nothing else never starts
  // the C++ library's streams.
  static std::function<void(std::string_view)> s = [](std::string_view line) {
    std::string out;
    out.reserve(line.size() + 1);
    out.append(line);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
  };
  return s;
}
}  // namespace

void setUnhandledErrorSink(std::function<void(std::string_view line)> s) { sink() = std::move(s); }

void reportUnhandled(std::exception_ptr e) {
  if (!e || isCancellation(e)) return;
  sink()("unhandled error: " + errorText(e));
}

}  // namespace qb::rt
