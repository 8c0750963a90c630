#pragma once

// The kill-switch intent kept in the helper's state directory, so that a
// start after a crash or reboot puts the block back. Three files: the intent
// as JSON, the rule text it stands for (for a person to read; never read
// back) and a marker that says a clear was begun and may not have finished.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "helper/engine/kill_switch/kill_switch_store.hpp"

namespace qb::helper {

class FileKillSwitchStore : public KillSwitchStore {
 public:
  // The rule text of an intent's rules; may throw for rules it refuses.
  using RenderRules = std::function<std::string(const KillSwitchRules&)>;

  // Far beyond any intent the helper writes; a larger file is not one of ours.
  static constexpr std::size_t kMaxIntentBytes = 256 * 1024;

  // `liftedPath` (none: not kept) is where a clear that cannot remove the
  // intent leaves word that the user lifted the block, somewhere other than
  // the intent's folder (the run directory): a later load honours it.
  FileKillSwitchStore(std::string intentPath, std::string rulesPath, RenderRules renderRules,
                      std::string liftedPath = "");

  // Drops a stray marker and any word of a lift, then writes the rule text
  // and the intent, each whole or not at all.
  boost::asio::awaitable<void> save(KillSwitchIntent intent) override;
  // None when no intent is stored, or when a marker says a clear was
  // interrupted or a lift was recorded (whatever is left is removed then). Throws when the intent
  // file is a link or not a regular file, too large, not JSON or not an
  // intent (KillSwitchIntentFormatError).
  boost::asio::awaitable<std::optional<KillSwitchIntent>> load() override;
  // Removes the rule text, the intent and their temporary siblings under the
  // marker; nothing happens when none of them is there. When they cannot
  // be removed, the lift is recorded at the lifted path before the failure
  // is raised.
  boost::asio::awaitable<void> clear() override;

  const std::string& markerPath() const { return _marker; }

 private:
  void _writeAtomic(const std::string& path, const std::string& text) const;
  std::vector<std::string> _all() const;
  void _removeAll() const;
  void _recordLift() const;
  std::string _readIntentText() const;

  std::string _intentPath;
  std::string _rulesPath;
  std::string _marker;
  RenderRules _renderRules;
  std::string _liftedPath;
};

}  // namespace qb::helper
