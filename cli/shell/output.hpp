#pragma once

// How one command prints: results and events on standard output (one compact
// JSON object in JSON mode, else text lines), notes on standard error in both
// modes, and a failure as the "error" object or one text line.

#include <boost/json/object.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cli/shell/cli_failure.hpp"
#include "cli/shell/console.hpp"

namespace qb::cli {

class Output {
 public:
  Output(IoConsole& console, bool json) : _console(console), _json(json) {}

  void result(const boost::json::object& map, const std::vector<std::string>& lines) const;
  void event(const boost::json::object& map, std::string_view line) const;
  void note(std::string_view text) const;
  void failure(const CliFailure& failure) const;

 private:
  IoConsole& _console;
  bool _json;
};

}  // namespace qb::cli
