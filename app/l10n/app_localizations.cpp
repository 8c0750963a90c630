/*
 * Picks the app's language and turns text keys and counts into strings of that language. The usual
 * path is systemLocale, which reads the environment, then resolveAppLanguage, which weighs it
 * against the setting and reduces both to "en" or "ro", then lookupAppLocalizations, which accepts
 * exactly those two codes. The object it returns reads rows of kAppTexts through a TextKey; format
 * fills in the named values and plural chooses between forms by pluralCategory. The table and the
 * two language objects are constant, so no call changes what another one sees. A compile-time
 * check here also refuses a table that lists a key twice.
 */
#include "app/l10n/app_localizations.hpp"

#include <stdexcept>

namespace qb::app {

namespace {

// No key twice: the second row would never be read.
constexpr bool keysAreUnique() {
  // The number of rows, worked out from the array's size, so it follows the table as rows are
  // added.
  constexpr auto n = sizeof kAppTexts / sizeof kAppTexts[0];
  // Compares each row with the rows after it, so a pair is tested once and a row is never compared
  // with itself. The work grows with the square of the table: n rows take n * (n - 1) / 2
  // comparisons, so 500 rows would take 124750. Compilers limit the work of one constant
  // evaluation, which is the thing to look at if this check stops compiling after the table has
  // grown.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j)
      if (kAppTexts[i].key == kAppTexts[j].key) return false;
  return true;
}
// Runs when this source is compiled; including the table's header alone does not run it.
// findTextRow stops at the first match, so without this check a second row with the same key would
// compile and its texts would never show.
static_assert(keysAreUnique(), "a text key is listed twice");

// The deprecated language codes of the IANA subtag registry that have a
// current one.
struct Replacement {
  // Must be in lower case, because canonicalLanguageCode lowers the code before it compares.
  std::string_view from;
  // Returned as it stands, with no second look into the table, so it has to be the final code and
  // not another deprecated one.
  std::string_view to;
};
// The row for "mo" is the one that changes the app's language: it makes a locale such as "mo_MD"
// resolve to Romanian. The other replacements still end in English in resolveAppLanguage, which
// looks only for "ro".
constexpr Replacement kDeprecated[] = {
    {"in", "id"}, {"iw", "he"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"},
};

// Changes only the ASCII letters A to Z and does not depend on the C locale, unlike std::tolower,
// so a language code lowers the same way on every system. 'R' is 82, and 82 - 65 + 97 gives 114,
// 'r'. Other bytes pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// The locale is compared as it stands: "RO" or "ro_RO" would take the English rule, so callers
// pass a canonical code such as localeName() gives. In English every count but 1 is other, 0 and
// -1 included.
PluralCategory pluralCategory(std::string_view locale, std::int64_t count) {
  // Tested before the language, as 1 is one in both. The comparison is with the whole count, so
  // 101 is not one: in Romanian its last two digits are 1 and it is few.
  if (count == 1) return PluralCategory::one;
  if (locale != "ro") return PluralCategory::other;
  // Romanian: few for 0 and for every count whose last two digits are 1 to
  // 19 (1 itself is one); other for the rest.
  std::int64_t lastTwo = count % 100;
  // In C++ the remainder takes the sign of the count: -119 % 100 is -19, which becomes 19 and so
  // few. The value lies between -99 and 99 here, so the negation cannot overflow, even for the
  // smallest count.
  if (lastTwo < 0) lastTwo = -lastTwo;
  // Zero needs its own test because its last two digits are 0, just like those of 100, which is
  // other. So 0, 2, 19, 101 and 119 are few, while 20, 100 and 120 are other.
  if (count == 0 || (lastTwo >= 1 && lastTwo <= 19)) return PluralCategory::few;
  return PluralCategory::other;
}

// Goes through the pattern once, from left to right, copying plain text and replacing each {name}.
// For "Trying {server} on port {port}…" with server "Romania 1" and port "443" it gives "Trying
// Romania 1 on port 443…". A value that itself contains braces is copied as it is and not searched
// again. Values are found by name, so their order in the call need not follow the text, and the
// two languages may place them differently.
std::string AppLocalizations::format(
    TextKey key, std::initializer_list<std::pair<std::string_view, std::string_view>> values) const {
  std::string_view pattern = text(key);
  std::string out;
  // Only a first guess that saves allocations; the string still grows when the values are longer
  // than their placeholders.
  out.reserve(pattern.size());
  std::size_t at = 0;
  while (at < pattern.size()) {
    std::size_t open = pattern.find('{', at);
    // Without an opening brace there is nothing to close, so close takes the same npos and the one
    // test below covers both cases.
    std::size_t close = open == std::string_view::npos ? open : pattern.find('}', open);
    // Leaves `at` where it was, so the rest of the pattern, with an unmatched brace if there is
    // one, is copied by the append after the loop.
    if (close == std::string_view::npos) break;
    out.append(pattern.substr(at, open - at));
    // The text between the braces, without them: for "{mtu}" at the start, open is 0 and close is
    // 4, which gives three characters from position 1.
    std::string_view name = pattern.substr(open + 1, close - open - 1);
    // A pointer, so that a name without a value (null) can be told from a value that is an empty
    // string, which does replace the placeholder.
    const std::pair<std::string_view, std::string_view>* value = nullptr;
    // The search does not stop at a match, so if the call gives a name twice, the later value is
    // used. The comparison is exact and case matters.
    for (const auto& entry : values)
      if (entry.first == name) value = &entry;
    // When there is no value, the placeholder goes out with both its braces, hence the + 1 in the
    // length. A misspelled name therefore shows up on the screen and does not vanish.
    out.append(value ? value->second : pattern.substr(open, close - open + 1));
    at = close + 1;
  }
  // Copies what follows the last placeholder, or the whole pattern when it has none.
  if (at < pattern.size()) out.append(pattern.substr(at));
  return out;
}

// Only chooses a form; a placeholder such as {count} inside it is still there in the result. The
// returned view points to the characters the caller's forms refer to, so those must outlive it.
std::string_view AppLocalizations::plural(std::int64_t count, const PluralForms& forms) const {
  switch (pluralCategory(localeName(), count)) {
    case PluralCategory::one:
      return forms.one;
    case PluralCategory::few:
      // Romanian asks for few at counts such as 2 or 0. A missing few form falls back to other,
      // but a few form that is present and empty is returned as it is.
      return forms.few ? *forms.few : forms.other;
    case PluralCategory::other:
      break;
  }
  return forms.other;
}

// Does not check that the code exists: "xx_YY" gives "xx", and an empty locale, or one that starts
// with a separator, gives an empty string. "MO-md" is cut to "MO", lowered to "mo" and replaced by
// "ro".
std::string canonicalLanguageCode(std::string_view locale) {
  // Takes both "ro_RO" and "ro-RO" spellings. With no separator this is npos, and substr then
  // takes the whole string.
  std::size_t end = locale.find_first_of("_-.@");
  std::string code;
  for (char c : locale.substr(0, end)) code += lower(c);
  // Comes after the lowering, since the table holds lower-case codes only.
  for (const auto& r : kDeprecated)
    if (code == r.from) return std::string(r.to);
  return code;
}

// Returns one of two string literals, so the view stays valid for the whole run, and both are
// codes that lookupAppLocalizations accepts.
std::string_view resolveAppLanguage(const std::optional<std::string>& localeCode,
                                    const std::optional<std::string>& systemLocale) {
  // A setting that is present wins completely: with the setting "de" and a Romanian system the
  // answer is English, because the system's locale is not looked at again. An empty string counts
  // as a setting too; only a missing one leaves the choice to the system. Both operands have the
  // same type, so the reference binds to the argument without a copy.
  const auto& wanted = localeCode ? localeCode : systemLocale;
  if (wanted && canonicalLanguageCode(*wanted) == "ro") return "ro";
  return "en";
}

// The lookup function is passed in, so the environment can be replaced by fixed values. It must
// hold a callable: calling an empty std::function throws.
std::optional<std::string> systemLocale(const std::function<const char*(const char*)>& getenvFn) {
  // The POSIX order of precedence: LC_ALL overrides LC_MESSAGES, which overrides LANG. The first
  // variable with a value decides.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = getenvFn(name);
    // A variable set to an empty string counts as not set, and the next one is tried.
    if (!value || !*value) continue;
    std::string_view text = value;
    // Ends the search instead of going on: with LC_ALL=C and LANG=ro_RO.UTF-8 the answer is none,
    // because LC_ALL overrides LANG even when it names no language. The "C." prefix covers forms
    // such as "C.UTF-8". Comparing through the string_view compares the characters and not the
    // pointers.
    if (text == "C" || text == "POSIX" || text.starts_with("C.")) return std::nullopt;
    // Copied, because the memory that getenv returns can change with a later change of the
    // environment.
    return std::string(text);
  }
  return std::nullopt;
}

// Takes only the exact codes, so a raw locale such as "ro_RO" throws; resolveAppLanguage is what
// turns a locale into one of them.
const AppLocalizations& lookupAppLocalizations(std::string_view language) {
  // Both objects are created on the first call, which C++ makes thread-safe, and live until the
  // program ends, so callers may keep the returned reference. They hold no data of their own: each
  // only decides which column of the table is read.
  static const AppLocalizationsEn kEn;
  static const AppLocalizationsRo kRo;
  if (language == "en") return kEn;
  if (language == "ro") return kRo;
  throw std::invalid_argument("unsupported locale: " + std::string(language));
}

}  // namespace qb::app
