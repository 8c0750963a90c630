// The HTTP client's own TLS stream against the HTTPS stand-in: bodies of
// megabytes cross whole in both directions, and an answer the peer cuts off
// is named as such, whether its body is kept or counted. The trust store is
// read off the loop, before the request's time starts.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "qb_core/net/http_client.hpp"
#include "qb_core/net/trust_store.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/testing/https_stand_in.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;
using qb::testing::HttpsStandIn;

// A body of `total` bytes in pieces of 100,000 (not a multiple of a record).
class Pieces final : public HttpBodySource {
 public:
  explicit Pieces(std::uint64_t total) : _total(total), _piece(100'000, 'u') {}
  std::uint64_t size() const override { return _total; }
  std::string_view next() override {
    const auto n = std::min<std::uint64_t>(_piece.size(), _total - _given);
    _given += n;
    return std::string_view(_piece).substr(0, static_cast<std::size_t>(n));
  }

 private:
  std::uint64_t _total;
  std::uint64_t _given = 0;
  std::string _piece;
};

TEST(HttpTls, MegabytesCrossWholeAndACutAnswerIsNamed) {
  boost::asio::io_context io;
  qb::testing::TestCa ca;
  const std::string big(3'000'000, 'd');
  qb::testing::HttpsStandInOptions options;
  options.bodyLimit = 8u << 20;
  options.keepBodies = false;
  HttpsStandIn point(
      io, ca,
      [&big](const qb::testing::CapturedRequest& r) -> std::optional<std::string> {
        if (r.target == "/big") return HttpsStandIn::answer(200, "OK", big);
        if (r.target == "/cut")
          return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nonly this");
        return HttpsStandIn::answer(200, "OK", "ok");
      },
      options);
  HttpClientOptions o;
  o.extraRootsPem = {ca.caPem()};
  const auto get = [&](const std::string& path, std::size_t* counted) {
    HttpClient client(io.get_executor(), o);
    HttpRequest r;
    r.url = point.origin() + path;
    if (counted)
      r.onBodyBytes = [counted](std::size_t n) {
        *counted += n;
        return true;
      };
    return qb::testing::runFor(io, client.send(r, 10s), 20s);
  };

  EXPECT_EQ(get("/big", nullptr).body, big);
  std::size_t counted = 0;
  EXPECT_EQ(get("/big", &counted).status, 200);
  EXPECT_EQ(counted, big.size());

  {
    HttpClient client(io.get_executor(), o);
    HttpRequest r;
    r.method = "POST";
    r.url = point.origin() + "/up";
    r.bodySource = std::make_shared<Pieces>(5'000'000);
    EXPECT_EQ(qb::testing::runFor(io, client.send(r, 10s), 20s).body, "ok");
    ASSERT_FALSE(point.requests().empty());
    EXPECT_EQ(point.requests().back().bodyLength, 5'000'000u);
  }

  for (const bool counting : {false, true}) {
    SCOPED_TRACE(counting);
    std::size_t n = 0;
    try {
      get("/cut", counting ? &n : nullptr);
      ADD_FAILURE() << "no error";
    } catch (const HttpException& e) {
      EXPECT_STREQ(e.what(), "Connection closed before the answer was complete");
    }
  }
}

// The system's bundle read from a pipe the test holds open (OpenSSL takes
// its file from SSL_CERT_FILE): a read as slow as the test makes it. Each
// client gets a CA of its own, so its set of roots is read anew; the CA is
// made before (the openssl tool reads the same file).
class SlowTrustStore {
 public:
  SlowTrustStore() {
    if (const char* old = std::getenv("SSL_CERT_FILE")) _old = old;
    EXPECT_EQ(::mkfifo(_pipe.c_str(), 0600), 0);
    ::setenv("SSL_CERT_FILE", _pipe.c_str(), 1);
  }
  ~SlowTrustStore() {
    if (_old)
      ::setenv("SSL_CERT_FILE", _old->c_str(), 1);
    else
      ::unsetenv("SSL_CERT_FILE");
  }
  // Once the reader has opened the pipe: `whileRead` (on the feeder's
  // thread), then the end of the bundle when `release` is set, or after
  // 5 s of real time whatever happens (a reader on the test's own thread
  // would wait for ever otherwise).
  std::thread feed(std::function<void()> whileRead, std::shared_future<void> release) {
    return std::thread([this, whileRead = std::move(whileRead), release] {
      const int fd = ::open(_pipe.c_str(), O_WRONLY);
      if (whileRead) whileRead();
      (void)release.wait_for(std::chrono::seconds(5));
      if (fd >= 0) ::close(fd);
    });
  }

 private:
  qb::testing::TempDir _dir{"qb-trust-store"};
  std::string _pipe = _dir.path() + "/bundle.pem";
  std::optional<std::string> _old;
};

struct TrustStoreRun {
  rt::ManualClock::Scope manual;
  boost::asio::io_context io;
  qb::testing::TestCa ca;
  HttpsStandIn point{io, ca, [](const qb::testing::CapturedRequest&) -> std::optional<std::string> {
                       return HttpsStandIn::answer(200, "OK", "ok");
                     }};
  HttpClient client{io.get_executor(), HttpClientOptions{{ca.caPem()}}};

  HttpResponse get(std::chrono::milliseconds idleGrace, bool waitForRead = true) {
    HttpRequest r;
    r.url = point.origin() + "/";
    qb::testing::RunOptions options;
    options.realIdleGrace = idleGrace;
    options.waitForRealWork = waitForRead;
    return qb::testing::runFor(io, client.send(r, 10s), 3min, options);
  }
};

TEST(HttpTls, TheTrustStoresReadDoesNotCountAgainstTheRequestsTime) {
  // Read in 30 s of the loop's clock, three times the request's limit:
  // the request still has its 10 s for the peer afterwards.
  TrustStoreRun run;
  SlowTrustStore store;
  std::promise<void> now;
  now.set_value();
  std::thread feeder = store.feed([] { rt::ManualClock::advance(30s); }, now.get_future().share());
  HttpResponse response;
  EXPECT_NO_THROW(response = run.get(std::chrono::seconds(5)));
  feeder.join();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "ok");
}

