#pragma once

// The support page against the real upload controller: the controller on a
// core thread made by the app's own session opener, its pending store in a
// temporary folder, and the real HTTPS write API in front of the local
// stand-in of the account service, which runs on a thread of its own and
// answers each upload as the test scripts it.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QWidget>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/runtime/core_thread.hpp"
#include "app/ui/support/support_upload_caller.hpp"
#include "app/ui/support/support_upload_model.hpp"
#include "app/ui/support/support_upload_page.hpp"
#include "qb_core/account/account_write_api.hpp"
#include "qb_core/testing/https_stand_in.hpp"
#include "qb_core/testing/temp_dir.hpp"
#include "qb_core/testing/test_ca.hpp"

namespace qb::app::testing {

inline const qb::testing::TestCa& supportCa() {
  static const qb::testing::TestCa ca;
  return ca;
}

// Runs the loop until `done` or the time is up; true when done.
inline bool supportWaitFor(const std::function<bool()>& done, int ms = 20000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

inline std::shared_ptr<const SupportSnapshot> supportStageSnapshot() {
  auto s = std::make_shared<SupportSnapshot>();
  s->items = {{*supportSourceById("app"), 2048, std::nullopt},
              {*supportSourceById("helper"), std::nullopt, SupportMissingReason::notPermitted},
              {*supportSourceById("history"), 1536, std::nullopt}};
  SupportLogPart part;
  part.sourceId = "app";
  const std::string text = "2026-12-20T10:00:00Z app: connected\n";
  part.bytes.assign(text.begin(), text.end());
  part.cap = 4096;
  s->logParts.push_back(part);
  return s;
}

class SupportStage {
 public:
  using Responder = std::function<std::optional<std::string>(const qb::testing::CapturedRequest&)>;

  SupportStage()
      : _service(
            _io, supportCa(), [this](const qb::testing::CapturedRequest& r) { return _answer(r); },
            [] {
              qb::testing::HttpsStandInOptions o;
              o.bodyLimit = 4u << 20;
              return o;
            }()) {
    _thread = std::thread([this] { _io.run(); });
  }
  ~SupportStage() {
    // As the app does before its core ends: the controllers go there.
    std::promise<void> closed;
    _core.post([this, &closed] {
      _gate->closeOnCore();
      closed.set_value();
    });
    closed.get_future().wait_for(std::chrono::seconds(10));
    _work.reset();
    _io.stop();
    _thread.join();
  }

  void script(Responder respond) {
    std::lock_guard lock(_mutex);
    _respond = std::move(respond);
  }
  int uploads() {
    std::lock_guard lock(_mutex);
    return _uploads;
  }
  // The survey throws: no snapshot can be made.
  bool surveyFails = false;
  std::int64_t noteMax = 1000;

  std::shared_ptr<SupportPendingStore> pending() const { return _pending; }

  SupportUploadDeps deps() {
    SupportUploadDeps d;
    const bool fails = surveyFails;
    d.collect = [fails]() -> boost::asio::awaitable<SupportSnapshot> {
      if (fails) throw std::runtime_error("no survey");
      co_return *supportStageSnapshot();
    };
    d.pending = _pending;
    d.credentials = []() -> boost::asio::awaitable<std::optional<Credentials>> {
      co_return Credentials{"alice", "hunter22"};
    };
    d.settings = []() -> boost::asio::awaitable<AppSettings> { co_return AppSettings{}; };
    d.homeDirs = [] { return std::vector<std::string>{}; };
    d.capability = [max = noteMax] {
      SupportUploadCap cap;
      cap.maxBytes = 1 << 20;
      cap.noteMax = max;
      cap.terms = "2026-01";
      return std::optional<SupportUploadCap>(cap);
    };
    d.writeApi = std::make_shared<HttpAccountWriteApi>(
        DeviceInfo{}, AccountWriteApiOptions{_service.origin() + "/api/app", "website", nullptr,
                                             [pem = supportCa().caPem()](boost::asio::any_io_executor ex) {
                                               return std::make_unique<HttpClient>(ex,
                                                                                   HttpClientOptions{{pem}});
                                             }});
    return d;
  }

  SupportPageSource source() {
    SupportPageSource s;
    s.open =
        coreSupportSessionOpener(_gate, _gui, [this] { return std::optional<SupportUploadDeps>(deps()); });
    s.launcher = [this](const std::string& uri) { opened.push_back(uri); };
    return s;
  }

  std::vector<std::string> opened;

 private:
  std::optional<std::string> _answer(const qb::testing::CapturedRequest& request) {
    std::lock_guard lock(_mutex);
    ++_uploads;
    return _respond ? _respond(request) : std::nullopt;
  }

  qb::testing::TempDir _dir{"qb-support-page"};
  std::shared_ptr<SupportPendingStore> _pending = std::make_shared<SupportPendingStore>(
      [path = _dir.path()] { return std::optional<std::string>(path + "/support"); });
  QObject _gui;
  boost::asio::io_context _io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _work{_io.get_executor()};
  qb::testing::HttpsStandIn _service;
  std::thread _thread;
  std::mutex _mutex;
  Responder _respond;
  int _uploads = 0;
  // Last: its thread ends first, before the stand-in and the store go.
  CoreThread _core{[](std::exception_ptr) {}};
  std::shared_ptr<SupportCoreGate> _gate = std::make_shared<SupportCoreGate>(_core);
};

template <class T = QWidget>
T* supportChild(const QWidget& page, const char* key) {
  return page.findChild<T*>(QString::fromLatin1(key));
}

}  // namespace qb::app::testing
