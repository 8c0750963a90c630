#pragma once

// The one way the helper, which runs as root, writes a file: the core's state
// file writer (a planted link is never followed, the text is never readable
// under a wider mode than asked, a reader sees the old file or the new one
// whole), under the names the helper's code uses.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "qb_core/util/state_file.hpp"

namespace qb::helper {

inline void writeRootFile(const std::string& path, std::string_view content, mode_t mode = 0600) {
  qb::writeStateFile(path, content, mode);
}

using qb::DiskCalls;
using qb::syncDirectory;
using qb::writeNewFile;

}  // namespace qb::helper
