#include "qb_core/account/account_service.hpp"

#include <cstdlib>
#include <iterator>
#include <memory>

#include "qb_core/config/api_origin.hpp"
#include "qb_core/net/http_client.hpp"
#include "qb_core/util/state_file.hpp"

namespace qb {

namespace {

std::string envValue(const AccountService::Env& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

// The file's text, or empty when it cannot be read or is too large.
std::string readCaFile(const std::string& path) {
  auto text = readFilePrefix(path, AccountService::kMaxCaBytes + 1);
  if (!text || text->size() > AccountService::kMaxCaBytes) return {};
  return std::move(*text);
}

}  // namespace

AccountService AccountService::fromEnv(const Env& env) {
  AccountService service;
  // A value the rules refuse leaves the build's own choice in force.
  const auto named = ApiOrigin::resolve(envValue(env, "QB_ACCOUNT_ORIGIN"));
  service.origin = named != ApiOrigin::defaultOrigin() ? named : ApiOrigin::resolve();
  // The extra roots never vouch for the service's real origin.
  if (service.origin == ApiOrigin::defaultOrigin()) return service;
  service.fromEnvironment = service.origin == named;
  if (auto path = envValue(env, "QB_ACCOUNT_CA"); !path.empty()) {
    if (auto pem = readCaFile(path); !pem.empty()) service.extraRootsPem.push_back(std::move(pem));
  }
  return service;
}

AccountService AccountService::fromProcessEnv() {
  Env env;
  for (const char* name : {"QB_ACCOUNT_ORIGIN", "QB_ACCOUNT_CA"})
    if (const char* value = std::getenv(name)) env[name] = value;
  return fromEnv(env);
}

HttpClientFactory AccountService::clientFactory(std::function<void(const std::string&)> announce) const {
  HttpClientFactory plain = defaultHttpClient;
  if (!extraRootsPem.empty()) {
    plain = [roots = extraRootsPem](boost::asio::any_io_executor ex) {
      HttpClientOptions options;
      options.extraRootsPem = roots;
      return std::make_unique<HttpClient>(std::move(ex), std::move(options));
    };
  }
  if (!fromEnvironment || !announce) return plain;
  // The stored password may go to that origin: never without a word.
  auto told = std::make_shared<bool>(false);
  return [plain, announce, told, line = "using the account service at " + origin + " from QB_ACCOUNT_ORIGIN"](
             boost::asio::any_io_executor ex) {
    if (!*told) {
      *told = true;
      announce(line);
    }
    return plain(std::move(ex));
  };
}

}  // namespace qb
