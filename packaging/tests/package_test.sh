#!/usr/bin/env bash
# Builds the Debian package with CPack and checks what it carries: the file
# list and modes, the control fields, and the maintainer scripts, which run
# here against a scratch root (DPKG_ROOT) with the tools they call recorded
# instead of run. Needs no root.
#
#   package_test.sh BUILD_DIR HAS_HELPER(0|1)
set -euo pipefail

build=$1
has_helper=$2
src=$(cd "$(dirname "$0")/.." && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/qb-package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack -G DEB" >&2
  exit 1
}
mapfile -t debs < <(find "$work/out" -maxdepth 1 -name '*.deb')
[ "${#debs[@]}" -eq 1 ] || {
  echo "FAIL: expected one package, found ${#debs[@]}" >&2
  exit 1
}
deb=${debs[0]}

# --- file list: every regular file with its mode and owner, nothing else.
expected=(
  "-rwxr-xr-x root/root ./usr/bin/qbctl"
  "-rwxr-xr-x root/root ./usr/bin/quillbarrow"
  "-rwxr-xr-x root/root ./usr/bin/quillbarrow-app"
  "-rw-r--r-- root/root ./usr/share/applications/quillbarrow-app.desktop"
  "-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/quillbarrow-app.svg"
  "-rwxr-xr-x root/root ./usr/lib/quillbarrow/qbctl-servers"
  "-rwxr-xr-x root/root ./usr/lib/quillbarrow/quillbarrow-full"
  "-rw-r--r-- root/root ./usr/lib/systemd/system/quillbarrow-helper.service"
  "-rw-r--r-- root/root ./usr/share/doc/quillbarrow/changelog.gz"
  "-rw-r--r-- root/root ./usr/share/doc/quillbarrow/copyright"
  "-rw-r--r-- root/root ./usr/share/doc/quillbarrow/examples/quillbarrow-helper"
  "-rw-r--r-- root/root ./usr/share/man/man1/qbctl.1.gz"
  "-rw-r--r-- root/root ./usr/share/man/man1/quillbarrow.1.gz"
  "-rw-r--r-- root/root ./usr/share/man/man1/quillbarrow-app.1.gz"
  "-rw-r--r-- root/root ./usr/share/man/man8/quillbarrow-helper.8.gz"
)
for size in 16 22 24 32 48 64 128 256; do
  expected+=("-rw-r--r-- root/root ./usr/share/icons/hicolor/${size}x${size}/apps/quillbarrow-app.png")
done
for asset in tray/linux/tray_connected_32.png tray/linux/tray_connecting_32.png \
  tray/linux/tray_disconnected_32.png brand/logo_dark.png brand/logo_light.png; do
  expected+=("-rw-r--r-- root/root ./usr/share/quillbarrow/assets/$asset")
done
[ "$has_helper" = 1 ] && expected+=("-rwxr-xr-x root/root ./usr/sbin/quillbarrow-helper")
actual=$(dpkg-deb --contents "$deb" | awk '$1 ~ /^-/ {print $1, $2, $6}' | sort)
want=$(printf '%s\n' "${expected[@]}" | sort)
[ "$actual" = "$want" ] || fail "file list differs:
--- expected
$want
--- actual
$actual"
if dpkg-deb --contents "$deb" | awk '{print $6}' | grep -Eq '^\./(etc|var|run|opt|tmp)/'; then
  fail "the package ships files under /etc, /var, /run, /opt or /tmp"
fi

# --- what is inside: programs without debug information, the documentation
# Debian expects, and a settings example that changes nothing until copied.
dpkg-deb -x "$deb" "$work/tree"
for prog in usr/bin/qbctl usr/bin/quillbarrow usr/bin/quillbarrow-app usr/lib/quillbarrow/qbctl-servers \
  usr/lib/quillbarrow/quillbarrow-full \
  usr/sbin/quillbarrow-helper; do
  [ -e "$work/tree/$prog" ] || continue
  if readelf -S "$work/tree/$prog" | grep -Eq ' \.(debug_info|symtab) '; then
    fail "$prog carries debug information or a symbol table"
  fi
