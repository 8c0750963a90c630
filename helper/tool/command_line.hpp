#pragma once

// The scanning rules of qbctl's command line. The command is the first
// argument. An option is found at its first occurrence anywhere in the list
// and takes the argument right after it as its value, whatever that argument
// is; an option that is the last argument counts as not given. The flags
// count wherever they stand.

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::helper::qbctl {

using Args = std::vector<std::string>;

// The options of "connect" as they stand on the command line, not yet read.
struct ConnectOptions {
  std::optional<std::string> server;
  // "--server" is among the arguments, with or without a value: a CDN lane is
  // then kept to that server.
  bool serverNamed = false;
  std::optional<std::string> proxy;
  bool cdn = false;
  bool killSwitch = false;
  bool publicDns = false;
  std::optional<std::string> tuning;
  std::optional<std::string> transports;
  std::optional<std::string> rudpPorts;
  std::optional<std::string> passBudget;
  // "--entries" is among the arguments; its value is optional.
  bool entries = false;
  std::optional<std::string> entriesValue;
  std::optional<std::string> sizes;
};

bool hasArgument(const Args& args, std::string_view name);
// The argument after the first occurrence of `name`; none when `name` is
// absent or the last argument.
std::optional<std::string> optionValue(const Args& args, std::string_view name);

ConnectOptions scanConnectOptions(const Args& args);

// A decimal integer with an optional sign and nothing else; none when the
// text is anything else or does not fit 64 bits.
std::optional<std::int64_t> readInteger(std::string_view text) noexcept;

// The pieces between commas, empty ones included ("" gives one empty piece).
std::vector<std::string> splitAtCommas(std::string_view text);

// "key=value" items separated by commas into a map: the flag for exactly
// "true" or "false", else an integer when the value reads as one, else the
// text. Items without "=" are skipped; a later key replaces an earlier one.
boost::json::object parseTuningArg(std::string_view value);

}  // namespace qb::helper::qbctl
