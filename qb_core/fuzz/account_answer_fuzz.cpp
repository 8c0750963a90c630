// Arbitrary answers of the account service through the sign-in, server list
// and write-call readers, and the account record and the server directory
// they hold through their stored forms (the same bytes are also read as a
// stored account cache and a stored directory, which a damaged preferences
// file can hold). The readers must turn every answer into a result value; an
// escaping exception, a cache or a stored directory that does not read back,
// or a result that breaks the rules of its kind (a reason code of another
// shape, a receipt without a valid reference, field errors from the upload)
// is a finding.

#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qb_core/account/account_api.hpp"
#include "qb_core/account/account_write_api.hpp"
#include "qb_core/settings/preferences.hpp"
#include "qb_core/settings/server_directory_store.hpp"
#include "qb_core/settings/settings_store.hpp"
#include "qb_core/util/json_write.hpp"

namespace {

// A refusal's reason, when there is one, always has the code's shape.
template <class T>
void checkWriteResult(const qb::WriteResult<T>& r, int status) {
  if (const auto* refused = std::get_if<qb::WriteRefused>(&r)) {
    if (refused->error.empty()) std::abort();
    if (refused->reason && !qb::HttpAccountWriteApi::isReasonCode(*refused->reason)) std::abort();
    if (status == 401 && refused->error != "invalid_credentials") std::abort();
  }
  if (const auto* limited = std::get_if<qb::WriteRateLimited>(&r)) {
    if (limited->retryAfter && limited->retryAfter->count() < 0) std::abort();
  }
  if (std::holds_alternative<qb::WriteServerError>(r) && status < 500) std::abort();
  if (std::holds_alternative<qb::WriteInvalid>(r) && std::get<qb::WriteInvalid>(r).fieldErrors.empty())
    std::abort();
  // The detail of the failure line never fails.
  std::visit(
      [](const auto& v) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, qb::WriteOk<T>>)
          (void)qb::writeFailureDetail(v);
      },
      r);
}

void writeAnswers(const qb::HttpResponse& response) {
  const int status = response.status;
  checkWriteResult(qb::HttpAccountWriteApi::registerResultOf(response, "ana"), status);
  checkWriteResult(qb::HttpAccountWriteApi::plainResultOf(response), status);
  checkWriteResult(qb::HttpAccountWriteApi::deleteRequestResultOf(response), status);
  auto upload = qb::HttpAccountWriteApi::uploadResultOf(response);
  checkWriteResult(upload, status);
  if (std::holds_alternative<qb::WriteInvalid>(upload)) std::abort();
  if (const auto* ok = std::get_if<qb::WriteOk<qb::SupportUploadReceipt>>(&upload)) {
    if (!qb::SupportUploadReceipt::isReference(ok->value.reference)) std::abort();
    if (status != 200 && status != 201) std::abort();
  }
}

// The body as the stored texts: the stores read any text as a value or as
// nothing. A directory the service gave reads back the same once stored.
void storedForms(const qb::HttpResponse& response, const qb::ServersResult& servers) {
  auto prefs = std::make_shared<qb::MemoryPreferences>();
  prefs->apply(qb::PrefsBatch().set("serverDirectory", response.body).set("accountCache", response.body));
  qb::ServerDirectoryStore directories(prefs);
  (void)directories.load();
  (void)qb::SettingsStore(prefs, std::nullopt).loadAccountCache();
  if (const auto* ok = std::get_if<qb::ServersOk>(&servers)) {
    directories.save(ok->directory);
    const auto back = directories.load();
    if (!back || !(*back == ok->directory)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static constexpr int kStatuses[] = {200, 200, 200, 403, 407, 500, 201, 401, 422, 429, 400, 404,
                                      411, 413, 415, 402, 503, 302, 204, 499, 200, 201, 422, 429};
  constexpr std::size_t kStatusCount = sizeof(kStatuses) / sizeof(kStatuses[0]);
  qb::HttpResponse response;
  response.status = kStatuses[(data[0] & 0x7f) % kStatusCount];
  response.reason = "Reason";
  if (data[0] & 0x80) response.headers.emplace_back("Proxy-Authenticate", "Basic");
  // The second byte picks a retry-after header: none, a number, a negative
  // or a text.
  static constexpr const char* kRetryAfter[] = {nullptr, "3600", "-5", "soon", "99999999999999999999", ""};
  if (const char* retry = kRetryAfter[data[1] % 6]) response.headers.emplace_back("Retry-After", retry);
  response.body.assign(reinterpret_cast<const char*>(data + 2), size - 2);

  const qb::AccountInfo::Time at{std::chrono::microseconds(1'772'359'200'123'456)};
  auto login = qb::AccountApi::loginResultOf(response, at);
  const auto servers =
      qb::AccountApi::serversResultOf(response, std::chrono::time_point_cast<std::chrono::milliseconds>(at));
  writeAnswers(response);
  storedForms(response, servers);

  if (auto* ok = std::get_if<qb::LoginOk>(&login)) {
    // The cache as written must read back, through its text form as stored.
    auto text = qb::json::write(ok->account.toJson());
    auto back = qb::AccountInfo::fromJson(boost::json::parse(text).as_object());
    if (back.checkedAt != at || back.features != ok->account.features ||
        back.sessions != ok->account.sessions || back.expirationRaw != ok->account.expirationRaw ||
        back.supportUpload != ok->account.supportUpload)
      std::abort();
  }
  // Any JSON object as a cache: it reads or is refused with its own error;
  // as an upload answer, a receipt is read or refused.
  boost::system::error_code ec;
  auto v = boost::json::parse(response.body, ec);
  if (!ec && v.is_object()) {
    try {
      qb::AccountInfo::fromJson(v.as_object());
    } catch (const qb::AccountCacheError&) {
    }
    if (auto receipt = qb::SupportUploadReceipt::fromApi(v.as_object());
        receipt && !qb::SupportUploadReceipt::isReference(receipt->reference))
      std::abort();
  }
  return 0;
}
