#pragma once

// The licence notices the licence page shows, and the service's public web
// pages the app opens. Plain C++.

#include <string>
#include <string_view>
#include <vector>

namespace qb::app {

struct LicenseEntry {
  std::string package;
  // Line breaks are kept as written.
  std::string text;
};

// The app's licence list: filled once at start-up, read by the licence page.
class LicenseRegistry {
 public:
  void add(LicenseEntry entry) { _entries.push_back(std::move(entry)); }
  const std::vector<LicenseEntry>& entries() const noexcept { return _entries; }

 private:
  std::vector<LicenseEntry> _entries;
};

// The process's one list.
LicenseRegistry& appLicenses();

// Adds the notices of the programs the app ships with, in order: the
// SoftEther VPN client, then zlib 1.3.1 with its licence in full.
void registerLicenses(LicenseRegistry& registry);

// The pages at the web site's origin: "/", a slug for the language (the
// Romanian one only for exactly "ro") and a closing "/".
std::string privacyPolicyUri(std::string_view language);
std::string termsUri(std::string_view language);

}  // namespace qb::app
