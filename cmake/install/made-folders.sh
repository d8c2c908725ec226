# The folders of the calling user (root's, under sudo) that the programs run
# here make when they are missing: those missing now are removed again by
# remove_made_folders at the end.
uid=$(id -u)
made_folders=$(
  for f in "${BRIX_IPC_DIR:-}" "${XDG_RUNTIME_DIR:-/run/user/$uid}/BrixLumacrest" "/tmp/brix-$uid" \
           "${XDG_CACHE_HOME:-${HOME:-/nonexistent}/.cache}/BrixLumacrest"; do
    [ -n "$f" ] && [ ! -e "$f" ] && [ ! -L "$f" ] && printf '%s\n' "$f"
  done
  true
)
# Its status is 0 when no folder was made (every one was there before):
# the callers run under `set -e` and end with it.
remove_made_folders() {
  printf '%s\n' "$made_folders" | while IFS= read -r f; do
    if [ -n "$f" ]; then rm -rf -- "$f"; fi
  done
}
