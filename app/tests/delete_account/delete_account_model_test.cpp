// The deletion page without a display, over the real core calls, the real
// write API and the HTTPS stand-in of the account service: when the delete
// button is enabled, what the request sends, each answer's view and text,
// the way from scheduled to cancelled and back, missing credentials before
// any request, and answers after the page closed.

#include "app/ui/account/delete_account_model.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "app/tests/delete_account/delete_core.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;

// Both languages are kept at hand because the model hands out a text key rather than a finished
// string, so one key can be checked against each translation.
const AppLocalizationsEn kDeleteEn;
const AppLocalizationsRo kDeleteRo;

// The pages' thread as the test's own: answers wait here until run.
class DeletePagesQueue {
 public:
  // The returned function holds a bare pointer to this queue, so the queue must outlive whoever
  // keeps the sink. It only stores the task under the lock and wakes the waiter; nothing runs on
  // the calling thread.
  std::function<void(std::function<void()>)> sink() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(_mutex);
      _tasks.push_back(std::move(task));
      _ready.notify_all();
    };
  }
  // Runs the next answer; false when none came within the wait.
  bool runNext(std::chrono::milliseconds wait = 15s) {
    // The wait needs a unique_lock because it releases the mutex while it sleeps. Its predicate
    // covers an answer queued before the call, which returns at once, and a wakeup with nothing
    // queued, which goes on waiting until the time is up.
    std::unique_lock lock(_mutex);
    if (!_ready.wait_for(lock, wait, [this] { return !_tasks.empty(); })) return false;
    auto task = std::move(_tasks.front());
    _tasks.pop_front();
    // The task is moved out and the lock dropped before it runs. The mutex is not recursive, so a
    // task that queued another one through the sink would otherwise deadlock, and other threads
    // could not queue while it ran.
    lock.unlock();
    task();
    return true;
  }

 private:
  // Guards _tasks, which is filled through the sink and emptied by runNext.
  std::mutex _mutex;
  std::condition_variable _ready;
  std::deque<std::function<void()>> _tasks;
};

// The usual accepted answer: the date is shown as 19.01.2027, and mailed being false brings up the
// mail note.
const std::string kScheduledBody = R"({"type":"success","scheduled_for":"2027-01-19T00:00:00Z","mailed":false})";

// A core with stored credentials, a page model on it, and its queue.
struct DeleteStage {
  // The queue outlives the core, whose thread may still queue an answer.
  DeletePagesQueue pages;
  DeleteCore core;
  // Declared after the queue and the core, so it is destroyed before both. Tests also reset it
  // early to play a page that is gone while its request is still open.
  std::unique_ptr<DeleteAccountModel> model;
  int changes = 0;

  // The credentials go in before the model exists, so a test that wants none must clear them
  // afterwards. The change callback captures this, so a stage must stay where it was built and not
  // be copied or moved.
  DeleteStage() {
    core.storeCredentials("ana", "stored-pw");
    model = std::make_unique<DeleteAccountModel>(core.calls(pages.sink()));
    model->setOnChanged([this] { ++changes; });
  }
  // Types, ticks, presses delete and waits for the answer.
  void requestWith(const std::string& password) {
    // The model has to be busy as soon as the press returns, and the result arrives only when the
    // queued task runs, even when no request can be sent. A failed ASSERT here leaves only this
    // helper; the calling test goes on.
    model->setPassword(password);
    model->setAcknowledged(true);
    model->requestDeletion();
    ASSERT_TRUE(model->busy());
    ASSERT_TRUE(pages.runNext());
  }
  // Works like requestWith for the cancel call: busy at once, then exactly one queued answer is
  // run. It needs the scheduled view to have been reached first.
  void cancel() {
    model->cancelDeletion();
    ASSERT_TRUE(model->busy());
    ASSERT_TRUE(pages.runNext());
  }
  // Matches the whole target, so delete-request and delete-cancel are counted apart. The result is
  // a copy, in the order the core reports the requests.
  std::vector<qb::testing::CapturedRequest> requestsTo(const std::string& call) {
    std::vector<qb::testing::CapturedRequest> out;
    for (auto& r : core.requests())
      if (r.target == "/api/app/" + call) out.push_back(r);
    return out;
  }
};

