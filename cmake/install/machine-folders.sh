#!/bin/sh
# machine-folders.sh ROOT BUILD: run by `cmake --install` (ROOT is DESTDIR,
# empty for the real machine). Makes the machine's folder for the
# components' machine-wide locks: /var/lib/BrixLumacrest/locks, mode 1777
# so that every desktop user's component can open its lock files there,
# with the two lock files made beforehand, 0644 and the installer's (root's
# for a real install), so that no user owns a lock another user's signing
# waits for. A lock file left by an earlier run is taken over as it stands
# when it is a regular file; anything else in its place is replaced.
#
# cmake writes install_manifest.txt into the build tree after this: made
# here as the tree's owner, it stays theirs when the install ran as root.
set -eu
root=$1
build=$2
top=$root/var/lib/BrixLumacrest
locks=$top/locks
owner=
[ "$(id -u)" -eq 0 ] && owner="-o 0 -g 0"
# shellcheck disable=SC2086
install -d -m 0755 $owner "$top"
# shellcheck disable=SC2086
install -d -m 1777 $owner "$locks"
for name in ZQGPKI PXGPKI; do
  f=$locks/$name
  if [ -L "$f" ] || { [ -e "$f" ] && [ ! -f "$f" ]; }; then
    rm -rf "$f"
  fi
  if [ -f "$f" ]; then
    [ -z "$owner" ] || chown 0:0 "$f"
    chmod 0644 "$f"
  else
    # shellcheck disable=SC2086
    install -m 0644 $owner /dev/null "$f"
  fi
done

manifest=$build/install_manifest.txt
if [ -n "$owner" ]; then
  builder=$(stat -c %u:%g "$build")
  if [ "${builder%%:*}" != 0 ]; then
    # Only a courtesy: an install is not refused for it.
    { [ -e "$manifest" ] || [ -L "$manifest" ] || : >"$manifest"; } 2>/dev/null || true
    chown -h "$builder" "$manifest" 2>/dev/null || true
  fi
fi
