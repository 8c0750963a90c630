#!/usr/bin/env bash
# The helper is compiled -O2 throughout, while the optimised build compiles
# some of the core's folders and the app's libraries for size: the helper
# keeps its speed only as long as its link takes none of those objects. An
# archive member the link took brings its own global definitions into the
# helper's symbol table; a member built for size none of whose definitions
# are there was not taken. The list (cmake/size_optimised.cmake) names the
# files and libraries built for size and the archives that hold such files.
# A batched object (QB_UNITY) counts as the files its batch includes, so the
# check holds in every build, the sanitized one that CI tests included.
#
#   size_optimised_link_test.sh HELPER LIST BUILD_DIR
set -euo pipefail

helper=$1
list=$2
build=$3
if ! command -v nm >/dev/null; then
  echo "SKIP: nm is not installed" >&2
  exit 77
fi
for file in "$helper" "$list"; do
  [ -f "$file" ] || {
    echo "FAIL: $file is not built" >&2
    exit 1
  }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

awk '$1 == "source" { print $2 }' "$list" >"$work/size_objects"
awk '$1 == "source" { sub(/^source [^ ]+ /, ""); print }' "$list" >"$work/size_files"
[ -s "$work/size_objects" ] || {
  echo "FAIL: $list names no file built for size" >&2
  exit 1
}

# Every name the helper defines.
nm -P --defined-only "$helper" | awk '{ print $1 }' >"$work/helper_symbols"
[ -s "$work/helper_symbols" ] || {
  echo "FAIL: no symbols read from $helper (stripped?)" >&2
  exit 1
}

# Whether an archive member (a path ending in CMakeFiles/TARGET.dir/PATH.o)
# is built for size: its file is on the list, or its batch includes one.
built_for_size() {
  local member=$1 object batch
  object=${member##*CMakeFiles/}
  object=${object%.o}
  case $object in
    */Unity/*)
      batch=${member%.o}
      [[ $batch == /* ]] || batch=$build/$batch
      [ -f "$batch" ] || {
        echo "FAIL: the batch $batch of $member is not there to read" >&2
        exit 1
      }
      sed -nE 's/^#include "(.*)"$/\1/p' "$batch" | grep -qxF -f "$work/size_files"
      ;;
    *) grep -qxF -- "$object" "$work/size_objects" ;;
  esac
}

# The members of ARCHIVE the helper took: "MEMBER SYMBOL" for each, with
# one of the member's global definitions found in the helper.
taken_members() {
  nm -A -P --defined-only -g "$1" 2>/dev/null |
    awk 'NR == FNR { defined[$1] = 1; next }
         $3 ~ /^[TDBR]$/ && ($2 in defined) {
           member = $1; sub(/^[^[]*\[/, "", member); sub(/\]:$/, "", member)
           if (!(member in seen)) { seen[member] = 1; print member, $2 }
         }' "$work/helper_symbols" -
}

failures=0
taken=0
while read -r kind name archive; do
  [ "$kind" = archive ] || [ "$kind" = target ] || continue
  # A library built for size that is not built is in no link yet.
  if [ "$kind" = target ] && [ ! -f "$archive" ]; then continue; fi
  [ -f "$archive" ] || {
    echo "FAIL: $archive ($name) is not built" >&2
    exit 1
  }
  while read -r member symbol; do
    if [ "$kind" = target ] || built_for_size "$member"; then
      echo "FAIL: the helper links $member (it defines $symbol), built for size" >&2
      failures=$((failures + 1))
    else
      taken=$((taken + 1))
    fi
  done < <(taken_members "$archive")
done <"$list"
[ "$failures" -eq 0 ] || exit 1
# What it links of those archives is seen, so a member built for size would be.
[ "$taken" -gt 0 ] || {
  echo "FAIL: no member of the listed archives found in $helper: the check sees nothing" >&2
  exit 1
}
echo "the helper links $taken members of the listed archives, none of the $(wc -l <"$work/size_objects") files built for size"
