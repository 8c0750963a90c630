#include "qb_core/util/redact_pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace qb::detail {
namespace {

static_assert(std::is_same_v<PCRE2_SIZE, std::size_t>);
static_assert(PCRE2_UNSET == Match::kUnset);

// Match data and match context for the calling thread. The fixed patterns are
// shared, their scratch space is not. The JIT stack is made on the thread's
// first JIT match (most threads only ever match short texts, interpreted); it
// may grow to 8 MiB so that a very long token (a base64 blob after a switch)
// still matches instead of failing for want of stack.
class MatchScratch {
 public:
  static MatchScratch& forThisThread() {
    thread_local MatchScratch scratch;
    return scratch;
  }

  MatchScratch()
      : _data(pcre2_match_data_create(kGroups, nullptr)), _context(pcre2_match_context_create(nullptr)) {
    if (!_data || !_context) {
      release();
      throw std::bad_alloc();
    }
  }
  ~MatchScratch() { release(); }
  MatchScratch(const MatchScratch&) = delete;
  MatchScratch& operator=(const MatchScratch&) = delete;

  pcre2_match_data* data() const noexcept { return _data; }
  pcre2_match_context* context() const noexcept { return _context; }
  // The context with this thread's JIT stack assigned; without one (it could
  // not be made) the JIT uses its small stack on the machine stack, and a
  // match that needs more falls back to the interpreter.
  pcre2_match_context* jitContext() noexcept {
    if (!_jitStackTried) {
      _jitStackTried = true;
      _jitStack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
      if (_jitStack) pcre2_jit_stack_assign(_context, nullptr, _jitStack);
    }
    return _context;
  }

 private:
  static constexpr std::uint32_t kGroups = Match::kGroups;

  void release() noexcept {
    if (_data) pcre2_match_data_free(_data);
    if (_context) pcre2_match_context_free(_context);
    if (_jitStack) pcre2_jit_stack_free(_jitStack);
  }

  pcre2_match_data* _data;
  pcre2_match_context* _context;
  pcre2_jit_stack* _jitStack = nullptr;
  bool _jitStackTried = false;
};

// How many JitScopes are alive on this thread.
thread_local unsigned jitScopes = 0;

pcre2_code* compile(std::string_view source, std::uint32_t options, int& error) {
  PCRE2_SIZE errorOffset = 0;
  return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), options, &error,
                       &errorOffset, nullptr);
}

}  // namespace

// The interpreted code is never JIT-compiled: pcre2_jit_compile writes into
// the code it compiles, and other threads may be matching it meanwhile. The
// JIT works on a copy, made and compiled once, on the first large text.
struct RedactPattern::Code {
  explicit Code(pcre2_code* interpreted) noexcept : code(interpreted) {}
  ~Code() {
    pcre2_code_free(code);
    if (pcre2_code* compiled = jit.load(std::memory_order_acquire)) pcre2_code_free(compiled);
  }
  Code(const Code&) = delete;
  Code& operator=(const Code&) = delete;

  // Null when the JIT is not available (not built in, or no executable
  // memory): every text is then interpreted.
  pcre2_code* jitCode() {
    std::call_once(jitOnce, [this] {
      pcre2_code* copy = pcre2_code_copy(code);
      if (copy && pcre2_jit_compile(copy, PCRE2_JIT_COMPLETE) == 0) {
        jit.store(copy, std::memory_order_release);
      } else if (copy) {
        pcre2_code_free(copy);
      }
    });
    return jit.load(std::memory_order_acquire);
  }

  pcre2_code* const code;
  std::once_flag jitOnce;
  std::atomic<pcre2_code*> jit{nullptr};
};

const std::uint32_t RedactPattern::kCaseless = PCRE2_CASELESS;
const std::uint32_t RedactPattern::kMultiline = PCRE2_MULTILINE;
const std::uint32_t RedactPattern::kDollarEndOnly = PCRE2_DOLLAR_ENDONLY;
const std::uint32_t RedactPattern::kByteMode = PCRE2_NEVER_UTF | PCRE2_NEVER_UCP;
const std::uint32_t RedactPattern::kUtfTolerant = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;

std::shared_ptr<const RedactPattern> RedactPattern::tryCompile(std::string_view source,
                                                               std::uint32_t options) {
  int error = 0;
  pcre2_code* code = compile(source, options, error);
  if (!code) return nullptr;
  return std::shared_ptr<const RedactPattern>(new RedactPattern(new Code(code)));
}

