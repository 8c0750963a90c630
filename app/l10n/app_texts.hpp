#pragma once

// Every text the app shows, in English and Romanian: one row per key. Each
// screen adds the rows of its own texts here; a name in braces ({detail})
// marks a value put in at that place.

#include <cstddef>
#include <iterator>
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
    // The main buttons of the login and the main screen.
    {"loginSubmit", "Log in", "Autentificare"},
    {"connectLabelConnect", "Connect", "Conectează"},
    // The live session's lane notes in the status block.
    {"laneNoteUdpNotStarted",
     "UDP acceleration was asked for and did not start. The connection runs without it.",
     "Accelerarea UDP a fost cerută și nu a pornit. Conexiunea merge fără ea."},
    {"laneNoteUdpUnsupported", "UDP acceleration is not supported on this connection type in this version.",
     "Accelerarea UDP nu este suportată pe acest tip de conexiune în această versiune."},
    {"laneNoteCompression", "Compression costs speed on this connection.",
     "Compresia încetinește această conexiune."},
    {"laneNoteHalfBelowFour", "Half duplex with fewer than 4 connections, as set. Automatic would use 4.",
     "Half duplex cu mai puțin de 4 conexiuni, cum ai setat. Automaticul ar folosi 4."},
    // The widget kit: the integer field, the sign-up dial, the busy spinner.
    {"intFieldNotAvailable", "Not available on this device yet.",
     "Încă nu este disponibil pe acest dispozitiv."},
    {"intFieldAllowed", "Allowed: {min}–{max}", "Permis: {min}–{max}"},
    {"onbDialLabel", "Sign-up progress", "Progres înregistrare"},
    {"busyWorking", "Working…", "Se procesează…"},
};

inline constexpr std::size_t kNoTextRow = ~std::size_t{0};

// The index of a key's row, or kNoTextRow. Usable at compile time (an index,
// not a pointer: GCC's sanitizers make a pointer test non-constant).
constexpr std::size_t findTextRow(std::string_view key) {
  for (std::size_t i = 0; i < std::size(kAppTexts); ++i)
    if (kAppTexts[i].key == key) return i;
  return kNoTextRow;
}

// A key that names a row: a key missing from the table fails the build at
// the place that asks for it.
class TextKey {
 public:
  consteval TextKey(const char* key) : _index(findTextRow(key)) {  // NOLINT(google-explicit-constructor)
    if (_index == kNoTextRow) throw "no such text key";
  }
  constexpr const TextRow& row() const { return kAppTexts[_index]; }

 private:
  std::size_t _index;
};

}  // namespace qb::app
