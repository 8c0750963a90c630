/*
 * Runs one qbctl command from its arguments to its exit code. runTool opens the link to the
 * helper, finds the first argument in kCommands and runs that handler with a Session, through
 * which handlers reach the arguments, the credentials, the output stream and the shared client. A
 * handler prints its result itself and signals failure by throwing; reportFailure turns the
 * exception into the error text and the exit code. The two waiting commands share one mechanism: a
 * status listener completes a Wait, while awaitStatus sets it against a timer and the end of the
 * link.
 */
#include "helper/tool/qbctl_run.hpp"

#include <stdlib.h>
#include <sys/random.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <cerrno>
#include <memory>

#include "helper/tool/connect_params.hpp"
#include "helper/tool/server_list_program.hpp"
#include "helper/tool/status_line.hpp"
#include "helper/tool/tool_failure.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/error_text.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timer.hpp"
#include "qb_core/servers/cdn_lane_plan.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb::helper::qbctl {

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr std::int64_t kDefaultWaitSeconds = 60;
// Bounds a wait and keeps its time inside the clock's range.
constexpr std::int64_t kMaxWaitSeconds = 1'000'000;

// Holds references to runTool's own parameters, so a Session must not outlive that coroutine; only
// the client is shared by ownership.
struct Session {
  const Args& args;
  const Environment& env;
  const ToolDeps& deps;
  std::shared_ptr<HelperClient> client;

  std::ostream& out() const { return *deps.out; }
  // The limit applies to each request on its own. A command that makes several, such as a
  // timed-out wait asking for the status again, can therefore run longer than one callLimit.
  asio::awaitable<bj::value> call(std::string method, bj::object params = {}) {
    return client->call(std::move(method), std::move(params), deps.callLimit);
  }
};

// Edge addresses are drawn from the kernel's generator, as strong as
// OpenSSL's; qbctl then loads no libcrypto at its start.
class QbctlKernelRandom final : public RandomSource {
 public:
  // getrandom may give fewer bytes than asked, so the loop continues from `done` until the span is
  // full. A call interrupted by a signal is simply repeated; another error or a zero result
  // throws, so a half-filled buffer never passes for random data. An empty span makes no call.
  void fill(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw SecureRandomError("secure random source failed");
      done += static_cast<std::size_t>(n);
    }
  }
};

// The status in an answer to "currentStatus".
VpnStatus statusOf(const bj::value& answer) {
  // get_object() does not check the kind of the value, so this test has to come before it.
  if (!answer.is_object()) throw ToolFailure(kExitFailed, "currentStatus: the answer is not an object");
  try {
    return VpnStatus::fromMap(answer.get_object());
  } catch (const VpnStatusFormatError& e) {
    throw ToolFailure(kExitFailed, "currentStatus: the answer is not a status: " + std::string(e.what()));
  }
}

// The seconds of a wait: the argument at `index` when there is one.
rt::LoopClock::duration waitLimit(const Session& s, std::size_t index) {
  // Argument 0 is the command itself: "first-connected 30" reads its seconds at index 1, "wait
  // connected 30" at index 2. Without that argument the default of 60 seconds applies.
  if (s.args.size() <= index) return std::chrono::seconds(kDefaultWaitSeconds);
  auto n = readInteger(s.args[index]);
  if (!n || *n < 0 || *n > kMaxWaitSeconds)
    throw usageFault(s.args[0] + ": seconds must be an integer from 0 to " + std::to_string(kMaxWaitSeconds) +
                     ": " + s.args[index]);
  return std::chrono::seconds(*n);
}

// A status with the time it took to arrive. Only firstConnected fills in `elapsed`; waitFor leaves
// it at zero and does not print it.
struct Heard {
  VpnStatus status;
  std::chrono::milliseconds elapsed{0};
};
using Wait = rt::Completer<std::optional<Heard>>;

