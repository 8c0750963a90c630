/*
 * Keeps the `ip` rules and the routing table of the lanes in step with the record held by the
 * store. Routing first finishes any recovery or pending cleanup, then drops rules that are no
 * longer wanted, saves the record, fills the table and adds the new rules. Removal masks the
 * table, deletes the recorded rules, flushes the table and saves what is still to be done. The
 * record has to name a rule before `ip` is asked to make it, because cleanup deletes just the
 * rules it finds there.
 */
#include "helper/platform/linux/net/lane_routes.hpp"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "helper/platform/linux/net/host_commands.hpp"
#include "helper/platform/linux/net/host_route_pins.hpp"
#include "helper/platform/linux/net/ip_output.hpp"
#include "qb_core/util/json_read.hpp"
#include "qb_core/util/redactor.hpp"

namespace qb::helper {

namespace fs = std::filesystem;

namespace {

// The same texts go into the commands and are compared with the output of `ip rule show`, so rules
// made here are recognised after a restart.
const std::string kTable = std::to_string(LaneRoutes::kLaneTable);
const std::string kPreference = std::to_string(LaneRoutes::kLanePreference);

// An address of `ip rule show`, printed bare or with "/32" for a host.
std::optional<std::string> ruleHost(const std::string& text) {
  auto slash = text.find('/');
  std::string address = text.substr(0, slash);
  // Any other prefix, such as "/24", covers more than one host and cannot be a lane rule.
  if (slash != std::string::npos && text.substr(slash) != "/32") return std::nullopt;
  if (!isIpv4Address(address)) return std::nullopt;
  return address;
}

// The lane rule of one `ip -4 rule show` line:
// "5100:<ws>from <source><ws>to <destination><ws>lookup 28100[<ws>...]".
std::optional<std::string> laneRuleOfLine(const std::string& line) {
  // The words at even positions 2 and 4 are the two hosts: "from S to D" with the right preference
  // and table gives the key "S>D", the form in which the record keeps rules.
  auto w = splitWords(line);
  if (w.size() < 7 || w[0] != kPreference + ":" || w[1] != "from" || w[3] != "to" || w[5] != "lookup" ||
      w[6] != kTable) {
    return std::nullopt;
  }
  auto source = ruleHost(w[2]);
  auto destination = ruleHost(w[4]);
  if (!source || !destination) return std::nullopt;
  return *source + ">" + *destination;
}

// The texts stored under `key`; a missing key is an empty list, anything but
// an array of strings makes the file unreadable.
std::vector<std::string> storedTexts(const boost::json::object& record, std::string_view key) {
  std::vector<std::string> out;
  const auto* value = qb::json::get(record, key);
  if (!value) return out;
  const auto* list = qb::json::readArray(value);
  if (!list) throw std::runtime_error("\"" + std::string(key) + "\" is not an array of strings");
  for (const auto& entry : *list) {
    auto text = qb::json::readString(&entry);
    // One wrong entry rejects the whole list. Recovery catches the error, logs it and goes on with
    // the keys it has collected by then.
    if (!text) throw std::runtime_error("\"" + std::string(key) + "\" is not an array of strings");
    out.push_back(std::move(*text));
  }
  return out;
}

boost::json::object readRecordFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  boost::system::error_code ec;
  auto value = boost::json::parse(text.str(), ec);
  if (ec) throw std::runtime_error("not JSON: " + ec.message());
  if (!value.is_object()) throw std::runtime_error("not a JSON object");
  return std::move(value.as_object());
}

}  // namespace

std::optional<std::pair<std::string, std::string>> laneKeyParts(std::string_view key) {
  auto mark = key.find('>');
  // Exactly one '>' is accepted: "a>b>c" is refused rather than split at a guess.
  if (mark == std::string_view::npos || key.find('>', mark + 1) != std::string_view::npos)
    return std::nullopt;
  auto source = key.substr(0, mark);
  auto destination = key.substr(mark + 1);
  if (!isIpv4Address(source) || !isIpv4Address(destination)) return std::nullopt;
  return std::pair{std::string(source), std::string(destination)};
}

LaneRoutes::LaneRoutes(CommandRunner& runner, const LinuxPaths& paths, HostChangeStore& store, Log log)
    : _runner(runner), _paths(paths), _store(store), _log(std::move(log)) {}

