/*
 * Lets tests run the IPC server without a tunnel, a socket or a disk. A test puts a FakeChannel
 * into FakeSource's queue, sends request text through the channel and reads the answers from the
 * bytes it collected. The server's calls end in FakeEngine, which counts the main ones, keeps
 * their last arguments and answers from public fields that the test sets beforehand. Statuses
 * travel the other way, from emit through the broadcast to the server. MemoryOwnerStore keeps the
 * owner in a field, and small builders make peers and request lines.
 */
#pragma once

// Stand-ins for the IPC server's neighbours: a tunnel engine whose calls the
// test drives, in-memory channels and owner stores, and a log that keeps lines.

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "helper/client/ipc_channel.hpp"
#include "helper/client/ipc_error.hpp"
#include "helper/engine/engine_refusal.hpp"
#include "helper/engine/helper_engine.hpp"
#include "helper/engine/plan/plan_journal.hpp"
#include "helper/ipc/server/ipc_server.hpp"
#include "helper/ipc/server/session_owner.hpp"
#include "helper/testing/log_capture.hpp"
#include "qb_core/auto/keyed_digest.hpp"
#include "qb_core/runtime/async_queue.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::helper::testing {

class FakeEngine : public HelperEngine {
 public:
  explicit FakeEngine(boost::asio::any_io_executor ex) : statuses(std::move(ex)) {}

  rt::Broadcast<VpnStatus> statuses;
  VpnStatus current;
  bool held = false;
  std::string padding;  // makes every status map this much larger
  // While empty, no plan version is reported and the capabilities list just "killSwitch"; a value
  // adds the evidence digest and plan entries.
  std::optional<int> plans;
  std::vector<std::uint8_t> secret = std::vector<std::uint8_t>(32, 7);
  // Affects evidenceSecret alone; accountScopeFor reads the secret directly and goes on working.
  bool secretFails = false;

  // While set, connect waits for it; a failure completes the connect with it.
  std::optional<rt::Completer<void>> connectGate;
  std::exception_ptr connectFailure;
  bool throwFromCapabilities = false;

  int connects = 0;
  int disconnects = 0;
  int stops = 0;
  std::optional<ConnectRequest> lastRequest;
  std::optional<int> lastTransports;
  bool lastTcpOnly = false;
  std::optional<std::string> lastEvidenceOwner;
  std::optional<std::string> rejectReason;
  // Shared by connectPlan and stop, so a plan followed by a stop gets 1 and 2. Plain connect and
  // disconnect leave it as it is.
  std::int64_t intentSeq = 0;

  // The status is stored before it is broadcast, so a listener that asks for currentStatus finds
  // the one it was just told about.
  void emit(VpnStatus s) {
    current = s;
    statuses.emit(std::move(s));
  }
  // Merely builds the status; it takes effect when the test passes it to emit.
  VpnStatus connectedStatus(std::int64_t sinceMs) {
    VpnStatus s;
    s.state = VpnState::connected;
    s.serverId = "buc-1";
    s.connectedSince = VpnStatus::Time(std::chrono::milliseconds(sinceMs));
    return s;
  }

  boost::asio::awaitable<void> recover() override { co_return; }
  void warmUp() override {}
  boost::asio::awaitable<void> shutdown() override { co_return; }
  void setSessionEndNotes(std::shared_ptr<SessionEndNotes>) override {}
  rt::Broadcast<VpnStatus>& status() override { return statuses; }
  const VpnStatus& currentStatus() const override { return current; }
  mutable int statusMaps = 0;
  mutable int statusMapFailures = 0;  // so many next status maps fail
  // Failed calls are counted too: with statusMapFailures at 2, two calls throw, the third answers
  // and statusMaps is 3. The counters are mutable because this method is const.
  boost::json::object statusMap(const VpnStatus& s) const override {
    ++statusMaps;
    if (statusMapFailures > 0) {
      --statusMapFailures;
      throw std::runtime_error("status map failed");
    }
    boost::json::object m = s.toMap();
    // Replaces the status's own value, so that setting held makes the map and killSwitchHeld
    // agree.
    m["killSwitchHeld"] = held || s.killSwitchHeld;
    if (!padding.empty()) m["padding"] = padding;
    return m;
  }
  bool killSwitchHeld() const override { return held || current.killSwitchHeld; }
  boost::json::array capabilities() const override {
    if (throwFromCapabilities) throw std::runtime_error("capabilities exploded");
    boost::json::array caps{"killSwitch"};
    if (plans) {
      caps.emplace_back("autoEvidenceDigests");
      caps.emplace_back("autoPlanV1");
    }
    return caps;
  }
  std::optional<int> planVersion() const override { return plans; }

