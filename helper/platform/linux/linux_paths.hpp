#pragma once

// Every file location of the host network changes, built once at start-up
// and shared by the network, the kill switch and the management-port guard.

#include <string>

namespace qb::helper {

struct LinuxPaths {
  std::string privateDir;  // the run directory + "/private"
  std::string stateDir;
  std::string resolvConf = "/etc/resolv.conf";
  std::string sysClassNet = "/sys/class/net";
  std::string procSysNet = "/proc/sys/net";

  // The standard layout under the helper's run and state directories.
  static LinuxPaths forDirectories(const std::string& runDir, const std::string& stateDir);

  std::string stateFile() const { return privateDir + "/state.json"; }
  std::string resolvBackup() const { return stateDir + "/resolv.conf.backup"; }
  std::string resolvAbsent() const { return stateDir + "/resolv.conf.absent"; }
  std::string dhcpPid() const { return privateDir + "/udhcpc.pid"; }
  std::string nftFile() const { return privateDir + "/killswitch.nft"; }
  std::string legacyResolvBackup() const { return privateDir + "/resolv.conf.backup"; }
};

}  // namespace qb::helper
