#pragma once

// The line test for qb-connection-lab: the app's LineTestController over the
// lab's controller, its state printed on every change. QB_LAB_LINE_POINTS
// ("HOST=SERVER,...") replaces the build's speed hosts and QB_LAB_CDN_SPEED
// (an https URL) the CDN provider's speed origin, so the test measures the
// lab's speed point; with QB_LAB_NODE_CA the line test's clients trust the
// lab's CA besides the system's roots (a verified certificate, no pins).
//
// Commands:
//   linetest                      a line test, run to its end
//   linetest start                the same, not waited for ("linetest done"
//                                 or "linetest failed (TYPE)" at its end)
//   proxy HOST:PORT | proxy off   the manual proxy setting, saved alike
//   server buc-1|buc-2|auto       the server choice, saved alike
// Output:
//   linetarget SERVER SOURCE ADDRESS|none   the server each run chose
//   line JSON                     the line test's state when it changes

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/connection/connection_controller.hpp"
#include "app/connection/line_test_controller.hpp"
#include "app/connection/tools/lab_node_point.hpp"
#include "qb_core/config/build_settings.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/settings/error_type_name.hpp"

namespace qb::app::tools {

// The build's speed hosts and CDN origin from the environment; false when
// neither is set. Throws std::invalid_argument on a malformed value.
inline bool applyLabLinePoints(BuildSettings& settings) {
  bool changed = false;
  if (const char* text = std::getenv("QB_LAB_LINE_POINTS"); text && *text) {
    std::vector<std::pair<std::string, std::string>> hosts;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');) {
      const auto eq = item.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == item.size() || item.size() > 253)
        throw std::invalid_argument("QB_LAB_LINE_POINTS: not HOST=SERVER: " + item);
      hosts.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    }
    settings.libreSpeedHosts = std::move(hosts);
    changed = true;
  }
  if (const char* text = std::getenv("QB_LAB_CDN_SPEED"); text && *text) {
    const std::string origin = text;
    if (!origin.starts_with("https://") || origin.size() > 256)
      throw std::invalid_argument("QB_LAB_CDN_SPEED: not an https URL: " + origin);
    settings.cdnSpeedOrigin = origin;
    changed = true;
  }
  return changed;
}

inline std::string labLineJson(const LineTestState& s) {
  boost::json::object o;
  auto text = [](const std::optional<std::string>& v) {
    return v ? boost::json::value(*v) : boost::json::value();
  };
  o["testing"] = s.testing;
  o["source"] = toString(s.source);
  o["manual"] = s.manual;
  o["target"] = text(s.targetLabel);
  o["measured"] = text(s.measuredLabel);
  o["outcome"] = s.outcome.has_value();
  if (s.outcome) {
    const ThroughputResult& r = s.outcome->result;
    o["downMbps"] = r.downMbps ? boost::json::value(*r.downMbps) : boost::json::value();
    o["upMbps"] = r.upMbps ? boost::json::value(*r.upMbps) : boost::json::value();
    boost::json::array errors;
    for (const auto& e : r.errors) errors.emplace_back(boost::json::string_view(e));
    o["errors"] = std::move(errors);
  }
  o["pathMtu"] = s.pathMtu ? boost::json::value(*s.pathMtu) : boost::json::value();
  o["pathMtuMeasured"] = s.pathMtuMeasured;
  o["viaProxy"] = s.viaProxy;
  o["killSwitchHeld"] = s.killSwitchHeld;
  o["fellBack"] = s.fellBack();
  return boost::json::serialize(o);
}

class LabLineTest {
 public:
  LabLineTest(boost::asio::any_io_executor ex, ConnectionController& controller, ConnectionDeps& deps,
              const std::optional<LabNodePoint>& lab)
      : _ex(ex), _deps(deps) {
    LineTestDeps line = lineTestDepsFor(controller);
    if (lab && !lab->caPem.empty()) {
      line.speedTest = [ex, clients = lab->clients()](LineSpeedTestArgs args) {
        return runLineSpeedTest(ex, std::move(args), clients);
      };
    }
    line.target = [&controller](LineTestDeps::Proxy proxy) -> boost::asio::awaitable<LineTestTarget> {
      LineTestTarget target = co_await controller.lineTestTarget(std::move(proxy));
      std::cout << "linetarget " << target.serverId.value_or("none") << " " << toString(target.source) << " "
                << target.address.value_or("none") << std::endl;
      co_return target;
    };
    _line = std::make_unique<LineTestController>(ex, std::move(line));
    _sub = _line->observable().listen([](const LineTestState&, const LineTestState& next) {
      std::cout << "line " << labLineJson(next) << std::endl;
    });
  }
  ~LabLineTest() { _sub.cancel(); }

  // False when `command` is none of the line test's.
  boost::asio::awaitable<bool> run(const std::string& command) {
    if (command == "linetest") {
      co_await _line->run();
    } else if (command == "linetest start") {
      rt::spawn(_ex, [](LineTestController* line) -> boost::asio::awaitable<void> {
        try {
          co_await line->run();
          std::cout << "linetest done" << std::endl;
        } catch (const std::exception& e) {
          std::cout << "linetest failed (" << errorTypeName(e) << ")" << std::endl;
        }
      }(_line.get()));
    } else if (command.starts_with("proxy ")) {
      std::string value = command.substr(6);
      if (value == "off") value.clear();
      _deps.settingsController->update([value](AppSettings s) {
        s.proxyHostPort = value;
        s.proxyAutoDetect = false;
        return s;
      });
    } else if (command == "server buc-1" || command == "server buc-2" || command == "server auto") {
      const ServerChoice choice = command == "server buc-1"   ? ServerChoice::buc1
                                  : command == "server buc-2" ? ServerChoice::buc2
                                                              : ServerChoice::automatic;
      _deps.settingsController->update([choice](AppSettings s) {
        s.server = choice;
        return s;
      });
    } else {
      co_return false;
    }
    co_return true;
  }
  void dispose() { _line->dispose(); }

 private:
  boost::asio::any_io_executor _ex;
  ConnectionDeps& _deps;
  std::unique_ptr<LineTestController> _line;
  rt::Subscription _sub;
};

}  // namespace qb::app::tools
