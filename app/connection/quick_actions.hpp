#pragma once

// The tray's and the popover's one-click actions: connect or disconnect,
// switch the server, and disconnect before the app quits. Stateless: each
// action reads the controller and its view state when it runs.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>

#include "qb_core/servers/vpn_server.hpp"

namespace qb::app {

class ConnectionController;

class QuickActions {
 public:
  // The controller of the moment; null once it is gone.
  using ControllerRef = std::function<ConnectionController*()>;

  // The longest the quit waits for the engine's disconnect.
  static constexpr std::chrono::seconds kQuitDisconnectLimit{10};

  explicit QuickActions(ControllerRef controller) : _controller(std::move(controller)) {}

  // Disconnects while anything but disconnected or error is shown; else
  // connects, unless a connect road is busy.
  boost::asio::awaitable<void> toggle();
  // Saves the server choice; a live session moves to it (disconnect keeping
  // the intent, then connect). The same choice changes nothing.
  boost::asio::awaitable<void> useServer(ServerChoice choice);
  // Drops the wish to stay connected and disconnects, waiting at most 10 s.
  // Never fails.
  boost::asio::awaitable<void> disconnectForQuit();

 private:
  ControllerRef _controller;
};

}  // namespace qb::app
