// The recovery page without a display: the send condition, the trimmed
// identifier, the one confirmation for every success, errors kept while
// editing, and an answer after the page closed.

#include "app/ui/recovery/recover_model.hpp"

#include <gtest/gtest.h>

#include "app/tests/account_pages/scripted_calls.hpp"

namespace qb::app {
namespace {

const AppLocalizationsEn kRecoverEn;

// Blanks alone keep send() from making a call even when it is run directly, so the check is not
// left to the button's state. The last send() comes while the first call is unanswered and leaves
// the count at one.
TEST(RecoverModel, SendsTheTrimmedIdentifierOnlyWhenThereIsOne) {
  testing::ScriptedCalls script;
  RecoverModel model(script.calls());
  model.setIdentifier("   ");
  EXPECT_FALSE(model.sendEnabled());
  model.send();
  EXPECT_TRUE(script.recovers.empty());
  model.setIdentifier("  ana@example.com\n");
  EXPECT_TRUE(model.sendEnabled());
  model.send();
  ASSERT_EQ(script.recovers.size(), 1u);
  EXPECT_EQ(script.recovers[0], "ana@example.com");
  EXPECT_TRUE(model.busy());
  EXPECT_FALSE(model.sendEnabled());
  model.send();
  EXPECT_EQ(script.recovers.size(), 1u);
}

TEST(RecoverModel, EverySuccessTheSameSentViewAndEachFailureItsText) {
  // A null error means no message is expected. The day-long wait still reads as an hour, and the
  // refusal code gets the general text, so neither the wait's length nor the code reaches the
  // reader.
  const struct {
    const char* name;
    WriteResult<WriteNothing> result;
    bool sent;
    const char* error;
  } cases[] = {
      {"ok", WriteOk<WriteNothing>{}, true, nullptr},
      {"rate limit with a day to wait", WriteRateLimited{std::chrono::seconds(86400), "day"}, false,
       "Too many attempts. Try again in an hour."},
      {"unreachable", WriteUnreachable{AccountFailure{FailureKind::socket, "refused"}}, false,
       "Cannot reach Quillbarrow. Check your internet connection."},
      {"server error", WriteServerError{502, "gateway"}, false,
       "The service is temporarily unavailable. Try again later."},
      {"refused, unlisted", WriteRefused{"no_such_user", {}, {}, {}}, false,
       "Something went wrong on our side. Try again later."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedCalls script;
    RecoverModel model(script.calls());
    model.setIdentifier("ana");
    model.send();
    // Runs the stored answer in place, on the test's thread, so the model's state can be checked
    // on the next line without waiting.
    script.recoverAnswers.back()(c.result);
    EXPECT_FALSE(model.busy());
    EXPECT_EQ(model.sent(), c.sent);
    if (c.error)
      EXPECT_EQ(kRecoverEn.text(*model.error()), c.error);
    else
      EXPECT_FALSE(model.error().has_value());
    EXPECT_EQ(model.identifier(), "ana");
  }
}

TEST(RecoverModel, TheErrorStaysWhileEditingUntilTheNextSend) {
  testing::ScriptedCalls script;
  RecoverModel model(script.calls());
  model.setIdentifier("ana");
  model.send();
  script.recoverAnswers.back()(WriteServerError{500, {}});
  model.setIdentifier("ana2");
  EXPECT_TRUE(model.error().has_value());
  // Clears the error as the call starts: it is gone here although this second call has not been
  // answered.
  model.send();
  EXPECT_FALSE(model.error().has_value());
}

TEST(RecoverModel, AnAnswerAfterThePageClosedIsDropped) {
  testing::ScriptedCalls script;
  auto model = std::make_unique<RecoverModel>(script.calls());
  int changes = 0;
  model->setOnChanged([&] { ++changes; });
  model->setIdentifier("ana");
  model->send();
  model->close();
  // Taken after close(), so a change reported by close() itself would not count against the late
  // answer.
  const int before = changes;
  script.recoverAnswers.back()(WriteOk<WriteNothing>{});
  EXPECT_FALSE(model->sent());
  EXPECT_EQ(changes, before);
  // The stored answer function outlives the model, so running it once more checks that it does not
  // reach into the deleted object.
  model.reset();
  script.recoverAnswers.back()(WriteOk<WriteNothing>{});  // nothing left to touch
}

}  // namespace
}  // namespace qb::app
