#include "helper/softether/client_build.hpp"

namespace qb::helper {

bool ClientBuild::supportsServerName() {
  if (_serverNameOk) return true;
  if (_facts.serverName) {
    _serverNameOk = true;
    return true;
  }
  // The client may be updated while the helper runs: look again until it passes.
  if (!_facts.recheckServerName || !_facts.recheckServerName()) return false;
  _serverNameOk = true;
  _log.info("vpnclient/vpncmd carry QUILLBARROW_SERVER_NAME_V1 now");
  return true;
}

bool ClientBuild::supportsNoSoftEtherCloud() {
  const bool answer = _facts.noSoftEtherCloud && _facts.noSoftEtherCloud();
  // The first answer counts as a change only when it is true.
  if (answer != _noCloudLast) {
    _noCloudLast = answer;
    _log.info(
        answer
            ? "vpnclient is built without SoftEther cloud services: plan stages may ask for UDP acceleration"
            : "vpnclient may reach SoftEther cloud services: plan stages do not ask for UDP acceleration");
  }
  return answer;
}

}  // namespace qb::helper
