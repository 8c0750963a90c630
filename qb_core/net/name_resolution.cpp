/*
 * Turns host names into addresses without blocking the loop, and recognises errors that mean a
 * name did not resolve. An address literal is answered on the spot; a name goes to a detached
 * thread that runs the blocking getaddrinfo and posts its answer back to the coroutine's executor.
 * Coroutine and thread share one heap object, which lives until both have let go of it. An atomic
 * count of running threads caps how many look-ups run at once.
 */
#include "qb_core/net/name_resolution.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "qb_core/runtime/completer.hpp"

namespace qb {

namespace asio = boost::asio;

namespace {

class NameResolutionCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "name resolution"; }
  std::string message(int code) const override { return ::gai_strerror(code); }
};

// Look-ups that may run at once: a hostile or broken resolver must not make
// the process start threads without end.
constexpr int kMaxWorkers = 32;
// Raised before a thread starts and lowered once its look-up returns, so a look-up whose caller
// has gone still holds its slot.
std::atomic<int> g_workers{0};

std::optional<asio::ip::address> literal(std::string_view host) {
  // make_address takes no brackets, so "[::1]" is cut to "::1" first.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return a;
}

struct Answer {
  int code = 0;
  std::vector<asio::ip::address> addresses;
};

Answer lookUp(const std::string& host, AddressFamily family) {
  addrinfo hints{};
  hints.ai_family = family == AddressFamily::ipv4 ? AF_INET : AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  Answer answer;
  answer.code = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (answer.code != 0) return answer;
  for (addrinfo* p = list; p; p = p->ai_next) {
    asio::ip::address a;
    if (p->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      a = asio::ip::address_v4(b);
    } else if (p->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      a = asio::ip::address_v6(b, sin6->sin6_scope_id);
    } else {
      continue;
    }
    if (std::find(answer.addresses.begin(), answer.addresses.end(), a) == answer.addresses.end())
      answer.addresses.push_back(a);
  }
  ::freeaddrinfo(list);
  // An empty list counts as a failure, so code 0 means at least one address.
  if (answer.addresses.empty()) answer.code = EAI_NODATA;
  return answer;
}

// Shared by the waiting coroutine and its worker. The worker posts only
// while the coroutine still waits (`waiting`, under `mutex`); the coroutine's
// frame clears it when it ends, however it ends, so no worker posts to a loop
// that may be gone.
struct Shared {
  std::mutex mutex;
  bool waiting = true;
  asio::any_io_executor executor;
  rt::Completer<Answer> done;
};

[[noreturn]] void fail(int code) {
  throw boost::system::system_error(boost::system::error_code(code, nameResolutionCategory()),
                                    "Failed host lookup");
}

}  // namespace

const boost::system::error_category& nameResolutionCategory() noexcept {
  // Error categories like this one are compared by address, so there must be a single object.
  static const NameResolutionCategory category;
  return category;
}

asio::awaitable<std::vector<asio::ip::address>> resolveHost(std::string host, AddressFamily family) {
  if (auto a = literal(host)) co_return std::vector<asio::ip::address>{*a};
  // The C call stops at the first NUL, so "a\0b" would otherwise look up "a".
  if (host.empty() || host.find('\0') != std::string::npos) fail(EAI_NONAME);

  auto shared = std::make_shared<Shared>();
  shared->executor = co_await asio::this_coro::executor;
  // Its destructor runs on return, throw and cancellation alike. Taking the mutex makes it wait
  // for a worker that is just posting, so the coroutine cannot end in the middle of that post.
  struct StopWaiting {
    std::shared_ptr<Shared> s;
    ~StopWaiting() {
      std::lock_guard lock(s->mutex);
      s->waiting = false;
    }
  } stopWaiting{shared};

  // fetch_add gives the count before the raise: the 32nd look-up sees 31 and goes on, the 33rd
  // sees 32, takes its raise back and fails at once instead of queueing.
  if (g_workers.fetch_add(1) >= kMaxWorkers) {
    g_workers.fetch_sub(1);
    fail(EAI_AGAIN);
  }
  try {
    // The thread takes copies, since the coroutine's frame may be gone before getaddrinfo returns.
    std::thread([shared, host, family] {
      Answer answer = lookUp(host, family);
      g_workers.fetch_sub(1);
      std::lock_guard lock(shared->mutex);
      if (!shared->waiting) return;
      asio::post(shared->executor, [shared, answer = std::move(answer)]() mutable {
        shared->done.complete(std::move(answer));
      });
    }).detach();
  } catch (const std::system_error&) {
    // No thread started, so nothing else would give the slot back.
    g_workers.fetch_sub(1);
    fail(EAI_AGAIN);
  }
  Answer answer = co_await shared->done.wait();
  if (answer.code != 0) fail(answer.code);
  co_return answer.addresses;
}

bool isNameResolutionFailure(const std::exception& error) noexcept {
  const auto* socketError = dynamic_cast<const boost::system::system_error*>(&error);
  const auto* stdError = dynamic_cast<const std::system_error*>(&error);
  if (!socketError && !stdError) return false;
  // Building the text may allocate and throw, which would end the program in a noexcept function.
  try {
    std::string text = error.what();
    text += ' ';
    text += socketError ? socketError->code().message() : stdError->code().message();
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Matched against lower-cased text; the first is the prefix that fail() puts before its
    // message.
    static constexpr std::string_view kMarks[] = {
        "failed host lookup",
        "nodename nor servname",
        "name or service not known",
        "no address associated with hostname",
        "temporary failure in name resolution",
        "no such host is known",
        "name resolution",
    };
    return std::any_of(std::begin(kMarks), std::end(kMarks),
                       [&](std::string_view m) { return text.find(m) != std::string::npos; });
  } catch (...) {
    return false;
  }
}

bool isNameResolutionFailure(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return isNameResolutionFailure(e);
  } catch (...) {
    return false;
  }
}

}  // namespace qb
