#!/bin/sh
# manifest-owner.sh BUILD: run by `cmake --install`. cmake writes
# install_manifest.txt into the build tree after this: made here as the
# tree's owner, it stays theirs when the install ran as root.
set -eu
build=$1
manifest=$build/install_manifest.txt
[ "$(id -u)" -eq 0 ] || exit 0
builder=$(stat -c %u:%g "$build")
if [ "${builder%%:*}" != 0 ]; then
  # Only a courtesy: an install is not refused for it.
  { [ -e "$manifest" ] || [ -L "$manifest" ] || : >"$manifest"; } 2>/dev/null || true
  chown -h "$builder" "$manifest" 2>/dev/null || true
fi
