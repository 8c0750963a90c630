#include "qb_core/mtu/linux_df_echo_link.hpp"

#include <boost/asio/post.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "qb_core/mtu/echo_packet.hpp"
#include "qb_core/mtu/linux_echo_blocking.hpp"
#include "qb_core/runtime/completer.hpp"

namespace qb {

namespace asio = boost::asio;

namespace {
// The largest ICMP payload of one IPv4 packet.
constexpr int kMaxPayload = 65535 - 20 - 8;
}  // namespace

// A worker touches nothing of the loop: it posts its result under `mutex`
// only while `alive`, and the posted handler checks `alive` again on the
// loop before it completes the waiting echo. The link's destructor clears
// `alive` under the same mutex, so no worker posts to a loop the link no
// longer belongs to.
struct LinuxDfEchoLink::Life {
  explicit Life(asio::any_io_executor ex) : executor(std::move(ex)) {}
  std::mutex mutex;
  bool alive = true;
  int workers = 0;  // running echoes, each on its own thread
  asio::any_io_executor executor;
  // Loop state from here on.
  std::uint64_t nextId = 0;
  std::map<std::uint64_t, rt::Completer<EchoResult>> pending;
};

LinuxDfEchoLink::LinuxDfEchoLink(asio::any_io_executor executor)
    : _life(std::make_shared<Life>(std::move(executor))) {}

LinuxDfEchoLink::~LinuxDfEchoLink() {
  {
    std::lock_guard lock(_life->mutex);
    _life->alive = false;
  }
  // A worker may hold the last reference: leave it no loop state to destroy.
  _life->pending.clear();
}

asio::awaitable<EchoResult> LinuxDfEchoLink::echo(std::string target, int payloadSize,
                                                  std::chrono::milliseconds timeout) {
  auto address = parseIpv4(target);
  if (!address) co_return EchoResult::unavailable("probe target is not an IPv4 address");
  if (payloadSize < 0) co_return EchoResult::unavailable("echo probe failed: negative payload size");
  // The kernel refuses these with EMSGSIZE; no need to build them.
  if (payloadSize > kMaxPayload) co_return EchoResult{EchoOutcome::tooBigLocal, std::nullopt};

  auto life = _life;
  bool busy = false;
  {
    std::lock_guard lock(life->mutex);
    busy = life->workers >= kMaxWorkers;
    if (!busy) ++life->workers;
  }
  if (busy) co_return EchoResult::unavailable("echo probe busy");
  const std::uint16_t sequence = nextEchoSequence();
  const std::uint64_t id = ++life->nextId;
  rt::Completer<EchoResult> done;
  life->pending.emplace(id, done);
  struct Forget {
    std::shared_ptr<Life> life;
    std::uint64_t id;
    ~Forget() {
      if (life->alive) life->pending.erase(id);
    }
  } forget{life, id};

  const int timeoutMs = static_cast<int>(timeout.count());
  try {
    std::thread([life, id, address = *address, payloadSize, timeoutMs, sequence] {
      EchoResult result;
      try {
        LibcEchoSyscalls sys;
        result = linuxEchoBlocking(sys, address, payloadSize, timeoutMs, sequence);
      } catch (const std::exception& e) {
        result = EchoResult::unavailable(std::string("echo probe failed: ") + e.what());
      }
      std::lock_guard lock(life->mutex);
      --life->workers;
      if (!life->alive) return;
      asio::post(life->executor, [life, id, result = std::move(result)]() mutable {
        if (!life->alive) return;
        auto it = life->pending.find(id);
        if (it != life->pending.end()) it->second.complete(std::move(result));
      });
    }).detach();
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(life->mutex);
      --life->workers;
    }
    co_return EchoResult::unavailable(std::string("echo probe failed: ") + e.what());
  }
  co_return co_await done.wait();
}

}  // namespace qb
