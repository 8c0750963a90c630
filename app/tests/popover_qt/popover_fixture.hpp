#pragma once

// A popover panel over recorded calls, and the view states the panel's
// tests and pictures show.

#include <QAbstractButton>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "app/tests/status_block/status_fixture.hpp"
#include "app/ui/popover/popover_panel.hpp"

namespace qb::app::testing {

struct PanelCalls {
  std::vector<std::string> calls;

  PopoverCalls popoverCalls() {
    return PopoverCalls{
        .toggle = [this] { calls.push_back("toggle"); },
        .useServer = [this](ServerChoice c) { calls.push_back("useServer " + std::string(name(c))); },
        .disconnect = [this] { calls.push_back("disconnect"); },
        .connectRestricted = [this] { calls.push_back("connectRestricted"); },
        .declineRestricted = [this] { calls.push_back("declineRestricted"); },
        .openApp = [this] { calls.push_back("openApp"); },
        .openSettings = [this] { calls.push_back("openSettings"); },
    };
  }
};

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