  boost::asio::awaitable<void> connect(ConnectRequest request, std::optional<int> transports,
                                       bool tcpOnly) override {
    // Recorded before the gate, so a test can see the request arrive while the connect is still
    // waiting.
    ++connects;
    lastRequest = std::move(request);
    lastTransports = transports;
    lastTcpOnly = tcpOnly;
    if (connectGate) {
      // Waits on a copy, so the test may clear or replace connectGate in the meantime.
      auto gate = *connectGate;
      co_await gate.wait();
    }
    // Looked at after the gate, so a failure set during the wait still counts.
    if (connectFailure) std::rethrow_exception(connectFailure);
  }
  // Shares the counter and lastRequest with connect, but neither waits for connectGate nor throws
  // connectFailure.
  boost::asio::awaitable<AutoIntent> connectPlan(ConnectRequest request,
                                                 std::optional<std::string> evidenceOwner) override {
    ++connects;
    lastRequest = std::move(request);
    lastEvidenceOwner = evidenceOwner;
    co_return AutoIntent{"epoch1", ++intentSeq};
  }
  std::optional<std::string> planRejectReason(const ConnectRequest&, const HostPolicy&) const override {
    return rejectReason;
  }
  boost::asio::awaitable<void> disconnect() override {
    ++disconnects;
    co_return;
  }
  boost::asio::awaitable<AutoIntent> stop() override {
    ++stops;
    co_return AutoIntent{"epoch1", ++intentSeq};
  }
  boost::asio::awaitable<void> retryPendingClear() override { co_return; }
  AutoHostIntent hostIntent() const override {
    return AutoHostIntent{"epoch1", AutoIntent{"epoch1", intentSeq},
                          std::string("0b8c1d9e-1111-4222-8333-944455556666"), true};
  }
  std::vector<AutoObservation> journal;  // every read answers these
  // When set, reads go to this journal instead.
  std::optional<PlanJournal> planJournal;
  AutoJournalPage readJournal(const AutoJournalRead& read, std::optional<std::string> owner,
                              bool isRoot) const override {
    if (planJournal) return planJournal->read("epoch1", read, owner, isRoot);
    AutoJournalPage page;
    // Without a planJournal the epoch field tells who asked: "root", the owner's identity, or
    // "none". A test can thus check which identity the server passed on.
    page.hostEpoch = isRoot ? "root" : owner.value_or("none");
    page.entries = journal;
    return page;
  }
  std::vector<std::uint8_t> evidenceSecret() override {
    if (secretFails) throw std::runtime_error("disk on fire");
    return secret;
  }
  std::string accountScopeFor(const std::string& username) override { return accountScope(secret, username); }
  // Gives the value back unclamped, so limits on the MTU cannot be tested with this engine.
  boost::asio::awaitable<std::int64_t> setMtu(std::int64_t mtu) override {
    if (current.state != VpnState::connected) throw EngineRefusal("not_connected", "no connected tunnel");
    co_return mtu;
  }
  boost::asio::awaitable<PathProbeResult> mtuProbe(std::int64_t, std::optional<std::string>,
                                                   std::optional<std::int64_t>) override {
    co_return PathProbeResult::tooBigPath;
  }
  boost::asio::awaitable<boost::json::value> mtuProbeTunnel(std::int64_t, std::string, std::string,
                                                            std::int64_t) override {
    throw EngineRefusal("unknown_method", "mtuProbeTunnel is not supported by the helper (use mtuProbe)");
    // Not reached, but it makes this a coroutine, so the refusal is thrown when the call is
    // awaited and not when it is made.
    co_return nullptr;
  }
  boost::asio::awaitable<ProbeAnswer> renegotiateSizes() override {
    co_return ProbeAnswer{PathProbeResult::unsupported, std::nullopt, false, std::string("not connected")};
  }
};

