/*
 * Logs in to the account service and fetches its server list, turning failed exchanges into result
 * values rather than exceptions. login() and fetchServers() build a client, post the form through
 * _postForm(), hand the response to loginResultOf() or serversResultOf(), close the client and map
 * a caught exception to a failure. loginWithProxyFallback() sits on top: it checks the proxy first
 * and may repeat the login without it. The endpoints are set in the constructor and just read
 * afterwards.
 */
#include "qb_core/account/account_api.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <exception>

#include "qb_core/account/account_answer.hpp"
#include "qb_core/config/api_origin.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/util/json_read.hpp"
#include "qb_core/util/json_write.hpp"
#include "qb_core/util/secret_forms.hpp"

namespace qb {

namespace asio = boost::asio;

namespace {

// The member as text: a text itself, another kind its JSON text; empty when
// missing or null.
std::string messageOf(const boost::json::object& o) {
  const auto* m = json::get(o, "message");
  if (!m || m->is_null()) return "";
  if (m->is_string()) return std::string(m->get_string());
  return json::write(*m);
}

// The cast matters: isalnum is undefined for a negative char, which bytes above 127 can be.
bool isWordChar(char c) noexcept { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// How a failed exchange reads; `viaProxy` when the call went through a proxy:
// then an HTTP or socket error is the proxy's.
LoginResult loginFailure(const std::exception_ptr& error, bool viaProxy) {
  // Exceptions that are not the proxy's leave this block through the empty handlers and reach
  // exchangeFailure() below, which rethrows the same pointer to find their kind.
  if (viaProxy) {
    try {
      std::rethrow_exception(error);
    } catch (const HttpTimeoutException&) {
      // A time-out reads the same either way.
    } catch (const HttpException& e) {
      return ProxyError{AccountApi::proxyStatus(e.what()), e.what()};
    } catch (const boost::system::system_error& e) {
      return ProxyError{std::nullopt, e.code().message()};
    } catch (...) {
    }
  }
  return AccountUnreachable{exchangeFailure(error)};
}

}  // namespace

// Keeps the order of the fields and any repeated names; an empty list gives an empty body.
std::string formUrlEncode(const FormFields& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += '&';
    out += urlQueryComponent(fields[i].first);
    out += '=';
    out += urlQueryComponent(fields[i].second);
  }
  return out;
}

AccountApi::AccountApi(DeviceInfo device, AccountApiOptions options)
    : _device(std::move(device)), _options(std::move(options)) {
  // The origin must be settled before the two endpoints are derived from it.
  if (_options.origin.empty()) _options.origin = ApiOrigin::resolve();
  _loginEndpoint = ApiOrigin::loginEndpoint(_options.origin);
  _serversEndpoint = ApiOrigin::serversEndpoint(_options.origin);
}

// The extra fields go after the fixed ones and replace nothing: a name used in both is sent twice.
FormFields AccountApi::formFields(std::string_view user, std::string_view password, const FormFields& extra) {
  FormFields f{
      {"user", std::string(user)},
      {"parola", std::string(password)},
      {"version", std::string(kProgramVersion)},
      {"build", std::string(kBuild)},
      {"os", "linux"},
      {"dist", std::string(kDistribution)},
  };
  f.insert(f.end(), extra.begin(), extra.end());
  return f;
}

// Finds a status in an error text, provided the text mentions a proxy in any letter case. It takes
// the first three-digit number from 100 to 599 that stands alone: "Proxy replied 407" gives 4 *
// 100 + 0 * 10 + 7 = 407, while the digits in "4070" or "x407" are passed over.
std::optional<int> AccountApi::proxyStatus(std::string_view message) {
  std::string lower(message);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("proxy") == std::string::npos) return std::nullopt;
  // Written as i + 3 <= size because size - 3 would wrap around for a text shorter than three
  // characters.
  for (std::size_t i = 0; i + 3 <= message.size(); ++i) {
    if (message[i] < '1' || message[i] > '5' || !isDigit(message[i + 1]) || !isDigit(message[i + 2]))
      continue;
    if (i > 0 && isWordChar(message[i - 1])) continue;
    if (i + 3 < message.size() && isWordChar(message[i + 3])) continue;
    return (message[i] - '0') * 100 + (message[i + 1] - '0') * 10 + (message[i + 2] - '0');
  }
  return std::nullopt;
}

// Proxy answers are sorted out first, since the check for 200 below would report them as an
// unreachable account service. A 403 counts as the proxy's only with a proxy-authenticate header.
LoginResult AccountApi::loginResultOf(const HttpResponse& response, AccountInfo::Time now) {
  if (response.status == 407 || (response.status == 403 && response.header("proxy-authenticate")))
    return ProxyError{response.status, response.reason};
  if (response.status != 200) return AccountUnreachable{httpStatusFailure(response.status)};
  auto decoded = decodeAnswer(response.body);
  if (auto* failure = std::get_if<AccountFailure>(&decoded)) return AccountUnreachable{*failure};
  const auto* answer = json::readObject(&std::get<boost::json::value>(decoded));
  if (!answer) return AccountUnreachable{{FailureKind::format, "Unexpected JSON"}};
  auto type = json::readString(json::get(*answer, "type"));
  // A refused login also arrives with status 200, so the "type" member decides between success and
  // bad credentials.
  if (type == "success") return LoginOk{AccountInfo::fromApi(*answer, now)};
  if (type == "error") return InvalidCredentials{messageOf(*answer)};
  return AccountUnreachable{{FailureKind::format, "Unknown response type"}};
}

