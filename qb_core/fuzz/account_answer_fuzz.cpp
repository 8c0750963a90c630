// Arbitrary answers of the account service through the sign-in and server
// list readers, and the account record they hold through its cache form.
// The readers must turn every answer into a result value; an escaping
// exception or a cache that does not read back is a finding.

#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qb_core/account/account_api.hpp"
#include "qb_core/util/json_write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr int kStatuses[] = {200, 200, 200, 403, 407, 500};
  qb::HttpResponse response;
  response.status = kStatuses[data[0] % 6];
  response.reason = "Reason";
  if (data[0] & 0x80) response.headers.emplace_back("Proxy-Authenticate", "Basic");
  response.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);

  const qb::AccountInfo::Time at{std::chrono::microseconds(1'772'359'200'123'456)};
  auto login = qb::AccountApi::loginResultOf(response, at);
  qb::AccountApi::serversResultOf(response, std::chrono::time_point_cast<std::chrono::milliseconds>(at));

  if (auto* ok = std::get_if<qb::LoginOk>(&login)) {
    // The cache as written must read back, through its text form as stored.
    auto text = qb::json::write(ok->account.toJson());
    auto back = qb::AccountInfo::fromJson(boost::json::parse(text).as_object());
    if (back.checkedAt != at || back.features != ok->account.features ||
        back.sessions != ok->account.sessions || back.expirationRaw != ok->account.expirationRaw ||
        back.supportUpload != ok->account.supportUpload)
      std::abort();
  }
  // Any JSON object as a cache: it reads or is refused with its own error.
  boost::system::error_code ec;
  auto v = boost::json::parse(response.body, ec);
  if (!ec && v.is_object()) {
    try {
      qb::AccountInfo::fromJson(v.as_object());
    } catch (const qb::AccountCacheError&) {
    }
  }
  return 0;
}
