// The routines of `diag send`: language, sizes, consent answers, the upload
// failures, the upload id and the private file.

#include "cli/diag/diag_send.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>

#include "cli/tests/cli_fakes.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::cli {
namespace {

// Most tests here feed a table of inputs to one routine and compare exact results, so a shifted
// boundary or a reworded message fails. Two small fakes replace the system: a keyring that starts
// throwing after a set number of reads, and a random source that repeats one byte. The file
// routine works in a temporary folder. The last test forks, executes the built program and reads
// its JSON through a pipe, checking the same file rules end to end.
TEST(DiagSendParts, LanguageFromOptionThenFirstNonEmptyLocaleVariable) {
  struct Case {
    std::optional<std::string> option;
    CliEnv env;
    std::string want;
  };
  // An empty variable is skipped, but "C" is a value: with LC_ALL=C the search stops and gives
  // "en" although LANG says ro_RO. Case is ignored ("RO_ro" gives "ro"), and a language other than
  // these two, such as de_DE, falls back to "en".
  const Case cases[] = {
      {std::nullopt, {}, "en"},
      {std::nullopt, {{"LC_ALL", ""}, {"LANG", "ro_RO.UTF-8"}}, "ro"},
      {std::nullopt, {{"LC_ALL", "C"}, {"LANG", "ro_RO.UTF-8"}}, "en"},
      {std::nullopt, {{"LC_MESSAGES", "RO_ro"}, {"LANG", "en_US.UTF-8"}}, "ro"},
      {std::nullopt, {{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "de_DE"}}, "en"},
      {"en", {{"LC_ALL", "ro_RO.UTF-8"}}, "en"},
      {"ro", {{"LANG", "en_GB"}}, "ro"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want + " " + c.option.value_or("-"));
    EXPECT_EQ(diagLang(c.option, c.env), c.want);
  }
}

TEST(DiagSendParts, SizeTexts) {
  // The unit and the decimal are chosen from the byte count before rounding. 10239 / 1024 = 9.999
  // still gets a decimal and prints "10.0 KB", while 10240 prints "10 KB"; 1048575 is one byte
  // short of a megabyte and so prints "1024 KB", not "1.0 MB".
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0.0 KB"},        {512, "0.5 KB"},     {10239, "10.0 KB"},  {10240, "10 KB"},
      {1048575, "1024 KB"}, {1048576, "1.0 MB"}, {1572864, "1.5 MB"}, {8388608, "8.0 MB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(diagSizeText(bytes), want) << bytes;
}

TEST(DiagSendParts, PackageListNamesFilesAndMissingSources) {
  boost::json::object manifest;
  manifest["files"] =
      boost::json::array{boost::json::object{{"path", "manifest.json"}, {"bytes", 512}},
                         boost::json::object{{"path", "logs/helper.log"}, {"bytes", 1572864}}};
  manifest["missing"] =
      boost::json::array{boost::json::object{{"source", "vpnclient"}, {"reason", "not_running"}}};
  // Comparing the whole vector also fixes the order: heading, files in manifest order, then the
  // missing sources with their reason code.
  EXPECT_EQ(
      diagPackageList(manifest, "en"),
      (std::vector<std::string>{"The package:", "  manifest.json (0.5 KB)", "  logs/helper.log (1.5 MB)",
                                "  vpnclient: not on this device (not_running)"}));
  EXPECT_EQ(diagPackageList(manifest, "ro").front(), "Pachetul:");
  EXPECT_EQ(diagPackageList(manifest, "ro").back(), "  vpnclient: nu e pe acest dispozitiv (not_running)");
}

TEST(DiagSendParts, ConsentAnswers) {
  // Blanks around the answer and letter case are ignored, but inner blanks or extra characters
  // turn it into a no. An empty line and end of input (nullopt) are also a no, so nothing counts
  // as consent by default.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"y", true},  {"Da", true},  {" yes ", true}, {"D", true},           {"YES\t", true}, {"", false},
      {"n", false}, {"no", false}, {"yes!", false}, {std::nullopt, false}, {"ja", false},   {"y e s", false},
  };
  for (const auto& [answer, want] : cases)
    EXPECT_EQ(diagAnswerIsYes(answer), want) << answer.value_or("<eof>");
}

TEST(DiagSendParts, UploadFailuresHaveTheirCodesReasonsAndMessages) {
  using R = WriteResult<SupportUploadReceipt>;
  // Sets only the refusal code and leaves the other three members empty, so the expected text must
  // come from the code alone.
  auto refused = [](std::string code) { return R{WriteRefused{std::move(code), {}, {}, {}}}; };
  struct Case {
    R result;
    int code;
    std::string reason;
    std::string message;
  };
  // The exit code groups the causes: 3 for credentials, 4 for the account, 5 for limits, 6 for a
  // site that fails or can't be reached, 7 for the size. The limit's window name appears in the
  // message when there is one, but the 60 seconds do not; the "x" detail of the timeout is left
  // out too.
  const Case cases[] = {
      {refused("invalid_credentials"), 3, "invalid_credentials",
       "the site did not accept the stored credentials: run `quillbarrow login` again"},
      {refused("not_found"), 4, "not_found",
       "sending diagnostics is not available for this account (not_found)"},
      {refused("consent_outdated"), 4, "consent_outdated",
       "sending diagnostics is not available for this account (consent_outdated)"},
      {refused("account_not_eligible"), 4, "account_not_eligible",
       "sending diagnostics is not available for this account (account_not_eligible)"},
      {refused("forbidden"), 4, "forbidden",
       "sending diagnostics is not available for this account (forbidden)"},
      {refused("payload_too_large"), 7, "payload_too_large",
       "the site refused the package (payload_too_large)"},
      {R{WriteRateLimited{std::chrono::seconds(60), "day"}}, 5, "rate_limited",
       "limit reached (per day): try again later"},
      {R{WriteRateLimited{}}, 5, "rate_limited", "limit reached: try again later"},
      {R{WriteServerError{503, {}}}, 6, "service_unavailable",
       "couldn't send now (HTTP 503): try again later"},
      {R{WriteUnreachable{AccountFailure{FailureKind::timeout, "x"}}}, 6, "unreachable",
       "couldn't reach quillbarrow.net: try again later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto f = diagUploadFailure(c.result, "quillbarrow.net");
    EXPECT_EQ(f.exitCode(), c.code);
    EXPECT_EQ(f.reason(), c.reason);
    EXPECT_EQ(f.message(), c.message);
  }
  // A successful result has no failure to describe, so passing one is a caller's mistake and
  // throws.
  EXPECT_THROW(diagUploadFailure(R{WriteOk<SupportUploadReceipt>{{"QB-ABCD", false}}}, "h"),
               std::logic_error);
}

// A keyring whose reads fail after `good` of them.
class DiagFailingKeyring : public testing::MemoryKeyring {
 public:
  int good = 0;
  std::optional<std::string> read(const std::string& key) override {
    // The count drops on every call, failed ones included: with good = 1 the first read passes and
    // the second throws, and with 0 the first already throws.
    if (good-- <= 0) throw KeyringException("locked");
    return MemoryKeyring::read(key);
  }
};

TEST(DiagSendParts, StoredCredentialsOnlyTellTheRedactorWhatToRemove) {
  struct Case {
    CliEnv env;
    std::map<std::string, std::string> stored;
    int goodReads;
    std::optional<std::string> user, password;
  };
  // Each value is looked up separately, environment first, and an empty variable or empty stored
  // name counts as absent. Nine good reads are more than a lookup uses, so those rows never fail.
  // With one good read "bob" is found and the password is not, which shows that the user name is
  // read first.
  const Case cases[] = {
      // The stored password counts whoever the stored user is.
      {{{"QB_USER", "ann"}}, {{"username", "bob"}, {"password", "pw"}}, 9, "ann", "pw"},
      {{{"QB_USER", ""}, {"QB_PASSWORD", ""}}, {{"username", "bob"}, {"password", "pw"}}, 9, "bob", "pw"},
      {{{"QB_PASSWORD", "envpw"}}, {{"username", "bob"}, {"password", "pw"}}, 9, "bob", "envpw"},
      {{}, {{"username", ""}}, 9, std::nullopt, std::nullopt},
      // A failing read ends the lookups; what was found stays.
      {{}, {{"username", "bob"}, {"password", "pw"}}, 1, "bob", std::nullopt},
      {{{"QB_USER", "ann"}}, {{"password", "pw"}}, 0, "ann", std::nullopt},
  };
  for (const auto& c : cases) {
    testing::FakeCli cli;
    // Built anew for each case, because reads use up `good`.
    auto keyring = std::make_shared<DiagFailingKeyring>();
    keyring->entries = c.stored;
    keyring->good = c.goodReads;
    cli.deps.keyring = keyring;
    cli.deps.env = c.env;
    auto found = storedDiagCredentials(cli.deps);
    EXPECT_EQ(found.user, c.user);
    EXPECT_EQ(found.password, c.password);
  }
}

// Giving every byte the same value makes the bits that the id routine sets by itself stand out.
class DiagFixedRandom : public RandomSource {
 public:
  explicit DiagFixedRandom(std::uint8_t byte) : _byte(byte) {}
  void fill(std::span<std::uint8_t> out) override { std::fill(out.begin(), out.end(), _byte); }

 private:
  std::uint8_t _byte;
};

TEST(DiagSendParts, UploadIdsAreVersionFourUuids) {
  // With all bits set, the version digit must still come down to 4 and the variant byte 0xff to
  // 0xbf. With all bits clear below, the same bytes become 0x40 and 0x80, so both fixed fields are
  // forced whatever the source returns.
  DiagFixedRandom ones(0xff);
  EXPECT_EQ(randomUploadId(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  DiagFixedRandom zeros(0x00);
  EXPECT_EQ(randomUploadId(zeros), "00000000-0000-4000-8000-000000000000");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = randomUploadId();
    // Stops the test on a wrong length, since the checks below index positions 14 (version digit)
    // and 19 (variant digit) directly.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// Reads in binary mode so that the bytes compare exactly; a file that can't be opened gives an
// empty string.
std::string diagFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DiagSendParts, PrivateFileIsNewAndMode600WhateverTheUmask) {
  qb::testing::TempDir dir("qb-diag-file");
  const std::string path = dir.path() + "/qb-diag-a.zip";
  // A zero umask removes no permission bits, so 0600 can only come from the routine itself. The
  // umask belongs to the whole process, so the old one is put back right after the call.
  const mode_t old = ::umask(0);
  writePrivateFile(path, {'P', 'K', 1, 2});
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits but keeps set-id and sticky, which must be clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(diagFileText(path), std::string("PK\x01\x02", 4));

  // An existing file is never written over.
  try {
    writePrivateFile(path, {'X'});
    ADD_FAILURE() << "overwrote";
  } catch (const std::system_error& e) {
    EXPECT_EQ(diagSystemMessage(e), "File exists");
  }
  EXPECT_EQ(diagFileText(path), std::string("PK\x01\x02", 4));

  // Nor is a link planted under the name followed, even a dangling one.
  const std::string target = dir.path() + "/elsewhere";
  const std::string link = dir.path() + "/qb-diag-b.zip";
  std::filesystem::create_symlink(target, link);
  EXPECT_THROW(writePrivateFile(link, {'X'}), std::system_error);
  // Opening the link with plain creation would have made the file it points to, so the target's
  // absence shows that the link was not followed.
  EXPECT_FALSE(std::filesystem::exists(target));

  try {
    writePrivateFile(dir.path() + "/no-such-folder/x.zip", {'X'});
    ADD_FAILURE() << "wrote into a missing folder";
  } catch (const std::system_error& e) {
    EXPECT_EQ(diagSystemMessage(e), "No such file or directory");
  }
}

// The program itself: the running system's file, folder and id functions
// and the link probe, with no helper, keyring or network to reach.
TEST(DiagSendProgram, DryRunWritesItsFileIntoTheCurrentFolder) {
  qb::testing::TempDir dir("qb-diag-program");
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    // The child leaves through _exit, so the test framework's exit handlers and buffered output
    // don't run a second time. Codes 126 and 127 tell a failed chdir from a failed exec in the
    // status check below.
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    ::umask(022);
    const char* argv[] = {QB_CLI_BINARY, "--json", "diag", "send", "--dry-run", nullptr};
    // Replaces the inherited environment entirely, so the session of whoever runs the test can't
    // influence the result.
    const char* envp[] = {"PATH=/usr/bin:/bin",
                          "HOME=/nonexistent",
                          "QB_USER=ann",
                          "QB_PASSWORD=pw-in-env",
                          "QUILLBARROW_SOCKET=/nonexistent/sock",
                          "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus",
                          nullptr};
    ::execve(argv[0], const_cast<char**>(argv), const_cast<char**>(envp));
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent has closed its own write end by now; otherwise read would never see the end of the
  // stream. The pipe is drained before waitpid, because a child blocked on a full pipe would never
  // exit.
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << text;
  auto result = boost::json::parse(text).as_object();
  const std::string path(result.at("path").as_string());
  // The temporary folder may be reached through a symbolic link, while the current folder is
  // reported resolved, so the expected side is resolved too.
  EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::canonical(dir.path()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Under the child's umask of 022 an ordinary 0666 creation would give 0644.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(result.at("bytes").as_int64(), st.st_size);
}

}  // namespace
}  // namespace qb::cli
