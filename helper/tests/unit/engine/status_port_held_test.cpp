/*
 * Checks the life of one fact in the status publisher: noted while connected, it appears in the
 * status map, and a status of another state drops it. The map depends both on the stored fact and
 * on the state of the status passed in.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "helper/engine/status_publisher.hpp"
#include "helper/testing/log_capture.hpp"

namespace qb::helper {
namespace {

VpnStatus portHeldStatusOf(VpnState state) {
  VpnStatus s;
  s.state = state;
  if (state != VpnState::disconnected) s.serverId = "buc-1";
  return s;
}

// Who holds the client's management port is shown while connected, and
// forgotten once the session is no longer connected.
TEST(StatusPortHeld, TheHolderIsShownWhileConnectedAndDroppedAfter) {
  boost::asio::io_context io;
  testing::LogCapture capture;
  StatusPublisher publisher{io.get_executor(), capture.log(), [] { return 0; }};
  publisher.emit(portHeldStatusOf(VpnState::connecting));
  publisher.emit(portHeldStatusOf(VpnState::connected));
  const std::string held =
      "the management port is not the VPN client's: port 9930 is held by a process of uid 65534";
  publisher.noteManagementPortHeld(held);
  auto map = publisher.statusMap(publisher.last(), {});
  ASSERT_TRUE(map.contains("managementPortHeld"));
  EXPECT_EQ(map.at("managementPortHeld"), boost::json::value(held));
  // Nothing was emitted here, so the fact still stands; the state of the passed status alone keeps
  // the key out.
  EXPECT_FALSE(
      publisher.statusMap(portHeldStatusOf(VpnState::reconnecting), {}).contains("managementPortHeld"));

  publisher.emit(portHeldStatusOf(VpnState::reconnecting));
  EXPECT_FALSE(publisher.facts().managementPortHeld);
  publisher.noteManagementPortHeld(std::nullopt);
  // Connected again without a new note: the old holder must not come back.
  publisher.emit(portHeldStatusOf(VpnState::connected));
  EXPECT_FALSE(publisher.statusMap(publisher.last(), {}).contains("managementPortHeld"));
}

}  // namespace
}  // namespace qb::helper
