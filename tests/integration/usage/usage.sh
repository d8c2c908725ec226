#!/usr/bin/env bash
# Each program (and the tools brix-capi, brix-register, brix-regsvr,
# brix-uninstall, the scripts serve, test, fuzz-smoke and bench, and the
# test tools of tests/tools) answers --help and -h on standard output with exit 0 and starts nothing;
# an option or command it doesn't know is refused with a line naming it and
# the usage on standard error, exit 2; a worker command that fails says why
# on standard error and exits non-zero.
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"
BIN=$BRIX_PROGRAM_DIR
# The file of a program name of the tables below.
file_of() {
  case $1 in
    serve | test | fuzz-smoke | bench) echo "$BRIX_SOURCE_DIR/scripts/$1" ;;
    run-test | with-xvfb | with-own-pids | as-ordinary-user | with-open-checkout | with-small-folder | load-factor)
      echo "$BRIX_SOURCE_DIR/tests/tools/$1" ;;
    with-pcscd) echo "$BRIX_SOURCE_DIR/tests/tools/pcsc/$1" ;;
    softhsm-fixture) echo "$BRIX_SOURCE_DIR/tests/tools/softhsm/$1" ;;
    logind-mock | rt_probe | crypto_probe | token_probe | brix-ui-demo | xmldsig_sign | webatm_card_emu)
      echo "$BRIX_TEST_TOOLS/$1" ;;
    *) echo "$BIN/$1" ;;
  esac
}

# run NAME PROGRAM ARGS...: runs it to its end (30 s at most); its standard
# output and error in $RUN/out and $RUN/err, its exit code in RC.
run() {
  local name=$1; shift
  env "${ENVS[@]}" timeout 30 "$@" >"$RUN/out" 2>"$RUN/err" </dev/null
  RC=$?
  [ "$RC" -ne 124 ] || fail "$name: still running after 30 s"
}
ENVS=()

# --- Help: program, argument, the usage's first line.
while read -r prog arg head; do
  run "$prog $arg" "$(file_of "$prog")" "$arg"
  check "$prog $arg: exit 0 ($RC)" [ "$RC" -eq 0 ]
  check "$prog $arg: the usage on standard output" [ "$(head -1 "$RUN/out")" = "$head" ]
  check "$prog $arg: nothing on standard error" [ ! -s "$RUN/err" ]
done <<'TABLE'
BrixLumacrest --help Usage: BrixLumacrest [ATTEMPT]
BrixLumacrest -h Usage: BrixLumacrest [ATTEMPT]
BrixLumacrestMonitor --help Usage: BrixLumacrestMonitor
BrixLumacrestMonitor -h Usage: BrixLumacrestMonitor
BrixLumacrestWorker --help Usage: BrixLumacrestWorker COMMAND
BrixLumacrestWorker -h Usage: BrixLumacrestWorker COMMAND
brix-capi --help Usage: brix-capi COMMAND [options]
brix-capi -h Usage: brix-capi COMMAND [options]
brix-register --help Usage: brix-register [-u]
brix-register -h Usage: brix-register [-u]
serve --help Usage: scripts/serve [TREE] [ATTEMPT]
serve -h Usage: scripts/serve [TREE] [ATTEMPT]
brix-regsvr --help Usage: brix-regsvr [-u] /absolute/path/lib.so
brix-regsvr -h Usage: brix-regsvr [-u] /absolute/path/lib.so
test --help Usage: scripts/test
fuzz-smoke --help Usage: scripts/fuzz-smoke
bench --help Usage: scripts/bench [BENCHMARK OPTIONS...]
run-test --help Usage: run-test RUN_DIR COMMAND [ARGS...]
with-xvfb --help Usage: with-xvfb COMMAND [ARGS...]
with-own-pids --help Usage: with-own-pids COMMAND [ARGS...]
with-pcscd --help Usage: with-pcscd COMMAND [ARGS...]
logind-mock --help Usage: logind-mock SESSION_ID: a fake logind on a private system bus.
rt_probe --help Usage: rt_probe COMMAND ARGS...
as-ordinary-user --help Usage: as-ordinary-user BUILD [CTEST ARGS...]
with-open-checkout --help Usage: with-open-checkout COMMAND [ARGS...]
with-small-folder --help Usage: with-small-folder FOLDER full|read-only|read-only-kept COMMAND [ARGS...]
softhsm-fixture --help Usage: softhsm-fixture setup|cleanup DIR
softhsm-fixture -h Usage: softhsm-fixture setup|cleanup DIR
load-factor --help Usage: load-factor [FLOOR]
crypto_probe --help Usage: crypto_probe COMMAND [OPTIONS]
token_probe --help Usage: token_probe list|sign|pkcs7|decrypt|derive --module M [--slot N] [--label L] [--pin-file F] [--hash ALG] [--in FILE] [--peer PEM] [--pss]
brix-ui-demo --help Usage: brix-ui-demo shots <folder> | pin <flags> <choice> | sign <flags> | code <flags> <charsets>
xmldsig_sign --help Usage: xmldsig_sign --sign|--calc|--sign-digest|--verify [--id ID] [--key PEM] [--refdir DIR]... [--dump DIR] [--number N] [--keep-digests] FILE
webatm_card_emu --help Usage: webatm_card_emu [PORT] [SERIAL] [PIN]
TABLE
check "help: the service made no data folder" [ ! -e "$BRIX_COMMON_APPDATA/BrixLumacrest" ]
check "help: nothing registered" [ -z "$(ls -A "$BRIX_REGISTRY_DIR")" ]
check "help: no monitor settings, no lock taken" [ -z "$(ls -A "$BRIX_IPC_DIR")" ]

