#!/usr/bin/env bash
# The helper's size-optimised link check on small programs of its own: a
# program that takes a listed file's object (plain or in a batch) or a
# member of a listed library fails it, one that takes only other members
# passes, and a list, a program or an archive it cannot read fails it too
# (a plain archive, whose members are bare file names, among them).
#
#   size_optimised_check_test.sh CHECK
set -euo pipefail

check=$1
cc=${CC:-cc}
if ! command -v "$cc" >/dev/null || ! command -v nm >/dev/null || ! command -v ar >/dev/null; then
  echo "SKIP: a C compiler, nm or ar is missing" >&2
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# A core with a plain object built for size (size.c), one kept -O2
# (fast.c) and a batch that includes a file built for size (both.c); an
# app library built for size (app.c).
obj=core/CMakeFiles/core.dir
mkdir -p src "$obj/Unity" app/CMakeFiles/app.dir
for name in fast size both app; do
  printf 'int %s_value(void) { return 1; }\n' "$name" >"src/$name.c"
done
printf '#include "%s"\n' "$work/src/both.c" "$work/src/size.c" >"$obj/Unity/unity_0_cxx.cxx"
"$cc" -c src/fast.c -o "$obj/fast.c.o"
"$cc" -c src/size.c -o "$obj/size.c.o"
"$cc" -c src/both.c -o "$obj/Unity/unity_0_cxx.cxx.o"
"$cc" -c src/app.c -o app/CMakeFiles/app.dir/app.c.o
ar qcT core/libcore.a "$obj/fast.c.o" "$obj/size.c.o" "$obj/Unity/unity_0_cxx.cxx.o"
ar qcT app/libapp.a app/CMakeFiles/app.dir/app.c.o
# The same members in a plain archive, and a file that is no archive.
mkdir plain
ar qc plain/libcore.a "$obj/fast.c.o" "$obj/size.c.o" "$obj/Unity/unity_0_cxx.cxx.o"
echo "not an archive" >plain/libbroken.a
cat >list <<LIST
target app $work/app/libapp.a
source core.dir/size.c $work/src/size.c
archive core $work/core/libcore.a
LIST
sed "s|$work/core/libcore.a|$work/plain/libcore.a|" list >list_plain
sed "s|$work/core/libcore.a|$work/plain/libbroken.a|" list >list_broken

failures=0
# expect CODE NAME TEXT CALLS LIBRARY...: the check of a program whose main
# returns CALLS, linked with the libraries, ends with CODE and says TEXT.
# The list read is $LIST (list unless told).
expect() {
  local want=$1 name=$2 text=$3 calls=$4
  shift 4
  local program=prog_${name// /_}
  printf 'int fast_value(void), size_value(void), both_value(void), app_value(void);\n' >"$program.c"
  printf 'int main(void) { return %s; }\n' "$calls" >>"$program.c"
  "$cc" "$program.c" -o "$program" "$@"
  if [ "$name" = stripped ]; then strip "$program"; fi
  local got=0
  "$check" "$program" "${LIST:-list}" "$work" >"$program.out" 2>&1 || got=$?
  if [ "$got" -ne "$want" ] || ! grep -qF -- "$text" "$program.out"; then
    echo "FAIL: $name: the check ended $got, not $want, or did not say \"$text\":" >&2
    cat "$program.out" >&2
    failures=$((failures + 1))
  fi
}
expect 0 "only a member kept -O2" "links 1 members" "fast_value()" core/libcore.a
expect 1 "a member built for size" "$obj/size.c.o (it defines size_value)" "fast_value() + size_value()" core/libcore.a
expect 1 "a batch with a file built for size" "$obj/Unity/unity_0_cxx.cxx.o (it defines both_value)" "both_value()" core/libcore.a
expect 1 "a library built for size" "app.dir/app.c.o (it defines app_value)" "fast_value() + app_value()" \
  core/libcore.a app/libapp.a
# Without symbols nothing is seen, and the check says so.
expect 1 stripped "no symbols" "fast_value()" core/libcore.a
# A plain archive's members tell no object path: the check fails rather
# than pass blind, even for a program that takes a member built for size.
LIST=list_plain expect 1 "a plain archive" "not a thin archive" "fast_value() + size_value()" core/libcore.a
# An archive nm cannot read is not one the helper takes nothing from.
LIST=list_broken expect 1 "an unreadable archive" "nm cannot read" "fast_value()" core/libcore.a
[ "$failures" -eq 0 ] || exit 1
echo "the check tells its seven programs apart"
