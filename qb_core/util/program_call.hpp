#pragma once

// How core code that needs an outside program (the link probe's `iw`, proxy
// discovery's `gsettings`) is handed one: the core runs no program itself,
// each program brings its runner (`programCall` in process/program_call.hpp).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qb {

// Runs the program with the arguments: its standard output when it exits
// with 0 within the deadline (killed there otherwise), else none.
using ProgramCall = std::function<boost::asio::awaitable<std::optional<std::string>>(
    std::vector<std::string> args, std::chrono::nanoseconds deadline)>;

}  // namespace qb
