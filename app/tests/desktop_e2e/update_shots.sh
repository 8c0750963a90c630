#!/bin/sh
# Stores the desktop lab's last screenshots as the references, at half size:
#   app/tests/desktop_e2e/update_shots.sh BUILD_DIR [NAME...]
# (the names without ".png"; none: every screenshot of the last runs). Look
# at each picture before committing it.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
shots=${1:?usage: update_shots.sh BUILD_DIR [NAME...]}/app/shots/desktop-lab
shift
if [ $# = 0 ]; then
  set -- $(cd "$shots" && ls -- *.png | grep -v -e '\.half\.png$' -e '\.diff\.png$' | sed 's/\.png$//')
fi
for name in "$@"; do
  convert "$shots/$name.png" -resize 50% "$here/shots/$name.png"
  echo "stored $name"
done
