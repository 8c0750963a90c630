#pragma once

// A TunnelBackend for engine tests, scripted per server host. A connect to a
// host is accepted (its polls answer "connecting" a few times, then
// "connected"), refused (the next poll answers offline with the client's
// error code), or hangs until the caller's window ends or an interrupt or
// disconnect cuts it; an accepted session may drop later, after a number of
// connected polls or when the test says so. Unscripted hosts are accepted at
// once. It records what it was asked and keeps the state a test checks.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "helper/softether/tunnel_backend.hpp"
#include "helper/softether/tunnel_status.hpp"
#include "qb_core/runtime/cancel_token.hpp"
#include "qb_core/runtime/completer.hpp"

namespace qb::helper::testing {

struct FakeHostScript {
  enum class Answer { accept, refuse, hang };
  Answer answer = Answer::accept;
  // refuse: the client's error number and cause the poll reports.
  int code = 0;
  std::string cause;
  // accept: polls that answer "connecting" before "connected".
  int pollsToConnect = 0;
  // accept: connected polls before the server ends the session (none: never).
  std::optional<int> dropAfterPolls;
  // connectAccount itself fails with this message, as `connectErrorKind`.
  std::optional<std::string> connectError;
  enum class ErrorKind { tunnel, timeout, refused };
  ErrorKind connectErrorKind = ErrorKind::tunnel;
  // How long connectAccount takes; past the caller's window it fails with a
  // TunnelTimeoutException.
  std::chrono::nanoseconds connectDelay{0};
  // Answered by the first polls, in order, before the answers above.
  std::vector<TunnelStatus> statuses;

  static FakeHostScript accepting(int pollsToConnect = 0);
  static FakeHostScript refusing(int code, std::string cause = "refused");
  static FakeHostScript hanging();
  // Accepted at once, then dropped by the server (code 150) after `connectedPolls` polls.
  static FakeHostScript dropping(int connectedPolls);
};

class FakeTunnelBackend : public TunnelBackend {
 public:
  // What the installed client build reports.
  struct Build {
    bool serverName = true;
    bool noSoftEtherCloud = false;
    bool managementPortProtected = true;
    bool transportSelect = false;
    bool sniName = false;
    bool sniFallback = false;
    bool sizeNegotiation = false;
  };

  void script(const std::string& host, FakeHostScript script) { _scripts[host] = std::move(script); }
  // The server ends the live session: the next poll answers offline with `code`.
  void drop(int code = 150);

  boost::asio::awaitable<void> prepare() override;
  boost::asio::awaitable<void> connectAccount(AccountSpec account,
                                              std::optional<std::chrono::nanoseconds> window) override;
  boost::asio::awaitable<TunnelStatus> poll() override;
  boost::asio::awaitable<std::optional<SessionInfo>> sessionInfo() override;
  boost::asio::awaitable<void> disconnectAccount(std::optional<std::chrono::nanoseconds> timeout,
                                                 bool background) override;
  boost::asio::awaitable<AdapterMacResult> ensureAdapterMac(
      Mac mac, std::optional<std::chrono::nanoseconds> timeout) override;
  boost::asio::awaitable<int> qbSizeProbe() override {
    ++sizeProbes;
    co_return sizeProbeAnswer;
  }
  void interrupt() override;
  boost::asio::awaitable<void> endLeftoverSession() override;
  boost::asio::awaitable<void> shutdown() override;

  bool supportsServerName() override { return build.serverName; }
  bool supportsNoSoftEtherCloud() override { return build.noSoftEtherCloud; }
  bool managementPortProtected() const override { return build.managementPortProtected; }
  bool transportSelect() const override { return build.transportSelect; }
  bool sniName() const override { return build.sniName; }
  bool sniFallback() const override { return build.sniFallback; }
  bool sizeNegotiation() const override { return build.sizeNegotiation; }
  bool clientLost() const override { return lost; }

  // The host of the connection setting in place, while there is one.
  std::optional<std::string> sessionHost() const;
  // What the last poll answered.
  TunnelPhase phase() const noexcept { return _phase; }

  Build build;
  bool lost = false;
  // prepare throws a TunnelException with this message.
  std::optional<std::string> prepareError;
  // prepare throws a std::runtime_error with this message: a fault of ours,
  // not a failure of the client.
  std::optional<std::string> prepareFault;
  AdapterMacResult macAnswer = AdapterMacResult::ready;
  std::optional<SessionInfo> info;
  // sessionInfo throws a TunnelException with this message.
  std::optional<std::string> infoError;
  int sizeProbeAnswer = 0;
  // How long prepare and sessionInfo take.
  std::chrono::nanoseconds prepareDelay{0};
  std::chrono::nanoseconds infoDelay{0};
  // How long each poll takes.
  std::chrono::nanoseconds pollDelay{0};

  // The next disconnects fail, one error each in order, with a
  // TunnelException and without changing anything.
  std::vector<std::string> disconnectErrors;
  // ensureAdapterMac throws a TunnelException with this message.
  std::optional<std::string> macError;
  // While set and not completed, endLeftoverSession waits for it.
  std::optional<rt::Completer<void>> leftoverEndHold;

  // Called as each connect begins, before it takes effect: lets a test check
  // the host at the moment the client dials.
  std::function<void(const AccountSpec&)> onConnect;

  // What was asked, in order.
  std::vector<AccountSpec> connects;
  std::vector<Mac> macs;
  // The time limits of each disconnect, and whether it waited its turn
  // behind the queued commands, in order.
  std::vector<std::optional<std::chrono::nanoseconds>> disconnectLimits;
  std::vector<bool> disconnectBackgrounds;
  int prepares = 0;
  int disconnects = 0;
  int interrupts = 0;
  int leftoverEnds = 0;
  int shutdowns = 0;
  int sizeProbes = 0;

 private:
  struct Live {
    std::string host;
    FakeHostScript script;
    int polls = 0;
    int connectedPolls = 0;
    std::size_t scripted = 0;
    std::optional<TunnelFailure> ended;
  };
  void _cutHangs();

  std::map<std::string, FakeHostScript> _scripts;
  std::optional<Live> _live;
  TunnelPhase _phase = TunnelPhase::offline;
  // Fired by an interrupt or disconnect; replaced afterwards.
  rt::CancelToken _cut;
};

}  // namespace qb::helper::testing
