/*
 * Sends a command's output to the console as text or JSON, a choice fixed when the object is
 * built. In JSON mode failures join results and events on standard output, while notes stay on
 * standard error, so a program reading standard output gets JSON alone.
 */
#include "cli/shell/output.hpp"

#include <boost/json/serialize.hpp>

namespace qb::cli {

void Output::result(const boost::json::object& map, const std::vector<std::string>& lines) const {
  if (_json) {
    _console.out(boost::json::serialize(map));
    return;
  }
  for (const auto& line : lines) _console.out(line);
}

void Output::event(const boost::json::object& map, std::string_view line) const {
  if (_json)
    _console.out(boost::json::serialize(map));
  else
    _console.out(line);
}

void Output::note(std::string_view text) const { _console.err(text); }

// In JSON mode the shape is {"error":{"code":8,"reason":"engine_unavailable","message":..}}.
void Output::failure(const CliFailure& failure) const {
  if (!_json) {
    _console.err("quillbarrow: " + failure.message());
    return;
  }
  boost::json::object inner;
  inner["code"] = failure.exitCode();
  inner["reason"] = failure.reason();
  inner["message"] = failure.message();
  boost::json::object outer;
  outer["error"] = std::move(inner);
  _console.out(boost::json::serialize(outer));
}

}  // namespace qb::cli
