#include "app/log/app_log_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>

#include "app/tests/fake_env.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::app {
namespace {

namespace fs = std::filesystem;
using std::chrono::microseconds;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A log at a fixed time whose console output is kept.
struct LogFixture {
  testing::TempDir dir{"qb-app-log"};
  std::string path = dir.path() + "/state/quillbarrow/app.log";
  std::ostringstream console;
  FileAppLog log{FileAppLog::Options{
      .now = [] { return MicrosTime(microseconds(1'767'225'600'123'000)); },  // 2026-01-01T00:00:00.123Z
      .console = &console}};
};

TEST(AppLogPath, FollowsStateHomeThenHome) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {{{"XDG_STATE_HOME", "/s"}, {"HOME", "/h"}}, "/s/quillbarrow/app.log"},
      {{{"XDG_STATE_HOME", ""}, {"HOME", "/h"}}, "/h/.local/state/quillbarrow/app.log"},
      {{{"HOME", "/h"}}, "/h/.local/state/quillbarrow/app.log"},
      {{{"XDG_STATE_HOME", "rel/state"}, {"HOME", "/h"}}, "/h/.local/state/quillbarrow/app.log"},
      {{{"XDG_STATE_HOME", ""}, {"HOME", ""}}, std::nullopt},
      {{{"HOME", "relative"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto getenvFn = fake::envFrom(c.env);
    EXPECT_EQ(appLogPath(getenvFn), c.path);
  }
}

TEST(AppLogLine, MicrosecondsOnlyWhenNotZero) {
  EXPECT_EQ(appLogLine(MicrosTime(microseconds(1'767'225'600'123'000)), "hi"),
            "2026-01-01T00:00:00.123Z hi\n");
  EXPECT_EQ(appLogLine(MicrosTime(microseconds(1'767'225'600'123'045)), "hi"),
            "2026-01-01T00:00:00.123045Z hi\n");
  EXPECT_EQ(appLogLine(MicrosTime(microseconds(1'767'225'600'000'000)), "a\nb"),
            "2026-01-01T00:00:00.000Z a\nb\n");
}

TEST(FileAppLog, WritesStampedEntriesToANewPrivateFile) {
  LogFixture f;
  f.log.init(f.path);
  ASSERT_EQ(f.log.path(), f.path);
  f.log.write("app start");
  f.log.write("error: x\n  at y");
  EXPECT_EQ(readFile(f.path),
            "2026-01-01T00:00:00.123Z app start\n2026-01-01T00:00:00.123Z error: x\n  at y\n");
  EXPECT_EQ(f.console.str(), "app start\nerror: x\n  at y\n");
  struct stat st {};
  ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((f.dir.path() + "/state/quillbarrow").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(FileAppLog, WithoutAPathOnlyTheConsoleGetsLines) {
  LogFixture f;
  f.log.init(std::nullopt);
  f.log.write("hello");
  EXPECT_FALSE(f.log.path());
  EXPECT_EQ(f.console.str(), "hello\n");
  EXPECT_FALSE(fs::exists(f.dir.path() + "/state"));
}

// With no stream given the console is standard output: the lines as a
// stream on stdio wrote them, byte for byte, and a reader that went away
// ends the console for the run while the file keeps every entry.
TEST(FileAppLog, WithoutAStreamTheConsoleIsStandardOutputUntilAWriteFails) {
  testing::TempDir dir{"qb-app-log-stdout"};
  const std::string first = dir.path() + "/first", second = dir.path() + "/second";
  const std::string path = dir.path() + "/app.log";
  std::fflush(stdout);
  const int saved = ::dup(1);
  ASSERT_GE(saved, 0);
  auto pointStdoutAt = [](int fd) {
    std::fflush(stdout);
    std::clearerr(stdout);
    bool ok = ::dup2(fd, 1) >= 0;
    ::close(fd);
    return ok;
  };
  auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
  bool pointed = pointStdoutAt(::open(first.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  {
    FileAppLog log{
        FileAppLog::Options{.now = [] { return MicrosTime(microseconds(1'767'225'600'123'000)); }}};
    log.init(path);
    log.write("app start");
    log.write("error: x\n  at y");
    log.write("");
    int ends[2] = {-1, -1};
    if (::pipe(ends) == 0) {
      ::close(ends[0]);
      pointed = pointStdoutAt(ends[1]) && pointed;
    }
    log.write("to nobody");
    pointed =
        pointStdoutAt(::open(second.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) && pointed;
    log.write("after");
  }
  pointStdoutAt(saved);
  std::signal(SIGPIPE, oldPipe);
  ASSERT_TRUE(pointed);
  EXPECT_EQ(readFile(first), "app start\nerror: x\n  at y\n\n");
  EXPECT_EQ(readFile(second).find("after"), std::string::npos);
  EXPECT_EQ(
      readFile(path),
      "2026-01-01T00:00:00.123Z app start\n2026-01-01T00:00:00.123Z error: x\n  at y\n"
      "2026-01-01T00:00:00.123Z \n2026-01-01T00:00:00.123Z to nobody\n2026-01-01T00:00:00.123Z after\n");
}

TEST(FileAppLog, RefusesASymbolicLinkAndLeavesItsTargetAlone) {
  LogFixture f;
  fs::create_directories(f.dir.path() + "/state/quillbarrow");
  std::string target = f.dir.path() + "/elsewhere";
  writeFile(target, "keep");
  fs::create_symlink(target, f.path);
  f.log.init(f.path);
  f.log.write("line");
  EXPECT_FALSE(f.log.path());
  EXPECT_EQ(readFile(target), "keep");
  EXPECT_NE(f.console.str().find("app log: refused a symbolic link"), std::string::npos);
}

TEST(FileAppLog, AFullLogIsRotatedAtStartReplacingTheOlderCopy) {
  LogFixture f;
  fs::create_directories(f.dir.path() + "/state/quillbarrow");
  writeFile(f.path, std::string(FileAppLog::kMaxBytes, 'x'));
  writeFile(f.path + ".1", "older");
  f.log.init(f.path);
  EXPECT_EQ(fs::file_size(f.path + ".1"), FileAppLog::kMaxBytes);
  EXPECT_EQ(fs::file_size(f.path), 0u);
  f.log.write("first");
  EXPECT_EQ(readFile(f.path), "2026-01-01T00:00:00.123Z first\n");
}

TEST(FileAppLog, AnEntryThatWouldPassTheLimitGoesToAFreshLog) {
  LogFixture f;
  fs::create_directories(f.dir.path() + "/state/quillbarrow");
  writeFile(f.path, std::string(2'097'100, 'x'));
  f.log.init(f.path);
  EXPECT_EQ(fs::file_size(f.path), 2'097'100u);
  std::string text(100 - 26, 'y');  // 25 bytes of stamp and blank, one line feed
  f.log.write(text);
  EXPECT_EQ(fs::file_size(f.path + ".1"), 2'097'100u);
  EXPECT_EQ(readFile(f.path), "2026-01-01T00:00:00.123Z " + text + "\n");
}

TEST(FileAppLog, ALineLongerThanTheLimitIsKeptWholeInAnEmptyLog) {
  LogFixture f;
  f.log.init(f.path);
  std::string big(FileAppLog::kMaxBytes + 10, 'z');
  f.log.write(big);
  EXPECT_EQ(fs::file_size(f.path), FileAppLog::kMaxBytes + 10 + 26);
  EXPECT_FALSE(fs::exists(f.path + ".1"));
  f.log.write("next");
  EXPECT_EQ(fs::file_size(f.path + ".1"), FileAppLog::kMaxBytes + 10 + 26);
  EXPECT_EQ(readFile(f.path), "2026-01-01T00:00:00.123Z next\n");
}

TEST(FileAppLog, RepeatsOfOneErrorAreCountedBeforeTheNextEntry) {
  LogFixture f;
  f.log.init(f.path);
  for (int i = 0; i < 5; ++i) f.log.writeError("UNCAUGHT", "boom", "at main");
  f.log.write("other");
  EXPECT_EQ(readFile(f.path),
            "2026-01-01T00:00:00.123Z UNCAUGHT: boom\nat main\n"
            "2026-01-01T00:00:00.123Z previous error repeated 4 more times\n"
            "2026-01-01T00:00:00.123Z other\n");
}

TEST(FileAppLog, TheLastErrorIsRememberedAcrossOtherEntries) {
  LogFixture f;
  f.log.init(f.path);
  f.log.writeError("QT ERROR", "boom", "");
  f.log.write("one");
  f.log.writeError("QT ERROR", "boom", "");
  f.log.write("two");
  EXPECT_EQ(readFile(f.path),
            "2026-01-01T00:00:00.123Z QT ERROR: boom\n\n"
            "2026-01-01T00:00:00.123Z one\n"
            "2026-01-01T00:00:00.123Z previous error repeated 1 more times\n"
            "2026-01-01T00:00:00.123Z two\n");
  auto before = readFile(f.path);
  f.log.flushRepeats();  // nothing pending: nothing written
  EXPECT_EQ(readFile(f.path), before);
}

TEST(FileAppLog, ErrorsAreScrubbedBeforeTheyAreWritten) {
  LogFixture f;
  f.log.init(f.path);
  f.log.writeError("UNCAUGHT", "fetch https://bob:hunter2@api.example.com/x failed", "host=api.example.com");
  std::string text = readFile(f.path);
  EXPECT_EQ(text.find("api.example.com"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.find("bob"), std::string::npos) << text;
}

TEST(FileAppLog, ARemovedLogIsCreatedAgainByTheNextEntry) {
  LogFixture f;
  f.log.init(f.path);
  f.log.write("a");
  fs::remove(f.path);
  f.log.write("b");
  EXPECT_EQ(readFile(f.path), "2026-01-01T00:00:00.123Z b\n");
}

// Runs `step` on a thread of its own and says whether it came back within
// 5 s; a step stuck opening the FIFO at `fifo` is let go by a reader, so a
// failure never hangs the test.
bool returnsWithoutWaiting(const std::string& fifo, std::function<void()> step) {
  auto done = std::async(std::launch::async, std::move(step));
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  done.wait();
  if (reader >= 0) ::close(reader);
  return false;
}

TEST(FileAppLog, NothingButItsOwnRegularFileIsWrittenAndNoOpenWaits) {
  enum class When { atStart, duringTheRun };
  enum class Put { fifo, link };
  struct Case {
    const char* what;
    When when;
    Put put;
  } cases[] = {
      {"a FIFO at the path at start", When::atStart, Put::fifo},
      {"a FIFO swapped in during the run", When::duringTheRun, Put::fifo},
      {"a link swapped in during the run", When::duringTheRun, Put::link},
  };
  for (const auto& c : cases) {
    LogFixture f;
    fs::create_directories(f.dir.path() + "/state/quillbarrow");
    const std::string target = f.dir.path() + "/target";
    writeFile(target, "keep");
    auto plant = [&] {
      if (c.put == Put::fifo)
        ASSERT_EQ(::mkfifo(f.path.c_str(), 0600), 0) << c.what;
      else
        fs::create_symlink(target, f.path);
    };
    if (c.when == When::atStart) plant();
    EXPECT_TRUE(returnsWithoutWaiting(f.path, [&] { f.log.init(f.path); })) << c.what;
    if (c.when == When::duringTheRun) {
      EXPECT_EQ(f.log.path(), f.path) << c.what;
      f.log.write("before");
      fs::remove(f.path);
      plant();
    }
    EXPECT_TRUE(returnsWithoutWaiting(f.path, [&] {
      f.log.write("one");
      f.log.writeError("UNCAUGHT", "two", "");
    })) << c.what;
    EXPECT_EQ(readFile(target), "keep") << c.what;
    EXPECT_EQ(fs::symlink_status(f.path).type(),
              c.put == Put::fifo ? fs::file_type::fifo : fs::file_type::symlink)
        << c.what;
    // The console still has every entry.
    EXPECT_NE(f.console.str().find("UNCAUGHT: two"), std::string::npos) << c.what;
  }
}

TEST(FileAppLog, EntriesGoThroughTheOneFileItOpened) {
  LogFixture f;
  f.log.init(f.path);
  f.log.write("a");
  // Whatever is put at the path later, the entries stay in the file that
  // was checked at start while it has a name.
  fs::rename(f.path, f.path + ".moved");
  f.log.write("b");
  EXPECT_FALSE(fs::exists(f.path));
  EXPECT_EQ(readFile(f.path + ".moved"),
            "2026-01-01T00:00:00.123Z a\n"
            "2026-01-01T00:00:00.123Z b\n");
}

TEST(FileAppLog, RotationReplacesALinkAtTheRotatedNameWithoutFollowingIt) {
  LogFixture f;
  fs::create_directories(f.dir.path() + "/state/quillbarrow");
  const std::string target = f.dir.path() + "/target";
  writeFile(target, "keep");
  fs::create_symlink(target, f.path + ".1");
  writeFile(f.path, std::string(FileAppLog::kMaxBytes, 'x'));
  f.log.init(f.path);
  f.log.write("fresh");
  EXPECT_EQ(readFile(target), "keep");
  EXPECT_EQ(fs::symlink_status(f.path + ".1").type(), fs::file_type::regular);
  EXPECT_EQ(fs::file_size(f.path + ".1"), FileAppLog::kMaxBytes);
  EXPECT_EQ(readFile(f.path), "2026-01-01T00:00:00.123Z fresh\n");
}

}  // namespace
}  // namespace qb::app
