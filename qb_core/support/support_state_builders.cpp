/*
 * Builds the state parts of a diagnostics package, one coroutine per source. supportStateBuilders
 * moves the inputs into one shared const block that each builder holds on to, so the builders can
 * run after the caller's own copy is gone. A builder returns JSON when run; a known absence leaves
 * it as SupportStateAbsent, an input that is not wired as a logic_error, and errors thrown by the
 * inputs pass through uncaught.
 */
#include "qb_core/support/support_state_builders.hpp"

#include <algorithm>
#include <stdexcept>

#include "qb_core/settings/diagnostics_store.hpp"
#include "qb_core/stats/interface_names.hpp"
#include "qb_core/stats/network_fingerprint.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// Returns the input itself, not a copy; the reference stays good across a wait because the calling
// coroutine holds the shared inputs. Works for anything testable as a bool, here the functions and
// the engine pointer.
template <class F>
const F& wired(const F& input, const char* what) {
  if (!input) throw std::logic_error(std::string("support state: no ") + what);
  return input;
}

// Empty parts are skipped: "en0,,en1" gives en0 and en1, and an empty text gives no names. Moving
// comma to the end when none is found lets the last part go the same way as the others; start then
// passes the size and the loop stops.
std::vector<std::string> splitNames(const std::string& joined) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t comma = joined.find(',', start);
    if (comma == std::string::npos) comma = joined.size();
    if (comma > start) names.push_back(joined.substr(start, comma - start));
    start = comma + 1;
  }
  return names;
}

asio::awaitable<SupportStateResult> historyState(std::shared_ptr<const SupportStateInputs> in) {
  auto entries = co_await wired(in->loadHistory, "history")();
  const auto history = supportHistoryJson(entries);
  co_return json::value(json::array(history.begin(), history.end()));
}

// No host link means the source does not apply, while a link that yields no first page becomes
// notRunning inside supportJournalState.
asio::awaitable<SupportStateResult> journalState(std::shared_ptr<const SupportStateInputs> in) {
  if (!in->autoHost) throw SupportStateAbsent(SupportMissingReason::notApplicable);
  auto host = in->autoHost;
  SupportJournalReader reader =
      [host](std::optional<AutoJournalCursor> after) -> asio::awaitable<std::optional<SupportJournalPage>> {
    auto page = co_await host->journal(std::move(after));
    if (!page) co_return std::nullopt;
    // Pages from the host link are marked as not from the App Group, so this state carries no App
    // Group note.
    co_return SupportJournalPage{std::move(*page), false};
  };
  co_return co_await supportJournalState(std::move(reader));
}

asio::awaitable<SupportStateResult> intentState(std::shared_ptr<const SupportStateInputs> in) {
  if (!in->autoHost) throw SupportStateAbsent(SupportMissingReason::notApplicable);
  auto intent = co_await in->autoHost->currentIntent();
  // There is a link but no intent to show, which is reported differently from having no link at
  // all.
  if (!intent) throw SupportStateAbsent(SupportMissingReason::notRunning);
  co_return json::value(intent->toMap());
}

asio::awaitable<SupportStateResult> ledgerState(std::shared_ptr<const SupportStateInputs> in) {
  auto now = wired(in->now, "clock")();
  co_return co_await wired(in->loadLedger, "ledger")(now);
}

asio::awaitable<SupportStateResult> settingsState(std::shared_ptr<const SupportStateInputs> in) {
  auto settings = co_await wired(in->loadSettings, "settings")();
  co_return json::value(supportSettingsJson(settings, supportVariantIsDesktop(in->variant)));
}

asio::awaitable<SupportStateResult> deviceState(std::shared_ptr<const SupportStateInputs> in) {
  json::object map;
  map["device_id"] = in->device.deviceId;
  map["form"] = supportFormOf(in->device.form, in->variant, in->television);
  map["model"] = in->device.model;
  map["os_version"] = in->device.osVersion;
  map["install"] = in->device.install;
  map["locale"] = wired(in->locale, "locale")();
  map["utc_offset_min"] = supportUtcOffsetMinutes(wired(in->now, "clock")());
  co_return json::value(std::move(map));
}

asio::awaitable<SupportStateResult> networkState(std::shared_ptr<const SupportStateInputs> in) {
  auto settings = co_await wired(in->loadSettings, "settings")();
  auto names = splitNames(co_await wired(in->interfaceSet, "interface set")());
  json::object map;
  map["transport"] =
      names.empty() ? std::string("unknown") : std::string(valueName(classifyTransport(names)));
  json::array kinds;
  std::vector<std::string_view> seen;
  for (const auto& name : names) {
    // Each name is classified alone, so a mixed set lists every kind once, in order of first
    // appearance; the transport above is judged from the whole set.
    std::vector<std::string> one{name};
    auto kind = valueName(classifyTransport(one));
    if (std::find(seen.begin(), seen.end(), kind) != seen.end()) continue;
    seen.push_back(kind);
    kinds.push_back(json::value(kind));
  }
  map["interface_kinds"] = std::move(kinds);
  map["proxy_mode"] = supportProxyMode(settings, supportVariantIsDesktop(in->variant));
  auto link = co_await wired(in->linkState, "link monitor")();
  // Copied last, so a link monitor key equal to one set above replaces it.
  for (const auto& entry : link) map[entry.key()] = entry.value();
  co_return json::value(std::move(map));
}

asio::awaitable<SupportStateResult> statusState(std::shared_ptr<const SupportStateInputs> in) {
  auto engine = wired(in->engine, "engine");
  VpnStatus status = co_await engine->currentStatus();
  CapabilitySet caps = co_await engine->capabilities();
  std::vector<std::string> names(caps.begin(), caps.end());
  // Sorted so the list does not depend on the set's own order.
  std::sort(names.begin(), names.end());
  json::array list;
  for (const auto& name : names) list.push_back(json::value(name));
  json::object map;
  map["status"] = status.toMap();
  map["capabilities"] = std::move(list);
  co_return json::value(std::move(map));
}

asio::awaitable<SupportStateResult> versionsState(std::shared_ptr<const SupportStateInputs> in) {
  SupportAppInfo app = supportAppInfoOf(in->variant);
  json::object map;
  map["app_version"] = app.version;
  map["app_build"] = app.build;
  map["dist"] = app.dist;
  map["variant"] = supportVariantWire(in->variant);
  map["os"] = supportVariantOs(in->variant);
  map["os_version"] = in->device.osVersion;
  map["engine"] = in->engineName;
  co_return json::value(std::move(map));
}

}  // namespace

SupportStateBuilders supportStateBuilders(SupportStateInputs inputs) {
  auto in = std::make_shared<const SupportStateInputs>(std::move(inputs));
  using Build = asio::awaitable<SupportStateResult> (*)(std::shared_ptr<const SupportStateInputs>);
  const std::pair<const char*, Build> rows[] = {
      {"history", historyState},    {"auto-journal", journalState}, {"auto-intent", intentState},
      {"auto-ledger", ledgerState}, {"settings", settingsState},    {"device", deviceState},
      {"network", networkState},    {"status", statusState},        {"versions", versionsState},
  };
  SupportStateBuilders builders;
  // The lambda is a plain function that passes the shared inputs to the coroutine as a parameter,
  // so the coroutine's frame owns them even if the lambda is destroyed first. build is copied
  // because rows ends with this call.
  for (const auto& [id, build] : rows) builders.emplace_back(id, [in, build = build] { return build(in); });
  return builders;
}

}  // namespace qb
