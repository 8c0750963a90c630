// "qbctl connect --cdn" with the server list from a program: stand-ins for
// qbctl-servers (scripts in the test's folder) and a scripted helper, on the
// real clock, since the program and its time limit are real.

#include "helper/tool/server_list_program.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <fstream>
#include <sstream>

#include "helper/testing/program_run.hpp"
#include "helper/tests/unit/client/scripted_helper.hpp"
#include "helper/tests/unit/tool/qbctl_test_settings.hpp"
#include "qb_core/testing/temp_dir.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb::helper::qbctl {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using scripted::AutoHelper;
using Reply = AutoHelper::Reply;

// Written into the shell scripts between single quotes, so it must not contain a single quote
// itself.
constexpr const char* kListPassword = "pw-list-7Qx";

// buc-1 publishes one CDN endpoint and the edge range 10.1.0.0/16.
constexpr const char* kListDirectory = R"({"type":"success","rev":"7","servers":[
  {"id":"buc-1","tlsName":"one.vpn.test","ports":[443],
   "cdnEndpoints":[{"hosts":["one.cdn.test"],"path":"/one"}],
   "endpoints":[{"dial":"one.vpn.test","tlsName":"one.vpn.test","kind":"directName"}]}],
  "cdnEdgeRanges":{"rev":"2027-01-01","v4":["10.1.0.0/16"],"v6":[]}})";

// Creates a runnable shell script in place of the real program. If the start check in it fails, it
// exits with 9, which shows up as a different reason in the tool's error line. The inner block
// closes the file before it is run, because Linux refuses to execute a file that is still open for
// writing.
void writeListProgram(const std::string& file, const std::string& body) {
  {
    std::ofstream out(file, std::ios::trunc);
    // Every stand-in first checks how it was started: the account in its
    // environment, nothing in its arguments.
    out << "#!/bin/sh\n"
        << "[ $# -eq 0 ] && [ \"$QB_USER\" = u ] && [ \"$QB_PASS\" = '" << kListPassword
        << "' ] || { echo 'started wrongly' >&2; exit 9; }\n"
        << body << '\n';
  }
  ASSERT_EQ(::chmod(file.c_str(), 0700), 0);
}

// Runs the tool with a directory source that starts a real process. There is no manual clock here,
// since a child process takes real time.
class ServerListProgramTest : public scripted::SocketTest {
 protected:
  BuildSettingsOverride settings{qbctlTestSettings()};

  struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
  };

  // One "connect --cdn" run that gets its directory from the given program. The limit is for that
  // program only; the run as a whole has its own.
  Outcome connectCdn(const std::string& program, std::chrono::nanoseconds limit) {
    std::ostringstream out;
    std::ostringstream err;
    ToolDeps deps;
    deps.out = &out;
    deps.err = &err;
    deps.helperUid = ::getuid();
    deps.fetchServers = serverListProgram(program, limit);
    Environment env;
    env.socketPath = path;
    env.user = "u";
    env.password = kListPassword;
    Outcome o;
    // The 30 s are well above the 10 s and 500 ms that the tests give the program, so the
    // program's limit is reached first.
    o.code = run(runTool({"connect", "--cdn"}, env, deps), 30s);
    o.out = out.str();
    o.err = err.str();
    EXPECT_EQ(o.out.find(kListPassword), std::string::npos) << o.out;
    EXPECT_EQ(o.err.find(kListPassword), std::string::npos) << o.err;
    return o;
  }
};

// The round trip of a good directory: serverListAnswer writes it as text, the script prints that
// text, and the tool reads it back and plans the lane from it.
TEST_F(ServerListProgramTest, ADirectoryPrintedIsPlannedFrom) {
  AutoHelper helper(io, bindListener(), [](const IpcRequest&) -> Reply { return bj::value(nullptr); });
  auto directory = ServerDirectory::fromApi(bj::parse(kListDirectory), ServerDirectory::Time{});
  ASSERT_TRUE(directory);
  const std::string program = dir + "/qbctl-servers";
  // The quoted EOF keeps the shell from expanding anything inside the JSON, so it is printed as it
  // stands.
  writeListProgram(program, "cat <<'EOF'\n" + serverListAnswer(ServersOk{*directory}) + "\nEOF");

  auto r = connectCdn(program, 10s);
  ASSERT_EQ(r.code, kExitOk) << r.err;
  EXPECT_EQ(r.out, "connect accepted\n");
  ASSERT_EQ(helper.requests().size(), 1u);
  const auto& params = helper.requests()[0].params;
  EXPECT_EQ(json::write(params.at("transport")), R"("cdnws")");
  EXPECT_EQ(
      json::write(params.at("cdnEndpoints")),
      R"([{"serverId":"buc-1","tlsName":"one.vpn.test","hosts":["one.cdn.test"],"ports":[443],"path":"/one"}])");
  const auto& edges = params.at("cdnEdgeIps").as_array();
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0].as_string().subview().substr(0, 5), "10.1.") << json::write(edges);
}

