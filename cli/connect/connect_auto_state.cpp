/*
 * Holds the pieces around an Automatic plan that need no run: the stored state, the verdict on the
 * helper's reply, the wording of the connected line and the walk through the helper's journal. A
 * run decodes the stored text, applies afterLogin(), reads the journal from the resulting cursor
 * and encodes the state with the new one. That order matters, because afterLogin() drops a cursor
 * that belongs to another account scope before it can be used.
 */
#include <boost/json/parse.hpp>

#include "cli/connect/connect_auto.hpp"
#include "cli/print/status_output.hpp"
#include "cli/shell/cli_failure.hpp"
#include "cli/shell/exit_codes.hpp"
#include "helper/client/helper_client.hpp"
#include "qb_core/auto/auto_events.hpp"
#include "qb_core/util/json_read.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb::cli {

namespace {

// Together with the page size this bounds one run to 500 entries; the saved cursor lets the next
// run go on from there.
constexpr int kJournalPages = 5;
constexpr std::int64_t kJournalPageSize = 100;

// An empty port drops the bracket: "A", "UDP" and "443" give "Connected to A over UDP (port
// 443).", and without the port the sentence ends after UDP.
std::string overLine(const std::string& name, const std::string& how, const std::string& port) {
  return "Connected to " + name + " over " + how + (port.empty() ? "" : " (port " + port + ")") + ".";
}

std::string portText(const std::optional<std::int64_t>& port) {
  return port ? std::to_string(*port) : std::string();
}

}  // namespace

std::string CliAutoState::encode() const {
  boost::json::object o;
  o["schema"] = 1;
  if (user) o["user"] = *user;
  if (speedPolicy) o["speedPolicy"] = speedPolicy->toMap();
  if (cursor) o["cursor"] = cursor->toMap();
  return json::write(o);
}

CliAutoState CliAutoState::decode(const std::optional<std::string>& text) {
  if (!text) return {};
  try {
    boost::json::error_code ec;
    auto v = boost::json::parse(*text, ec);
    const auto* o = ec ? nullptr : v.if_object();
    if (!o) return {};
    const auto* schema = json::get(*o, "schema");
    // A missing schema, another number or another type discards the whole text, so fields of an
    // unknown layout are not read.
    if (!schema || !schema->is_int64() || schema->get_int64() != 1) return {};
    CliAutoState s;
    // A user of the wrong type is skipped alone, and the other fields are still read.
    if (const auto* u = json::get(*o, "user"); u && u->is_string()) s.user = std::string(u->get_string());
    if (const auto* p = json::get(*o, "speedPolicy")) s.speedPolicy = SpeedPolicySnapshot::fromApi(*p);
    if (const auto* c = json::get(*o, "cursor")) s.cursor = AutoJournalCursor::fromMap(*c);
    return s;
  } catch (const std::exception&) {
    // An exception from any field gives the empty state, not the part read so far.
    return {};
  }
}

CliAutoState CliAutoState::afterLogin(const std::string& scope,
                                      const std::optional<SpeedPolicySnapshot>& policy) const {
  // A state without a user never equals a scope, so a first login takes the second path and starts
  // with no cursor.
  if (user == scope) return CliAutoState{user, SpeedPolicySnapshot::merge(speedPolicy, policy), cursor};
  return CliAutoState{scope, policy, std::nullopt};
}

CliAutoState CliAutoState::withCursor(std::optional<AutoJournalCursor> next) const {
  CliAutoState s = *this;
  s.cursor = std::move(next);
  return s;
}

// The reply is parsed against this plan's id and has three outcomes: accepted returns, rejected
// fails with the helper's reason, and anything else is taken as a helper that does not know plans.
void checkPlanReply(const boost::json::value& answer, const AutoPlanV1& plan) {
  auto reply = AutoConnectReply::parse(answer, plan.planId);
  if (std::holds_alternative<AutoAccepted>(reply)) return;
  if (const auto* rejected = std::get_if<AutoRejected>(&reply))
    throw CliFailure(kExitEngine, "the VPN service refused the connection plan (" + rejected->reason + ")",
                     rejected->reason == "engine_too_old" ? "engine_incompatible" : "plan_rejected");
  throw CliFailure(kExitEngine, "the VPN service did not take the connection plan; update Quillbarrow",
                   "engine_incompatible");
}

std::optional<std::string> planConnectedLine(const VpnStatus& status, const std::optional<AutoEvent>& event,
                                             const VpnServer& primary) {
  // The server is looked up by the event first, then by the status, and the plan's primary stands
  // in when neither id is known.
  std::optional<VpnServer> server;
  if (event && event->serverId) server = serverById(event->serverId);
  if (!server) server = serverById(status.serverId);
  const VpnServer& s = server ? *server : primary;
  const std::string name = s.label.empty() ? s.id : s.label;
  const std::string hostLine =
      "Connected to " + name + " (" + s.host + ":" + std::to_string(primary.port) + ").";
  // With no lane to go by, the status's transport picks the wording, and an unlisted or absent
  // transport gets the host line.
  if (!event || !event->lane) {
    const std::string transport = status.transport.value_or("");
    if (transport == "udp") return overLine(name, "UDP", portText(status.rudpPort));
    if (transport == "dns") return overLine(name, "DNS", "");
    if (transport == "icmp") return overLine(name, "ICMP", "");
    if (transport == "cdnws") return overLine(name, "WSS CDN", portText(status.cdnPort));
    return hostLine;
  }
  switch (*event->lane) {
    case AutoLane::restrictedRudp:
      // The port in the event wins, as it belongs to the attempt that connected; the status is
      // asked when the event has none.
      return overLine(name, "UDP", portText(event->port ? event->port : status.rudpPort));
    case AutoLane::restrictedDns:
      return overLine(name, "DNS", "");
    case AutoLane::restrictedIcmp:
      return overLine(name, "ICMP", "");
    case AutoLane::cdnWss:
      return overLine(name, "WSS CDN", portText(status.cdnPort));
    case AutoLane::tcpPrimary:
    case AutoLane::tcpOtherPorts:
      break;
  }
  // For the TCP lanes the address and port actually dialled are preferred, since they can differ
  // from the server's host and the primary port.
  const std::string host = event->dial ? *event->dial : s.host;
  const std::string port = event->port ? std::to_string(*event->port) : std::to_string(primary.port);
  return "Connected to " + name + " (" + host + ":" + port + ").";
}

boost::asio::awaitable<std::optional<AutoJournalCursor>> readJournal(
    std::shared_ptr<helper::HelperClient> link, std::optional<AutoJournalCursor> cursor) {
  for (int page = 0; page < kJournalPages; ++page) {
    boost::json::object params;
    if (cursor) params["cursor"] = cursor->toMap();
    params["limit"] = kJournalPageSize;
    std::optional<AutoJournalPage> read;
    try {
      read = AutoJournalPage::fromMap(co_await link->call("autoJournal", std::move(params)));
    } catch (const std::exception&) {
      // A failed page ends the reading without an error, and the cursor keeps the last entry of
      // the pages before it.
      break;
    }
    if (!read || read->entries.empty()) break;
    const auto& last = read->entries.back();
    // Moved before the check for more pages, so the last page counts as read too.
    cursor = AutoJournalCursor{last.hostEpoch, last.seq};
    if (!read->more) break;
  }
  co_return cursor;
}

}  // namespace qb::cli
