// The HTTP client's own TLS stream against the HTTPS stand-in: bodies of
// megabytes cross whole in both directions, and an answer the peer cuts off
// is named as such, whether its body is kept or counted.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>

#include "qb_core/net/http_client.hpp"
#include "qb_core/testing/https_stand_in.hpp"
#include "qb_core/testing/run_for.hpp"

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

}  // namespace
}  // namespace qb
