// The text table holds one row per key: a second row of a key would never
// be read, and its text would be lost without a word.

#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "app/l10n/app_texts.hpp"

namespace qb::app {
namespace {

TEST(AppTexts, EveryKeyHasOneRow) {
  std::set<std::string_view> keys;
  for (const TextRow& row : kAppTexts) EXPECT_TRUE(keys.insert(row.key).second) << row.key;
}

}  // namespace
}  // namespace qb::app
