#pragma once

// The compiled PCRE2 patterns that the redactors share: compiled once,
// matched with per-thread scratch space, and replaced left to right without
// overlaps. Short texts (log lines, status messages) are interpreted; a
// pattern is JIT-compiled on its first match in a text of kJitFrom bytes or
// more, or under a JitScope (a support package's logs), so that a process
// that only logs never loads the JIT compiler's code, its executable memory
// or a JIT stack per thread. Patterns mean what they mean in ECMAScript
// without the Unicode flag unless compiled in UTF mode: \d, \w and \b are
// ASCII.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qb::detail {

// One match: a copy of its offsets into the subject, so that a replacement
// may search again (with another pattern) while it still reads this match.
struct Match {
  static constexpr int kGroups = 8;  // the largest pattern has 3 groups

  std::string_view subject;
  std::array<std::size_t, 2 * kGroups> offsets;
  // The engine failed (a match or memory limit, say) instead of answering:
  // the "match" is the rest of the line where it failed, from where the
  // search began or the line's start, and it has no groups.
  bool engineError = false;

  std::size_t start() const noexcept { return offsets[0]; }
  std::size_t end() const noexcept { return offsets[1]; }
  std::string_view whole() const noexcept { return subject.substr(start(), end() - start()); }
  std::string_view group(int i) const noexcept {
    if (offsets[2 * i] == kUnset) return {};
    return subject.substr(offsets[2 * i], offsets[2 * i + 1] - offsets[2 * i]);
  }

  static constexpr std::size_t kUnset = ~std::size_t{0};
};

class RedactPattern {
 public:
  // Compile options, the PCRE2 values.
  static const std::uint32_t kCaseless;
  static const std::uint32_t kMultiline;
  static const std::uint32_t kDollarEndOnly;
  // Byte mode that a "(*UTF)" at the start of the source cannot switch.
  static const std::uint32_t kByteMode;
  // UTF mode that never fails on malformed subjects (they match nothing there).
  static const std::uint32_t kUtfTolerant;

  // Null when the pattern does not compile (only a pattern built from input,
  // such as a name or a host list, can fail).
  static std::shared_ptr<const RedactPattern> tryCompile(std::string_view source, std::uint32_t options);
  // A fixed pattern of the program in byte mode; throws std::logic_error when
  // it does not compile.
  static std::unique_ptr<const RedactPattern> compileFixed(std::string_view source, std::uint32_t options);

  // The text size from which matches run JIT-compiled code. The interpreter
  // takes about 130 ns a byte more than the JIT over the redactors' patterns,
  // and JIT-compiling them all about 1 ms: a log line's few extra
  // microseconds are worth the JIT's memory; a text this large costs about
  // twice the compile.
  static constexpr std::size_t kJitFrom = 16 * 1024;

  ~RedactPattern();
  RedactPattern(const RedactPattern&) = delete;
  RedactPattern& operator=(const RedactPattern&) = delete;

  // The first match that starts at or after `from`; an engine error is
  // answered as a match that is marked so.
  bool find(std::string_view subject, std::size_t from, Match& match) const;
  // Whether a large text has had this pattern JIT-compiled (false for good
  // where the JIT is not available).
  bool jitCompiled() const noexcept;

 private:
  struct Code;
  explicit RedactPattern(Code* code);
  // One engine run over the first `length` bytes from `from`: PCRE2's answer.
  int _match(std::string_view subject, std::size_t length, std::size_t from) const;

  Code* _code;
};

// While one lives on a thread, every match of that thread runs JIT-compiled
// code, whatever its text's size: a large job matches many short pieces
// (each line of a large text that a replacement searches again, each value
// of a support package's states).
class JitScope {
 public:
  explicit JitScope(bool on = true) noexcept;
  ~JitScope();
  JitScope(const JitScope&) = delete;
  JitScope& operator=(const JitScope&) = delete;

 private:
  bool _on;
};

// The text that stands for the rest of a line the engine could not search.
inline constexpr std::string_view kUnsearchedMask = "********";

// Replaces every match, left to right and without overlaps, by what
// `replace` appends. Leaves `out` untouched and answers false when nothing
// matched, so that a text without matches is never copied. Where the engine
// fails, the rest of that line is masked rather than left as it was: what
// it held cannot be told apart from what the pattern would have hidden.
template <class Replace>
bool replaceEach(const RedactPattern& pattern, std::string_view text, std::string& out, Replace&& replace) {
  const JitScope large(text.size() >= RedactPattern::kJitFrom);
  Match match{};
  if (!pattern.find(text, 0, match)) return false;
  out.clear();
  out.reserve(text.size() + 16);
  std::size_t copied = 0;
  do {
    out.append(text.substr(copied, match.start() - copied));
    if (match.engineError)
      out.append(kUnsearchedMask);
    else
      replace(match, out);
    copied = match.end();
    std::size_t next = match.end() > match.start() ? match.end() : match.end() + 1;
    if (next > text.size()) break;
    if (!pattern.find(text, next, match)) break;
  } while (true);
  out.append(text.substr(copied));
  return true;
}

// Runs one replacement step over `text` in place.
template <class Replace>
void applyStep(const RedactPattern& pattern, std::string& text, std::string& spare, Replace&& replace) {
  if (replaceEach(pattern, text, spare, std::forward<Replace>(replace))) text.swap(spare);
}

// Replaces every occurrence of `needle` (not empty); answers how many.
std::size_t replaceAllLiteral(std::string& text, std::string_view needle, std::string_view with,
                              std::string& spare);

// Non-overlapping occurrences of `token`, searching on from the end of each;
// an empty token occurs 0 times.
std::size_t countOccurrences(std::string_view text, std::string_view token) noexcept;

// One character that ECMAScript's \s does not match, read as UTF-8 bytes,
// that is also none of the ASCII characters in `also` (class syntax).
std::string nonBlank(std::string_view also = {});
// One character that ECMAScript's \s matches, read as UTF-8 bytes.
std::string blank();

// The text with every pattern metacharacter escaped, to match it literally.
std::string escapeForPattern(std::string_view text);

}  // namespace qb::detail
