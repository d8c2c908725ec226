#!/usr/bin/env bash
# The server key sets made by two processes at once and by one that is
# killed: the program and the worker's -importRootCACert started together on
# a fresh data folder always leave a served chain that the imported root
# verifies (in every other round the worker names its locks in an IPC folder
# of its own: the sets' lock lies beside them), a worker killed at each link
# or rename of the sets leaves a folder that the next run completes into a
# sound set, a read-only data folder whose sets are sound still serves, and
# a full or read-only key folder is reported with its cause and the file (a
# read-only one as a set that must be made there).
source "$(dirname "$0")/lib.sh"

WORKER=$BRIX_PROGRAM_DIR/BrixLumacrestWorker
TRUST=${BRIX_TRUST_DIR:?}
pick_ports

# The served chain verifies against the roots the worker imported.
served_by_imported_root() {
  timeout 10 openssl s_client -connect "127.0.0.1:${PORTS[0]}" -showcerts </dev/null 2>/dev/null |
    sed -n '/BEGIN CERT/,/END CERT/p' >"$RUN/served.pem"
  cat "$TRUST"/*.crt >"$RUN/imported.pem" 2>/dev/null
  [ -s "$RUN/served.pem" ] && openssl verify -CAfile "$RUN/imported.pem" "$RUN/served.pem" >/dev/null 2>&1
}

rounds_ok=0
mkdir -p -m 0700 "$RUN/ipc-worker"
for round in $(seq 1 20); do
  rm -rf "$TLS" "$TRUST"
  worker_ipc=$BRIX_IPC_DIR
  [ $((round % 2)) -eq 0 ] && worker_ipc=$RUN/ipc-worker
  BRIX_IPC_DIR=$worker_ipc "$WORKER" -importRootCACert >>"$RUN/worker.out" 2>&1 &
  worker=$!
  start_lumacrest || break
  wait "$worker"
  rc=$?
  if [ "$rc" -ne 0 ]; then
    fail "round $round: the worker exited $rc"
  elif ! served_by_imported_root; then
    fail "round $round: the served chain does not verify against the imported root"
  else
    rounds_ok=$((rounds_ok + 1))
  fi
  stop_lumacrest
done
check "program and import started together 20 times agree on one set" [ "$rounds_ok" -eq 20 ]

# The worker killed at each link or rename; the next run completes and the
# set is sound: the root verifies the server certificate and is imported.
sound_set() {
  local kind
  for kind in ec rsa; do
    openssl verify -CAfile "$TLS/root-$kind.pem" "$TLS/server-$kind.pem" >/dev/null 2>&1 || return 1
    cat "$TRUST"/*.crt | grep -qF "$(sed -n 2p "$TLS/root-$kind.pem")" || return 1
  done
}
asan_for_strace=${ASAN_OPTIONS:-}:detect_leaks=0
rm -rf "$TLS" "$TRUST"
killed=0
for call in linkat renameat renameat2 rename; do
  for n in $(seq 1 30); do
    strace -f -qq -o /dev/null -E "ASAN_OPTIONS=$asan_for_strace" -e trace=$call \
      -e inject=$call:signal=KILL:when=$n "$WORKER" -importRootCACert >>"$RUN/worker.out" 2>&1
    rc=$?
    [ "$rc" -eq 137 ] || break
    killed=$((killed + 1))
    "$WORKER" -importRootCACert >>"$RUN/worker.out" 2>&1 || fail "$call #$n: the next run failed"
    sound_set || fail "$call #$n: the set after the next run is not sound"
    ls -A "$TLS" | grep -q '^\.pub-' && fail "$call #$n: a temporary is left in the key folder"
    rm -rf "$TLS" "$TRUST"
  done
done
check "the worker was killed at the steps of the sets ($killed times)" [ "$killed" -ge 6 ]
"$WORKER" -importRootCACert >>"$RUN/worker.out" 2>&1 || fail "the last run failed"
start_lumacrest && check "the program serves a chain the imported root verifies" served_by_imported_root
stop_lumacrest

SMALL=$BRIX_SOURCE_DIR/tests/tools/with-small-folder
# The data folder mounted read-only (in a mount namespace of the program's
# own) with its sound sets, with their lock file and without it: the
# program serves them.
no_lock_failure() { ! log_text | grep -qF "Server key set lock"; }
version_named() { log_text | grep -F "Write Lumacrest version: " | grep -F "$(dirname "$TLS")/" | grep -qF "(EROFS)"; }
for lockfile in kept removed; do
  [ "$lockfile" = removed ] && rm -f "$TLS/keysets.lock"
  log_on
  rm -f "$RUN"/temp/lum*.log
  : >"$RUN/program-ro.out"
  ASAN_OPTIONS=$ASAN_OPTIONS BRIX_TEST_PORTS="${PORTS[*]}" setsid "$SMALL" "$(dirname "$TLS")" read-only-kept "$PROG" \
    >"$RUN/program-ro.out" 2>&1 &
  LUM_PID=$!
  if wait_log "BrixLumacrest initialization: " 60; then
    check "a read-only data folder, lock file $lockfile: its sound sets serve" served_by_imported_root
  elif grep -q "no mount namespace" "$RUN/program-ro.out"; then
    say "skipped: no mount namespace here"
    stop_lumacrest
    break
  else
    fail "a read-only data folder, lock file $lockfile: the program did not start"
  fi
  stop_lumacrest
  check "a read-only data folder, lock file $lockfile: no lock failure" no_lock_failure
  check "a read-only data folder, lock file $lockfile: the version file's failure names the file and the cause" \
    version_named
done

# A key folder that is full (a tmpfs of one page) or read-only, in a mount
# namespace of the writer's own: the worker says the cause and the file, and
# so does the program's log before it gives up.
# names_cause FILE CAUSE: a line of FILE names the cause and a file of the key folder.
names_cause() { grep -F -- "$2" "$1" | grep -qF -- "$TLS/"; }
for kind in full read-only; do
  case $kind in
    full) cause="No space left on device (ENOSPC)" ;;
    *) cause="Read-only file system (EROFS)" ;;
  esac
  rm -rf "$TLS"
  "$SMALL" "$TLS" "$kind" "$WORKER" -importRootCACert >"$RUN/small-$kind.out" 2>&1
  if [ $? -eq 77 ]; then
    say "skipped: no mount namespace here"
    break
  fi
  check "a $kind key folder: the worker names the cause and the file" names_cause "$RUN/small-$kind.out" "$cause"
  log_on
  rm -f "$RUN"/temp/lum*.log
  ASAN_OPTIONS=$ASAN_OPTIONS BRIX_TEST_PORTS="${PORTS[*]}" "$SMALL" "$TLS" "$kind" "$PROG" >"$RUN/small-program-$kind.out" 2>&1 &
  small_pid=$!
  wait_exit "$small_pid" 60 || fail "a $kind key folder: the program did not end"
  reap "$small_pid"
  check "a $kind key folder: the program's log names the cause and the file" names_cause "$(log_files | head -1)" "$cause"
  no_false_allocation() { ! grep -qF "Memory allocate fail" "$(log_files | head -1)"; }
  check "a $kind key folder: no allocation failure is claimed" no_false_allocation
  # A read-only folder with no sound set is no failure of its lock: a set
  # must be made there, and both say so.
  must_make_set() { grep -F "must be made" "$1" | grep -qF -- "$TLS/" && ! grep -qF "Server key set lock" "$1"; }
  if [ "$kind" = read-only ]; then
    check "a read-only key folder: the worker says a set must be made there" must_make_set "$RUN/small-$kind.out"
    check "a read-only key folder: the program's log says a set must be made there" \
      must_make_set "$(log_files | head -1)"
  fi
  # The worker's trust store folder full or read-only: the file and the cause.
  "$WORKER" -importRootCACert >/dev/null 2>&1
  rm -rf "$TRUST"
  "$SMALL" "$TRUST" "$kind" "$WORKER" -importRootCACert >"$RUN/trust-$kind.out" 2>&1
  trust_named() { grep -F -- "$cause" "$RUN/trust-$kind.out" | grep -qF -- "$TRUST"; }
  check "a $kind trust store folder: the worker names the cause and the file" trust_named
done
finish