// Every other ending: the one line, exit 1, and nothing sent to the helper.
TEST_F(ServerListProgramTest, AnythingButADirectoryEndsWithTheReasonAndSendsNothing) {
  AutoHelper helper(io, bindListener(), [](const IpcRequest&) -> Reply { return bj::value(nullptr); });
  const std::string program = dir + "/qbctl-servers";
  // Ends up between single quotes in a shell command, so the message must not contain one.
  const std::string failed = serverListAnswer(ServersFailed{InvalidCredentials{"wrong password"}});
  // Rows for a reported failure, a bad exit, a signal, a time-out, unusable output and a missing
  // program. Only the first line of the error output is quoted: "no such user" appears and "more"
  // does not. Without error output the reason stops after the exit code. An empty server list
  // counts as no directory, the same as JSON that is cut off.
  struct Case {
    std::string body;  // empty: no program at all
    std::string reason;
  } cases[] = {
      {"echo '" + failed + "'", "ServersFailed(InvalidCredentials(wrong password))"},
      {"echo 'no such user' >&2; echo more >&2; exit 3", program + " exited with code 3: no such user"},
      {"exit 4", program + " exited with code 4"},
      {"kill -9 $$", program + " ended by signal 9"},
      {"exec sleep 30", program + " timed out"},
      {"echo '{\"directory\":{\"rev\":\"7\"' ", program + " printed no server directory"},
      {"echo '{\"directory\":{\"rev\":\"7\",\"servers\":[]}}'", program + " printed no server directory"},
      {"echo '{\"failure\":503}'", program + " printed no server directory"},
      {"echo '{\"failure\":\"x\",\"directory\":null}'", program + " printed no server directory"},
      {"echo '[]'", program + " printed no server directory"},
      {"", "cannot run " + program + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    ::unlink(program.c_str());
    // With an empty body the file stays deleted, which gives the "No such file or directory" row.
    if (!c.body.empty()) writeListProgram(program, c.body);
    const auto started = std::chrono::steady_clock::now();
    auto r = connectCdn(program, 500ms);
    EXPECT_EQ(r.code, kExitFailed) << c.body;
    EXPECT_EQ(r.out, "") << c.body;
    EXPECT_EQ(r.err, "server directory not available: " + c.reason + "\n") << c.body;
    // Far below the 30 s sleep in the time-out row, so passing shows that the tool did not wait
    // for the program to end by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.body;
  }
  EXPECT_TRUE(helper.requests().empty());
}

// The program next to the tool wins if it exists; otherwise the path goes from usr/bin to
// usr/lib/quillbarrow.
TEST(ServerListProgramPath, BesideTheToolElseInTheInstalledFolder) {
  qb::testing::TempDir tmp{"qb-list-path"};
  const std::filesystem::path root = tmp.path();
  std::filesystem::create_directories(root / "build");
  // Written without execute permission: for the choice of path it is enough that the file exists.
  std::ofstream(root / "build" / "qbctl-servers") << "#!/bin/sh\n";
  // Left empty, so the second lookup falls back. The path it returns does not exist either; it is
  // worked out, not checked.
  std::filesystem::create_directories(root / "usr" / "bin");

  EXPECT_EQ(serverListProgramFor(root / "build" / "qbctl"), root / "build" / "qbctl-servers");
  EXPECT_EQ(serverListProgramFor(root / "usr" / "bin" / "qbctl"),
            root / "usr" / "lib" / "quillbarrow" / "qbctl-servers");
  // This test's own executable sits in the build tree beside qbctl-servers.
  EXPECT_EQ(serverListProgramPath(),
            std::filesystem::read_symlink("/proc/self/exe").parent_path() / "qbctl-servers");
}

// Starts the real qbctl-servers from the build folder, not a script. Only the user is set, so it
// must stop with the usage code and print nothing on its normal output.
TEST(QbctlServersProcess, WithoutAnAccountItFetchesNothing) {
  qb::testing::TempDir tmp{"qb-list-run"};
  const std::string folder = tmp.path();
  const std::string program =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "qbctl-servers").string();
  auto r = qb::testing::runProgramUntil({program}, {"QB_USER=u"}, folder + "/out", folder + "/err");
  EXPECT_EQ(r.code, kExitUsage);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "set QB_USER and QB_PASS\n");
}

}  // namespace
}  // namespace qb::helper::qbctl
