// The TLS client contexts of the process: one per set of extra roots, each
// read once on a thread of its own and shared by every HTTP client.

#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace qb {

// What ends a request in flight from outside (its client closing, its time
// limit): the hook closes whatever the request waits on now.
struct RequestAbort {
  std::function<void()> close;
  bool aborted = false;
  void operator()() {
    aborted = true;
    if (close) close();
  }
};

// The context of `extraRootsPem` (besides the system's roots), waited for
// without holding the caller's loop, for at most kTrustStoreWait or until
// `abort`; HttpTimeoutException when neither brought it.
boost::asio::awaitable<std::shared_ptr<boost::asio::ssl::context>> trustedContext(
    const std::vector<std::string>& extraRootsPem, RequestAbort& abort);

// First in a program's main, before any other OpenSSL call: OpenSSL frees
// its state at the process's exit no more, the system takes it back. A
// trust store's read cannot be stopped: otherwise the exit waits for a read
// still running (up to 10 s, which a quit soon after the start would meet),
// and on a slow machine the read can still be inside OpenSSL when that wait
// has run out, its state freed under it. With this the exit goes at once and
// the read runs on until the process is gone.
void skipOpenSslCleanupAtExit();

}  // namespace qb