# --- Refused: program, then its arguments ('-' for none).
while read -r prog args; do
  [ "$args" = - ] && args=
  # shellcheck disable=SC2086
  run "$prog $args" "$(file_of "$prog")" $args
  check "$prog '$args': exit 2 ($RC)" [ "$RC" -eq 2 ]
  check "$prog '$args': the usage on standard error" grep -q "^Usage: \(scripts/\)\{0,1\}$prog" "$RUN/err"
  check "$prog '$args': what was refused" grep -qF -- "${args:-a command is missing}" "$RUN/err"
  check "$prog '$args': nothing on standard output" [ ! -s "$RUN/out" ]
done <<'TABLE'
BrixLumacrest -v
BrixLumacrest --bogus
BrixLumacrest 3x
BrixLumacrest 1 2
BrixLumacrestMonitor --bogus
BrixLumacrestMonitor 1
BrixLumacrestWorker -
BrixLumacrestWorker -bogus
BrixLumacrestWorker -starting
BrixLumacrestWorker start
BrixLumacrestWorker -KeyToByte
brix-capi -
brix-capi bogus
brix-capi --bogus
brix-register --bogus
brix-register -u extra
brix-regsvr --bogus
brix-regsvr -
serve --bogus
test --bogus
fuzz-smoke --bogus
bench --bogus
with-xvfb --bogus
with-own-pids -
with-pcscd --bogus
logind-mock --bogus
rt_probe --bogus-option
rt_probe -
run-test --bogus-option
run-test -
as-ordinary-user --bogus
with-open-checkout --bogus
with-open-checkout -
with-small-folder --bogus
softhsm-fixture --bogus
softhsm-fixture bogus
softhsm-fixture -
load-factor --bogus
crypto_probe --bogus
crypto_probe -
token_probe --bogus
brix-ui-demo --bogus
brix-ui-demo -
xmldsig_sign --bogus
webatm_card_emu --bogus
TABLE
check "refused: the service served nothing" [ ! -e "$BRIX_COMMON_APPDATA/BrixLumacrest" ]
check "refused: nothing registered" [ -z "$(ls -A "$BRIX_REGISTRY_DIR")" ]
# Refused before anything is made: run-test's run folder (given, or the
# option taken for one in the current folder), the fixture's folder.
mkdir -p "$RUN/cwd"
cd "$RUN/cwd" || fail "cd"
run "run-test, an option" "$(file_of run-test)" --bogus-option true
check "run-test --bogus-option true: exit 2 ($RC)" [ "$RC" -eq 2 ]
run "run-test, an option as the command" "$(file_of run-test)" "$RUN/made" --bogus-option
check "run-test RUN_DIR --bogus-option: exit 2 ($RC)" [ "$RC" -eq 2 ]
cd "$RUN" || fail "cd"
check "run-test with an option: no folder made" bash -c '[ -z "$(ls -A "$1")" ] && [ ! -e "$2" ]' _ "$RUN/cwd" "$RUN/made"
run "softhsm-fixture, a third argument" "$(file_of softhsm-fixture)" setup "$RUN/fixture" extra
check "softhsm-fixture setup DIR extra: exit 2 ($RC), no folder made" \
  bash -c '[ "$1" -eq 2 ] && [ ! -e "$2" ]' _ "$RC" "$RUN/fixture"

# --- The uninstaller answers --help and refuses what it does not know before
# it changes anything: a staged copy beside stand-ins of the worker and the
# registration step that note being run, in a staging root (DESTDIR).
STAGE=$RUN/uninstall-stage
INST=$STAGE/lib/BrixLumacrest
mkdir -p "$INST" "$STAGE/var/lib/BrixLumacrest"
install -m 755 "$BRIX_BUILD_DIR/install/brix-uninstall" "$INST/"
for stand_in in BrixLumacrestWorker brix-register; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$stand_in" "$RUN/uninstall-ran" >"$INST/$stand_in"
  chmod +x "$INST/$stand_in"