TEST(HttpTls, ATrustStoreThatIsNotReadInTimeEndsTheRequestAndTheNextFindsItRead) {
  TrustStoreRun run;
  SlowTrustStore store;
  std::promise<void> release;
  std::thread feeder = store.feed(nullptr, release.get_future().share());
  // The loop stays free meanwhile: its clock moves on to the wait's limit
  // (past the read, which never ends here).
  const auto started = rt::LoopClock::now();
  EXPECT_THROW(run.get(std::chrono::milliseconds(200), false), HttpTimeoutException);
  EXPECT_GE(rt::LoopClock::now() - started, kTrustStoreWait);
  release.set_value();
  feeder.join();
  // The read went on and is kept for the next request.
  EXPECT_EQ(run.get(std::chrono::seconds(5)).status, 200);
}

// SSL_CERT_FILE and SSL_CERT_DIR as a test sets them, restored after it.
class RootsEnvironment {
 public:
  RootsEnvironment() {
    for (auto& [name, old] : _saved)
      if (const char* value = std::getenv(name)) old = value;
  }
  ~RootsEnvironment() {
    for (const auto& [name, old] : _saved)
      if (old)
        ::setenv(name, old->c_str(), 1);
      else
        ::unsetenv(name);
  }
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }

 private:
  std::pair<const char*, std::optional<std::string>> _saved[2] = {{"SSL_CERT_FILE", {}},
                                                                  {"SSL_CERT_DIR", {}}};
};

// The CA's certificate in `folder` under its subject hash, as c_rehash
// links it.
void writeHashedRoot(const std::string& folder, const std::string& caPem) {
  BIO* bio = BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  std::ofstream(folder + "/" + name) << caPem;
}

// A root of another name than the test CA's (a root of the same name in
// the store would hide the folder's from the chain's look-up).
std::string otherRootPem(const std::string& folder) {
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
      " -subj /CN=qb-other-root -keyout " +
      folder + "/other.key -out " + folder + "/other.pem >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(folder + "/other.pem");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int rootsHeld(const std::shared_ptr<boost::asio::ssl::context>& ctx) {
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx->native_handle())));
}

TEST(HttpTls, TheSystemRootsComeFromAHashedFolderUnlessABundleIsNamed) {
  RootsEnvironment environment;
  qb::testing::TempDir hashed{"qb-roots-hashed"};
  qb::testing::TempDir plain{"qb-roots-plain"};
  qb::testing::TestCa ca;
  writeHashedRoot(hashed.path(), ca.caPem());
  std::ofstream(plain.path() + "/ca.pem") << ca.caPem();
  std::ofstream(plain.path() + "/1234abcd.pem") << ca.caPem();
  const std::string missing = plain.path() + "/missing";
  // A folder whose only hashed name is a link that leads nowhere.
  qb::testing::TempDir dangling{"qb-roots-dangling"};
  std::filesystem::create_symlink(dangling.path() + "/gone.pem", dangling.path() + "/1234abcd.0");
  struct Case {
    std::optional<std::string> file, folders;
    SystemRoots source;
  } cases[] = {
      {std::nullopt, hashed.path(), SystemRoots::hashedFolders},
      {std::nullopt, missing + ":" + hashed.path(), SystemRoots::hashedFolders},
      {std::nullopt, plain.path(), SystemRoots::defaultPaths},
      {std::nullopt, missing, SystemRoots::defaultPaths},
      {std::nullopt, dangling.path(), SystemRoots::defaultPaths},
      {std::nullopt, std::string(), SystemRoots::defaultPaths},
      {plain.path() + "/ca.pem", hashed.path(), SystemRoots::defaultPaths},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("-") + " " + c.folders.value_or("-"));
    RootsEnvironment::set("SSL_CERT_FILE", c.file);
    RootsEnvironment::set("SSL_CERT_DIR", c.folders);
    EXPECT_EQ(systemRootsSource(), c.source);
  }
}

TEST(HttpTls, ARootOfTheHashedFolderIsTrustedAndNoBundleIsParsedBeforeTheHandshake) {
  RootsEnvironment environment;
  qb::testing::TempDir hashed{"qb-roots-hashed"};
  qb::testing::TempDir scratch{"qb-roots-other"};
  qb::testing::TestCa ca;
  const std::string other = otherRootPem(scratch.path());
  writeHashedRoot(hashed.path(), ca.caPem());
  RootsEnvironment::set("SSL_CERT_FILE", std::nullopt);
  RootsEnvironment::set("SSL_CERT_DIR", hashed.path());
  // The system's bundle (a hundred roots and more where it exists) is not
  // read: the context holds its extra root alone until a chain names one.
  EXPECT_EQ(rootsHeld(makeTlsClientContext({other})), 1);

  // A client whose own extra root is another CA's: the server's chain is
  // trusted through the folder.
  boost::asio::io_context io;
  HttpsStandIn point{io, ca, [](const qb::testing::CapturedRequest&) -> std::optional<std::string> {
                       return HttpsStandIn::answer(200, "OK", "ok");
                     }};
  HttpClient client{io.get_executor(), HttpClientOptions{{other}}};
  HttpRequest r;
  r.url = point.origin() + "/";
  const HttpResponse response = qb::testing::runFor(io, client.send(r, 10s), 20s);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "ok");
}

}  // namespace
}  // namespace qb
