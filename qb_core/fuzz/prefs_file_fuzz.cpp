// Arbitrary preferences files (a user or another program can write one)
// through the guard's health check, the store's reader, the typed settings
// and the small stores. Nothing may escape as an exception; a file the guard
// calls healthy must open, and the store's own text of it must read back the
// same.

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "qb_core/settings/diagnostics_store.hpp"
#include "qb_core/settings/endpoint_memory_store.hpp"
#include "qb_core/settings/prefs_guard.hpp"
#include "qb_core/settings/server_directory_store.hpp"
#include "qb_core/settings/settings_store.hpp"
#include "qb_core/settings/size_seed_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto problem = qb::prefsJsonProblem(bytes);
  std::shared_ptr<qb::MemoryPreferences> prefs;
  try {
    prefs = std::make_shared<qb::MemoryPreferences>(qb::parsePrefsFile(bytes));
  } catch (const qb::PrefsFormatError&) {
    if (!problem) std::abort();  // healthy by the guard, refused by the store
    return 0;
  }
  // What the store writes reads back as the same values.
  const std::string text = qb::prefsFileText(*prefs);
  const auto again = qb::parsePrefsFile(text);
  if (again.keys() != prefs->keys()) std::abort();
  for (const auto& key : prefs->keys()) {
    if (again.get(key) != prefs->get(key)) std::abort();
  }
  if (qb::prefsJsonProblem(text) && !problem) std::abort();

  const auto now = *qb::parseIsoTime("2026-06-01T12:00:00Z");
  qb::SettingsStore store(prefs, std::nullopt);
  const auto settings = store.load();
  (void)settings.allowedPorts();
  (void)settings.allowedTransports();
  (void)store.loadAccountCache();
  (void)store.privacyAccepted();
  (void)qb::DiagnosticsStore(prefs).load();
  (void)qb::ServerDirectoryStore(prefs).load();
  qb::SizeSeedStore seeds(prefs, [now] { return now; });
  (void)seeds.cache();
  boost::asio::io_context io;
  qb::EndpointMemoryStore memory(
      prefs, io.get_executor(), [&] { return std::optional<int>(1380); }, [now] { return now; });
  (void)memory.memory();
  // Saving what was loaded must work on any input.
  store.save(settings);
  seeds.save();
  memory.flush();
  if (store.load() != settings) std::abort();
  return 0;
}
