#pragma once

// The text of a proxy check's verdict, shared by the proxy sheet, the login
// page and the status texts; empty for a passed check.

#include <string_view>

#include "app/l10n/app_localizations.hpp"
#include "qb_core/net/proxy_check.hpp"

namespace qb::app {

inline std::string_view proxyCheckMessage(const AppLocalizations& texts, ProxyCheck check) {
  switch (check) {
    case ProxyCheck::authRequired:
      return texts.text("proxyAuthRejected");
    case ProxyCheck::noInternet:
      return texts.text("proxyNoInternet");
    case ProxyCheck::unreachable:
      return texts.text("proxyNoAnswer");
    case ProxyCheck::ok:
      break;
  }
  return {};
}

}  // namespace qb::app