done
while IFS='|' read -r args rc; do
  ENVS=(DESTDIR="$STAGE")
  # shellcheck disable=SC2086
  run "brix-uninstall $args" "$INST/brix-uninstall" $args
  ENVS=()
  check "brix-uninstall $args: exit $rc ($RC)" [ "$RC" -eq "$rc" ]
  if [ "$rc" -eq 0 ]; then
    check "brix-uninstall $args: the usage on standard output" [ "$(head -1 "$RUN/out")" = "Usage: brix-uninstall" ]
    check "brix-uninstall $args: nothing on standard error" [ ! -s "$RUN/err" ]
  else
    check "brix-uninstall $args: the usage on standard error" grep -q "^Usage: brix-uninstall" "$RUN/err"
    check "brix-uninstall $args: what was refused" grep -qF -- "$args" "$RUN/err"
    check "brix-uninstall $args: nothing on standard output" [ ! -s "$RUN/out" ]
  fi
  check "brix-uninstall $args: the program folder stays" [ -x "$INST/brix-uninstall" ]
  check "brix-uninstall $args: the machine's folder stays" [ -d "$STAGE/var/lib/BrixLumacrest" ]
  check "brix-uninstall $args: nothing stopped or unregistered" [ ! -e "$RUN/uninstall-ran" ]
done <<'TABLE'
--help|0
-h|0
--bogus|2
-u|2
--help extra|2
TABLE

# --- "-delete" without a path deletes only the worker's own file: what an
# uninstaller asks for from an installed program folder, refused from a
# build tree (a copy beside a CMakeCache.txt stands for one here).
for where in installed build-tree; do
  mkdir -p "$RUN/$where/bin"
  cp "$BIN/BrixLumacrestWorker" "$RUN/$where/bin/"
done
: >"$RUN/build-tree/CMakeCache.txt"
run "-delete, installed" "$RUN/installed/bin/BrixLumacrestWorker" -delete
check "worker -delete without a path, installed: exit 1 ($RC)" [ "$RC" -eq 1 ]
check "worker -delete without a path, installed: said why" grep -qF "Input is empty" "$RUN/err"
check "worker -delete without a path, installed: its own file deleted" [ ! -e "$RUN/installed/bin/BrixLumacrestWorker" ]
run "-delete, build tree" "$RUN/build-tree/bin/BrixLumacrestWorker" -delete
check "worker -delete without a path, build tree: exit 2 ($RC)" [ "$RC" -eq 2 ]
check "worker -delete without a path, build tree: said why" grep -qF "a build tree keeps" "$RUN/err"
check "worker -delete without a path, build tree: nothing deleted" [ -x "$RUN/build-tree/bin/BrixLumacrestWorker" ]

# --- A registration the machine registry refuses says what to do.
ENVS=(BRIX_REGISTRY_DIR=/dev/null/registry)
run "brix-register, refused" "$BIN/brix-register"
ENVS=()
check "brix-register refused: exit 1 ($RC)" [ "$RC" -eq 1 ]
check "brix-register refused: what to do" \
  grep -qF "run as root after the install, or set BRIX_REGISTRY_DIR" "$RUN/err"

# --- Failing worker commands: environment ('-' for none), command, text said.
while IFS='|' read -r envs cmd text; do
  ENVS=()
  [ "$envs" = - ] || read -ra ENVS <<<"$envs"
  # shellcheck disable=SC2086
  run "$cmd" "$BIN/BrixLumacrestWorker" $cmd
  check "worker $cmd (${ENVS[*]}): non-zero exit ($RC)" bash -c '[ "$1" -ne 0 ] && [ "$1" -ne 2 ]' _ "$RC"
  check "worker $cmd (${ENVS[*]}): said on standard error" grep -qF -- "$text" "$RUN/err"
done <<TABLE
BRIX_TRUST_BACKEND=bogus|-importRootCACert|Trust store unknown: bogus
BRIX_TRUST_BACKEND=dir BRIX_TRUST_DIR=relative/folder|-importRootCACert|BRIX_TRUST_DIR must be an absolute folder
-|-KeyToByte $RUN/no-such.key|Read key file fail: $RUN/no-such.key
-|-uninstalldetect only-one.exe|Parameter error
TABLE
ENVS=()
# The exit code of a malformed -uninstalldetect stays the low byte of 61005.
run "uninstalldetect" "$BIN/BrixLumacrestWorker" -uninstalldetect only-one.exe
check "worker -uninstalldetect with one path: exit 77 ($RC)" [ "$RC" -eq 77 ]

# A command that works stays silent and exits 0.
run "importRootCACert" "$BIN/BrixLumacrestWorker" -importRootCACert
check "worker -importRootCACert into the test's folder: exit 0 ($RC)" [ "$RC" -eq 0 ]
check "worker -importRootCACert: nothing on standard error" [ ! -s "$RUN/err" ]
check "worker -importRootCACert: both roots in the folder" [ "$(ls "$BRIX_TRUST_DIR" | wc -l)" -eq 2 ]
finish