TEST(DeleteAccountModel, DeleteNeedsATypedPasswordAndTheTickedBox) {
  const struct {
    const char* password;
    bool ticked;
    bool enabled;
  } cases[] = {
      {"", false, false}, {"pw", false, false}, {"", true, false},
      {"   ", true, true},  // blanks count as typed
      {"pw", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.password + "' ticked " + (c.ticked ? "yes" : "no"));
    DeleteStage s;
    s.model->setPassword(c.password);
    s.model->setAcknowledged(c.ticked);
    EXPECT_EQ(s.model->deleteEnabled(), c.enabled);
    if (!c.enabled) {
      // The press is made although the button would be disabled: the model itself must refuse it,
      // and staying not busy shows that nothing was started.
      s.model->requestDeletion();
      EXPECT_FALSE(s.model->busy());
    }
  }
  DeleteStage s;
  s.core.script([](const qb::testing::CapturedRequest&) { return std::nullopt; });  // silent
  s.model->setPassword("pw");
  s.model->setAcknowledged(true);
  s.model->requestDeletion();
  EXPECT_TRUE(s.model->busy());
  EXPECT_FALSE(s.model->deleteEnabled());
  s.model->requestDeletion();  // a second press while busy sends nothing more
  // Dropping the model with the request unanswered must not produce a late task, so the queue
  // stays empty for the 300 ms that follow.
  s.model.reset();
  EXPECT_FALSE(s.pages.runNext(300ms));
  // An upper bound, since the request may not have been recorded yet at this point. Two entries
  // would mean that the second press went through.
  EXPECT_LE(s.requestsTo("delete-request").size(), 1u);
}

TEST(DeleteAccountModel, SendsTheStoredCredentialsAndThePasswordAsTyped) {
  DeleteStage s;
  s.core.script([](const qb::testing::CapturedRequest&) { return DeleteCore::ok(kScheduledBody); });
  s.requestWith("  my pw ");
  const auto sent = s.requestsTo("delete-request");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(deleteFormField(sent[0].body, "user"), "ana");
  // Two different passwords travel in one request: this field carries the stored one that signs
  // in, while delete_password carries the typed one with its blanks at both ends untouched.
  EXPECT_EQ(deleteFormField(sent[0].body, "parola"), "stored-pw");
  EXPECT_EQ(deleteFormField(sent[0].body, "delete_password"), "  my pw ");
  EXPECT_EQ(deleteFormField(sent[0].body, "delete_ack"), "1");
}

