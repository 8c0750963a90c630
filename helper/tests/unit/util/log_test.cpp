/*
 * Checks the Log handle that code writes through, and the LogCapture that other tests use to
 * inspect it. A Log with nothing to write to discards its messages; one made from a HelperLogger
 * takes over that logger's filter and masking. Copies share one destination and keep it alive, so
 * a handle may outlive the logger pointer or capture it came from.
 */
#include "helper/util/log.hpp"

#include <gtest/gtest.h>

#include "helper/testing/log_capture.hpp"

namespace qb::helper {
namespace {

using testing::LogCapture;

TEST(Log, ADefaultLogDiscardsAndHasNoRedactor) {
  Log none;
  none.error("nowhere");  // must not crash
  EXPECT_EQ(none.redactor(), nullptr);
  // A redactor is passed but the write function is empty, and the Log then counts as a discarding
  // one.
  Log emptyWrite(Log::Write{}, std::make_shared<Redactor>());
  EXPECT_EQ(emptyWrite.redactor(), nullptr) << "nothing to write to: it discards";
}

TEST(Log, ThroughTheHelperLoggerLinesAreFilteredAndMasked) {
  std::vector<std::string> out;
  auto logger = std::make_shared<HelperLogger>(
      std::make_shared<Redactor>(ShortNameCase::exact), [&](const std::string& line) { out.push_back(line); },
      LogLevel::info);
  Log log(logger);
  Log copy = log;
  logger.reset();  // the Log keeps its logger
  ASSERT_NE(copy.redactor(), nullptr);
  // Added through the copy, yet it masks a line written through the original: both reach the same
  // redactor.
  copy.redactor()->add("s3cret-pass");
  log.debug("below the minimum");
  log.info("login with s3cret-pass");
  copy.warn("from 198.51.100.4");
  ASSERT_EQ(out.size(), 2u);
  // The timestamp in front comes from the real clock, so just the end of the line is compared.
  EXPECT_TRUE(out[0].ends_with(" INFO  login with ********")) << out[0];
  EXPECT_TRUE(out[1].ends_with(" WARN  from <address>")) << out[1];
}

TEST(LogCapture, RecordsEveryLevelInOrderFromEveryCopy) {
  // Declared outside the block so that it is still usable once the capture has been destroyed.
  Log log;
  {
    LogCapture capture;
    log = capture.log();
    log.debug("d one");
    Log copy = log;
    copy.warn("w two");
    log.write(LogLevel::error, "e three");
    log.info("i four");
    EXPECT_EQ(capture.lines(), (std::vector<LogCapture::Line>{{LogLevel::debug, "d one"},
                                                              {LogLevel::warn, "w two"},
                                                              {LogLevel::error, "e three"},
                                                              {LogLevel::info, "i four"}}));
    EXPECT_TRUE(capture.has(LogLevel::warn, "w two"));
    EXPECT_FALSE(capture.has(LogLevel::info, "w two")) << "the level counts";
    EXPECT_FALSE(capture.has(LogLevel::warn, "w tw")) << "the whole line";
    EXPECT_TRUE(capture.hasPrefix(LogLevel::warn, "w tw"));
    EXPECT_FALSE(capture.hasPrefix(LogLevel::warn, "two"));
    EXPECT_EQ(capture.texts(LogLevel::info), std::vector<std::string>{"i four"});
    // The very same object, so a secret added through the Log is known to the capture's redactor
    // too.
    EXPECT_EQ(log.redactor(), capture.redactor().get());
    capture.clear();
    EXPECT_TRUE(capture.lines().empty());
  }
  log.info("after the capture is gone");  // must not crash
}

}  // namespace
}  // namespace qb::helper
