#pragma once

// The name of an error's type for a log line. The settings code logs only
// this, never an error's message, which may carry a path or a value.

#include <exception>
#include <string>

namespace qb {

// "FileSystemError" for a system or file-system error, "FormatError" for a
// file that does not read as its format, "FileTooLarge", "NotRegularFile",
// "OutOfMemory";
// otherwise the C++ type's own name.
std::string errorTypeName(const std::exception& error);
std::string errorTypeName(const std::exception_ptr& error);

}  // namespace qb
