#pragma once

// A fresh folder under the temporary directory, removed with everything in
// it when the test is done.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace qb::testing {

class TempDir {
 public:
  // The folder is <temporary directory>/<stem>-XXXXXX.
  explicit TempDir(const std::string& stem) : TempDir(stem, std::filesystem::temp_directory_path()) {}
  // The folder is <parent>/<stem>-XXXXXX: for a test inside another mount
  // namespace, where the caller's temporary directory may not exist.
  TempDir(const std::string& stem, const std::filesystem::path& parent) {
    std::string pattern = (parent / (stem + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    _path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return _path; }

 private:
  std::string _path;
};

}  // namespace qb::testing
