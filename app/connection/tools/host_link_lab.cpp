// qb-host-link-lab: the app's link to the helper for Automatic work, driven
// by commands on standard input, one a line, for the lab checks. One link
// lives for the whole run, on the default socket, as in the app.
//
// Commands and their output lines (each ends " ms N", the command's time):
//   caps                      caps JSON|null connects N
//   twice                     twice JSON|null JSON|null connects N   (two
//                             capabilities reads started together)
//   journal                   journal ok|null
//   intent                    intent ok|null
//   netdigest ID              netdigest HEX|null
//   routedigest SERVER [ROUTE [PROXY]]   routedigest HEX|null ("-": empty)
//   scope NAME                scope HEX|null
//   evidence PROXY ROUTE SERVER          evidence NET ROUTE|null ("-": empty;
//                             the network is wifi|203.0.113.0/24|direct)
//   planless                  planless failed WHAT connects N
//   plan                      plan failed WHAT | plan sent  (a plan request
//                             that no helper takes: only with none running)
//   quit                      ends the run
// "connects N" counts the link's socket connects so far.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/connection/auto_host_link.hpp"
#include "app/connection/evidence_digests.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using qb::app::HelperAutoHostLink;

std::string shownJson(const std::optional<bj::value>& v) { return v ? bj::serialize(*v) : "null"; }
std::string shownText(const std::optional<std::string>& v) { return v ? *v : "null"; }
std::string argOrEmpty(const std::vector<std::string>& words, std::size_t i) {
  return i < words.size() && words[i] != "-" ? words[i] : std::string();
}

struct HostLinkLab {
  std::shared_ptr<HelperAutoHostLink> link;
  int connects = 0;
};

asio::awaitable<std::string> twoReads(std::shared_ptr<HostLinkLab> lab) {
  auto ex = co_await asio::this_coro::executor;
  auto results = std::make_shared<std::vector<std::optional<bj::value>>>();
  for (int i = 0; i < 2; ++i)
    qb::rt::spawn(ex,
                  [](std::shared_ptr<HostLinkLab> l,
                     std::shared_ptr<std::vector<std::optional<bj::value>>> out) -> asio::awaitable<void> {
                    out->push_back(co_await l->link->capabilitiesAnswer());
                  }(lab, results));
  while (results->size() < 2) co_await qb::rt::sleepFor(std::chrono::milliseconds(5));
  co_return "twice " + shownJson((*results)[0]) + " " + shownJson((*results)[1]) + " connects " +
      std::to_string(lab->connects);
}

qb::ConnectRequest labPlanRequest(bool withPlan) {
  qb::ConnectRequest request;
  request.primary.id = "buc-1";
  request.primary.host = "192.0.2.1";
  request.fallback = request.primary;
  if (withPlan) {
    qb::AutoPlanV1 plan;
    plan.planId = "0b8e6f5a-1c2d-4e3f-8a9b-0c1d2e3f4a5b";
    request.autoPlan = plan;
  }
  return request;
}

asio::awaitable<std::string> sendPlan(std::shared_ptr<HostLinkLab> lab, std::string name, bool withPlan) {
  try {
    auto reply = co_await lab->link->connectPlan(labPlanRequest(withPlan));
    co_return name + " sent " + reply.toString();
  } catch (const std::exception& e) {
    co_return name + " failed " + e.what() + " connects " + std::to_string(lab->connects);
  }
}

asio::awaitable<std::string> runCommand(std::shared_ptr<HostLinkLab> lab, std::vector<std::string> w) {
  auto& link = *lab->link;
  const std::string& verb = w[0];
  if (verb == "caps")
    co_return "caps " + shownJson(co_await link.capabilitiesAnswer()) + " connects " +
        std::to_string(lab->connects);
  if (verb == "twice") co_return co_await twoReads(lab);
  if (verb == "journal")
    co_return std::string("journal ") + ((co_await link.journal(std::nullopt)) ? "ok" : "null");
  if (verb == "intent") co_return std::string("intent ") + ((co_await link.currentIntent()) ? "ok" : "null");
  if (verb == "netdigest") co_return "netdigest " + shownText(co_await link.networkDigest(argOrEmpty(w, 1)));
  if (verb == "routedigest")
    co_return "routedigest " +
        shownText(co_await link.routeDigest(argOrEmpty(w, 1), argOrEmpty(w, 2), argOrEmpty(w, 3)));
  if (verb == "scope") co_return "scope " + shownText(co_await link.accountScope(argOrEmpty(w, 1)));
  if (verb == "evidence") {
    const qb::NetworkFingerprint fp{qb::Transport::wifi, "203.0.113.0/24", false};
    auto digests = qb::app::evidenceDigestsProvider(lab->link);
    auto pair = co_await digests->digests(fp, argOrEmpty(w, 1), argOrEmpty(w, 2), argOrEmpty(w, 3));
    co_return "evidence " + (pair ? pair->networkDigest + " " + pair->routeDigest : std::string("null"));
  }
  if (verb == "planless") co_return co_await sendPlan(lab, "planless", false);
  if (verb == "plan") co_return co_await sendPlan(lab, "plan", true);
  co_return "unknown command " + verb;
}

}  // namespace

int main() {
  asio::io_context io;
  auto lab = std::make_shared<HostLinkLab>();
  // The lab owns the link, so the link's connect holds it by a plain
  // pointer: a shared one would be a cycle that outlives main.
  lab->link = std::make_shared<HelperAutoHostLink>([counted = lab.get()](std::optional<std::string> path) {
    ++counted->connects;
    return qb::helper::HelperClient::connect(std::move(path));
  });
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    if (words.empty()) continue;
    if (words[0] == "quit") break;
    // What reached the link while this waited for a command (its end, say)
    // is read first, as the app's loop would have.
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::string> shown;
    std::exception_ptr failure;
    asio::co_spawn(io, runCommand(lab, std::move(words)), [&](std::exception_ptr e, std::string text) {
      failure = e;
      shown = std::move(text);
    });
    io.restart();
    while (!shown && !failure) io.run_one();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        std::cout << "unhandled error " << e.what() << std::endl;
        return 1;
      }
    }
    std::cout << *shown << " ms " << ms << std::endl;
  }
  io.restart();
  asio::co_spawn(io, lab->link->dispose(), asio::detached);
  io.run_for(std::chrono::seconds(2));
  return 0;
}
