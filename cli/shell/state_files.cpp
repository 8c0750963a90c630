#include "cli/shell/state_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>

#include "qb_core/util/state_file.hpp"
#include "qb_core/util/unique_fd.hpp"
#include "qb_core/util/utf8_check.hpp"

namespace qb::cli {

namespace {

// A state file is a small JSON text; anything larger was not written by us.
constexpr std::size_t kMaxStateFile = 1024 * 1024;

std::optional<std::string> nonEmpty(const CliEnv& env, const char* name) {
  auto it = env.find(name);
  if (it == env.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

std::optional<std::string> cliStateDir(const CliEnv& env) {
  if (auto x = nonEmpty(env, "XDG_STATE_HOME")) return *x + "/quillbarrow";
  if (auto h = nonEmpty(env, "HOME")) return *h + "/.local/state/quillbarrow";
  return std::nullopt;
}

void writeCliStateFile(const CliEnv& env, const std::string& name, const std::string& text) {
  auto dir = cliStateDir(env);
  if (!dir || !plainName(name)) return;
  try {
    makePrivateDirectory(*dir);
    // A folder that was there before is made private too, on the folder
    // itself (never through a link planted in its place).
    UniqueFd fd(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0 || ::fchmod(fd.get(), 0700) != 0) return;
    writeStateFile(*dir + "/" + name, text, 0600);
  } catch (const std::exception&) {
    // Best effort: the command goes on without its state.
  }
}

std::optional<std::string> readStateFile(const CliEnv& env, const std::string& name) {
  auto dir = cliStateDir(env);
  if (!dir || !plainName(name)) return std::nullopt;
  try {
    auto bytes = readFileBytes(*dir + "/" + name, kMaxStateFile);
    if (!bytes || !isValidUtf8(*bytes)) return std::nullopt;
    return bytes;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void deleteStateFile(const CliEnv& env, const std::string& name) {
  auto dir = cliStateDir(env);
  if (!dir || !plainName(name)) return;
  ::unlink((*dir + "/" + name).c_str());
}

}  // namespace qb::cli
