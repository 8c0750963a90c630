/*
 * Gives an error a short name by testing it against known types in turn, falling back to the
 * demangled runtime type. The exception_ptr form rethrows to reach the same tests.
 */
#include "qb_core/settings/error_type_name.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <system_error>
#include <typeinfo>

#include "qb_core/settings/preferences.hpp"
#include "qb_core/util/state_file.hpp"

namespace qb {

std::string errorTypeName(const std::exception& error) {
  // The cast also matches derived types, so a std::filesystem::filesystem_error or a
  // PrefsWriteError gets this name.
  if (dynamic_cast<const std::system_error*>(&error)) return "FileSystemError";
  if (dynamic_cast<const PrefsFormatError*>(&error)) return "FormatError";
  if (dynamic_cast<const FileTooLarge*>(&error)) return "FileTooLarge";
  if (dynamic_cast<const NotRegularFile*>(&error)) return "NotRegularFile";
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "OutOfMemory";
  const char* mangled = typeid(error).name();
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter; on failure
  // the mangled name is returned.
  std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                               std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(mangled);
}

std::string errorTypeName(const std::exception_ptr& error) {
  if (!error) return "none";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return errorTypeName(e);
  } catch (...) {
    return "unknown";
  }
}

}  // namespace qb