// Changes one rule on the host and, when that succeeds, the record in memory. Saving is left to
// the callers, which handle several rules per save.
boost::asio::awaitable<bool> LaneRoutes::_rule(std::string operation, std::string key) {
  auto parts = laneKeyParts(key);
  if (!parts) {
    // Such a key never reached `ip`, so no rule of it can exist.
    if (operation == "del") {
      _store.record().laneRules.erase(key);
      co_return true;
    }
    co_return false;
  }
  std::vector<std::string> args{
      "rule",   operation, "from", parts->first + "/32", "to", parts->second + "/32",
      "lookup", kTable,    "pref", kPreference};
  auto result = co_await runIp(_runner, std::move(args));
  // `ip` reports a missing rule with this text. The wanted state is reached then, so the key
  // leaves the record as after a real deletion.
  bool gone = operation == "del" &&
              boost::algorithm::to_lower_copy(result.errorOutput).find("no such file or directory") !=
                  std::string::npos;
  if (!result.ok() && !gone) co_return false;
  if (operation == "add") {
    _store.record().laneRules.insert(key);
  } else {
    _store.record().laneRules.erase(key);
  }
  co_return true;
}

boost::asio::awaitable<void> LaneRoutes::_unrouteAfterFailure() {
  try {
    co_await unrouteDials();
  } catch (const std::exception&) {
    // laneCleanupPending stays set: the next routing cleans up first.
  }
}

boost::asio::awaitable<std::string> LaneRoutes::routeDials(std::set<std::string> destinations,
                                                           PhysicalRoute route) {
  if (!_recovered) co_await recoverAfterCrash();
  // A cleanup that fails again throws here, so no new rules are put on top of old ones.
  if (_store.record().laneCleanupPending) co_await unrouteDials();

  std::vector<std::string> addrArgs{"-4", "-o", "addr", "show", "dev", route.device, "scope", "global"};
  auto addresses = co_await runIp(_runner, std::move(addrArgs));
  std::optional<std::string> source;
  if (addresses.ok()) source = parsePrimaryAddress(addresses.output);
  if (!source) {
    co_await _unrouteAfterFailure();
    throw std::runtime_error("no physical source address on " + route.device + " for WSS CDN lane");
  }

  // The source is part of the key: when the physical address changes, each old key differs from
  // the wanted ones and its rule counts as stale, even for the same destination.
  OrderedTextSet wanted;
  for (const auto& destination : destinations) wanted.insert(*source + ">" + destination);

  // Collected before anything is deleted, because `_rule` erases keys from the set being read
  // here.
  std::vector<std::string> stale;
  for (const auto& key : _store.record().laneRules.items()) {
    if (!wanted.contains(key)) stale.push_back(key);
  }
  for (const auto& key : stale) {
    bool removed = co_await _rule("del", key);
    if (!removed) {
      co_await _unrouteAfterFailure();
      throw std::runtime_error("a stale WSS CDN lane rule could not be removed");
    }
  }

  // Recorded before they are made, so that a crash from here on leaves a
  // record of every rule that may exist.
  std::vector<std::string> added;
  for (const auto& key : wanted.items()) {
    // The insertion tells whether the key is new. With A recorded and A and B wanted, `added`
    // holds B alone, and the rule of A is not made twice.
    if (_store.record().laneRules.insert(key)) added.push_back(key);
  }
  std::exception_ptr saveFailure;
  try {
    co_await _store.saveOrThrow();
  } catch (const std::exception&) {
    saveFailure = std::current_exception();
  }
  if (saveFailure) {
    // No rule has been made for these keys yet, so they leave the record again; keys recorded
    // earlier stay.
    for (const auto& key : added) _store.record().laneRules.erase(key);
    std::rethrow_exception(saveFailure);
  }

  // The table gets its route before any new rule points to it. A lookup that finds no route in a
  // table goes on to the later rules, which could lead the lane into the tunnel. Without a gateway
  // the route names the device alone.
  std::vector<std::string> tableArgs{"route", "replace", "default"};
  if (route.gateway) {
    tableArgs.push_back("via");
    tableArgs.push_back(*route.gateway);
  }
  tableArgs.insert(tableArgs.end(), {"dev", route.device, "table", kTable});
  auto table = co_await runIp(_runner, std::move(tableArgs));
  if (!table.ok()) {
    co_await _unrouteAfterFailure();
    throw std::runtime_error("WSS CDN lane route table failed: " +
                             scrubNetworkIdentity(boost::algorithm::trim_copy(table.errorOutput)));
  }

  for (const auto& key : added) {
    bool made = co_await _rule("add", key);
    if (!made) {
      // A failed `add` is treated as a rule that may exist: its key stays recorded while the
      // deletion is tried, and if that fails too, the full cleanup below tries once more.
      _store.record().laneRules.insert(key);
      co_await _rule("del", key);
      co_await _unrouteAfterFailure();
      throw std::runtime_error("a WSS CDN lane rule failed");
    }
  }
  co_return *source;
}

