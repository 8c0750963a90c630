#pragma once

// The ways a secret is written when it is sent or stored, so that every
// masker hides all of them, and the one encoding of HTML form fields that the
// account client sends.

#include <string>
#include <string_view>
#include <vector>

namespace qb {

// `text` as a URL query component: UTF-8 bytes, the unreserved characters of
// RFC 3986 (letters, digits, "-", ".", "_", "~") kept, a blank as "+",
// every other byte as "%" and two upper-case hex digits.
std::string urlQueryComponent(std::string_view text);

// Every form of `secret` (none when empty), in this order: as it is, with its
// double quotes doubled (vpncmd's quoting), JSON-escaped without the quotes,
// as a URL query component (a form body), as a URI component (RFC 2396's
// unreserved characters kept, a blank as "%20") and with its blanks as "+".
// Forms may repeat; callers drop the duplicates.
std::vector<std::string> secretForms(std::string_view secret);

}  // namespace qb
