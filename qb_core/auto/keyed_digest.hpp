#pragma once

// Keyed digests of identities (routes, networks, accounts) that must never be
// stored or sent in the clear: HMAC-SHA-256 keyed with the per-installation
// secret. The app and the helper service must give the same digest for the
// same secret and text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qb {

inline constexpr std::string_view kEvidenceRouteLabel = "quillbarrow/evidenceRoute/v1";
inline constexpr std::string_view kEvidenceNetworkLabel = "quillbarrow/evidenceNetwork/v1";
inline constexpr std::string_view kAccountScopeLabel = "quillbarrow/accountScope/v1";

// HMAC-SHA-256 over the label's bytes, one zero byte and the text's UTF-8
// bytes; the first 32 lower-case hex characters. Throws
// std::invalid_argument "installSecret must be at least 16 bytes" for a
// shorter secret.
std::string keyedDigest(std::span<const std::uint8_t> installSecret, std::string_view label,
                        std::string_view text);

// The account scope of a user name: the name with ASCII blanks trimmed and
// A..Z lower-cased, digested under its own label. Throws
// std::invalid_argument "username must not be empty" when nothing is left.
std::string accountScope(std::span<const std::uint8_t> installSecret, std::string_view username);

}  // namespace qb
