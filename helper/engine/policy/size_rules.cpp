/*
 * Works out the size option of a connection attempt from the account, its host and the seeds.
 * sizeOptionFor drives the rest: sizeCarriers lists the carriers, sizeOuterIpv6 classifies the
 * host, and in automatic mode negotiatedTun takes the smallest TUN among them. Carrier names tie
 * the steps together, so a name emitted by sizeCarriers needs its row in kSizeCarriers, or both
 * the size and the family check skip it.
 */
#include "helper/engine/policy/size_rules.hpp"

#include <algorithm>

#include "helper/engine/policy/request_tuning.hpp"
#include "qb_core/servers/server_endpoint.hpp"

namespace qb::helper {
namespace {

constexpr int kFullTun = 1500;
// The base of a carrier whose don't-fragment path is unproven.
constexpr int kUnprovenBase = 1454;
// Extra room when the outer header may be IPv6.
constexpr int kOuterPenalty = 20;

}  // namespace

const SizeCarrier* sizeCarrier(std::string_view name) noexcept {
  for (const SizeCarrier& c : kSizeCarriers)
    if (c.name == name) return &c;
  return nullptr;
}

std::vector<std::string> sizeCarriers(const AccountSpec& account) {
  if (account.proxy) return {};
  if (account.rudpPort) return {"bulk-udp"};
  std::vector<std::string> out;
  const std::optional<int>& mask = account.transports;
  const bool tcpAllowed = !mask || (*mask & kTransportTcp) != 0;
  if (tcpAllowed && account.udpAcceleration()) out.emplace_back("accel");
  if (!mask) {
    if (!account.tcpOnly) out.insert(out.end(), {"bulk-udp", "bulk-dns", "bulk-icmp"});
    return out;
  }
  if (*mask & kTransportRudpUdp) out.emplace_back("bulk-udp");
  if (*mask & kTransportRudpDns) out.emplace_back("bulk-dns");
  if (*mask & kTransportRudpIcmp) out.emplace_back("bulk-icmp");
  return out;
}

std::optional<bool> sizeOuterIpv6(std::string_view host) {
  if (isIpv4Literal(host)) return false;
  if (isIpv6Literal(host)) return true;
  return std::nullopt;
}

bool sizeDfVerified(std::string_view carrier, std::optional<bool> outerIpv6) {
  // An unknown address family compares unequal to false, so a host given by name is unproven for
  // all carriers but accel.
  return carrier == "accel" || outerIpv6 == false;
}

int negotiatedTun(const std::vector<std::string>& carriers, const CarrierTest& dfPasses, bool penalty) {
  int tun = kFullTun;
  for (const std::string& name : carriers) {
    const SizeCarrier* c = sizeCarrier(name);
    if (!c) continue;
    const int base = dfPasses(name) ? kFullTun : kUnprovenBase;
    // A proven accel without the penalty leaves 1500 - 93 = 1407; an unproven bulk-dns with it
    // leaves 1454 - 121 - 20 = 1313. The smallest result wins.
    tun = std::min(tun, base - c->overhead - (penalty ? kOuterPenalty : 0));
  }
  return tun;
}

std::optional<QbSizeOption> sizeOptionFor(const AccountSpec& account, bool autoMode,
                                          const CarrierTest& fragBet, std::optional<int> mtu,
                                          const std::optional<SizeSeeds>& seeds) {
  if (!seeds) return std::nullopt;
  const std::vector<std::string> carriers = sizeCarriers(account);
  const std::optional<bool> outer = sizeOuterIpv6(account.host);

  int tun = 0;
  if (autoMode) {
    const CarrierTest dfPasses = [&](std::string_view carrier) {
      return sizeDfVerified(carrier, outer) || (outer == false && fragBet && fragBet(carrier));
    };
    tun = negotiatedTun(carriers, dfPasses, outer != false);
  } else {
    tun = mtu.value_or(kFullTun);
    if (tun < QbSizeOption::kMinTun || tun > QbSizeOption::kMaxTun) return std::nullopt;
  }

  SizeSeedPair pair;
  std::optional<std::string_view> family;
  bool oneFamily = !carriers.empty();
  for (const std::string& name : carriers) {
    const SizeCarrier* c = sizeCarrier(name);
    if (!c) continue;
    // accel followed by bulk-udp goes from udp to rudp and clears the flag for good, so the option
    // carries the default seed pair.
    if (family && *family != c->family) oneFamily = false;
    family = c->family;
  }
  if (oneFamily && family) pair = (*seeds)[*family].value_or(SizeSeedPair{});
  return QbSizeOption(autoMode, tun, pair.up, pair.down);
}

}  // namespace qb::helper
