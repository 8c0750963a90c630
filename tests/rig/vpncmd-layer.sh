#!/usr/bin/env bash
# vpncmd of the lab client directory: a thin layer in front of the Debian
# vpncmd, which stands in for the service's own client build. It adapts only
# what the Debian build takes differently and then becomes the Debian vpncmd
# (exec), so the caller's process id, exit code, signals and time limits are
# vpncmd's own:
#   - "/PASSWORDFILE:<path>" (before /CMD): the Debian build has no such
#     parameter. A preloaded library reads the file inside vpncmd and hands
#     vpncmd's main its "/PASSWORD:" argument in memory, so vpncmd dials
#     once with the password, which never stands on a command line (nor in
#     /proc/<pid>/cmdline), in an environment or in this script. Input and
#     output are the caller's, as with the service's build, for /CMD, /IN
#     and a session kept open alike.
#   - "AccountDetailSet" without "/DISABLEUDP:": the Debian build demands that
#     parameter (and prompts for it otherwise). The layer adds it with the
#     "NoUdpAcceleration" value of the connection setting file imported
#     earlier in the same script, else "no" (the Debian default).
# Everything else reaches the Debian vpncmd unchanged (an unknown command
# such as "AccountQbSizeSet" ends there as "Command not found", exit 117).
set -euo pipefail

real=/usr/libexec/softether/vpncmd/vpncmd

# Every SoftEther program writes the machine-wide kernel.threads-max at
# start; only a lab host covers that file.
if ! grep -qs ' /proc/sys/kernel/threads-max ' /proc/self/mountinfo; then
  echo "lab vpncmd: refusing to run outside a lab host (it would change kernel.threads-max)" >&2
  exit 125
fi

password_file=""
in_file=""
args=()
in_command=0
for a in "$@"; do
  if [ "$in_command" = 0 ]; then
    case ${a^^} in
      /PASSWORDFILE:*)
        password_file=${a:14}
        continue
        ;;
      /IN:*)
        in_file=${a:4}
        continue
        ;;
      /CMD) in_command=1 ;;
    esac
  fi
  args+=("$a")
done

# "yes" when the connection setting file says NoUdpAcceleration true.
udp_off_of() {
  if grep -Eqs '^[[:space:]]*bool[[:space:]]+NoUdpAcceleration[[:space:]]+true[[:space:]]*$' "$1"; then
    echo yes
  else
    echo no
  fi
}

detail_line() {
  local line=$1 udp_off=$2
  if [[ ${line^^} =~ ^[[:space:]]*ACCOUNTDETAILSET[[:space:]] ]] && [[ ${line^^} != *" /DISABLEUDP:"* ]]; then
    line+=" /DISABLEUDP:$udp_off"
  fi
  printf '%s\n' "$line"
}

if [ -n "$in_file" ]; then
  # The adapted script goes to vpncmd as an already deleted file: it holds
  # the script's passwords and must not outlive the run.
  udp_off=no
  adapted=$(mktemp)
  exec 3<"$adapted"
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line%$'\r'}
    read -r word rest <<<"$line" || true
    if [ "${word^^}" = ACCOUNTIMPORT ] && [ -n "$rest" ]; then
      udp_off=$(udp_off_of "$rest")
    fi
    detail_line "$line" "$udp_off"
  done <"$in_file" >"$adapted"
  rm -f "$adapted"
  args+=("/IN:/dev/fd/3")
elif [ "$in_command" = 1 ]; then
  # A lone command: adapt it in place.
  n=${#args[@]}
  for ((i = 0; i < n; i++)); do
    [ "${args[i]^^}" = /CMD ] && break
  done
  if [ $((i + 1)) -lt "$n" ] && [ "${args[i + 1]^^}" = ACCOUNTDETAILSET ]; then
    joined=" ${args[*]:i+1} "
    [[ ${joined^^} == *" /DISABLEUDP:"* ]] || args+=("/DISABLEUDP:no")
  fi
fi

if [ -z "$password_file" ]; then
  exec "$real" "${args[@]}"
fi

# The password goes from the file straight into vpncmd's arguments in its
# own memory (vpncmd-password.so, built beside this layer by the lab): only
# the file's path passes through here, and vpncmd dials once, with it.
here=${BASH_SOURCE[0]%/*}
[ "$here" != "${BASH_SOURCE[0]}" ] || here=.
[[ $here == /* ]] || here=$PWD/$here
shim=$here/vpncmd-password.so
[ -f "$shim" ] || {
  echo "lab vpncmd: $shim is missing; the lab builds it with the client directory" >&2
  exit 38
}
# The loader splits LD_PRELOAD at blanks and colons.
[[ $shim != *[[:space:]:]* ]] || {
  echo "lab vpncmd: $shim: a blank or colon in its path, which LD_PRELOAD cannot name" >&2
  exit 38
}
export LD_PRELOAD=$shim QB_RIG_VPNCMD_PASSWORD_FILE=$password_file
exec "$real" "${args[@]}"
