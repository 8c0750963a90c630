/*
 * Builds the target that copies of a Log share; a null logger or empty callback leaves it
 * discarding every line.
 */
#include "helper/util/log.hpp"

namespace qb::helper {

Log::Log(std::shared_ptr<HelperLogger> logger) {
  if (!logger) return;
  // Taken before the lambda below moves the logger away.
  auto redactor = logger->redactor;
  const LogLevel minimum = logger->minimumLevel();
  _to = std::make_shared<const Target>(Target{
      [logger = std::move(logger)](LogLevel level, std::string_view line) { logger->log(level, line); },
      std::move(redactor), minimum});
}

Log::Log(Write write, std::shared_ptr<Redactor> redactor) {
  if (write) _to = std::make_shared<const Target>(Target{std::move(write), std::move(redactor)});
}

}  // namespace qb::helper
