#!/usr/bin/env bash
# scripts/check-doc-paths: a page that names a missing repository path in
# backticks fails with the page, line and path; what is no repository path
# (a command in a fenced block, a placeholder, a URL, a system path, a build
# folder's output) is passed over.
set -uo pipefail
check="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-doc-paths"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
mkdir -p "$work/src/sub/fixtures" "$work/docs" "$work/app"
touch "$work/src/a.cpp" "$work/src/a.hpp" "$work/src/sub/fixtures/one.json" "$work/app/x.cpp"

# page  text  expected(pass|fail)  what
while IFS='|' read -r page text expected what; do
  rm -f "$work/README.md" "$work/src/sub/README.md" "$work/docs/page.md"
  printf '%b\n' "$text" >"$work/$page"
  out=$("$check" "$work" 2>&1)
  rc=$?
  case "$expected" in
    pass) [ "$rc" = 0 ] || fail "$what: refused: $out" ;;
    fail) [ "$rc" = 1 ] || fail "$what: passed: $out"
          case "$out" in *"$page:"*) ;; *) fail "$what: the page is not named: $out" ;; esac ;;
  esac
done <<'CASES'
README.md|the code is in `src/a.cpp` and `src/`|pass|a file and a folder that exist
README.md|see `src/missing.cpp`|fail|a file that does not exist
README.md|the pair `src/a`, all of `src/*.cpp`|pass|a file pair by its stem, a glob that matches
README.md|`src/*.py`|fail|a glob that matches nothing
README.md|`src/{a,b}.cpp`|fail|a brace list with one missing
docs/page.md|`src/gone/`|fail|a page of docs/ is checked too
src/sub/README.md|the fixture `fixtures/one.json`|pass|a path from the page's own folder
src/sub/README.md|the fixture `fixtures/two.json`|fail|a missing path from the page's own folder
README.md|```\\nsrc/nope `src/nope`\\n```|pass|a fenced block is passed over
README.md|`src/<name>.cpp`, `$BUILD/src/x`, `https://example.com/src/x`, `/etc/src/x`, `src/x y`|pass|placeholders, URLs, system paths and commands are passed over
README.md|`app/shots/login-en.png`|pass|a build folder's output is no repository path
README.md|`other/thing` `x/y`|pass|a first part that is no entry of the repository is no repository path
CASES

exit $((failures > 0))
