#include "qb_core/account/account_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "qb_core/account/account_api.hpp"
#include "qb_core/config/api_origin.hpp"
#include "qb_core/testing/https_stand_in.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;

// Returns the path so that a file can be written and named in one expression. The temporary stream
// closes at the end of its statement, so the bytes are on disk before the path is handed out.
std::string accountServiceFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// The two settings fail differently. A refused origin falls back to the shipped one and takes the
// CA with it; an unreadable or oversized CA is dropped while the origin stays in force.
TEST(AccountServiceEnv, AnotherOriginIsTakenOnlyUnderTheBuildsRulesAndItsCaOnlyForIt) {
  qb::testing::TempDir dir("qb-account-service");
  // Far too short to be a certificate: fromEnv passes the text on without checking that it parses
  // as one.
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  const auto ca = accountServiceFile(dir.path() + "/ca.pem", pem);
  // One byte over the bound, the smallest file that must be refused.
  const auto huge =
      accountServiceFile(dir.path() + "/huge.pem", std::string(AccountService::kMaxCaBytes + 1, 'x'));
  // Asked for, not spelled out, so the table holds whatever origin the build carries.
  const std::string shipped = ApiOrigin::defaultOrigin();

  const struct {
    const char* label;
    AccountService::Env env;
    std::string origin;
    bool caTaken;
  } cases[] = {
      {"nothing set", {}, shipped, false},
      {"the CA alone", {{"QB_ACCOUNT_CA", ca}}, shipped, false},
      {"a lab origin with its CA",
       {{"QB_ACCOUNT_ORIGIN", "https://account.quillbarrow.test"}, {"QB_ACCOUNT_CA", ca}},
       "https://account.quillbarrow.test",
       true},
      {"a port and a final slash",
       {{"QB_ACCOUNT_ORIGIN", " https://127.0.0.1:8443/ "}},
       "https://127.0.0.1:8443",
       false},
      {"plain http to another host",
       {{"QB_ACCOUNT_ORIGIN", "http://account.example"}, {"QB_ACCOUNT_CA", ca}},
       shipped,
       false},
      {"user information", {{"QB_ACCOUNT_ORIGIN", "https://u:p@account.example"}}, shipped, false},
      {"a path", {{"QB_ACCOUNT_ORIGIN", "https://account.example/api"}}, shipped, false},
      {"the real origin named, with a CA",
       {{"QB_ACCOUNT_ORIGIN", shipped}, {"QB_ACCOUNT_CA", ca}},
       shipped,
       false},
      {"a CA file that is missing",
       {{"QB_ACCOUNT_ORIGIN", "https://account.example"}, {"QB_ACCOUNT_CA", dir.path() + "/none.pem"}},
       "https://account.example",
       false},
      {"a CA file over the size bound",
       {{"QB_ACCOUNT_ORIGIN", "https://account.example"}, {"QB_ACCOUNT_CA", huge}},
       "https://account.example",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto service = AccountService::fromEnv(c.env);
    EXPECT_EQ(service.origin, c.origin);
    if (c.caTaken) {
      // ASSERT stops here on a wrong count, since the next line indexes the first element.
      ASSERT_EQ(service.extraRootsPem.size(), 1u);
      EXPECT_EQ(service.extraRootsPem[0], pem);
    } else {
      EXPECT_TRUE(service.extraRootsPem.empty());
    }
  }
}

TEST(AccountServiceEnv, TheSignInReachesAStandInOnlyWithItsCa) {
  boost::asio::io_context io;
  qb::testing::TestCa ca;
  qb::testing::HttpsStandIn service(io, ca, [](const qb::testing::CapturedRequest&) {
    return std::optional(qb::testing::HttpsStandIn::answer(
        200, "OK", R"({"type":"success","status":"Active","expiration":"Dec 31 2030","sessions":2})"));
  });
  qb::testing::TempDir dir("qb-account-service");
  const auto caFile = accountServiceFile(dir.path() + "/ca.pem", ca.caPem());

  for (bool withCa : {true, false}) {
    SCOPED_TRACE(withCa ? "with the CA" : "without the CA");
    AccountService::Env env{{"QB_ACCOUNT_ORIGIN", service.origin()}};
    if (withCa) env["QB_ACCOUNT_CA"] = caFile;
    auto account = AccountService::fromEnv(env);
    AccountApi api(DeviceInfo{}, AccountApiOptions{account.origin, account.clientFactory()});
    auto result = qb::testing::runFor(io, api.login("rigtest", "secret-pass"), 20s);
    if (withCa) {
      ASSERT_TRUE(std::holds_alternative<LoginOk>(result));
      EXPECT_EQ(std::get<LoginOk>(result).account.sessions, 2);
    } else {
      ASSERT_TRUE(std::holds_alternative<AccountUnreachable>(result));
      // Without the CA the failure is one of TLS, not a timeout or an HTTP status.
      EXPECT_EQ(std::get<AccountUnreachable>(result).cause.kind, FailureKind::tls);
    }
  }
  // One request for two sign-ins: the round without the CA ended before its name and password were
  // sent.
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].target, "/api_login.php");
}

TEST(AccountServiceEnv, AnOriginFromTheEnvironmentIsAnnouncedAtItsFirstCall) {
  boost::asio::io_context io;
  const struct {
    const char* label;
    AccountService::Env env;
    std::vector<std::string> lines;
  } cases[] = {
      {"nothing set", {}, {}},
      {"the real origin named", {{"QB_ACCOUNT_ORIGIN", ApiOrigin::defaultOrigin()}}, {}},
      {"a refused origin", {{"QB_ACCOUNT_ORIGIN", "http://account.example"}}, {}},
      {"a lab origin",
       {{"QB_ACCOUNT_ORIGIN", "https://account.quillbarrow.test:8443/"}},
       {"using the account service at https://account.quillbarrow.test:8443 from QB_ACCOUNT_ORIGIN"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> lines;
    // The AccountService is a temporary that is gone after this statement, so the factory must own
    // what it needs. The lambda refers to `lines`, which is declared first and therefore outlives
    // the factory.
    const auto factory =
        AccountService::fromEnv(c.env).clientFactory([&](const std::string& line) { lines.push_back(line); });
    EXPECT_TRUE(lines.empty()) << "nothing before a call";
    // Three clients but at most one expected line, so the announcement is made once per factory
    // and not per client. The origin appears there without its final slash.
    for (int call = 0; call < 3; ++call) EXPECT_TRUE(factory(io.get_executor()));
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace
}  // namespace qb
