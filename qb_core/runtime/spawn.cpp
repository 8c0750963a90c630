#include "qb_core/runtime/spawn.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <iostream>

#include "qb_core/runtime/cancel_token.hpp"

namespace qb::rt {
namespace {
std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s = [](std::string_view line) { std::cerr << line << '\n'; };
  return s;
}
}  // namespace

void setUnhandledErrorSink(std::function<void(std::string_view line)> s) { sink() = std::move(s); }

void reportUnhandled(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    if (x.code() == boost::asio::error::operation_aborted) return;
    sink()(std::string("unhandled error: ") + x.what());
  } catch (const OperationCancelled&) {
  } catch (const std::exception& x) {
    sink()(std::string("unhandled error: ") + x.what());
  } catch (...) {
    sink()("unhandled error: unknown exception");
  }
}

}  // namespace qb::rt
