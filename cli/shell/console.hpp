#pragma once

// The console of the process: the two output streams, whether a person sits
// at standard input, and the line reads (a prompt without echo for secrets).

#include <optional>
#include <string>
#include <string_view>

namespace qb::cli {

class IoConsole {
 public:
  virtual ~IoConsole() = default;
  // The text and a line end on standard output / standard error.
  virtual void out(std::string_view text) = 0;
  virtual void err(std::string_view text) = 0;
  // Whether standard input is a terminal.
  virtual bool interactive() = 0;
  // One line of standard input without any "\r"; none at the end of input.
  virtual std::optional<std::string> readStdinLine() = 0;
  // Writes `text` to standard error and reads one line; with `secret` the
  // terminal's echo is off for the read and restored on every path.
  virtual std::optional<std::string> prompt(std::string_view text, bool secret = false) = 0;
};

// The console over the process's own streams and terminal.
class SystemConsole : public IoConsole {
 public:
  void out(std::string_view text) override;
  void err(std::string_view text) override;
  bool interactive() override;
  std::optional<std::string> readStdinLine() override;
  std::optional<std::string> prompt(std::string_view text, bool secret = false) override;
};

}  // namespace qb::cli
