#pragma once

// The keyring on Linux: the Secret Service reached through `secret-tool`.
// Each entry carries "service" "net.quillbarrow.vpn.cli" and "account" <key>;
// the secret is stored as "b64:" and the Base64 of the value.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/shell/keyring.hpp"
#include "cli/shell/outside_program.hpp"

namespace qb::cli {

std::string encodeSecret(const std::string& value);
std::string decodeSecret(const std::string& stored);

class SecretToolKeyring : public Keyring {
 public:
  using Runner = std::function<ProcResult(const std::string& executable, const std::vector<std::string>& args,
                                          const std::optional<std::string>& input)>;

  explicit SecretToolKeyring(Runner run) : _run(std::move(run)) {}
  // Over runProgram with the given runner and environment (the passwords
  // are never handed to secret-tool's environment).
  static std::shared_ptr<SecretToolKeyring> forPlatform(std::shared_ptr<CommandRunner> runner,
                                                        const CliEnv& env);

  std::string name() const override { return "Secret Service (secret-tool)"; }
  bool available() override;
  std::optional<std::string> unavailableReason() const override;
  std::optional<std::string> read(const std::string& key) override;
  void write(const std::string& key, const std::string& value) override;
  void remove(const std::string& key) override;

 private:
  Runner _run;
  // secret-tool ran at the last `available` but no Secret Service answered.
  bool _noService = false;
};

}  // namespace qb::cli
