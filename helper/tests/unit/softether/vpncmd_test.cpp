/*
 * Checks the text side of talking to vpncmd: building argument lists and scripts, and reading back
 * transcripts, CSV lists and client log lines. A script is a list of lines, each flagged for
 * whether it may fail, and its transcript is parsed into steps that are judged against those lines
 * by position. Lists and logs are reduced to a tunnel phase, an adapter state, certificate ids or
 * a failure code. Most inputs are written inline to pin edge cases, and the last test repeats the
 * main readings on recorded output.
 */
#include "helper/softether/vpncmd.hpp"

#include <gtest/gtest.h>

#include <string>

#include "helper/tests/unit/softether/softether_test_support.hpp"

namespace qb::helper {
namespace {

TEST(VpncmdArgs, ListsAndQuoting) {
  EXPECT_EQ(vpncmdCsvArgs({"AccountStatusGet", "QB"}),
            (std::vector<std::string>{"127.0.0.1", "/CLIENT", "/CSV", "/CMD", "AccountStatusGet", "QB"}));
  EXPECT_EQ(vpncmdFileArgs("/run/x/vpncmd-1.txt"),
            (std::vector<std::string>{"127.0.0.1", "/CLIENT", "/IN:/run/x/vpncmd-1.txt"}));
  // The flag for whether a line may fail stays out of the file; only the command text is written.
  EXPECT_EQ(scriptToFileContent({{"A", false}, {"B", true}}), "A\nB\n");
  // A quote inside a quoted word is doubled, not escaped with a backslash.
  EXPECT_EQ(vpncmdQuote(R"(a "b" c)"), R"("a ""b"" c")");
  EXPECT_EQ(nicSetMacCommand("5E-00-11"),
            (std::vector<std::string>{"NicSetSetting", "VPN", "/MAC:5E-00-11"}));
  // Each account is disconnected before it is deleted, and both lines may fail, so an account that
  // is offline or already gone does not fail the script. Only the name with a space and quotes is
  // quoted.
  EXPECT_EQ(buildDeleteAccountsScript({"QB", "my \"x\""}),
            (std::vector<VpncmdLine>{{"AccountDisconnect QB", true},
                                     {"AccountDelete QB", true},
                                     {"AccountDisconnect \"my \"\"x\"\"\"", true},
                                     {"AccountDelete \"my \"\"x\"\"\"", true}}));
  // Old certificates are removed before new ones are added, and the path is quoted because of its
  // space.
  EXPECT_EQ(buildCaSyncScript({"1", "7"}, {"ca/a b.pem"}),
            (std::vector<VpncmdLine>{
                {"CertDelete 1", true}, {"CertDelete 7", true}, {"CertAdd \"ca/a b.pem\"", true}}));
}

// A step begins at each "VPN Client>" prompt and runs to the next. The success sentence in the
// banner stands before the first prompt, so it must not count for any step.
TEST(VpncmdTranscript, SplitsStepsAtPrompts) {
  Redactor redactor;
  redactor.add("s3cret");
  std::string output =
      "vpncmd command - SoftEther VPN Command Line Management Utility\n"
      "Banner line The command completed successfully.\n"
      "VPN Client>AccountDelete QB\n"
      "AccountDelete command - Delete VPN Connection Setting\n"
      "Error occurred. (Error code: 36)\n"
      "The specified VPN Connection Setting does not exist.\n"
      "VPN Client>AccountPasswordSet QB /PASSWORD:s3cret /TYPE:radius   \n"
      "AccountPasswordSet command - Set User Authentication Type\n"
      "The command completed successfully.\n"
      "\n"
      "VPN Client>Weird\n"
      "Weird command - x\n"
      "   \n"
      "VPN Client>\n";
  auto steps = parseScriptOutput(output, redactor);
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0].command, "AccountDelete QB");
  EXPECT_FALSE(steps[0].ok);
  EXPECT_EQ(steps[0].error, "Error occurred. (Error code: 36)");
  EXPECT_EQ(vpncmdErrorCode(steps[0].error), 36);
  EXPECT_TRUE(steps[1].ok);
  EXPECT_FALSE(steps[1].error.has_value());
  EXPECT_EQ(steps[1].command.find("s3cret"), std::string::npos);
  EXPECT_NE(steps[1].command.find("/PASSWORD:********"), std::string::npos);
  // Neither a success line nor an error text follows the echo of this command, so the step fails
  // with a fallback message.
  EXPECT_EQ(steps[2].error, "unknown error");
  // The bare prompt at the end still gives a step, with an empty command and no success.
  EXPECT_EQ(steps[3].command, "");
  EXPECT_FALSE(steps[3].ok);

