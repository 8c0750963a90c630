/*
 * Stands in for the account service in the model tests. Making a call stores its arguments in one
 * vector and its answer function at the same index of a partner vector, then returns at once. The
 * model stays busy until the test runs that function, on its own thread and more than once if it
 * likes.
 */
#pragma once

// Account calls that keep each request and its answer function, so that a
// test answers when it likes (also after the page closed).

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/ui/account/account_calls.hpp"

namespace qb::app::testing {

struct ScriptedCalls {
  std::vector<RegistrationForm> registers;
  std::vector<AccountCalls::Answer<WriteResult<Registration>>> registerAnswers;
  std::vector<std::string> recovers;
  std::vector<AccountCalls::Answer<WriteResult<WriteNothing>>> recoverAnswers;
  std::vector<std::pair<std::string, std::string>> logins;
  std::vector<AccountCalls::Answer<LoginResult>> loginAnswers;

  // The three lambdas keep this object's address, so it must stay in place and outlive the use of
  // the returned calls.
  AccountCalls calls() {
    AccountCalls c;
    c.registerAccount = [this](RegistrationForm form,
                               AccountCalls::Answer<WriteResult<Registration>> answer) {
      registers.push_back(std::move(form));
      registerAnswers.push_back(std::move(answer));
    };
    c.recover = [this](std::string ident, AccountCalls::Answer<WriteResult<WriteNothing>> answer) {
      recovers.push_back(std::move(ident));
      recoverAnswers.push_back(std::move(answer));
    };
    c.login = [this](std::string user, std::string password, AccountCalls::Answer<LoginResult> answer) {
      logins.emplace_back(std::move(user), std::move(password));
      loginAnswers.push_back(std::move(answer));
    };
    return c;
  }
};

}  // namespace qb::app::testing