ServersResult AccountApi::serversResultOf(const HttpResponse& response, MillisTime now) {
  if (response.status != 200) return ServersFailed{httpStatusFailure(response.status)};
  auto decoded = decodeAnswer(response.body);
  if (auto* failure = std::get_if<AccountFailure>(&decoded)) return ServersFailed{*failure};
  const auto& value = std::get<boost::json::value>(decoded);
  // An error answer is looked for before the directory is read; otherwise refused credentials
  // could end as a format failure. A value that is not an object goes on to fromApi(), which gets
  // the whole value.
  if (const auto* answer = json::readObject(&value);
      answer && json::readString(json::get(*answer, "type")) == "error")
    return ServersFailed{InvalidCredentials{messageOf(*answer)}};
  auto directory = ServerDirectory::fromApi(value, now);
  if (!directory) return ServersFailed{AccountFailure{FailureKind::format, "Invalid server directory"}};
  return ServersOk{std::move(*directory)};
}

// The client, endpoint and text views are borrowed across the suspension, so the caller must keep
// them alive until the await ends, as login() and fetchServers() do by awaiting at once.
asio::awaitable<HttpResponse> AccountApi::_postForm(HttpClient& client, const std::string& endpoint,
                                                    std::string_view user, std::string_view password,
                                                    const FormFields& extra,
                                                    rt::LoopClock::duration timeout) {
  HttpRequest request;
  request.method = "POST";
  request.url = endpoint;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  request.body = formUrlEncode(formFields(user, password, extra));
  co_return co_await client.send(std::move(request), timeout);
}

// The parameters are taken by value so that they live in the coroutine frame while the request is
// pending.
asio::awaitable<LoginResult> AccountApi::login(std::string user, std::string password,
                                               std::optional<ProxyConfig> proxy,
                                               std::optional<rt::LoopClock::duration> timeout) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<LoginResult> result;
  std::exception_ptr error;
  std::unique_ptr<HttpClient> client;
  try {
    client = proxiedHttpClient(ex, proxy, _options.clientFactory);
    auto response = co_await _postForm(*client, _loginEndpoint, user, password, _device.toQuery(),
                                       timeout.value_or(kTimeout));
    result = loginResultOf(response,
                           std::chrono::time_point_cast<std::chrono::microseconds>(rt::Clock::wallNow()));
  } catch (...) {
    error = std::current_exception();
  }
  // Reached after success and failure alike; the client is null when building it threw.
  if (client) client->close();
  if (result) co_return std::move(*result);
  co_return loginFailure(error, proxy.has_value());
}

// Works like login(), but sends no device fields, uses the fixed time limit and does not tell
// proxy errors from others.
asio::awaitable<ServersResult> AccountApi::fetchServers(std::string user, std::string password,
                                                        std::optional<ProxyConfig> proxy) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<ServersResult> result;
  std::exception_ptr error;
  std::unique_ptr<HttpClient> client;
  try {
    client = proxiedHttpClient(ex, proxy, _options.clientFactory);
    auto response = co_await _postForm(*client, _serversEndpoint, user, password, {}, kTimeout);
    result = serversResultOf(response,
                             std::chrono::time_point_cast<std::chrono::milliseconds>(rt::Clock::wallNow()));
  } catch (...) {
    error = std::current_exception();
  }
  if (client) client->close();
  if (result) co_return std::move(*result);
  co_return ServersFailed{exchangeFailure(error)};
}

// With no proxy the check is skipped. A failed check either ends the call or, with fallbackDirect,
// makes the first login go direct. `api` is held by reference and must outlive the coroutine.
asio::awaitable<AccountLogin> loginWithProxyFallback(AccountApi& api, std::string user, std::string password,
                                                     ProxyChecker check, bool fallbackDirect,
                                                     std::optional<ProxyConfig> proxy) {
  std::optional<ProxyCheck> failedCheck;
  if (proxy) {
    auto checked = co_await check(*proxy);
    if (checked != ProxyCheck::ok) failedCheck = checked;
  }
  // Reads *failedCheck, so call it only once that is set. It reports bypassed as false, even after
  // a direct attempt.
  auto checkFailed = [&] {
    return AccountLogin{
        ProxyError{std::nullopt, "Proxy check failed: " + std::string(proxyCheckName(*failedCheck))}, false,
        failedCheck};
  };
  if (failedCheck && !fallbackDirect) co_return checkFailed();

  bool bypassed = failedCheck.has_value();
  // A named value: g++ 12 destroys a conditional's temporary twice inside co_await.
  std::optional<ProxyConfig> through;
  if (!failedCheck) through = proxy;
  auto result = co_await api.login(user, password, through);
  // The proxy passed its check but failed during login, for instance: try once more without it. A
  // direct attempt that cannot reach the service is discarded, so the caller still sees the proxy
  // error.
  if (std::holds_alternative<ProxyError>(result) && fallbackDirect) {
    auto direct = co_await api.login(user, password, std::nullopt);
    if (!std::holds_alternative<AccountUnreachable>(direct)) {
      result = std::move(direct);
      bypassed = true;
    }
  }
  // Neither the proxy nor the direct way worked, so the failed check is reported as the cause.
  if (failedCheck && std::holds_alternative<AccountUnreachable>(result)) co_return checkFailed();
  // Named: built inside the co_return, optimising g++ 12 warns (falsely)
  // that the moved result may be uninitialised.
  AccountLogin login{std::move(result), bypassed, failedCheck};
  co_return login;
}

}  // namespace qb