// Fails the wait with the link's error once the link ends.
asio::awaitable<void> failWhenLinkEnds(asio::awaitable<void> linkDone, std::weak_ptr<HelperClient> client,
                                       Wait wait) {
  // The client is held weakly during this wait, so the pointer does not keep it alive. If it is
  // gone by then, or recorded no error, the wait fails with the generic "closed" error, so a
  // waiting command does not sit out its whole limit on a dead link.
  co_await std::move(linkDone);
  auto c = client.lock();
  auto error = c ? c->error() : std::nullopt;
  wait.fail(std::make_exception_ptr(error.value_or(IpcError("closed", "connection closed"))));
}

// The first status given to `wait`, or none once `limit` has passed.
asio::awaitable<std::optional<Heard>> awaitStatus(Session& s, Wait wait, rt::LoopClock::duration limit) {
  // Three sources can settle the same Wait: the caller's status listener, the timer here and the
  // link watcher. The caller registers its listener beforehand, so a status may already have
  // completed the Wait when this starts.
  auto ex = co_await asio::this_coro::executor;
  rt::spawn(ex, failWhenLinkEnds(s.client->done(), s.client, wait));
  rt::Timer timer(ex, limit);
  // Cancelling the timer also runs this handler, with an error code set; only a real expiry may
  // turn into "no status".
  timer.async_wait([wait](const boost::system::error_code& ec) mutable {
    if (!ec) wait.complete(std::nullopt);
  });
  // The exception is kept and rethrown further down, so that the timer is cancelled on success and
  // on failure alike.
  std::exception_ptr failure;
  std::optional<Heard> heard;
  try {
    heard = co_await wait.wait();
  } catch (...) {
    failure = std::current_exception();
  }
  timer.cancel();
  if (failure) std::rethrow_exception(failure);
  co_return heard;
}

asio::awaitable<void> status(Session& s) {
  auto answer = co_await s.call("currentStatus");
  s.out() << fmt(statusOf(answer)) << '\n';
}

asio::awaitable<void> connect(Session& s) {
  const ConnectCredentials credentials{s.env.user, s.env.password, s.env.proxyUser, s.env.proxyPassword};
  // Credentials and options are checked before anything is fetched or sent, so a usage error costs
  // no request to the helper's "connect".
  if (credentials.user.empty() || credentials.password.empty()) throw usageFault("set QB_USER and QB_PASS");
  const ConnectParams params = readConnectParams(scanConnectOptions(s.args), credentials);

  std::optional<CdnLane> lane;
  if (params.cdn) {
    auto fetch = s.deps.fetchServers ? s.deps.fetchServers : serverListProgram(serverListProgramPath());
    auto fetching = fetch(credentials.user, credentials.password);
    ServersResult result = co_await std::move(fetching);
    if (auto* failed = std::get_if<ServersFailed>(&result)) throw serverListUnavailable(failed->toString());
    // Refers into `result`, which therefore has to stay in place until the lane has been planned.
    const ServerDirectory& directory = std::get<ServersOk>(result).directory;
    QbctlKernelRandom random;
    lane = planCdnLane(&directory, params.primary.id, params.pinned, std::nullopt, random);
    if (!lane) throw ToolFailure(kExitFailed, "the directory publishes no WSS CDN endpoint");
  }
  bj::object request = connectMap(params, credentials, lane);
  co_await s.call("connect", std::move(request));
  // Printed once the helper has answered the call without an error. The connection state is not
  // looked at here; first-connected and wait are the commands that follow it.
  s.out() << "connect accepted\n";
}

