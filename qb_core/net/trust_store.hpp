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

// Where a context's system roots come from. A bundle file is parsed whole
// when it is added (well over a hundred roots, more than a megabyte of heap
// kept for the process's life); a folder of hashed roots (the links that
// the distributions keep beside their bundle) is read during a handshake,
// only the roots its chain names. The folders (SSL_CERT_DIR's, else
// OpenSSL's own) alone when one of them holds hashed roots and SSL_CERT_FILE
// names no bundle; OpenSSL's default paths, the bundle among them,
// otherwise.
enum class SystemRoots { hashedFolders, defaultPaths };
SystemRoots systemRootsSource();
// The folders of hashed roots, as OpenSSL reads them (a list split by ':').
std::string systemRootFolders();

// A client context of the system's roots and `extraRootsPem`, made anew on
// the caller's thread (requests share theirs through trustedContext).
std::shared_ptr<boost::asio::ssl::context> makeTlsClientContext(
    const std::vector<std::string>& extraRootsPem);

// First in a program's main, before any other OpenSSL call: OpenSSL frees
// its state at the process's exit no more, the system takes it back. A
// trust store's read cannot be stopped: otherwise the exit waits for a read
// still running (up to 10 s, which a quit soon after the start would meet),
// and on a slow machine the read can still be inside OpenSSL when that wait
// has run out, its state freed under it. With this the exit goes at once and
// the read runs on until the process is gone.
void skipOpenSslCleanupAtExit();

}  // namespace qb