  std::vector<VpncmdLine> lines{{"AccountDelete QB", true},
                                {"AccountPasswordSet QB /PASSWORD:s3cret", false}};
  EXPECT_TRUE(scriptSucceeded(lines, steps));  // the trailing empty step lies beyond the lines
  // The delete step failed with code 36, the setting does not exist, and that counts as deleted
  // because the wanted state is reached.
  EXPECT_TRUE(accountDeleted(lines, steps));
  EXPECT_FALSE(accountDeleteFailed(lines, steps));
  lines.push_back({"Weird", false});
  // With a third line that must succeed, the failed "Weird" step now decides the outcome.
  EXPECT_FALSE(scriptSucceeded(lines, steps));
  // Output without a prompt gives no steps, and a line that must succeed but has no step fails the
  // script. A line that may fail passes without one, as the next check shows.
  EXPECT_FALSE(scriptSucceeded({{"X", false}}, parseScriptOutput("no prompt at all\n", redactor)));
  EXPECT_TRUE(scriptSucceeded({{"X", true}}, {}));
}

// Deleted and delete-failed are not opposites: when the script stopped before the delete step,
// both are false, and a caller must treat that as unknown.
TEST(VpncmdTranscript, AccountDeleteOutcomes) {
  std::vector<VpncmdLine> lines{{"AccountDisconnect QB", true}, {"AccountDelete QB", true}};
  auto step = [](std::string command, bool ok, std::optional<std::string> error) {
    // The code is read before the error text is moved into the result; afterwards the text would
    // be gone.
    auto code = vpncmdErrorCode(error);
    return VpncmdStepResult{std::move(command), ok, std::move(error), code};
  };
  // A failed disconnect does not matter once the delete succeeded.
  EXPECT_TRUE(
      accountDeleted(lines, {step("AccountDisconnect QB", false, "x"), step("AccountDelete QB", true, {})}));
  EXPECT_FALSE(accountDeleted(lines, {step("AccountDisconnect QB", true, {})}));
  EXPECT_FALSE(accountDeleteFailed(lines, {step("AccountDisconnect QB", true, {})}));
  auto failed = std::vector{step("AccountDisconnect QB", true, {}),
                            step("AccountDelete QB", false, "Error occurred. (Error code: 1)")};
  EXPECT_FALSE(accountDeleted(lines, failed));
  EXPECT_TRUE(accountDeleteFailed(lines, failed));
  // The step in the delete line's place belongs to another command, so its failure is not taken
  // for a failed delete.
  EXPECT_FALSE(
      accountDeleteFailed(lines, {step("AccountDisconnect QB", true, {}), step("Other", false, "e")}));
  EXPECT_EQ(vpncmdErrorCode(std::nullopt), std::nullopt);
  // The number alone is not enough: without the full "Error occurred. (Error code: N)" wording no
  // code is read.
  EXPECT_EQ(vpncmdErrorCode("Error code: 12"), std::nullopt);
  EXPECT_EQ(importedAccountName("x\nThe VPN Connection Setting \"QB\" has been imported.\n"), "QB");
  // The sentence is cut off before its full stop, so no name is taken from it.
  EXPECT_EQ(importedAccountName("The VPN Connection Setting \"QB\" has been imported"), std::nullopt);
}

