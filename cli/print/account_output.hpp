#pragma once

// The account's facts as login and account print them.

#include <boost/json/object.hpp>
#include <string>
#include <vector>

#include "qb_core/account/account_info.hpp"

namespace qb::cli {

boost::json::object accountJson(const std::string& user, const AccountInfo& account);
std::vector<std::string> accountHuman(const std::string& user, const AccountInfo& account);

}  // namespace qb::cli