asio::awaitable<void> firstConnected(Session& s) {
  const auto limit = waitLimit(s, 1);
  const auto started = rt::LoopClock::now();
  // Shared through a pointer, so that copies of the listener all see the same flag.
  auto connecting = std::make_shared<bool>(false);
  Wait wait;
  auto subscription = s.client->status().listen([wait, connecting, started](const VpnStatus& st) mutable {
    // A connected or error status counts only after a connecting one, so the end of an earlier
    // attempt is not taken for this one. Heard in the order connected, connecting, error, the
    // command reports the error. The elapsed time runs from the start of the command, not from the
    // connecting status.
    if (st.state == VpnState::connecting) {
      *connecting = true;
    } else if (*connecting && (st.state == VpnState::connected || st.state == VpnState::error)) {
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(rt::LoopClock::now() - started);
      wait.complete(Heard{st, elapsed});
    }
  });
  auto heard = co_await awaitStatus(s, wait, limit);
  subscription.cancel();
  if (!heard) throw ToolFailure(kExitFailed, "timeout waiting for connected or error");
  s.out() << firstConnectedLine(heard->status, heard->elapsed) << '\n';
  // The line says what happened; nothing more goes to standard error.
  if (heard->status.state != VpnState::connected) throw ToolFailure(kExitFailed, "");
}

asio::awaitable<void> waitFor(Session& s) {
  if (s.args.size() < 2) throw usageFault("wait: missing state name");
  const std::string wanted = s.args[1];
  const auto limit = waitLimit(s, 2);
  Wait wait;
  // Listening starts before the present state is looked at. A change that arrives while
  // "currentStatus" is under way then still reaches the wait, and the comparison after it covers a
  // state that was reached earlier.
  auto subscription = s.client->status().listen([wait, wanted](const VpnStatus& st) mutable {
    if (name(st.state) == wanted) wait.complete(Heard{st});
  });
  std::optional<VpnStatus> last = s.client->lastStatus();
  if (!last) {
    auto answer = co_await s.call("currentStatus");
    last = statusOf(answer);
  }
  if (name(last->state) == wanted) wait.complete(Heard{*last});
  auto heard = co_await awaitStatus(s, wait, limit);
  subscription.cancel();
  if (!heard) {
    // Asks again so that the message shows the state at the time of the timeout. If this request
    // fails, its own error is reported instead.
    auto answer = co_await s.call("currentStatus");
    throw ToolFailure(kExitFailed, "timeout waiting for " + wanted + ", now: " + fmt(statusOf(answer)));
  }
  s.out() << fmt(heard->status) << '\n';
}

asio::awaitable<void> capabilities(Session& s) {
  auto answer = co_await s.call("capabilities");
  if (!answer.is_array()) throw ToolFailure(kExitFailed, "capabilities: the answer is not a list");
  std::string words;
  // Strings are gathered on one line, then each object gets a JSON line of its own; other kinds
  // are skipped. The list ["a", {"b":1}, "c"] prints "a c" and then {"b":1}.
  for (const auto& item : answer.get_array()) {
    if (!item.is_string()) continue;
    if (!words.empty()) words += ' ';
    words += item.get_string();
  }
  s.out() << words << '\n';
  for (const auto& item : answer.get_array())
    if (item.is_object()) s.out() << json::write(item) << '\n';
}

asio::awaitable<void> sizes(Session& s) {
  auto answer = co_await s.call("currentStatus");
  if (!answer.is_object()) throw ToolFailure(kExitFailed, "currentStatus: the answer is not an object");
  // Taken from the raw answer, not through VpnStatus, so the JSON is printed as the helper sent
  // it. An absent "sizes" and a null one both print "null".
  const bj::value* value = answer.get_object().if_contains("sizes");
  s.out() << (value ? json::write(*value) : std::string("null")) << '\n';
}

asio::awaitable<void> renegotiate(Session& s) {
  // Uses the same helper method as mtuprobe; the request carries "mode" here and "size" there.
  bj::object params;
  params["mode"] = "renegotiate";
  auto answer = co_await s.call("mtuProbe", std::move(params));
  s.out() << json::write(answer) << '\n';
}

