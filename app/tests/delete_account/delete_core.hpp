#pragma once

// What the deletion page's tests add to the account pages' core side (the
// stand-in, the real write API and core calls, the stored credentials): the
// service's answers to the two calls, and a form field of a request.

#include <boost/url/params_view.hpp>
#include <exception>
#include <optional>
#include <string>

#include "app/tests/account_pages_qt/account_core.hpp"

namespace qb::app::testing {

inline std::string deleteAnswerOk(const std::string& body) {
  return qb::testing::HttpsStandIn::answer(200, "OK", body);
}
inline std::string deleteAnswerRefused(int status, const std::string& code) {
  return qb::testing::HttpsStandIn::answer(status, "Refused", R"({"type":"error","error":")" + code + "\"}");
}

// A form body's field, decoded ("+" is a blank); none when it is not there
// or the body is no form.
inline std::optional<std::string> deleteFormField(const std::string& body, const std::string& name) {
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  try {
    for (const auto& param : boost::urls::params_view(body, options))
      if (param.key == name) return param.value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace qb::app::testing