TEST(DeleteAccountModel, EachFailedRequestShowsItsTextAndKeepsTheInputs) {
  const struct {
    const char* name;
    std::string answer;
    // Picks which of the model's two error slots must hold the text; the other one must stay
    // empty.
    bool underPassword;
    const char* en;
    const char* ro;
  } cases[] = {
      {"wrong password", DeleteCore::refused(403, "password_invalid"), true, "Wrong password.", "Parolă greșită."},
      {"box not ticked", DeleteCore::refused(400, "ack_required"), false, "Tick the box to confirm.",
       "Bifează caseta pentru a confirma."},
      {"already deleted", DeleteCore::refused(404, "not_found"), false, "This account was already deleted.",
       "Acest cont a fost deja șters."},
      {"stale stored password", qb::testing::HttpsStandIn::answer(401, "Unauthorized", "{}"), false,
       "Wrong username or password.", "Utilizator sau parolă greșită."},
      {"rate limited", qb::testing::HttpsStandIn::answer(429, "Too Many", "{}", {{"Retry-After", "86400"}}),
       false, "Too many attempts. Try again in an hour.", "Prea multe încercări. Încearcă din nou peste o oră."},
      {"server error", qb::testing::HttpsStandIn::answer(503, "Unavailable", "{}"), false,
       "The service is temporarily unavailable. Try again later.",
       "Serviciul este temporar indisponibil. Încearcă din nou mai târziu."},
      {"unlisted refusal", DeleteCore::refused(403, "frozen"), false,
       "Something went wrong on our side. Try again later.",
       "A apărut o eroare la noi. Încearcă din nou mai târziu."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteStage s;
    // Capturing by reference is fine here because the case outlives the stage, which is destroyed
    // at the end of each loop pass.
    s.core.script([&](const qb::testing::CapturedRequest&) { return c.answer; });
    s.requestWith("typed-pw");
    EXPECT_FALSE(s.model->busy());
    EXPECT_FALSE(s.model->scheduledView());
    const auto shown = c.underPassword ? s.model->passwordError() : s.model->formError();
    const auto other = c.underPassword ? s.model->formError() : s.model->passwordError();
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(kDeleteEn.text(*shown), c.en);
    EXPECT_EQ(kDeleteRo.text(*shown), c.ro);
    EXPECT_FALSE(other.has_value());
    EXPECT_EQ(s.model->password(), "typed-pw");
    EXPECT_TRUE(s.model->acknowledged());
    // The action can be repeated, and a new press clears the error.
    EXPECT_TRUE(s.model->deleteEnabled());
    // From here the service stays silent, so the errors checked below can only have been cleared
    // by the press itself and not by an answer.
    s.core.script([](const qb::testing::CapturedRequest&) { return std::nullopt; });
    s.model->requestDeletion();
    EXPECT_FALSE(s.model->passwordError().has_value());
    EXPECT_FALSE(s.model->formError().has_value());
  }
}

TEST(DeleteAccountModel, ScheduledThenCancelledThenScheduledAgain) {
  DeleteStage s;
  // One script serves both calls, told apart by the end of the target, so the same stage can go
  // from scheduled to cancelled.
  s.core.script([](const qb::testing::CapturedRequest& r) {
    return r.target.ends_with("delete-cancel") ? DeleteCore::ok(R"({"type":"success"})")
                                               : DeleteCore::ok(kScheduledBody);
  });
  s.requestWith("pw");
  ASSERT_TRUE(s.model->scheduledView());
  EXPECT_EQ(s.model->dateText(), "19.01.2027");
  EXPECT_TRUE(s.model->mailNoteShown());
  // Accepted: the field is emptied and the box cleared.
  EXPECT_EQ(s.model->password(), "");
  EXPECT_FALSE(s.model->acknowledged());
  EXPECT_FALSE(s.model->deleteEnabled());
  EXPECT_TRUE(s.model->cancelEnabled());

  s.cancel();
  const auto cancels = s.requestsTo("delete-cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(deleteFormField(cancels[0].body, "user"), "ana");
  EXPECT_EQ(deleteFormField(cancels[0].body, "parola"), "stored-pw");
  EXPECT_FALSE(s.model->scheduledView());
  EXPECT_TRUE(s.model->cancelled());
  EXPECT_EQ(s.model->password(), "");
  EXPECT_FALSE(s.model->acknowledged());
  EXPECT_FALSE(s.model->formError().has_value());

  // A failed second request keeps the card; an accepted one clears it.
  s.core.script([](const qb::testing::CapturedRequest&) { return DeleteCore::refused(403, "password_invalid"); });
  s.requestWith("wrong");
  EXPECT_TRUE(s.model->cancelled());
  s.core.script([](const qb::testing::CapturedRequest&) { return DeleteCore::ok(kScheduledBody); });
  // Pressed without typing again: the refusal kept the password and the tick, so deletion is still
  // enabled.
  s.model->requestDeletion();
  ASSERT_TRUE(s.pages.runNext());
  EXPECT_TRUE(s.model->scheduledView());
  EXPECT_FALSE(s.model->cancelled());
}

TEST(DeleteAccountModel, TheDateLineAndTheMailNoteOnlyWhenTheAnswerSaysSo) {
  const struct {
    const char* body;
    // Empty when the answer has no usable date: field missing, not a date, or a number instead of
    // a string. A day past the month's end rolls over: February 2027 has 28 days, so 2027-02-30
    // becomes 02.03.2027.
    std::optional<std::string> date;
    // Only a JSON false shows the note. True, null, the string "no" and a missing field all leave
    // it hidden.
    bool note;
  } cases[] = {
      {R"({"type":"success","scheduled_for":"2027-01-19","mailed":true})", "19.01.2027", false},
      {R"({"type":"success","scheduled_for":"2027-02-30 10:00","mailed":false})", "02.03.2027", true},
      {R"({"type":"success"})", std::nullopt, false},
      {R"({"type":"success","scheduled_for":"soon","mailed":"no"})", std::nullopt, false},
      {R"({"type":"success","scheduled_for":20270119,"mailed":null})", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    DeleteStage s;
    s.core.script([&](const qb::testing::CapturedRequest&) { return DeleteCore::ok(c.body); });
    s.requestWith("pw");
    ASSERT_TRUE(s.model->scheduledView());
    EXPECT_EQ(s.model->dateText(), c.date);
    EXPECT_EQ(s.model->mailNoteShown(), c.note);
  }
}

TEST(DeleteAccountModel, CancelFailuresKeepTheScheduledViewButNothingToCancelLeavesIt) {
  DeleteStage s;
  s.core.script([](const qb::testing::CapturedRequest&) { return DeleteCore::ok(kScheduledBody); });
  s.requestWith("pw");
  // A server error says nothing about the deletion itself, so the view must stay and the cancel
  // must remain possible.
  s.core.script([](const qb::testing::CapturedRequest&) {
    return qb::testing::HttpsStandIn::answer(500, "Server Error", R"({"error":"db"})");
  });
  s.cancel();
  EXPECT_TRUE(s.model->scheduledView());
  ASSERT_TRUE(s.model->formError().has_value());
  EXPECT_EQ(kDeleteEn.text(*s.model->formError()), "The service is temporarily unavailable. Try again later.");
  EXPECT_TRUE(s.model->cancelEnabled());

  s.core.script([](const qb::testing::CapturedRequest&) { return DeleteCore::refused(409, "nothing_to_cancel"); });
  s.cancel();
  EXPECT_FALSE(s.model->scheduledView());
  // The form is back, but without the cancelled card, because this call cancelled nothing; the
  // error text explains the change of view instead.
  EXPECT_FALSE(s.model->cancelled());
  ASSERT_TRUE(s.model->formError().has_value());
  EXPECT_EQ(kDeleteEn.text(*s.model->formError()), "No deletion is scheduled.");
  EXPECT_EQ(kDeleteRo.text(*s.model->formError()), "Nu este programată nicio ștergere.");
}

TEST(DeleteAccountModel, WithoutStoredCredentialsNoRequestGoesOut) {
  // None stored, and a secret store that fails: both stop before a request.
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing store" : "nothing stored");
    DeleteStage s;
    // The service would accept the deletion, so a request that slipped out would show up as the
    // scheduled view.
    s.core.script([](const qb::testing::CapturedRequest&) { return DeleteCore::ok(kScheduledBody); });
    if (failing)
      s.core.failSecrets();
    else
      s.core.clearCredentials();
    s.requestWith("pw");
    EXPECT_FALSE(s.model->scheduledView());
    ASSERT_TRUE(s.model->formError().has_value());
    EXPECT_EQ(kDeleteEn.text(*s.model->formError()), "Wrong username or password.");
    EXPECT_EQ(s.model->password(), "pw");
    // Checks every request the core made, not just the deletion call.
    EXPECT_TRUE(s.core.requests().empty());
  }
  // Signed out while the scheduled view shows: the cancel stops the same way.
  DeleteStage s;
  s.core.script([](const qb::testing::CapturedRequest&) { return DeleteCore::ok(kScheduledBody); });
  s.requestWith("pw");
  // Cleared only after the deletion was accepted, so the view is already scheduled when the cancel
  // finds no credentials.
  s.core.clearCredentials();
  s.cancel();
  EXPECT_TRUE(s.model->scheduledView());
  ASSERT_TRUE(s.model->formError().has_value());
  EXPECT_EQ(kDeleteEn.text(*s.model->formError()), "Wrong username or password.");
  EXPECT_TRUE(s.requestsTo("delete-cancel").empty());
}

TEST(DeleteAccountModel, AnAnswerAfterThePageClosedChangesNothing) {
  DeleteStage s;
  s.core.script([](const qb::testing::CapturedRequest&) { return DeleteCore::ok(kScheduledBody); });
  s.model->setPassword("pw");
  s.model->setAcknowledged(true);
  s.model->requestDeletion();
  s.model->close();
  // Counted after close, so a notification from closing itself does not matter; only one caused by
  // the late answer would fail the test.
  const int before = s.changes;
  ASSERT_TRUE(s.pages.runNext());
  EXPECT_EQ(s.changes, before);
  EXPECT_FALSE(s.model->scheduledView());
  // The typed password does not outlive the page, although the answer that would normally empty
  // the field was ignored.
  EXPECT_EQ(s.model->password(), "");
  EXPECT_FALSE(s.model->deleteEnabled());

  // Gone altogether: the late answer finds nothing to touch.
  DeleteStage gone;
  gone.core.script([](const qb::testing::CapturedRequest&) { return DeleteCore::ok(kScheduledBody); });
  gone.model->setPassword("pw");
  gone.model->setAcknowledged(true);
  gone.model->requestDeletion();
  gone.model.reset();
  // The answer is still queued and run with its model destroyed, so the task must notice that by
  // itself.
  EXPECT_TRUE(gone.pages.runNext());
}

}  // namespace
}  // namespace qb::app::testing