asio::awaitable<void> mtuprobe(Session& s) {
  if (s.args.size() < 2) throw usageFault("mtuprobe: missing packet size");
  auto size = readInteger(s.args[1]);
  if (!size) throw usageFault("mtuprobe: not an integer: " + s.args[1]);
  bj::object params;
  params["size"] = *size;
  auto answer = co_await s.call("mtuProbe", std::move(params));
  s.out() << plainText(answer) << '\n';
}

asio::awaitable<void> disconnect(Session& s) {
  co_await s.call("disconnect");
  s.out() << "disconnect done\n";
}

struct Command {
  std::string_view name;
  asio::awaitable<void> (*run)(Session&);
};

// runTool matches these names exactly and keeps a pointer to the row it finds, which stays valid
// because the table has static storage. A new command needs a handler and a row here.
constexpr std::array kCommands{
    Command{"status", status},
    Command{"connect", connect},
    Command{"first-connected", firstConnected},
    Command{"capabilities", capabilities},
    Command{"sizes", sizes},
    Command{"renegotiate", renegotiate},
    Command{"mtuprobe", mtuprobe},
    Command{"disconnect", disconnect},
    Command{"wait", waitFor},
};

// The line and exit code of a command that did not end normally.
int reportFailure(const std::exception_ptr& failure, std::ostream& err) {
  try {
    std::rethrow_exception(failure);
  } catch (const ToolFailure& e) {
    // An empty message prints nothing but still sets the exit code, for a command such as
    // first-connected that has already told the outcome on its output. The other exceptions below
    // all end with kExitFailed.
    if (*e.what()) err << e.what() << '\n';
    return e.code();
  } catch (const IpcError& e) {
    err << "error: " << e.code() << ": " << e.message() << '\n';
  } catch (const IpcTimeoutError& e) {
    err << e.what() << '\n';
  } catch (...) {
    err << "error: " << rt::errorText(failure) << '\n';
  }
  return kExitFailed;
}

std::string envText(const char* name) {
  // getenv gives null for an unset variable, and a std::string must not be built from null.
  const char* value = ::getenv(name);
  return value ? value : "";
}

}  // namespace

Environment Environment::fromProcess() {
  Environment env;
  // A variable set to an empty text counts as unset, so the path stays empty instead of naming "".
  if (auto socket = envText("QUILLBARROW_SOCKET"); !socket.empty()) env.socketPath = socket;
  env.user = envText("QB_USER");
  env.password = envText("QB_PASS");
  env.proxyUser = envText("QB_PROXY_USER");
  env.proxyPassword = envText("QB_PROXY_PASS");
  return env;
}

// The parameters are taken by value so that the coroutine owns them across its suspensions; the
// Session refers to them throughout.
asio::awaitable<int> runTool(Args args, Environment env, ToolDeps deps) {
  std::ostream& err = *deps.err;
  if (args.empty()) {
    err << kUsage << '\n';
    co_return kExitUsage;
  }

  std::shared_ptr<HelperClient> client;
  std::exception_ptr unreachable;
  // Since the link comes before the command lookup, an unknown command with no helper running ends
  // with kExitUnreachable (2), not kExitUsage (64).
  try {
    client = co_await HelperClient::connect(env.socketPath, deps.helperUid);
  } catch (...) {
    unreachable = std::current_exception();
  }
  if (unreachable) {
    err << "helper not reachable: " << rt::errorText(unreachable) << '\n';
    co_return kExitUnreachable;
  }

  const Command* command = nullptr;
  for (const auto& c : kCommands)
    if (c.name == args[0]) command = &c;
  if (!command) {
    err << "unknown command " << args[0] << '\n';
    co_return kExitUsage;
  }

  Session session{args, env, deps, client};
  std::exception_ptr failure;
  try {
    co_await command->run(session);
  } catch (...) {
    failure = std::current_exception();
  }
  // Only a successful command waits for the link to close; a failed one returns its code at once.
  if (failure) co_return reportFailure(failure, err);
  co_await client->close();
  co_return kExitOk;
}

}  // namespace qb::helper::qbctl
