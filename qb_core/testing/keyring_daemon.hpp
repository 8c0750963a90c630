#pragma once

// gnome-keyring-daemon with only its Secret Service, its files in a folder
// of the test, its login keyring made and unlocked with a password on
// standard input. It joins the session bus of the test's environment, which
// the test runs under dbus-run-session so that no one's own keyring is
// touched. The caller waits for the service to appear in its own way.

#include <sys/types.h>

#include <string>

namespace qb::testing {

class KeyringDaemon {
 public:
  KeyringDaemon(const std::string& home, const std::string& password);
  ~KeyringDaemon();
  KeyringDaemon(const KeyringDaemon&) = delete;
  KeyringDaemon& operator=(const KeyringDaemon&) = delete;

 private:
  pid_t _pid = -1;
};

}  // namespace qb::testing