std::unique_ptr<const RedactPattern> RedactPattern::compileFixed(std::string_view source,
                                                                 std::uint32_t options) {
  int error = 0;
  pcre2_code* code = compile(source, options | kByteMode, error);
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::logic_error("redactor pattern does not compile: " +
                           std::string(reinterpret_cast<const char*>(message)));
  }
  return std::unique_ptr<const RedactPattern>(new RedactPattern(new Code(code)));
}

RedactPattern::RedactPattern(Code* code) : _code(code) {}

RedactPattern::~RedactPattern() { delete _code; }

bool RedactPattern::jitCompiled() const noexcept {
  return _code->jit.load(std::memory_order_acquire) != nullptr;
}

int RedactPattern::_match(std::string_view subject, std::size_t length, std::size_t from) const {
  auto& scratch = MatchScratch::forThisThread();
  auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
  if (subject.size() >= kJitFrom || jitScopes > 0) {
    if (pcre2_code* jit = _code->jitCode()) {
      int rc = pcre2_jit_match(jit, text, length, from, 0, scratch.data(), scratch.jitContext());
      // Out of JIT stack, say: the interpreter keeps its frames on the heap.
      if (rc >= 0 || rc == PCRE2_ERROR_NOMATCH) return rc;
    }
  }
  return pcre2_match(_code->code, text, length, from, 0, scratch.data(), scratch.context());
}

JitScope::JitScope(bool on) noexcept : _on(on) {
  if (_on) ++jitScopes;
}

JitScope::~JitScope() {
  if (_on) --jitScopes;
}

bool RedactPattern::find(std::string_view subject, std::size_t from, Match& match) const {
  if (from > subject.size()) return false;
  if (!subject.data()) subject = std::string_view("", 0);
  auto found = [&](int rc) {
    // rc is the number of pairs set; the rest stay unset.
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(MatchScratch::forThisThread().data());
    match.subject = subject;
    match.offsets.fill(Match::kUnset);
    std::copy(ovector, ovector + 2 * static_cast<std::size_t>(rc), match.offsets.begin());
    match.engineError = false;
    return true;
  };
  int rc = _match(subject, subject.size(), from);
  if (rc == PCRE2_ERROR_NOMATCH || rc == 0) return false;
  if (rc > 0) return found(rc);

  // The engine gave up somewhere after `from`: search again one line at a
  // time, and answer the line where it gives up again as one marked match
  // from where that search began to the line's end.
  for (std::size_t lineStart = from;;) {
    auto lineEnd = subject.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = subject.size();
    rc = _match(subject, lineEnd, lineStart);
    if (rc > 0) return found(rc);
    if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) {
      match.subject = subject;
      match.offsets.fill(Match::kUnset);
      match.offsets[0] = lineStart;
      match.offsets[1] = lineEnd;
      match.engineError = true;
      return true;
    }
    if (lineEnd == subject.size()) return false;
    lineStart = lineEnd + 1;
  }
}

std::size_t replaceAllLiteral(std::string& text, std::string_view needle, std::string_view with,
                              std::string& spare) {
  if (needle.empty()) return 0;
  std::size_t at = text.find(needle);
  if (at == std::string::npos) return 0;
  std::size_t count = 0;
  spare.clear();
  std::size_t copied = 0;
  do {
    spare.append(text, copied, at - copied);
    spare.append(with);
    ++count;
    copied = at + needle.size();
    at = text.find(needle, copied);
  } while (at != std::string::npos);
  spare.append(text, copied);
  text.swap(spare);
  return count;
}

std::size_t countOccurrences(std::string_view text, std::string_view token) noexcept {
  if (token.empty()) return 0;
  std::size_t count = 0;
  for (std::size_t at = text.find(token); at != std::string_view::npos;
       at = text.find(token, at + token.size()))
    ++count;
  return count;
}

// \s covers these blanks beyond ASCII: U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000 and U+FEFF. Any other byte, malformed ones
// included, is part of a token.
std::string nonBlank(std::string_view also) {
  return std::string(R"re((?>[^\t\n\x0B\f\r \xC2\xE1\xE2\xE3\xEF)re") + std::string(also) +
         R"re(]|\xC2(?!\xA0)|\xE1(?!\x9A\x80)|\xE2(?!\x80[\x80-\x8A\xA8\xA9\xAF]|\x81\x9F)|\xE3(?!\x80\x80)|\xEF(?!\xBB\xBF)))re";
}

std::string blank() {
  return R"re((?>[\t\n\x0B\f\r ]|\xC2\xA0|\xE1\x9A\x80|\xE2\x80[\x80-\x8A\xA8\xA9\xAF]|\xE2\x81\x9F|\xE3\x80\x80|\xEF\xBB\xBF))re";
}

std::string escapeForPattern(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (std::strchr("\\^$.|?*+()[]{}", c) && c != '\0') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace qb::detail
