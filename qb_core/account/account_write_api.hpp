#pragma once

// The account service's calls that change something: sign-up, the
// password-recovery mail, requesting and cancelling an account's deletion,
// and the diagnostics upload. Form posts under the service's app path with a
// JSON answer; the upload streams a multipart body. Nothing here throws, and
// every failed call leaves one line in the app log.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qb_core/account/account_api.hpp"
#include "qb_core/account/account_write_result.hpp"
#include "qb_core/account/credentials.hpp"
#include "qb_core/account/support_upload.hpp"
#include "qb_core/config/program_version.hpp"
#include "qb_core/device/device_info.hpp"
#include "qb_core/net/http_client.hpp"
#include "qb_core/net/proxied_http.hpp"
#include "qb_core/net/proxy_config.hpp"
#include "qb_core/runtime/cancel_token.hpp"
#include "qb_core/util/app_log.hpp"

namespace qb {

// What the sign-up form sends.
struct RegistrationForm {
  std::string email;
  std::string language;
  bool newsletter = false;
  std::string password;
  std::string referrer;
  bool termsAccepted = false;
  std::string username;
};

// (bytes sent, bytes in total), after each chunk of an upload.
using UploadProgress = std::function<void(std::uint64_t sent, std::uint64_t total)>;

class AccountWriteApi {
 public:
  virtual ~AccountWriteApi() = default;

  // "register" (a keyword here, hence the longer name).
  virtual boost::asio::awaitable<WriteResult<Registration>> registerAccount(
      RegistrationForm form, std::optional<ProxyConfig> proxy) = 0;
  virtual boost::asio::awaitable<WriteResult<WriteNothing>> recover(std::string identifier,
                                                                    std::optional<ProxyConfig> proxy) = 0;
  virtual boost::asio::awaitable<WriteResult<DeleteRequestResult>> deleteRequest(
      Credentials credentials, bool acknowledged, std::string typedPassword,
      std::optional<ProxyConfig> proxy) = 0;
  virtual boost::asio::awaitable<WriteResult<WriteNothing>> deleteCancel(
      Credentials credentials, std::optional<ProxyConfig> proxy) = 0;
  // A cancel (the token fired) ends the upload at once as WriteUnreachable
  // carrying SupportUploadCancelled.
  virtual boost::asio::awaitable<WriteResult<SupportUploadReceipt>> diagnosticsUpload(
      Credentials credentials, SupportUploadRequest request, std::optional<rt::CancelToken> cancel,
      UploadProgress progress, std::optional<ProxyConfig> proxy) = 0;
};

struct AccountWriteApiOptions {
  // The app base ("https://host/api/app/"); the build's origin in use when
  // empty. A path without a final "/" gets one.
  std::string base;
  // "website" for the desktop app and the command-line client.
  std::string distribution = "website";
  // Where failure lines go; none writes no line.
  AppLog* log = nullptr;
  // Makes the plain client of each call (tests trust their own CA here).
  HttpClientFactory clientFactory = defaultHttpClient;
  // The random source of the upload's boundary.
  RandomSource* random = nullptr;
};

class HttpAccountWriteApi final : public AccountWriteApi {
 public:
  static constexpr std::chrono::seconds kTimeout{10};
  static constexpr std::chrono::seconds kUploadTimeout{120};
  static constexpr std::size_t kUploadChunk = 65536;
  static constexpr std::string_view kOs = "linux";
  static constexpr std::string_view kBuild = "102";

  explicit HttpAccountWriteApi(DeviceInfo device, AccountWriteApiOptions options = {});

  boost::asio::awaitable<WriteResult<Registration>> registerAccount(
      RegistrationForm form, std::optional<ProxyConfig> proxy) override;
  boost::asio::awaitable<WriteResult<WriteNothing>> recover(std::string identifier,
                                                            std::optional<ProxyConfig> proxy) override;
  boost::asio::awaitable<WriteResult<DeleteRequestResult>> deleteRequest(
      Credentials credentials, bool acknowledged, std::string typedPassword,
      std::optional<ProxyConfig> proxy) override;
  boost::asio::awaitable<WriteResult<WriteNothing>> deleteCancel(Credentials credentials,
                                                                 std::optional<ProxyConfig> proxy) override;
  boost::asio::awaitable<WriteResult<SupportUploadReceipt>> diagnosticsUpload(
      Credentials credentials, SupportUploadRequest request, std::optional<rt::CancelToken> cancel,
      UploadProgress progress, std::optional<ProxyConfig> proxy) override;

  const std::string& base() const noexcept { return _base; }
  // The base with a final "/".
  static std::string withSlash(std::string base);

  // The sign-up form's fields in the service's order; the app and device
  // facts only when the device gives at least one field.
  FormFields registrationFields(const RegistrationForm& form) const;

  // How answers read. Pure, so that outside input can be fuzzed.
  static WriteResult<Registration> registerResultOf(const HttpResponse& response, std::string_view sentUser);
  static WriteResult<WriteNothing> plainResultOf(const HttpResponse& response);
  static WriteResult<DeleteRequestResult> deleteRequestResultOf(const HttpResponse& response);
  static WriteResult<SupportUploadReceipt> uploadResultOf(const HttpResponse& response);
  // "^[a-z_]{1,32}$", whole.
  static bool isReasonCode(std::string_view text) noexcept;
  // "^(\d{4})-(\d{2})-(\d{2})" at the start, as a calendar date (a day
  // past the month's end rolls into the next month); none otherwise.
  static std::optional<std::chrono::year_month_day> leadingDate(std::string_view text);

 private:
  template <class T, class Parse>
  boost::asio::awaitable<WriteResult<T>> _call(std::string path, FormFields fields, Parse parse,
                                               std::optional<ProxyConfig> proxy,
                                               std::chrono::seconds timeout = kTimeout);
  static FormFields _auth(const Credentials& credentials);
  void _logFailure(std::string_view path, std::optional<int> status, const std::string& detail) const;
  std::string _pathOf(std::string_view call) const;

  DeviceInfo _device;
  AccountWriteApiOptions _options;
  std::string _base;
};

}  // namespace qb
