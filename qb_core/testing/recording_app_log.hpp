#pragma once

// An app log that keeps its lines, for tests that check what was logged.

#include <string>
#include <string_view>
#include <vector>

#include "qb_core/util/app_log.hpp"

namespace qb::testing {

class RecordingAppLog : public AppLog {
 public:
  void write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

}  // namespace qb::testing