class FakeChannel : public IpcChannel {
 public:
  explicit FakeChannel(std::optional<PeerCredentials> peer) : _peer(peer) {}

  rt::ByteStream in{1024};
  std::string out;
  bool closed = false;
  int writes = 0;
  int inputTaken = 0;
  // While set, close waits this long first, as a peer that reads nothing
  // holds up a flush; a cancelled wait still ends in the hang-up.
  std::optional<rt::LoopClock::duration> closeTakes;

  rt::ByteStream input() override {
    ++inputTaken;
    return in;
  }
  std::optional<PeerCredentials> peer() const override { return _peer; }
  void write(rt::Bytes bytes) override {
    // Writes after the close are dropped and not counted, so out and writes show what was sent
    // before it.
    if (closed) return;
    ++writes;
    out.append(bytes.begin(), bytes.end());
  }
  boost::asio::awaitable<void> close() override {
    // The delay applies to the first close; once closed, a further call returns without waiting.
    // Swallowing the exception lets the hang-up below run even when the wait is cut short.
    if (closeTakes && !closed) {
      try {
        co_await rt::sleepFor(*closeTakes);
      } catch (...) {
      }
    }
    closed = true;
    in.close();
  }

  void send(const std::string& text) { in.tryPush(rt::toBytes(text)); }
  // Ends the input as a departing peer would, but leaves closed false, so a test can still see
  // whether the server closes its side.
  void hangUp() { in.close(); }

  // Every frame received so far.
  std::vector<boost::json::object> frames() const {
    std::vector<boost::json::object> list;
    std::size_t start = 0;
    for (;;) {
      auto nl = out.find('\n', start);
      // Bytes after the last newline are an unfinished frame and are left out.
      if (nl == std::string::npos) break;
      list.push_back(boost::json::parse(out.substr(start, nl - start)).as_object());
      start = nl + 1;
    }
    return list;
  }
  // The answer to the request with this id, if it came.
  std::optional<boost::json::object> answer(std::int64_t id) const {
    for (auto& f : frames())
      if (f.contains("id") && f.at("id").as_int64() == id) return f;
    return std::nullopt;
  }

 private:
  std::optional<PeerCredentials> _peer;
};

class FakeSource : public IpcConnectionSource {
 public:
  rt::AsyncQueue<std::shared_ptr<IpcChannel>> queue;
  bool closed = false;

  boost::asio::awaitable<std::optional<std::shared_ptr<IpcChannel>>> next() override {
    co_return co_await queue.pop();
  }
  void cancel() override { queue.cancel(); }
  boost::asio::awaitable<void> close() override {
    // Just records the call; a waiting next() is ended through cancel.
    closed = true;
    co_return;
  }
};

class MemoryOwnerStore : public SessionOwnerStore {
 public:
  std::optional<std::string> value;
  bool failWrites = false;
  int saves = 0;
  std::optional<std::string> load() override { return value; }
  void save(const std::optional<std::string>& identity) override {
    // A failed write throws before anything changes, so the old value stays and saves counts
    // successful writes alone.
    if (failWrites) throw std::runtime_error("read-only file system");
    ++saves;
    // The identity "unknown" is kept as no owner at all, so a later load returns nothing for it.
    value = identity == std::optional<std::string>("unknown") ? std::nullopt : identity;
  }
};

// The first field is derived from the uid, so uid 1000 gives 5000 and peers with different uids
// differ there too.
inline PeerCredentials uidPeer(std::uint32_t uid) {
  return PeerCredentials{static_cast<std::int32_t>(4000 + uid), uid, uid};
}

// A connect map the codec accepts.
inline boost::json::object validConnectParams() {
  return boost::json::parse(R"({"primaryHost":"buc-1.quillbarrow.net","primaryPort":443,
    "fallbackHost":"buc-2.quillbarrow.net","fallbackPort":443,"username":"alice","password":"pw"})")
      .as_object();
}

// The newline ends the frame. Serializing escapes line breaks inside strings, so a request cannot
// split into two frames.
inline std::string requestLine(std::int64_t id, const std::string& method, boost::json::object params = {}) {
  boost::json::object o;
  o["id"] = id;
  o["method"] = method;
  o["params"] = std::move(params);
  return boost::json::serialize(o) + "\n";
}

}  // namespace qb::helper::testing
