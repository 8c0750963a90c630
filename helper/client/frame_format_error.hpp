#pragma once

#include <stdexcept>
#include <string>

namespace qb::helper {

// A line or frame on the helper socket that breaks the wire format. `what()`
// is the bare message ("frame too long", "frame is not valid JSON", ...): the
// server sends it back as a "bad_request" answer, so it must stay exact.
class FrameFormatError : public std::runtime_error {
 public:
  explicit FrameFormatError(const std::string& message) : std::runtime_error(message) {}

  std::string message() const { return what(); }
};

}  // namespace qb::helper