boost::asio::awaitable<void> LaneRoutes::unrouteDials() {
  // An `unreachable` default ends the lookup with an error, so traffic matching a remaining rule
  // is refused instead of moving on to later rules.
  std::vector<std::string> maskArgs{"route", "replace", "unreachable", "default", "table", kTable};
  bool masked = (co_await runIp(_runner, std::move(maskArgs))).ok();

  bool rulesDone = true;
  auto keys = _store.record().laneRules.items();
  for (const auto& key : keys) {
    bool removed = co_await _rule("del", key);
    // A failed removal does not end the loop; the other rules are still tried, and the failed key
    // stays recorded for the next cleanup.
    if (!removed) rulesDone = false;
  }

  std::vector<std::string> flushArgs{"route", "flush", "table", kTable};
  bool flushed = (co_await runIp(_runner, std::move(flushArgs))).ok();

  // The mask only keeps the lanes off the tunnel while the rules go.
  _store.record().laneCleanupPending = !rulesDone || !flushed;
  // Saved before the error is raised, so that the pending mark outlives this process.
  co_await _store.saveOrThrow();
  if (_store.record().laneCleanupPending) {
    auto text = [](bool done) { return std::string(done ? "true" : "false"); };
    throw std::runtime_error("WSS CDN lane cleanup failed (mask: " + text(masked) +
                             ", rules: " + text(rulesDone) + ", table: " + text(flushed) + ")");
  }
}

// Gathers lane keys from two places, the rules the host has now and the state file, and hands
// their union to unrouteDials. `_recovered` is set at the very end, so a recovery that throws is
// done again from the start at the next call.
boost::asio::awaitable<void> LaneRoutes::recoverAfterCrash() {
  if (_recovered) co_return;

  std::vector<std::string> maskArgs{"route", "replace", "unreachable", "default", "table", kTable};
  if (!(co_await runIp(_runner, std::move(maskArgs))).ok())
    throw std::runtime_error("cannot mask WSS CDN lane table during recovery");

  // Rules on the host are read as well, so they are found even when the state file is missing or
  // unreadable.
  std::vector<std::string> showArgs{"-4", "rule", "show"};
  auto shown = co_await runIp(_runner, std::move(showArgs));
  if (!shown.ok()) throw std::runtime_error("cannot inspect WSS CDN lane rules during recovery");
  std::istringstream lines(shown.output);
  for (std::string line; std::getline(lines, line);) {
    if (auto key = laneRuleOfLine(line)) _store.record().laneRules.insert(*key);
  }

  const std::string stateFile = _paths.stateFile();
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as an existing file too.
  if (fs::exists(fs::symlink_status(stateFile, ec))) {
    try {
      auto record = readRecordFile(stateFile);
      // The pins are deleted right away; the lane keys are merely collected for the cleanup below.
      for (const auto& address : storedTexts(record, "pinned")) {
        if (isIpv4Address(address)) co_await deleteHostRoutePin(_runner, address);
      }
      for (const auto& key : storedTexts(record, "laneRules")) {
        if (laneKeyParts(key)) _store.record().laneRules.insert(key);
      }
    } catch (const std::exception& e) {
      _log.warn(std::string("ignoring unreadable state file: ") + e.what());
    }
  }

  co_await unrouteDials();

  // Reached only after a full cleanup, since unrouteDials throws while anything is pending.
  if (fs::exists(fs::symlink_status(stateFile, ec))) fs::remove(stateFile);
  _recovered = true;
}

}  // namespace qb::helper
