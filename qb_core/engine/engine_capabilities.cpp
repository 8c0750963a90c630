/*
 * Reads an engine's announced capabilities into an ordered set without duplicates and derives the
 * transport choices from it. Parsing drops what it does not know, so the later steps only test for
 * known texts. The user's choices build on the restricted carriers, which in turn depend on the
 * "restricted" capability.
 */
#include "qb_core/engine/engine_capabilities.hpp"

#include <algorithm>

namespace qb {

bool isKnownCapability(std::string_view text) noexcept {
  return std::find(std::begin(kKnownCapabilities), std::end(kKnownCapabilities), text) !=
         std::end(kKnownCapabilities);
}

CapabilitySet::CapabilitySet(std::initializer_list<std::string_view> items) {
  for (auto item : items) insert(item);
}

bool CapabilitySet::insert(std::string_view text) {
  if (contains(text)) return false;
  _items.emplace_back(text);
  return true;
}

bool CapabilitySet::contains(std::string_view text) const noexcept {
  return std::find(_items.begin(), _items.end(), text) != _items.end();
}

CapabilitySet parseCapabilities(const boost::json::value& answer) {
  CapabilitySet caps;
  const auto* list = answer.if_array();
  if (!list) return caps;
  for (const auto& item : *list) {
    const auto* text = item.if_string();
    // An entry that is no string or is unknown is skipped; it does not spoil the rest of the list.
    if (text && isKnownCapability(*text)) caps.insert(*text);
  }
  return caps;
}

namespace VpnTransport {

std::vector<std::string> restrictedSupported(const CapabilitySet& caps) {
  if (!caps.contains("restricted")) return {};
  static constexpr std::string_view kCarriers[] = {"udp", "dns", "icmp"};
  std::vector<std::string> carriers;
  for (auto carrier : kCarriers)
    if (caps.contains("transport.rudp." + std::string(carrier))) carriers.emplace_back(carrier);
  // With "restricted" and "transport.rudp.dns" the result is just "dns"; with "restricted" alone
  // this line fills in all three.
  if (carriers.empty()) carriers.assign(std::begin(kCarriers), std::end(kCarriers));
  return carriers;
}

std::vector<std::string> selectable(const CapabilitySet& caps) {
  if (!caps.contains("transportSelect")) return {};
  std::vector<std::string> choices{"tcp"};
  // Without "restricted" this adds nothing, and "tcp" is the only choice.
  for (auto& carrier : restrictedSupported(caps)) choices.push_back(std::move(carrier));
  return choices;
}

}  // namespace VpnTransport

}  // namespace qb
