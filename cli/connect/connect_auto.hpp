#pragma once

// `quillbarrow connect` where the helper walks Automatic plans itself: the
// plan built from the server directory, the small state kept beside it
// ("cli-auto.json": the helper's account scope, the speed policy and the
// place reached in the helper's journal), and the road that sends the plan
// and follows the helper's walk.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "qb_core/auto/auto_capabilities.hpp"
#include "qb_core/auto/auto_observation.hpp"
#include "qb_core/auto/speed_policy.hpp"
#include "qb_core/connection/auto_connect_plan.hpp"
#include "qb_core/engine/vpn_status.hpp"

namespace qb::helper {
class HelperClient;
}

namespace qb::cli {

struct ConnectRun;

struct CliAutoState {
  std::optional<std::string> user;  // the helper's account scope for the user
  std::optional<SpeedPolicySnapshot> speedPolicy;
  std::optional<AutoJournalCursor> cursor;

  // {"schema":1,"user":...,"speedPolicy":...,"cursor":...}, absent values left out.
  std::string encode() const;
  // Anything unreadable gives the empty state.
  static CliAutoState decode(const std::optional<std::string>& text);
  // The same scope keeps the cursor and merges the policy; another starts over.
  CliAutoState afterLogin(const std::string& scope, const std::optional<SpeedPolicySnapshot>& policy) const;
  CliAutoState withCursor(std::optional<AutoJournalCursor> next) const;
  bool operator==(const CliAutoState&) const = default;
};

// Nothing when the helper took the plan; fails with exit 8 otherwise.
void checkPlanReply(const boost::json::value& answer, const AutoPlanV1& plan);

// The first report line of a connected plan, by the lane it came up on.
std::optional<std::string> planConnectedLine(const VpnStatus& status, const std::optional<AutoEvent>& event,
                                             const VpnServer& primary);

// Reads at most five pages of the helper's journal from the cursor; the
// cursor after the last entry read (the given one when nothing was read).
boost::asio::awaitable<std::optional<AutoJournalCursor>> readJournal(
    std::shared_ptr<helper::HelperClient> link, std::optional<AutoJournalCursor> cursor);

// The Automatic road of one connect run; `timeoutSec` is none unless the
// user gave one.
boost::asio::awaitable<int> runAutoPlan(ConnectRun& run, AutoCapsV1 planCaps, std::optional<int> timeoutSec);

}  // namespace qb::cli