done
# The menu entry: valid, starting the installed program with the installed
# icon; every bitmap icon is a PNG of its folder's size.
entry=$work/tree/usr/share/applications/quillbarrow-app.desktop
desktop-file-validate "$entry" >"$work/validate.log" 2>&1 || fail "desktop-file-validate: $(cat "$work/validate.log")"
grep -qx 'Exec=quillbarrow-app' "$entry" || fail "the menu entry's Exec is not quillbarrow-app"
grep -qx 'Icon=quillbarrow-app' "$entry" || fail "the menu entry's Icon is not quillbarrow-app"
grep -q '^Categories=.*Network;' "$entry" || fail "the menu entry is not in the Network category"
for size in 16 22 24 32 48 64 128 256; do
  png=$work/tree/usr/share/icons/hicolor/${size}x${size}/apps/quillbarrow-app.png
  [ -f "$png" ] || continue
  [ "$(head -c 8 "$png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "$png is not a PNG"
  dims=$(od -An -tu1 -j16 -N8 "$png" | awk '{print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8}')
  [ "$dims" = "${size}x${size}" ] || fail "$png is $dims"
done
grep -q '<svg ' "$work/tree/usr/share/icons/hicolor/scalable/apps/quillbarrow-app.svg" || fail "the scalable icon is no SVG"
# The tray's images are 32-pixel squares, as their names say.
for state in connected connecting disconnected; do
  png=$work/tree/usr/share/quillbarrow/assets/tray/linux/tray_${state}_32.png
  [ -f "$png" ] || continue
  [ "$(head -c 8 "$png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "$png is not a PNG"
  dims=$(od -An -tu1 -j16 -N8 "$png" | awk '{print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8}')
  [ "$dims" = "32x32" ] || fail "$png is $dims"
done

doc=$work/tree/usr/share/doc/quillbarrow
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' "$doc/copyright" ||
  fail "copyright is not in Debian's machine-readable format"
changelog=$(gzip -dc "$doc/changelog.gz") || fail "changelog.gz is not gzip"
version=$(dpkg-deb -f "$deb" Version)
head -n 1 <<<"$changelog" | grep -qF "quillbarrow ($version)" || fail "changelog does not start with version $version"
example=$doc/examples/quillbarrow-helper
if grep -Ev '^(#|$)' "$example" | grep -q .; then
  fail "the settings example sets something uncommented: $(grep -Ev '^(#|$)' "$example" | head -n 1)"
fi
for var in QUILLBARROW_SOCKET QUILLBARROW_SOFTETHER_DIR QUILLBARROW_RUN_DIR QUILLBARROW_STATE_DIR \
  QUILLBARROW_LOG_LEVEL QUILLBARROW_MIN_UID QUILLBARROW_ALLOWED_UIDS; do
  grep -q "^#$var=" "$example" || fail "the settings example lacks $var"
done
# The example's defaults are the unit's.
for line in $(grep -Eo '^Environment=QUILLBARROW_[A-Z_]+=[^ ]+' "$src/quillbarrow-helper.service" | sed 's/^Environment=//'); do
  grep -qxF "#$line" "$example" || fail "the settings example does not show the unit's $line"
done

# Every program on the PATH has its manual page, in section 8 for the
# service, 1 for the others, named after the program.
for prog in "$work"/tree/usr/bin/* "$work"/tree/usr/sbin/*; do
  [ -e "$prog" ] || continue
  section=1
  [[ $prog == */sbin/* ]] && section=8
  page=$work/tree/usr/share/man/man$section/$(basename "$prog").$section.gz
  if [ ! -f "$page" ]; then
    fail "$(basename "$prog") has no manual page in section $section"
  elif ! gzip -dc "$page" | grep -q "^\.TH $(basename "$prog" | tr 'a-z' 'A-Z') $section "; then
    fail "the manual page of $(basename "$prog") is not its own in section $section"
  fi
done

# --- Debian's own checks: lintian finds no error and no warning. The
# package's tags are all listed, so a new one shows what to mend.
if ! command -v lintian >/dev/null 2>&1; then
  fail "lintian is not installed (scripts/install-deps installs it)"
else
  lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || true
  # A sanitized build links its programs without PIE on purpose (the
  # sanitizers' shadow memory); the package users get comes from a release
  # build, where that warning counts like every other.
  allowed='^$'
  if grep -q '^CMAKE_CXX_FLAGS:STRING=.*-fsanitize=' "$build/CMakeCache.txt" 2>/dev/null; then
    allowed='^W: quillbarrow: hardening-no-pie '
  fi
  if grep -E '^[EW]: ' "$work/lintian.log" | grep -Evq "$allowed"; then
    fail "lintian: $(grep -E '^[EW]: ' "$work/lintian.log" | grep -Ev "$allowed")"
  elif grep -Eq '^(internal error|Can.t|Died|ERROR)' "$work/lintian.log"; then
    fail "lintian did not run: $(cat "$work/lintian.log")"
  fi
fi

# --- control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quillbarrow ] || fail "Package is $(field Package)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is $(field Architecture)"
grep -Eq '^[0-9]+\.[0-9]+\.[0-9]+$' <<<"$(field Version)" || fail "Version is $(field Version)"
depends=$(field Depends)
# The Qt libraries through the libraries' scan, the platform plugins by name.
for dep in nftables iproute2 udhcpc procps systemd libc6 libssl3 libqt6widgets6 libqt6dbus6 libqt6gui6 \
  libqt6core6 qt6-qpa-plugins libdbus-1-3; do
  grep -Eq "(^|, )$dep( |,|$)" <<<"$depends" || fail "Depends lacks $dep: $depends"
done
[ "$(field Recommends)" = "libsecret-tools, gnome-keyring | org.freedesktop.secrets" ] ||
  fail "Recommends is $(field Recommends)"
grep -q 'quillbarrow-app' <<<"$(field Description)" || fail "the description does not name the desktop app"

# --- maintainer scripts: the package's are the checkout's, executable, valid sh.
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  f=$work/control/$script
  [ -f "$f" ] || {
    fail "no $script in the package"
    continue
  }
  [ "$(stat -c %a "$f")" = 755 ] || fail "$script has mode $(stat -c %a "$f")"
  cmp -s "$f" "$src/debian/$script" || fail "$script differs from packaging/debian/$script"
  sh -n "$f" || fail "$script is not valid sh"
done
[ ! -e "$work/control/preinst" ] || fail "unexpected preinst"

# --- the scripts against a scratch root. The tools they call are stand-ins
# that record their arguments; nft must never be called with DPKG_ROOT set
# (that root is not this machine's running system).
fake=$work/fakebin
mkdir -p "$fake"
for tool in nft systemctl deb-systemd-helper deb-systemd-invoke; do
  cat >"$fake/$tool" <<TOOL
#!/bin/sh
echo "$tool \$*" >>"$work/calls"
exit 0
TOOL
  chmod 755 "$fake/$tool"
done

root=$work/root
populate() {
  rm -rf "$root"
  mkdir -p "$root/var/lib/quillbarrow" "$root/run/quillbarrow/private" "$root/etc/default"
  echo '{"enabled":true}' >"$root/var/lib/quillbarrow/killswitch-intent.json"
  echo 'table inet quillbarrow {}' >"$root/var/lib/quillbarrow/killswitch.nft"
  echo 'uid:1000' >"$root/var/lib/quillbarrow/session-owner"
  : >"$root/run/quillbarrow/helper.sock"
  echo 'QUILLBARROW_LOG_LEVEL=debug' >"$root/etc/default/quillbarrow-helper"
  mkdir -p "$root/var/lib/other"
  echo keep >"$root/var/lib/other/file"
  : >"$work/calls"
}
run_script() { # script args...
  local script=$1
  shift
  env -i PATH="$fake:/usr/sbin:/usr/bin:/sbin:/bin" DPKG_ROOT="$root" \
    DPKG_MAINTSCRIPT_NAME="$script" DPKG_MAINTSCRIPT_PACKAGE=quillbarrow \
    sh "$work/control/$script" "$@"
}
state_kept() { [ -f "$root/var/lib/quillbarrow/killswitch-intent.json" ] && [ -f "$root/var/lib/quillbarrow/session-owner" ]; }

# Case table: script, arguments, whether the helper's state stays.
cases=(
  "postinst|configure|kept"
  "postinst|configure 6.2.1|kept"
  "prerm|upgrade 6.2.3|kept"
  "postrm|upgrade 6.2.3|kept"
  "prerm|remove|kept"
  "postrm|remove|kept"
  "postrm|purge|gone"
  "postrm|abort-install|kept"
)
for c in "${cases[@]}"; do
  IFS='|' read -r script args state <<<"$c"
  populate
  # shellcheck disable=SC2086 # the arguments are words
  run_script "$script" $args || fail "$script $args exited $?"
  grep -q '^nft' "$work/calls" && fail "$script $args ran nft against a scratch root"
  if [ "$state" = kept ]; then
    state_kept || fail "$script $args removed the helper's state"
    [ -f "$root/etc/default/quillbarrow-helper" ] || fail "$script $args removed the settings file"
  else
    [ ! -e "$root/var/lib/quillbarrow" ] || fail "$script $args left $root/var/lib/quillbarrow"
    [ ! -e "$root/run/quillbarrow" ] || fail "$script $args left $root/run/quillbarrow"
    [ ! -e "$root/etc/default/quillbarrow-helper" ] || fail "$script $args left the settings file"
  fi
  [ "$(cat "$root/var/lib/other/file")" = keep ] || fail "$script $args touched another package's state"
done

# The unit is enabled on a first install and its symlinks dropped on purge.
populate
run_script postinst configure
grep -qx 'deb-systemd-helper enable quillbarrow-helper.service' "$work/calls" ||
  fail "postinst configure did not enable the unit: $(cat "$work/calls")"
populate
run_script postrm purge
grep -qx 'deb-systemd-helper purge quillbarrow-helper.service' "$work/calls" ||
  fail "postrm purge did not purge the unit's state: $(cat "$work/calls")"

# --- the unit: runs the installed helper as root, restarts on failure, ends
# the helper's children with it, reads the helper's settings.
unit=$src/quillbarrow-helper.service
for line in 'ExecStart=/usr/sbin/quillbarrow-helper' 'User=root' 'Restart=on-failure' 'KillMode=mixed' \
  'Environment=QUILLBARROW_SOCKET=/run/quillbarrow/helper.sock' \
  'Environment=QUILLBARROW_SOFTETHER_DIR=/opt/quillbarrow/vpnclient' \
  'Environment=QUILLBARROW_RUN_DIR=/run/quillbarrow' 'Environment=QUILLBARROW_STATE_DIR=/var/lib/quillbarrow' \
  'UnsetEnvironment=QB_DHCP_HOOK' 'WantedBy=multi-user.target'; do
  grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done
# Settings that would cut the helper off from its work (PCRE2 compiles its
# patterns to machine code, which MemoryDenyWriteExecute forbids).
for bad in '^ProtectSystem=(full|strict)' '^PrivateDevices=yes' '^PrivateNetwork=yes' '^MemoryDenyWriteExecute=yes' \
  '^DynamicUser=yes' '^ReadOnlyPaths=.*/etc' '^QUILLBARROW_ALLOW' 'Environment=QUILLBARROW_ALLOW'; do
  grep -Eq "$bad" "$unit" && fail "the unit has a setting that breaks the helper: $bad"
done
# The confinement the helper and its VPN client were run under in the lab.
# /proc/sys/net must stay writable under ProtectKernelTunables. A change to
# the capability set or the syscall filter needs that run again.
for line in 'ProtectKernelModules=yes' 'ProtectKernelTunables=yes' 'ReadWritePaths=/proc/sys/net' \
  'CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_NET_BIND_SERVICE CAP_CHOWN CAP_FOWNER' \
  'SystemCallFilter=@system-service' 'SystemCallErrorNumber=EPERM' 'NoNewPrivileges=yes' 'UMask=0077'; do
  grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done
[ "$(grep -c '^CapabilityBoundingSet=\|^SystemCallFilter=\|^AmbientCapabilities=' "$unit")" = 2 ] ||
  fail "the unit widens its capability set or syscall filter with further lines"
if command -v systemd-analyze >/dev/null 2>&1; then
  # Unknown keys and bad values, without a running systemd; the missing
  # executable is expected on a build machine.
  out=$(systemd-analyze verify "$unit" 2>&1 | grep -v 'quillbarrow-helper.*is not executable\|No such file or directory\|Command .* is not executable' || true)
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
  # The exposure score may only go down (it was 6.7 before the capability
  # set, the syscall filter and the kernel protections).
  max_exposure=3.4
  score=$(systemd-analyze security --offline=yes "$unit" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p')
  if [ -z "$score" ]; then
    fail "systemd-analyze security gave no exposure score"
  elif ! awk -v s="$score" -v m="$max_exposure" 'BEGIN { exit !(s <= m) }'; then
    fail "the unit's exposure score is $score, above $max_exposure"
  fi
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package $(basename "$deb"): file list, control fields, maintainer scripts and unit checked"
