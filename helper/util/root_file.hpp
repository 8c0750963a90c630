#pragma once

// The one way the helper, which runs as root, writes a file: a planted link
// is never followed, the text is never readable under a wider mode than
// asked, and a reader sees the old file or the new one whole.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace qb::helper {

// Writes `content` to the sibling `path` + ".tmp" (a leftover there is
// removed first, without following a link), created exclusively without
// following links, given `mode` before the text goes in, flushed to disk;
// then renames it over `path` and syncs the directory. Throws
// std::system_error naming the step and the file; a failed write leaves no
// temporary file behind.
void writeRootFile(const std::string& path, std::string_view content, mode_t mode = 0600);

// The first half of writeRootFile for a caller with steps of its own before
// the rename: `path` itself is replaced by a new file created exclusively
// without following links, with `mode` set before `content` goes in, flushed.
void writeNewFile(const std::string& path, std::string_view content, mode_t mode = 0600);

// Flushes the directory entry changes of `directory` (a rename, a delete).
void syncDirectory(const std::string& directory);

}  // namespace qb::helper
