#!/usr/bin/env bash
# The helper is compiled -O2 throughout, while the optimised build compiles
# some of the core's folders and the app's libraries for size: the helper
# keeps its speed only as long as its link takes none of those objects. An
# archive member the link took brings its own global definitions into the
# helper's symbol table; a member built for size none of whose definitions
# are there was not taken. The list (cmake/size_optimised.cmake) names the
# files and libraries built for size and the archives that hold such files.
# A batched object (QB_UNITY) counts as the files its batch includes. The
# archives must be thin (members named by their object paths, which every
# preset makes, with ar or llvm-ar): a plain one fails the check, so it
# holds in every build, the sanitized one that CI tests included.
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
# An archive nm cannot read fails the check rather than counting as one the
# helper takes nothing from.
taken_members() {
  nm -A -P --defined-only -g "$1" >"$work/archive_symbols" 2>"$work/nm_errors" || {
    echo "FAIL: nm cannot read $1:" >&2
    cat "$work/nm_errors" >&2
    exit 1
  }
  awk 'NR == FNR { defined[$1] = 1; next }
       $3 ~ /^[TDBR]$/ && ($2 in defined) {
         member = $1; sub(/^[^[]*\[/, "", member); sub(/\]:$/, "", member)
         if (!(member in seen)) { seen[member] = 1; print member, $2 }
       }' "$work/helper_symbols" "$work/archive_symbols" >"$work/taken"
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
  taken_members "$archive"
  while read -r member symbol; do
    # A plain archive names its members by file name only, which tells
    # neither the folder nor the batch: nothing would match, and the check
    # would pass blind.
    if [ "$kind" = archive ] && [[ $member != */CMakeFiles/*.o && $member != CMakeFiles/*.o ]]; then
      echo "FAIL: $archive is not a thin archive (its member $member has no object path): nothing can be checked" >&2
      exit 1
    fi
    if [ "$kind" = target ] || built_for_size "$member"; then
      echo "FAIL: the helper links $member (it defines $symbol), built for size" >&2
      failures=$((failures + 1))
    else
      taken=$((taken + 1))
    fi
  done <"$work/taken"
done <"$list"
[ "$failures" -eq 0 ] || exit 1
# What it links of those archives is seen, so a member built for size would be.
[ "$taken" -gt 0 ] || {
  echo "FAIL: no member of the listed archives found in $helper: the check sees nothing" >&2
  exit 1
}
echo "the helper links $taken members of the listed archives, none of the $(wc -l <"$work/size_objects") files built for size"
