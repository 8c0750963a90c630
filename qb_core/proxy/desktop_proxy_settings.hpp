#pragma once

// The proxy settings of the Linux desktop's formats: GNOME's gsettings
// listing, KDE's kioslaverc, Firefox's prefs.js and the managed policy JSON
// of the Chrome family. Pure parsers that never throw; what they cannot read
// gives the empty hints.

#include <boost/json/object.hpp>
#include <cstdint>
#include <string_view>

#include "qb_core/proxy/proxy_candidate.hpp"

namespace qb {

// `gsettings list-recursively org.gnome.system.proxy`.
struct GnomeProxySettings : ProxyHints {
  static GnomeProxySettings parse(std::string_view text);
};

// KDE's "kioslaverc", section "[Proxy Settings]".
struct KdeProxySettings : ProxyHints {
  // The raw ProxyType (0 when absent or not a number); 4 defers to the
  // proxy environment variables.
  std::int64_t proxyType = 0;
  static KdeProxySettings parse(std::string_view text);
};

// One Firefox profile's "prefs.js".
struct FirefoxProxySettings : ProxyHints {
  static FirefoxProxySettings parse(std::string_view text);
};

// A Chrome, Chromium or Edge managed policy file.
struct ChromeProxyPolicy : ProxyHints {
  static ChromeProxyPolicy fromJsonText(std::string_view text);
  static ChromeProxyPolicy fromJson(const boost::json::object& map);
};

}  // namespace qb