TEST(VpncmdCsv, RecordCases) {
  struct Case {
    std::string line;
    std::vector<std::string> fields;
  };
  // An empty line is one empty field, and a trailing comma adds another. Four quotes are an
  // opening quote, a doubled quote and a closing one, which leaves a single quote character.
  // Quotes may also open in the middle of a field, an unclosed quote runs to the end of the line,
  // and spaces are kept.
  std::vector<Case> cases{
      {"", {""}},
      {"a,b", {"a", "b"}},
      {"a,", {"a", ""}},
      {"\"\"\"\"", {"\""}},
      {"\"a,b\",c", {"a,b", "c"}},
      {"x\"a,b\"y,z", {"xa,by", "z"}},
      {"\"open, to end", {"open, to end"}},
      {" a , b ", {" a ", " b "}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCsvRecord(c.line), c.fields) << c.line;
}

TEST(VpncmdCsv, PairsAndWords) {
  // Words whose value is not a whole number are dropped: b is empty, c is a letter and d is "1=2".
  // A repeated key keeps its last value, so a ends as 5, and an empty key is accepted.
  auto pairs = parsePairs("  a=1 b= c=x d=1=2 e=-3 a=5 =7\t f=+2 ");
  EXPECT_EQ(pairs, (std::map<std::string, long long>{{"a", 5}, {"e", -3}, {"", 7}, {"f", 2}}));
  // Only values from the allowed set are kept, so "weird" and "a=b" go. Unlike the number pairs,
  // an empty key is refused here even though "start" is allowed.
  auto words = parseWords("accel=confirmed =start bulk-udp=weird bulk-dns=searching x=a=b",
                          {"confirmed", "searching", "start"});
  EXPECT_EQ(words, (std::map<std::string, std::string>{{"accel", "confirmed"}, {"bulk-dns", "searching"}}));
}

TEST(VpncmdLists, AccountList) {
  // The connected "Other" row stands before QB, so a parser that took the first row instead of
  // looking up the name would report the wrong phase.
  auto list = [](std::string status) {
    return "VPN Connection Setting Name,Status,VPN Server Hostname,Virtual Network Adapter Name\n"
           "Other,Connected,h,VPN\n"
           "QB," +
           status + ",h,VPN\n";
  };
  struct Case {
    std::string status;
    TunnelPhase phase;
    bool answered;
  };
  // The phase and the answered flag are separate: Connecting and Retrying do not show that the
  // server has replied, while Negotiating and the later stages do. The status is compared without
  // trimming, so " Connected" is no known phase and reads as offline, yet it still counts as
  // answered.
  std::vector<Case> cases{{"Connected", TunnelPhase::connected, true},
                          {"Negotiating", TunnelPhase::connecting, true},
                          {"Connecting", TunnelPhase::connecting, false},
                          {"Retrying", TunnelPhase::connecting, false},
                          {"Authenticating User", TunnelPhase::connecting, true},
                          {"Establishing Session", TunnelPhase::connecting, true},
                          {"Offline", TunnelPhase::offline, false},
                          {" Connected", TunnelPhase::offline, true},
                          {"", TunnelPhase::offline, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(parseAccountListPhase(list(c.status)), c.phase) << c.status;
    EXPECT_EQ(parseAccountListAnswered(list(c.status)), c.answered) << c.status;
  }
  // A QB row with no status field reads like a missing account: offline and not answered.
  std::string noQb = "VPN Connection Setting Name,Status\nOther,Connected\nQB\n";
  EXPECT_EQ(parseAccountListPhase(noQb), TunnelPhase::offline);
  EXPECT_FALSE(parseAccountListAnswered(noQb));
  // The header row decides the language, not the accounts below it.
  EXPECT_TRUE(accountListIsEnglish(noQb));
  EXPECT_FALSE(accountListIsEnglish("VPN接続設定名,状態\n"));
  EXPECT_EQ(toString(TunnelPhase::connecting), "TunnelPhase.connecting");
}

// Rows count only after the header, so the VPN row placed before it is ignored.
TEST(VpncmdLists, NicList) {
  std::string beforeHeader =
      "VPN,Enabled,5E-00-11-22-33-44,x\nVirtual Network Adapter Name,Status,MAC Address,Version\n";
  EXPECT_FALSE(nicListContains(beforeHeader));
  EXPECT_EQ(nicListEnabled(beforeHeader), std::nullopt);
  // "VPN2" must not match "VPN", and the trailing space after "Enabled" is tolerated.
  std::string good = beforeHeader + "VPN2,Enabled,aa\nVPN,Enabled ,5E-00-11-22-33-44,Version 4.0\n";
  EXPECT_TRUE(nicListContains(good));
  EXPECT_EQ(nicListEnabled(good), true);
  EXPECT_EQ(nicListMac(good), "5e0011223344");
  std::string fiveGroups = "Virtual Network Adapter Name,Status,MAC\nVPN,Disabled,5E-00-11-22-33\n";
  // Five groups give 10 hex digits where an address needs 12, so there is no MAC, though the
  // status in the same row is still read.
  EXPECT_EQ(nicListMac(fiveGroups), std::nullopt);
  EXPECT_EQ(nicListEnabled(fiveGroups), false);
  EXPECT_EQ(nicListMac("Virtual Network Adapter Name,a,b\nVPN,Enabled,5e:00:11:22:33:zz\n"), std::nullopt);
  // Separators are stripped before the digits are counted, so dots and spaces in odd places still
  // leave 12.
  EXPECT_EQ(nicListMac("Virtual Network Adapter Name,a,b\nVPN,Enabled,5E.0011.2233 44\n"), "5e0011223344");
}

TEST(VpncmdLists, CertListAndCaSync) {
  // Only rows of exactly two fields with an all-digit value are kept: "x2", the row with a third
  // field and the empty value fall out.
  std::string out = "Item,Value\nID,1\nID,x2\nID,3,extra\nID,\nID,12\n";
  EXPECT_EQ(parseCertListIds(out), (std::vector<std::string>{"1", "12"}));
  auto lines = buildCaSyncScript({"1"}, {"a.pem", "b.pem"});
  std::vector<VpncmdStepResult> results{{"CertDelete 1", true, {}, {}}, {"CertAdd", true, {}, {}}};
  // The script has one delete and two adds. Two steps came back, so only the first add is counted;
  // the successful delete is not, and neither is the add that fails below.
  EXPECT_EQ(caSyncAdded(lines, results), 1);
  results.push_back({"CertAdd", false, "e", {}});
  EXPECT_EQ(caSyncAdded(lines, results), 1);
}

TEST(VpncmdLog, LastFailureAndErrorCodes) {
  auto line = [](std::string name, std::string cause, int code) {
    return "2026-01-01 10:00:00.000 [CLIENT] VPN Connection Setting \"" + name +
           "\": The connection has been either disconnected or it failed. Cause: " + cause + " (code " +
           std::to_string(code) + ")  ";
  };
  // The last QB entry wins, so 85 replaces 9, and the later line for "Other" is ignored. The cause
  // has brackets of its own and must still come out whole, ending before the "(code 85)" part.
  auto failure =
      lastFailureInLog({line("QB", "User authentication failed.", 9),
                        line("QB", "Unable to trust the certificate (x).", 85), line("Other", "x", 1)});
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->code, 85);
  EXPECT_EQ(failure->cause, "Unable to trust the certificate (x).");
  EXPECT_TRUE(failure->isCertificateRefused());
  EXPECT_EQ(failure->contractMessage(), "tls: Unable to trust the certificate (x).");
  EXPECT_EQ(failure->toString(), "TunnelFailure(85: Unable to trust the certificate (x).)");
  EXPECT_EQ(lastFailureInLog({line("Other", "x", 9)}), std::nullopt);

  struct Case {
    std::optional<int> code;
    bool proxied;
    std::string expected;
  };
  // The proxy flag changes the outcome only where the server was not reached, with code 1 or no
  // failure found: "server_unreachable" becomes "proxy_failed". Codes 9 and 16 keep their meaning
  // behind a proxy.
  std::vector<Case> cases{{150, false, "remote_disconnect"},
                          {85, true, "internal"},
                          {106, false, "internal"},
                          {9, true, "auth_failed"},
                          {12, false, "access_denied"},
                          {20, false, "sessions_limit"},
                          {15, false, "server_busy"},
                          {16, true, "server_busy"},
                          {1, false, "server_unreachable"},
                          {1, true, "proxy_failed"},
                          {std::nullopt, false, "server_unreachable"},
                          {std::nullopt, true, "proxy_failed"}};
  for (const auto& c : cases) {
    std::optional<TunnelFailure> f;
    if (c.code) f = TunnelFailure{*c.code, "c"};
    EXPECT_EQ(errorCodeForFailure(f, c.proxied), c.expected) << c.code.value_or(-1);
  }
  for (int code : {9, 12, 20, 150}) EXPECT_TRUE((TunnelFailure{code, ""}.isTerminal()));
  EXPECT_FALSE((TunnelFailure{85, ""}.isTerminal()));
  EXPECT_TRUE((TunnelFailure{16, ""}.isServerBusy()));
}

// Runs the parsers on recorded transcripts, lists and a log, so the inline samples above are not
// the only evidence for the format.
TEST(VpncmdRecorded, TranscriptsOfTheRealClient) {
  Redactor redactor;
  redactor.add("fixture-pass");
  auto steps = parseScriptOutput(fixture("script_mixed.txt"), redactor);
  ASSERT_EQ(steps.size(), 6u);  // the banner before the first prompt gives no step
  EXPECT_EQ(steps[0].command, "AccountDisconnect Nope");
  EXPECT_EQ(vpncmdErrorCode(steps[1].error), 36);
  EXPECT_TRUE(steps[2].ok);
  EXPECT_EQ(steps[3].command, "AccountPasswordSet QB /PASSWORD:******** /TYPE:standard");
  EXPECT_TRUE(steps[3].ok);
  EXPECT_TRUE(steps[4].ok);
  EXPECT_FALSE(steps[5].ok);
  // This failure has no "Error occurred" line, so the message itself becomes the error text.
  EXPECT_EQ(steps[5].error, "\"AccountQbSizeSet\": Command not found.");
  // The lines carry shorter text than the recorded commands, without the password argument for
  // instance, and still pair up with their steps by position. The first two may fail, and the
  // sixth step has no line yet.
  std::vector<VpncmdLine> lines{{"AccountDisconnect Nope", true},
                                {"AccountDelete Nope", true},
                                {"CertAdd ca/quillbarrow-lab-ca.pem", true},
                                {"AccountPasswordSet QB", false},
                                {"AccountDetailSet QB", false}};
  EXPECT_TRUE(scriptSucceeded(lines, steps));
  EXPECT_EQ(caSyncAdded(lines, steps), 1);
  // Now the sixth step, the unknown command, has a line that must succeed, so the same transcript
  // no longer passes.
  lines.push_back({"AccountQbSizeSet QB /MODE:auto", false});
  EXPECT_FALSE(scriptSucceeded(lines, steps));

  EXPECT_EQ(parseAccountListPhase(fixture("account_list_offline.csv")), TunnelPhase::offline);
  EXPECT_FALSE(parseAccountListAnswered(fixture("account_list_offline.csv")));
  EXPECT_TRUE(accountListIsEnglish(fixture("account_list_offline.csv")));
  EXPECT_EQ(parseAccountListPhase(fixture("account_list_connected.csv")), TunnelPhase::connected);
  EXPECT_TRUE(parseAccountListAnswered(fixture("account_list_connected.csv")));
  EXPECT_TRUE(nicListContains(fixture("nic_list.csv")));
  EXPECT_EQ(nicListEnabled(fixture("nic_list.csv")), true);
  EXPECT_EQ(nicListMac(fixture("nic_list.csv")), "5e0dae42e04f");
  EXPECT_EQ(parseCertListIds(fixture("cert_list.csv")), (std::vector<std::string>{"1805789945"}));
  EXPECT_TRUE(parseCertListIds(fixture("cert_list_empty.csv")).empty());

  std::vector<std::string> log;
  std::string text = fixture("client_log_auth_failed.log");
  for (auto line : splitLines(text)) log.emplace_back(line);
  auto failure = lastFailureInLog(log);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->code, 9);
  EXPECT_EQ(failure->cause, "User authentication failed.");
  EXPECT_EQ(errorCodeForFailure(failure, false), "auth_failed");
}

}  // namespace
}  // namespace qb::helper
