#include "app/ui/main/main_screen_model.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qb::app {
namespace {

// The question over a stand-in dialog that records what happened to it.
struct QuestionStage {
  std::vector<std::string> log;
  std::vector<RestrictedQuestion::Answered> answers;
  RestrictedQuestion question;

  explicit QuestionStage(std::optional<RestrictedOffer> current = std::nullopt)
      : question(RestrictedQuestion::Calls{
                     [this](const RestrictedOffer& offer, RestrictedQuestion::Answered answered) {
                       const int n = static_cast<int>(answers.size());
                       log.push_back("open " + std::string(name(offer.mode)));
                       answers.push_back(std::move(answered));
                       // Closing a dialog tells its closing, as the real one does.
                       return [this, n] {
                         log.push_back("close " + std::to_string(n));
                         answers[static_cast<std::size_t>(n)](std::nullopt);
                       };
                     },
                     [this] { log.push_back("accept"); }, [this] { log.push_back("decline"); }},
                 current) {}
};

const RestrictedOffer kBlocked{ConnectMode::restricted, std::nullopt, true};
const RestrictedOffer kCaptive{ConnectMode::restrictedCaptivePortal, std::nullopt, false};

using Log = std::vector<std::string>;

TEST(RestrictedQuestion, AnswersOnceEachWay) {
  struct Case {
    std::optional<bool> answer;
    const char* call;
  };
  for (const Case& c : {Case{true, "accept"}, Case{false, "decline"}, Case{std::nullopt, "decline"}}) {
    QuestionStage stage;
    stage.question.offerChanged(kBlocked);
    ASSERT_TRUE(stage.question.isOpen());
    stage.answers[0](c.answer);
    // A second close of the same dialog (a double click) calls nothing more.
    stage.answers[0](c.answer);
    EXPECT_EQ(stage.log, (Log{"open restricted", c.call}));
    EXPECT_FALSE(stage.question.isOpen());
  }
}

TEST(RestrictedQuestion, VanishedOfferClosesItsDialogWithoutACall) {
  QuestionStage stage;
  stage.question.offerChanged(kBlocked);
  stage.question.offerChanged(std::nullopt);
  EXPECT_EQ(stage.log, (Log{"open restricted", "close 0"}));
  EXPECT_FALSE(stage.question.isOpen());
  // An answer that arrives late, after a new offer opened a new dialog,
  // answers nothing: neither the old offer nor the new one.
  stage.question.offerChanged(kCaptive);
  stage.answers[0](true);
  EXPECT_EQ(stage.log, (Log{"open restricted", "close 0", "open restrictedCaptivePortal"}));
  EXPECT_TRUE(stage.question.isOpen());
  stage.answers[1](false);
  EXPECT_EQ(stage.log.back(), "decline");
}

TEST(RestrictedQuestion, NeverOpensTwice) {
  QuestionStage stage;
  stage.question.offerChanged(kBlocked);
  stage.question.offerChanged(kCaptive);  // another offer replaces the first
  stage.question.offerChanged(kBlocked);
  EXPECT_EQ(stage.log, (Log{"open restricted"}));
  stage.answers[0](true);
  // An offer still pending after the answer asks nothing again until it
  // goes and a new one comes.
  stage.question.offerChanged(kBlocked);
  EXPECT_EQ(stage.log, (Log{"open restricted", "accept"}));
  stage.question.offerChanged(std::nullopt);
  stage.question.offerChanged(kCaptive);
  EXPECT_EQ(stage.log, (Log{"open restricted", "accept", "open restrictedCaptivePortal"}));
}

TEST(RestrictedQuestion, OfferAlreadyPendingAtCreationAsksNothing) {
  QuestionStage stage(kBlocked);
  stage.question.offerChanged(kBlocked);
  EXPECT_TRUE(stage.log.empty());
  // Going while no dialog is open closes nothing.
  stage.question.offerChanged(std::nullopt);
  EXPECT_TRUE(stage.log.empty());
}

ProxyLaneState lane(std::optional<std::string> active, int fresh) {
  ProxyLaneState state;
  if (active) state.active = ActiveProxy{*active, "environment", false};
  state.freshUses = fresh;
  return state;
}

TEST(ProxyNotice, OnlyWhenTheCountOfFreshProxiesChanges) {
  ProxyNotice notice(std::nullopt);
  EXPECT_EQ(notice.stateChanged(lane("proxy.lan:3128", 0)), std::nullopt);  // 0 before any state
  EXPECT_EQ(notice.stateChanged(lane("proxy.lan:3128", 1)), "proxy.lan:3128");
  EXPECT_EQ(notice.stateChanged(lane("proxy.lan:3128", 1)), std::nullopt);  // same count
  EXPECT_EQ(notice.stateChanged(lane("other.lan:8080", 1)), std::nullopt);  // another proxy, same count
  EXPECT_EQ(notice.stateChanged(lane(std::nullopt, 2)), std::nullopt);      // none in use
  // The count moved while no proxy was in use: the next state compares with
  // the last one seen, so a proxy in use at the same count shows nothing.
  EXPECT_EQ(notice.stateChanged(lane("proxy.lan:3128", 2)), std::nullopt);
  EXPECT_EQ(notice.stateChanged(lane("proxy.lan:3128", 3)), "proxy.lan:3128");
}

TEST(ProxyNotice, StartsFromTheStateAtCreation) {
  ProxyNotice notice(lane("proxy.lan:3128", 4));
  EXPECT_EQ(notice.stateChanged(lane("proxy.lan:3128", 4)), std::nullopt);
  ProxyNotice fresh(std::nullopt);
  EXPECT_EQ(fresh.stateChanged(lane("proxy.lan:3128", 4)), "proxy.lan:3128");
}

AccountInfo accountWithUpdate(std::optional<std::string> url, bool available = true) {
  AccountInfo account;
  account.updateAvailable = available;
  account.updateUrl = std::move(url);
  return account;
}

TEST(UpdateNotice, OpensOnlyATargetThisDesktopAllows) {
  struct Case {
    const char* name;
    std::optional<AccountInfo> account;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {"no account", std::nullopt, std::nullopt},
      {"no update announced", accountWithUpdate("https://example.com/dl", false), std::nullopt},
      {"announced without an address", accountWithUpdate(std::nullopt), std::nullopt},
      {"a web address", accountWithUpdate("https://example.com/dl"), "https://example.com/dl"},
      {"plain http", accountWithUpdate(" http://example.com/dl "), "http://example.com/dl"},
      {"a store page", accountWithUpdate("market://details?id=x"), std::nullopt},
      {"a file", accountWithUpdate("file:///tmp/setup.sh"), std::nullopt},
      {"no host", accountWithUpdate("https:///dl"), std::nullopt},
      {"a command", accountWithUpdate("javascript:alert(1)"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = updateTargetOf(c.account);
    ASSERT_EQ(target.has_value(), c.target.has_value());
    if (!target) continue;
    std::vector<std::string> offered;
    EXPECT_TRUE(openUpdate(*target, [&](const std::string& uri) {
      offered.push_back(uri);
      return true;
    }));
    EXPECT_EQ(offered, std::vector<std::string>{*c.target});
  }
}

TEST(UpdateNotice, TriesAddressesInOrderUntilOneOpens) {
  const UpdateTarget target{{"https://a.example/", "https://b.example/", "https://c.example/"}, false};
  std::vector<std::string> offered;
  EXPECT_TRUE(openUpdate(target, [&](const std::string& uri) {
    offered.push_back(uri);
    return uri == "https://b.example/";
  }));
  EXPECT_EQ(offered, (std::vector<std::string>{"https://a.example/", "https://b.example/"}));
  offered.clear();
  EXPECT_FALSE(openUpdate(target, [&](const std::string& uri) {
    offered.push_back(uri);
    return false;
  }));
  EXPECT_EQ(offered.size(), 3U);
  EXPECT_FALSE(openUpdate(target, {}));
}

}  // namespace
}  // namespace qb::app
