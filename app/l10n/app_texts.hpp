#pragma once

// Every text the app shows, in English and Romanian: one row per key. Each
// screen adds the rows of its own texts here; a name in braces ({detail})
// marks a value put in at that place.

#include <string_view>

namespace qb::app {

struct TextRow {
  std::string_view key;
  std::string_view en;
  std::string_view ro;
};

inline constexpr TextRow kAppTexts[] = {
    // The tray menu.
    {"openApp", "Open Quillbarrow VPN", "Deschide Quillbarrow VPN"},
    {"quickPanel", "Quick panel", "Panou rapid"},
    {"disconnect", "Disconnect", "Deconectează"},
    {"connect", "Connect", "Conectează"},
    {"logInToConnect", "Log in to connect", "Autentifică-te pentru a te conecta"},
    {"trayServer", "Server", "Server"},
    {"serverAutomaticBest", "Automatic (best available)", "Automat (cea mai bună variantă)"},
    {"quit", "Quit", "Ieșire"},
};

// The row of a key, or null. Usable at compile time.
constexpr const TextRow* findTextRow(std::string_view key) {
  for (const auto& row : kAppTexts)
    if (row.key == key) return &row;
  return nullptr;
}

// A key that names a row: a key missing from the table fails the build at
// the place that asks for it.
class TextKey {
 public:
  consteval TextKey(const char* key) : _row(findTextRow(key)) {  // NOLINT(google-explicit-constructor)
    if (!_row) throw "no such text key";
  }
  constexpr const TextRow& row() const { return *_row; }

 private:
  const TextRow* _row;
};

}  // namespace qb::app
