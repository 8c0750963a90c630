#pragma once

// The view states and speed the panel's tests and pictures show, and a
// click by element key.

#include <QAbstractButton>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "app/tests/popover/popover_calls_recorder.hpp"
#include "app/tests/status_block/status_fixture.hpp"
#include "app/ui/popover/popover_panel.hpp"

namespace qb::app::testing {

inline ViewSnapshot snapshotOf(ConnectionViewState view) {
  return std::make_shared<const ConnectionViewState>(std::move(view));
}

inline ConnectionViewState connectedView() {
  VpnStatus s = statusOf(VpnState::connected, "nl-2");
  s.connectedSince = VpnStatus::Time{std::chrono::milliseconds(1'766'200'000'000)};
  s.transport = "TCP";
  return viewOf(std::move(s));
}

inline SpeedView someSpeed() {
  SpeedView v;
  v.currentDown = 3'400'000;
  v.currentUp = 410'000;
  return v;
}

// Clicks the button under that key, which must be shown and enabled.
inline void clickKey(QWidget& panel, const char* key) {
  auto* button = panel.findChild<QAbstractButton*>(QString::fromLatin1(key));
  ASSERT_TRUE(button) << key;
  ASSERT_TRUE(button->isVisible()) << key;
  QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
}

}  // namespace qb::app::testing
