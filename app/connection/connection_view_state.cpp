/*
 * Turns the connect enums into text and derives the next view state from the present one by
 * applying a set of changes to a copy.
 */
#include "app/connection/connection_view_state.hpp"

namespace qb::app {

std::string_view name(ConnectOrigin origin) noexcept { return kConnectOriginNames[static_cast<int>(origin)]; }

// The value is the index into the table, so both must keep one order: serverBusy is 5 and finds
// the sixth name.
std::string_view name(ConnectError error) noexcept { return kConnectErrorNames[static_cast<int>(error)]; }

std::string toString(ConnectOrigin origin) { return "ConnectOrigin." + std::string(name(origin)); }

std::string toString(ConnectError error) { return "ConnectError." + std::string(name(error)); }

namespace {

template <class T>
void replace(T& field, const std::optional<T>& change) {
  // Tests presence, not truth: a change holding false still sets the field to false.
  if (change) field = *change;
}

}  // namespace

ConnectionViewState ConnectionViewState::copyWith(const Changes& c) const {
  // Starting from a full copy keeps untouched fields; a new member of Changes has no effect until
  // it gets its own line below.
  ConnectionViewState next = *this;
  replace(next.vpn, c.vpn);
  c.account.applyTo(next.account);
  replace(next.accountStale, c.accountStale);
  replace(next.latencies, c.latencies);
  c.selectedServerId.applyTo(next.selectedServerId);
  c.error.applyTo(next.error);
  c.proxyCheck.applyTo(next.proxyCheck);
  replace(next.proxyBypassed, c.proxyBypassed);
  replace(next.busy, c.busy);
  replace(next.testing, c.testing);
  replace(next.settingUp, c.settingUp);
  replace(next.trafficWarmingUp, c.trafficWarmingUp);
  replace(next.mode, c.mode);
  c.offer.applyTo(next.offer);
  c.progress.applyTo(next.progress);
  c.userTest.applyTo(next.userTest);
  c.userTestRefusal.applyTo(next.userTestRefusal);
  c.autoUdp.applyTo(next.autoUdp);
  c.autoTestWait.applyTo(next.autoTestWait);
  c.autoBudget.applyTo(next.autoBudget);
  replace(next.laneNotes, c.laneNotes);
  c.mtuRetest.applyTo(next.mtuRetest);
  return next;
}

}  // namespace qb::app
