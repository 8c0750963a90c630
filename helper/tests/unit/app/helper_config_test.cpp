/*
 * Checks how HelperConfig::fromEnvironment turns variables into settings, with a map standing in
 * for the environment. Path getters such as privateDir() are built from the folder fields, so the
 * tests change a folder and look at the path derived from it. A value that cannot be used leaves
 * the default in place and adds a warning that begins with the variable's name; the tests
 * therefore compare both the fields and the warning list.
 */
#include "helper/app/helper_config.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace qb::helper {
namespace {

TEST(HelperConfig, ReadsThePeerPolicyAndSwitches) {
  auto from = [](std::map<std::string, std::string> env) {
    return HelperConfig::fromEnvironment([env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  };
  HelperConfig defaults = from({});
  EXPECT_EQ(defaults.peerPolicy.minUid, 1000);
  EXPECT_TRUE(defaults.peerPolicy.allowedUids.empty());
  EXPECT_FALSE(defaults.peerPolicy.allowUnknownPeer);
  EXPECT_FALSE(defaults.allowAnyHost);

  // 0x3e8 is 3*256 + 14*16 + 8 = 1000, the minimum expected below. In the uid list the spaces
  // around entries are dropped, "x" and the empty entry are skipped, and the negative -5 is kept
  // as an integer.
  HelperConfig c = from({{"QUILLBARROW_MIN_UID", " 0x3e8 "},
                         {"QUILLBARROW_ALLOWED_UIDS", " 1001 , x, 1002,,-5"},
                         {"QUILLBARROW_ALLOW_UNKNOWN_PEER", "1"},
                         {"QUILLBARROW_ALLOW_ANY_HOST", "1"}});
  EXPECT_EQ(c.peerPolicy.minUid, 1000);
  EXPECT_EQ(c.peerPolicy.allowedUids, (std::set<std::int64_t>{1001, 1002, -5}));
  EXPECT_TRUE(c.peerPolicy.allowUnknownPeer);
  EXPECT_TRUE(c.allowAnyHost);

  // The switches compare the whole text with "1". Unlike the uid list they trim nothing, so " 1"
  // and "1 " leave them off, as do "01" and words such as "true".
  for (const char* v : {"true", "yes", "01", " 1", "1 ", "on"}) {
    HelperConfig off = from({{"QUILLBARROW_ALLOW_UNKNOWN_PEER", v}, {"QUILLBARROW_ALLOW_ANY_HOST", v}});
    EXPECT_FALSE(off.peerPolicy.allowUnknownPeer) << v;
    EXPECT_FALSE(off.allowAnyHost) << v;
  }
  // Text that is no number gives the default 1000, while signed numbers are taken as they are: -7
  // and 500 stand although both are below the default.
  EXPECT_EQ(from({{"QUILLBARROW_MIN_UID", "abc"}}).peerPolicy.minUid, 1000);
  EXPECT_EQ(from({{"QUILLBARROW_MIN_UID", "-7"}}).peerPolicy.minUid, -7);
  EXPECT_EQ(from({{"QUILLBARROW_MIN_UID", "+500"}}).peerPolicy.minUid, 500);
}

}  // namespace
}  // namespace qb::helper

namespace qb::helper {
namespace {

HelperConfig configFrom(std::map<std::string, std::string> env) {
  return HelperConfig::fromEnvironment([env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(HelperConfig, DefaultsAndDerivedPaths) {
  HelperConfig c = configFrom({});
  EXPECT_EQ(c.socketPath, "/run/quillbarrow/helper.sock");
  EXPECT_EQ(c.softetherDir, "/opt/quillbarrow/vpnclient");
  EXPECT_EQ(c.runDir, "/run/quillbarrow");
  EXPECT_EQ(c.stateDir, "/var/lib/quillbarrow");
  EXPECT_EQ(c.logLevel, LogLevel::info);
  EXPECT_FALSE(c.allowNoRpcGuard);
  EXPECT_EQ(c.managementPort, 9930);
  EXPECT_TRUE(c.warnings.empty());
  // The getters join a fixed name to one of the three folders: private comes from runDir,
  // client_log from softetherDir and the rest from stateDir.
  EXPECT_EQ(c.privateDir(), "/run/quillbarrow/private");
  EXPECT_EQ(c.sessionOwnerFile(), "/var/lib/quillbarrow/session-owner");
  EXPECT_EQ(c.lastOwnerFile(), "/var/lib/quillbarrow/session-owner.last");
  EXPECT_EQ(c.killSwitchIntentFile(), "/var/lib/quillbarrow/killswitch-intent.json");
  EXPECT_EQ(c.killSwitchRulesFile(), "/var/lib/quillbarrow/killswitch.nft");
  EXPECT_EQ(c.installSecretFile(), "/var/lib/quillbarrow/install-secret");
  EXPECT_EQ(c.macInstallIdFile(), "/var/lib/quillbarrow/mac-install-id");
  EXPECT_EQ(c.fragMemoryFile(), "/var/lib/quillbarrow/frag-memory.json");
  EXPECT_EQ(c.clientLogDir(), "/opt/quillbarrow/vpnclient/client_log");

  // Overriding a folder must move the paths built from it: /tmp/run gives /tmp/run/private. The
  // space in "/srv/vpn client" has to survive.
  HelperConfig set = configFrom({{"QUILLBARROW_SOCKET", "/tmp/x/h.sock"},
                                 {"QUILLBARROW_SOFTETHER_DIR", "/srv/vpn client"},
                                 {"QUILLBARROW_RUN_DIR", "/tmp/run"},
                                 {"QUILLBARROW_STATE_DIR", "/tmp/state"},
                                 {"QUILLBARROW_ALLOW_NO_RPC_GUARD", "1"},
                                 {"QUILLBARROW_MANAGEMENT_PORT", "9931"}});
  EXPECT_EQ(set.socketPath, "/tmp/x/h.sock");
  EXPECT_EQ(set.softetherDir, "/srv/vpn client");
  EXPECT_EQ(set.privateDir(), "/tmp/run/private");
  EXPECT_EQ(set.fragMemoryFile(), "/tmp/state/frag-memory.json");
  EXPECT_TRUE(set.allowNoRpcGuard);
  EXPECT_EQ(set.managementPort, 9931);
  EXPECT_TRUE(set.warnings.empty());
}

TEST(HelperConfig, LogLevelWordsInAnyCase) {
  // Case does not matter, but the word must match exactly: "warning" is not "warn", and " warn" is
  // not trimmed.
  const std::vector<std::pair<std::string, LogLevel>> cases{
      {"WARN", LogLevel::warn},  {"debug", LogLevel::debug},  {"Error", LogLevel::error},
      {"info", LogLevel::info},  {"warning", LogLevel::info}, {"verbose", LogLevel::info},
      {" warn", LogLevel::info}, {"", LogLevel::info}};
  for (const auto& [word, level] : cases) {
    HelperConfig c = configFrom({{"QUILLBARROW_LOG_LEVEL", word}});
    EXPECT_EQ(c.logLevel, level) << word;
    // "info" and "verbose" both end at the info level, so only the warning count tells a known
    // word from a refused one. parseLogLevel decides which count is expected.
    EXPECT_EQ(c.warnings.size(), parseLogLevel(word) ? 0u : 1u) << word;
  }
}

TEST(HelperConfig, UidSettings) {
  HelperConfig c =
      configFrom({{"QUILLBARROW_MIN_UID", "many"}, {"QUILLBARROW_ALLOWED_UIDS", " 1001 , a, 1002 "}});
  EXPECT_EQ(c.peerPolicy.minUid, 1000);
  EXPECT_EQ(c.peerPolicy.allowedUids, (std::set<std::int64_t>{1001, 1002}));
  // An ASSERT, because the next lines index the list and must not run on a shorter one. The order
  // is fixed too: the minimum uid is reported before the uid list.
  ASSERT_EQ(c.warnings.size(), 2u);
  EXPECT_NE(c.warnings[0].find("QUILLBARROW_MIN_UID"), std::string::npos);
  // Of the three entries only "a" was dropped, so the count in the text is 1.
  EXPECT_NE(c.warnings[1].find("1 entries"), std::string::npos) << c.warnings[1];

  HelperConfig empty = configFrom({{"QUILLBARROW_ALLOWED_UIDS", ""}});
  EXPECT_TRUE(empty.peerPolicy.allowedUids.empty());
  EXPECT_TRUE(empty.warnings.empty());
}

// Every variable with garbage, a huge value and an empty one: the default
// holds, one warning says so (without the whole value), and no policy is
// wider than the default.
TEST(HelperConfig, UnusableValuesGiveTheDefaultsAndAWarning) {
  // As a number these 200,000 digits overflow any integer type; as a path they do not start with a
  // slash.
  const std::string huge(200000, '7');
  const std::string hugePath = "/" + std::string(5000, 'a');
  const std::vector<std::string> names{"QUILLBARROW_SOCKET",
                                       "QUILLBARROW_SOFTETHER_DIR",
                                       "QUILLBARROW_RUN_DIR",
                                       "QUILLBARROW_STATE_DIR",
                                       "QUILLBARROW_LOG_LEVEL",
                                       "QUILLBARROW_MIN_UID",
                                       "QUILLBARROW_ALLOW_UNKNOWN_PEER",
                                       "QUILLBARROW_ALLOW_ANY_HOST",
                                       "QUILLBARROW_ALLOW_NO_RPC_GUARD",
                                       "QUILLBARROW_MANAGEMENT_PORT"};
  const std::vector<std::string> values{"",   "\x01\xff garbage\n",     huge, hugePath, "relative/dir", "-",
                                        "0x", "99999999999999999999999"};
  const HelperConfig defaults = configFrom({});
  for (const auto& name : names) {
    for (const auto& value : values) {
      // One variable is set at a time, so the single warning expected below must belong to it, and
      // a change in another field would show a mix-up between variables.
      HelperConfig c = configFrom({{name, value}});
      // Cut to 30 characters so that a failure does not print the 200,000 digits.
      const std::string where = name + "=" + value.substr(0, 30);
      EXPECT_EQ(c.socketPath, defaults.socketPath) << where;
      EXPECT_EQ(c.softetherDir, defaults.softetherDir) << where;
      EXPECT_EQ(c.runDir, defaults.runDir) << where;
      EXPECT_EQ(c.stateDir, defaults.stateDir) << where;
      EXPECT_EQ(c.logLevel, LogLevel::info) << where;
      EXPECT_EQ(c.peerPolicy.minUid, 1000) << where;
      EXPECT_FALSE(c.peerPolicy.allowUnknownPeer) << where;
      EXPECT_FALSE(c.allowAnyHost) << where;
      EXPECT_FALSE(c.allowNoRpcGuard) << where;
      EXPECT_EQ(c.managementPort, 9930) << where;
      ASSERT_EQ(c.warnings.size(), 1u) << where;
      // rfind with position 0 can match only at the start, so the result 0 means that the warning
      // begins with the variable's name.
      EXPECT_EQ(c.warnings[0].rfind(name, 0), 0u) << c.warnings[0];
      EXPECT_LT(c.warnings[0].size(), 200u) << where;
      // Only printable ASCII may reach the warning. The byte 0xff fails this test whether char is
      // signed (-1) or unsigned (255), so it cannot be copied through raw, and neither can the
      // newline.
      for (char ch : c.warnings[0]) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << where;
    }
  }
  // A socket path longer than a socket address holds could never be bound.
  HelperConfig longSocket = configFrom({{"QUILLBARROW_SOCKET", "/" + std::string(120, 's')}});
  // The path has 121 characters, while sun_path in a Linux socket address has room for 108 bytes.
  EXPECT_EQ(longSocket.socketPath, defaults.socketPath);
  EXPECT_EQ(longSocket.warnings.size(), 1u);
  // A huge list of uids keeps only its integers.
  std::string list;
  // Even i adds a number and odd i adds "x": "2000,x,2002,x," and so on up to 21998. That makes
  // 10,000 different uids and 10,000 bad entries.
  for (int i = 0; i < 20000; ++i) list += (i % 2 ? "x," : std::to_string(2000 + i) + ",");
  HelperConfig many = configFrom({{"QUILLBARROW_ALLOWED_UIDS", list}});
  EXPECT_EQ(many.peerPolicy.allowedUids.size(), 10000u);
  // The bad entries must not turn into some number, here the default minimum uid.
  EXPECT_EQ(many.peerPolicy.allowedUids.count(1000), 0u);
  // The 10,000 dropped entries share one warning, so the list's length does not set the length of
  // the log.
  EXPECT_EQ(many.warnings.size(), 1u);
}

}  // namespace
}  // namespace qb::helper
