/*
 * Runs status, disconnect and logout in process against a scripted helper and checks output, exit
 * code, and the calls the helper received. Each run goes through FakeCli, whose console, keyring,
 * state files and clock are replaced, so the expected texts can be exact. StatusHelper supplies
 * the status answers in order and records the links, which is how the tests see the order of calls
 * and that a link was closed. The later tests cover when the session mark is refreshed, when the
 * keyring is read for it, and what logout removes even if the helper fails.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "cli/shell/session_mark.hpp"
#include "cli/tests/cli_fakes.hpp"
#include "cli/tests/fake_helper.hpp"
#include "qb_core/testing/temp_dir.hpp"
#include "qb_core/testing/time_zone_scope.hpp"

namespace qb::cli {
namespace {

using testing::FakeCli;
using testing::ScriptedHelperChannel;
namespace bj = boost::json;

// A helper whose "currentStatus" answers come from a list (the last one
// repeats) and whose other calls answer null.
struct StatusHelper {
  FakeCli cli;
  // Shared with the scripted engine, which adds the channels it hands out; tests read the calls
  // and closes from them after the run.
  std::shared_ptr<std::vector<std::shared_ptr<ScriptedHelperChannel>>> links =
      std::make_shared<std::vector<std::shared_ptr<ScriptedHelperChannel>>>();
  std::vector<bj::value> statuses;
  // Counts the status requests so far and may run past the end of the list.
  std::size_t next = 0;
  // An alias into cli, so cli must be declared before it. A copy of this struct would still refer
  // to the first one's state.
  std::map<std::string, std::string>& state = cli.state;

  // The handler captures this, so the object must stay where it was built for as long as the
  // command runs.
  explicit StatusHelper(std::vector<bj::value> answers) : statuses(std::move(answers)) {
    cli.deps.connectEngine = testing::scriptedEngine(links, [this](const helper::IpcRequest& r) {
      ScriptedHelperChannel::Reply reply = bj::value(nullptr);
      if (r.method == "currentStatus") {
        // With two answers, the requests get entries 0, 1, 1 and so on. The list needs at least
        // one answer, since size() - 1 wraps around for an empty one.
        reply = statuses[std::min(next, statuses.size() - 1)];
        ++next;
      }
      return reply;
    });
    // 2026-03-01T10:00:30Z
    cli.deps.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1772359230)); };
  }
  // Joins the calls of the links in the order the links were made, so a test can compare one flat
  // list.
  std::vector<std::string> methods() const {
    std::vector<std::string> all;
    for (const auto& l : *links) all.insert(all.end(), l->methods.begin(), l->methods.end());
    return all;
  }
};

// Malformed JSON throws here, so a typing error in a test's table cannot pass for a helper's odd
// answer.
bj::value status(const char* json) { return bj::parse(json); }

TEST(CliStatus, TextAndJsonFormsByState) {
  // The text form prints local time, so the zone is fixed before a command runs.
  qb::testing::TimeZoneScope utc("UTC");
  struct Case {
    const char* answer;
    std::string text;
    std::string json;
  };
  // An empty json field means that form is not checked. In the connected case the clock stands at
  // 1772359230 s and the session began at 1772355600 s: 3630 s apart, shown as 01:00:30. 1536
  // bytes divided by 1024 gives 1.5 KB. The future start lies 3570 s ahead, and the duration is
  // held at zero instead of going negative.
  const std::vector<Case> cases = {
      {R"({"state":"disconnected","killSwitchHeld":true})",
       "Status:     Not protected (disconnected)\n"
       "Kill switch: internet stays blocked until the VPN is back or you disconnect (quillbarrow "
       "disconnect)\n",
       R"({"state":"disconnected","protected":false,"server":null,"host":null,"connectedSince":null,"bytesIn":0,)"
       R"("bytesOut":0,"connections":null,"udpActive":null,"transport":null,"errorCode":null,"errorMessage":null,)"
       R"("killSwitchHeld":true,"needsReconnect":false})"},
      {R"({"state":"error"})", "Status:     Error (error)\nError:      internal\n", ""},
      {R"({"state":"error","errorCode":"auth_failed","errorMessage":"no"})",
       "Status:     Error (error)\nError:      auth_failed: no\n", ""},
      {R"({"state":"connected","serverId":"buc-1","connectedSince":1772355600000,"bytesIn":1536,)"
       R"("bytesOut":100,"transport":"TCP","connections":4,"udpActive":true})",
       "Status:     Protected (connected)\n"
       "Server:     Romania 1 (buc-1.quillbarrow.net)\n"
       "Connected:  01:00:30 (since 01.03.2026 09:00)\n"
       "Traffic:    down 1.5 KB, up 100 B\n"
       "Transport:  TCP, 4 connections, UDP acceleration\n",
       R"({"state":"connected","protected":true,"server":"buc-1","host":"buc-1.quillbarrow.net",)"
       R"("connectedSince":"2026-03-01T09:00:00.000Z","bytesIn":1536,"bytesOut":100,"connections":4,)"
       R"("udpActive":true,"transport":"TCP","errorCode":null,"errorMessage":null,"killSwitchHeld":false,)"
       R"("needsReconnect":false})"},
      // A foreign server id and a start in the future (clock skew).
      {R"({"state":"connected","serverId":"elsewhere","connectedSince":1772362800000})",
       "Status:     Protected (connected)\n"
       "Connected:  00:00:00 (since 01.03.2026 11:00)\n"
       "Traffic:    down 0 B, up 0 B\n",
       ""},
      {R"({"state":"connecting","serverId":"buc-2"})",
       "Status:     Connecting (connecting)\nServer:     Romania 2 (buc-2.quillbarrow.net)\n", ""},
      // Not a map: read as disconnected.
      {R"([1,2])", "Status:     Not protected (disconnected)\n", ""},
  };
  for (const auto& c : cases) {
    StatusHelper text({status(c.answer)});
    // The exit code is 0 even for the error state: the question was answered, whatever the answer
    // says.
    EXPECT_EQ(text.cli.run({"status"}), 0) << c.answer;
    EXPECT_EQ(text.cli.console->outText, c.text) << c.answer;
    EXPECT_EQ(text.cli.console->errText, "");
    ASSERT_EQ(text.links->size(), 1u);
    EXPECT_EQ(text.links->front()->closes, 1) << "the link is closed";
    if (c.json.empty()) continue;
    // A fresh helper, so that the console and the links of the text run do not mix into this one.
    StatusHelper json({status(c.answer)});
    EXPECT_EQ(json.cli.run({"status", "--json"}), 0);
    EXPECT_EQ(json.cli.console->outText, c.json + "\n");
  }
  StatusHelper foreign({status(R"({"state":"connecting","serverId":"elsewhere"})")});
  foreign.cli.run({"--json", "status"});
  // The server list has no entry for this id, so there is no host name to give.
  EXPECT_EQ(bj::parse(foreign.cli.console->outText).at("host"), nullptr);
}

TEST(CliStatus, NoHelperMeansExit8AndNothingOnStandardOutput) {
  qb::testing::TempDir tmp("qb-cli-sock");
  for (const char* cmd : {"status", "disconnect"}) {
    FakeCli cli;
    // The real client's connect is used here, on a path where no socket exists.
    cli.deps.connectEngine = [](std::optional<std::string> path) {
      return helper::HelperClient::connect(std::move(path));
    };
    EXPECT_EQ(cli.run({cmd, "--socket", tmp.path() + "/none.sock"}), 8);
    EXPECT_EQ(cli.console->errText,
              "quillbarrow: the quillbarrow-helper service is not running (sudo systemctl start "
              "quillbarrow-helper)\n");
    EXPECT_EQ(cli.console->outText, "");
    FakeCli json;
    json.deps.connectEngine = cli.deps.connectEngine;
    // The same path now comes from the environment instead of the option, so both ways of naming
    // the socket are covered.
    json.deps.env["QUILLBARROW_SOCKET"] = tmp.path() + "/none.sock";
    EXPECT_EQ(json.run({cmd, "--json"}), 8);
    // With --json the error goes to standard output as an object, so that a script finds it where
    // it reads the result.
    EXPECT_EQ(bj::parse(json.console->outText).at("error").at("reason"), "engine_unavailable");
  }
}

TEST(CliStatus, AnEngineErrorIsExit1WithTheHelpersText) {
  FakeCli cli;
  auto links = std::make_shared<std::vector<std::shared_ptr<ScriptedHelperChannel>>>();
  // The helper is reached but refuses the request. That is exit 1 with its text, unlike the exit 8
  // of a helper that cannot be reached.
  cli.deps.connectEngine = testing::scriptedEngine(links, [](const helper::IpcRequest&) {
    return ScriptedHelperChannel::Reply(helper::IpcError("denied", "not your session"));
  });
  EXPECT_EQ(cli.run({"status", "--json"}), 1);
  EXPECT_EQ(cli.console->outText,
            "{\"error\":{\"code\":1,\"reason\":\"engine_error\",\"message\":\"the engine said: not your "
            "session\"}}\n");
  // The link must be closed on the error path as well.
  EXPECT_EQ(links->front()->closes, 1);
}

TEST(CliDisconnect, CallsDisconnectOnlyWhenNeededAndSaysWhatHappened) {
  struct Case {
    const char* before;
    bool called;
    const char* line;
  };
  // The call is needed when a session is live or the kill switch is held, even if the state says
  // disconnected or error. An answer that is not an object counts as disconnected.
  const std::vector<Case> cases = {
      {R"({"state":"disconnected"})", false, "Not connected."},
      {R"({"state":"disconnected","killSwitchHeld":true})", true, "Kill switch lifted."},
      {R"({"state":"error","killSwitchHeld":true})", true, "Kill switch lifted."},
      {R"({"state":"error"})", false, "Not connected."},
      {R"({"state":"connected","serverId":"buc-1"})", true, "Disconnected."},
      {R"({"state":"reconnecting"})", true, "Disconnected."},
      {R"("nonsense")", false, "Not connected."},
  };
  for (const auto& c : cases) {
    // The first answer is what the command finds, the second what it sees when it asks again at
    // the end.
    StatusHelper h({status(c.before), status(R"({"state":"disconnected"})")});
    EXPECT_EQ(h.cli.run({"disconnect"}), 0) << c.before;
    EXPECT_EQ(h.cli.console->outText, std::string(c.line) + "\n") << c.before;
    std::vector<std::string> expected = {"currentStatus"};
    if (c.called) expected.push_back("disconnect");
    // The status is asked again even if no disconnect was sent.
    expected.push_back("currentStatus");
    EXPECT_EQ(h.methods(), expected) << c.before;
  }
  StatusHelper json({status(R"({"state":"connected"})"), status(R"({"state":"disconnected"})")});
  EXPECT_EQ(json.cli.run({"--json", "disconnect"}), 0);
  // The JSON form prints the status read at the end, not the connected one from before.
  EXPECT_EQ(bj::parse(json.cli.console->outText).at("state"), "disconnected");
}

TEST(CliStatus, TheMarkIsRefreshedOnlyForItsOwnSessionAndAccount) {
  using T = CliSessionMark::Time;
  const T since{std::chrono::milliseconds(1772355600000)};  // 2026-03-01T09:00:00Z
  const T old{std::chrono::milliseconds(1772355700000)};
  const char* live = R"({"state":"connected","connectedSince":1772355600000})";
  struct Case {
    std::string mark;
    std::string user;
    const char* answer;
    bool refreshed;
  };
  // The first case matches in account and start and is refreshed. The others each break one
  // condition: another user, a start one second off, a state that is not connected, and a mark
  // without a start.
  const std::vector<Case> cases = {
      {CliSessionMark::encode(old, "ann", since), "ann", live, true},
      {CliSessionMark::encode(old, "ann", since), "bob", live, false},
      {CliSessionMark::encode(old, "ann", since + std::chrono::seconds(1)), "ann", live, false},
      {CliSessionMark::encode(old, "ann", since), "ann", R"({"state":"reconnecting"})", false},
      {CliSessionMark::encode(old, "ann", std::nullopt), "ann", live, false},
  };
  for (const auto& c : cases) {
    for (const char* cmd : {"status", "disconnect"}) {
      // The single answer repeats, so disconnect still finds the session connected when it asks a
      // second time.
      StatusHelper h({status(c.answer)});
      h.cli.deps.env["QB_USER"] = c.user;
      h.state[kSessionMarkFile] = c.mark;
      EXPECT_EQ(h.cli.run({cmd}), 0);
      // Decoded as ann even when the user is bob, because the mark under test is ann's and must
      // survive his run.
      auto seen = CliSessionMark::decode(h.state[kSessionMarkFile], "ann");
      // 1772359230000 is the fake clock in milliseconds, so a refreshed mark carries the moment of
      // this run in place of the old time.
      EXPECT_EQ(seen == T(std::chrono::milliseconds(1772359230000)), c.refreshed) << cmd << " " << c.user;
      if (!c.refreshed) {
        // Comparing the whole text also catches a rewrite that leaves the time as it was.
        EXPECT_EQ(h.state[kSessionMarkFile], c.mark);
      }
    }
  }
  // No user known at all: nothing is written.
  StatusHelper nobody({status(live)});
  EXPECT_EQ(nobody.cli.run({"status"}), 0);
  EXPECT_TRUE(nobody.state.empty());
}

TEST(CliStatus, TheStoredUserIsLookedUpOnlyWhereAMarkCouldBeRefreshed) {
  const CliSessionMark::Time since{std::chrono::milliseconds(1772355600000)};
  const std::string mark = CliSessionMark::encode(since, "ann", since);
  const char* live = R"({"state":"connected","connectedSince":1772355600000})";
  struct Case {
    const char* answer;
    bool markOnDisk;
    int lookups;
  };
  // A keyring read runs secret-tool: the common disconnected status needs none.
  const std::vector<Case> cases = {
      {R"({"state":"disconnected"})", true, 0},
      {R"({"state":"reconnecting","connectedSince":1772355600000})", true, 0},
      {R"({"state":"connected"})", true, 0},
      {live, false, 0},
      {live, true, 1},
  };
  for (const auto& c : cases) {
    for (const char* cmd : {"status", "disconnect"}) {
      StatusHelper h({status(c.answer)});
      // QB_USER is not set here, so the name has to come from the keyring.
      h.cli.keyring->entries = {{"username", "ann"}};
      if (c.markOnDisk) h.state[kSessionMarkFile] = mark;
      EXPECT_EQ(h.cli.run({cmd}), 0);
      EXPECT_EQ(std::count(h.cli.keyring->calls.begin(), h.cli.keyring->calls.end(), "read username"),
                c.lookups)
          << cmd << " " << c.answer;
      if (c.lookups) {
        // The old mark was last seen at the session's start, 3630 s before the fake clock, so a
        // refresh must change the text.
        EXPECT_NE(h.state[kSessionMarkFile], mark) << cmd << ": the stored user's mark is refreshed";
      }
    }
  }
  // A watch looks the user up once, however many connected statuses it shows.
  StatusHelper watch({status(live)});
  watch.cli.keyring->entries = {{"username", "ann"}};
  watch.state[kSessionMarkFile] = mark;
  // Acts while the output holds exactly one line end, that is, after the first line. Without this
  // condition, later output would send the statuses again.
  watch.cli.console->afterOut = [&] {
    auto& link = *watch.links->back();
    if (std::count(watch.cli.console->outText.begin(), watch.cli.console->outText.end(), '\n') == 1) {
      // With the first answer this makes four connected statuses in one run, and then the helper
      // goes away.
      for (int i = 0; i < 3; ++i) link.sendStatus(bj::parse(live).as_object());
      link.hangUp();
    }
  };
  // A watch ends when the helper hangs up, and reports that with exit 8.
  EXPECT_EQ(watch.cli.run({"status", "--watch"}), 8);
  EXPECT_EQ(std::count(watch.cli.keyring->calls.begin(), watch.cli.keyring->calls.end(), "read username"), 1);
}

TEST(CliLogout, ForgetsEverythingAndDisconnectsWhenTheHelperIsThere) {
  StatusHelper h({status(R"({"state":"connected"})")});
  h.cli.keyring->entries = {{"username", "ann"}, {"password", "pw"}};
  // Logout removes the two files of the client and must leave a file it does not know.
  h.state = {{"cli-session.json", "{}"}, {"cli-auto.json", "{}"}, {"other", "kept"}};
  EXPECT_EQ(h.cli.run({"logout"}), 0);
  EXPECT_EQ(h.cli.console->outText, "Disconnected.\nLogged out.\n");
  // Unlike disconnect, logout does not ask for the status again after the call.
  EXPECT_EQ(h.methods(), (std::vector<std::string>{"currentStatus", "disconnect"}));
  EXPECT_TRUE(h.cli.keyring->entries.empty());
  // The password goes first, so a stop between the two steps leaves a name without a password, not
  // the reverse.
  EXPECT_EQ(h.cli.keyring->calls, (std::vector<std::string>{"remove password", "remove username"}));
  EXPECT_EQ(h.state, (std::map<std::string, std::string>{{"other", "kept"}}));
  EXPECT_EQ(h.links->front()->closes, 1);

  StatusHelper idle({status(R"({"state":"disconnected"})")});
  EXPECT_EQ(idle.cli.run({"logout", "--json"}), 0);
  EXPECT_EQ(idle.cli.console->outText, "{\"loggedIn\":false,\"disconnected\":false}\n");
  // Nothing is connected, so no disconnect is sent, and the JSON says so with disconnected false.
  EXPECT_EQ(idle.methods(), (std::vector<std::string>{"currentStatus"}));
}

TEST(CliLogout, AHelperThatIsDownOrFailsIsNotedAndTheCredentialsGoAnyway) {
  FakeCli down;  // its engine refuses every link
  down.keyring->entries = {{"username", "ann"}, {"password", "pw"}};
  EXPECT_EQ(down.run({"logout", "--json"}), 0);
  EXPECT_EQ(down.console->outText, "{\"loggedIn\":false,\"disconnected\":false}\n");
  // The note goes to standard error, which keeps the JSON on standard output whole.
  EXPECT_NE(down.console->errText.find("the VPN engine could not be reached"), std::string::npos);
  EXPECT_TRUE(down.keyring->entries.empty());

  FakeCli failing;
  auto links = std::make_shared<std::vector<std::shared_ptr<ScriptedHelperChannel>>>();
  // The status succeeds and just the disconnect is refused, so the tunnel is known to be up when
  // logout goes on.
  failing.deps.connectEngine = testing::scriptedEngine(links, [](const helper::IpcRequest& r) {
    if (r.method == "disconnect") return ScriptedHelperChannel::Reply(helper::IpcError("owner", "not yours"));
    return ScriptedHelperChannel::Reply(bj::parse(R"({"state":"connected"})"));
  });
  EXPECT_EQ(failing.run({"logout"}), 0);
  // The tunnel may still be running, so the user is told how to end it, while the logout itself
  // counts as done.
  EXPECT_EQ(failing.console->errText,
            "quillbarrow: the tunnel could not be disconnected; run `quillbarrow disconnect`\n");
  EXPECT_EQ(failing.console->outText, "Logged out.\n");
  EXPECT_EQ(links->front()->closes, 1);
}

TEST(CliLogout, AKeyringThatCannotBeChangedIsExit10) {
  FakeCli cli;
  cli.keyring->failRemoves = true;
  // A helper's failure is just noted, but a credential that stays stored means the logout did not
  // happen, so this one is an error.
  EXPECT_EQ(cli.run({"logout", "--json"}), 10);
  EXPECT_EQ(bj::parse(cli.console->outText).at("error").at("reason"), "keyring");
  // The message names the password because that is the first entry removed.
  EXPECT_EQ(bj::parse(cli.console->outText).at("error").at("message"),
            "keyring error: cannot remove the password");
}

}  // namespace
}  // namespace qb::cli
