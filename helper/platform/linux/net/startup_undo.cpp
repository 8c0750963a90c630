/*
 * Undoes an earlier run's host changes in a fixed order: lane recovery, DNS, resolved's link
 * settings, resolver holds, host routes, then the IPv6 guard. Each step has its own try block, so
 * one failure is logged and the next step still runs. A lane failure is kept aside and raised
 * after the last step.
 */
#include "helper/platform/linux/net/startup_undo.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <typeinfo>

#include "helper/platform/linux/net/host_commands.hpp"

namespace qb::helper {

namespace {

// The type is null when the exception is not a C++ one. The demangler allocates its result with
// malloc, hence std::free; if it fails, the mangled name is returned.
std::string typeName(const std::type_info* type) {
  if (!type) return "unknown error";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(type->name());
}

// The message a file-system error was made with. libstdc++'s what() wraps it
// as "filesystem error: <message>: <code message> [path] [path]", and the
// path is added by the caller.
std::string ownMessage(const std::filesystem::filesystem_error& e) {
  std::string_view text = e.what();
  const std::string_view prefix = "filesystem error: ";
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  // The paths are cut from the end, so path2 goes before path1. With code 0 and path "/a",
  // "filesystem error: bad record: Success [/a]" ends as "bad record".
  for (const auto* path : {&e.path2(), &e.path1()}) {
    if (path->empty()) continue;
    std::string suffix = " [" + path->string() + "]";
    if (text.ends_with(suffix)) text.remove_suffix(suffix.size());
  }
  std::string codeSuffix = ": " + e.code().message();
  if (text.ends_with(codeSuffix)) text.remove_suffix(codeSuffix.size());
  return std::string(text);
}

}  // namespace

std::string describeUndoFailure(std::exception_ptr error) {
  try {
    // Rethrowing is how the stored error's type is found, so `error` must not be null.
    std::rethrow_exception(error);
  } catch (const std::filesystem::filesystem_error& e) {
    // A zero code has no useful OS message, so the text given by the thrower is used.
    std::string text = e.code() ? e.code().message() : ownMessage(e);
    return text + " (" + (e.path1().empty() ? std::string("no path") : e.path1().string()) + ")";
  } catch (...) {
    return typeName(abi::__cxa_current_exception_type());
  }
}

StartupUndo::StartupUndo(CommandRunner& runner, LaneRoutes& lanes, HostDns& dns, HostRoutePins& pins, Log log)
    : _runner(runner), _lanes(lanes), _dns(dns), _pins(pins), _log(std::move(log)) {}

boost::asio::awaitable<void> StartupUndo::run() {
  // The lane recovery deletes the record once it has undone its part.
  std::vector<std::string> storedLinks;
  // If this read fails the list stays empty, and the resolved revert below still runs with nothing
  // to put back.
  try {
    storedLinks = _dns.storedResolvedLinks();
  } catch (...) {
    _log.warn("recovery: the host change record could not be read: " +
              describeUndoFailure(std::current_exception()));
  }
  std::exception_ptr laneFailure;
  try {
    co_await _lanes.recoverAfterCrash();
  } catch (...) {
    laneFailure = std::current_exception();
  }

  auto failed = [this](const char* step, std::exception_ptr error) {
    _log.warn(std::string("recovery: ") + step + " failed: " + describeUndoFailure(error));
  };

  try {
    co_await _dns.recoverAfterCrash();
  } catch (...) {
    failed("DNS restore", std::current_exception());
  }

  try {
    co_await _dns.revertResolvedAfterCrash(std::move(storedLinks));
  } catch (...) {
    failed("systemd-resolved revert", std::current_exception());
  }

  try {
    co_await _dns.removeLeftoverHolds();
  } catch (...) {
    failed("resolver hold cleanup", std::current_exception());
  }

  try {
    co_await _pins.removeLeftovers();
  } catch (...) {
    failed("host route cleanup", std::current_exception());
  }

  // The two /1 routes together cover all of IPv6. The command results are not looked at, so a
  // route that is already gone passes silently and only an exception is logged.
  try {
    std::vector<std::string> low{"-6", "route", "del", "unreachable", "::/1"};
    co_await runIp(_runner, std::move(low));
    std::vector<std::string> high{"-6", "route", "del", "unreachable", "8000::/1"};
    co_await runIp(_runner, std::move(high));
  } catch (...) {
    failed("IPv6 route cleanup", std::current_exception());
  }

  if (laneFailure) std::rethrow_exception(laneFailure);
}

}  // namespace qb::helper
