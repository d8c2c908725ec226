#!/usr/bin/env bash
# scripts.sh METHOD_REFERENCE: every script of scripts/ and the tool
# brix-method-reference answer --help and -h with their usage on standard
# output and exit 0, and refuse what they do not take by naming it, with the
# usage on standard error and exit 2: both before anything is made.
#
# The scripts run from a copy of scripts/ in the run folder, in an empty
# current folder, with the commands that install, configure or build
# (apt-get, sudo, dpkg-query, cmake, ...) as stubs that note their call and
# fail: a script that went on leaves a note, or a file in the copy or in
# the current folder.
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"
REFERENCE=${1:?usage: scripts.sh METHOD_REFERENCE}
TREE=$RUN/tree
CWD=$RUN/cwd
STUBS=$RUN/stubs
CALLS=$RUN/calls
mkdir -p "$TREE" "$CWD" "$STUBS"
cp -R --preserve=mode "$BRIX_SOURCE_DIR/scripts" "$TREE/"
for c in apt-get sudo dpkg-query cmake ninja ctest locale-gen clang clang++; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\nexit 1\n' "$c" "$CALLS" >"$STUBS/$c"
  chmod +x "$STUBS/$c"
done

# The file of a program name of the tables below.
file_of() {
  case $1 in
    brix-method-reference) echo "$REFERENCE" ;;
    *) echo "$TREE/scripts/$1" ;;
  esac
}
# What a run may have made: the copy's files, the current folder's, the notes.
made() { (cd "$RUN" && find tree cwd | sort && cat calls 2>/dev/null); }
BEFORE=$(made)

# run PROGRAM ARGS...: runs it to its end (30 s at most) in the empty
# folder, its standard output and error in $RUN/out and $RUN/err, its exit
# code in RC; fails when it made anything, and says what.
run() {
  (cd "$CWD" && PATH="$STUBS:$PATH" timeout 30 "$@" >"$RUN/out" 2>"$RUN/err" </dev/null)
  RC=$?
  [ "$RC" -ne 124 ] || fail "$*: still running after 30 s"
  local now
  now=$(made)
  [ "$now" != "$BEFORE" ] || return 0
  diff <(printf '%s\n' "$BEFORE") <(printf '%s\n' "$now") | sed 's/^/  made: /'
  BEFORE=$now
  return 1
}

# --- Help: program, the usage's first line.
while read -r prog head; do
  for arg in --help -h; do
    run "$(file_of "$prog")" "$arg"
    check "$prog $arg: nothing made" [ $? -eq 0 ]
    check "$prog $arg: exit 0 ($RC)" [ "$RC" -eq 0 ]
    check "$prog $arg: the usage on standard output" [ "$(head -1 "$RUN/out")" = "$head" ]
    check "$prog $arg: nothing on standard error" [ ! -s "$RUN/err" ]
  done
done <<'TABLE'
build Usage: scripts/build [DIR] [CMAKE OPTIONS...]
install-deps Usage: scripts/install-deps [run|all]
run Usage: scripts/run [ATTEMPT]
serve Usage: scripts/serve [TREE] [ATTEMPT]
test Usage: scripts/test
fuzz-smoke Usage: scripts/fuzz-smoke
bench Usage: scripts/bench [BENCHMARK OPTIONS...]
brix-method-reference Usage: brix-method-reference [FILE]
TABLE

# --- Refused: program, the text named, its arguments.
while read -r prog named args; do
  # shellcheck disable=SC2086
  run "$(file_of "$prog")" $args
  check "$prog $args: nothing made" [ $? -eq 0 ]
  check "$prog $args: exit 2 ($RC)" [ "$RC" -eq 2 ]
  check "$prog $args: what was refused" grep -qF -- "'$named'" "$RUN/err"
  check "$prog $args: the usage on standard error" grep -q "^Usage: \(scripts/\)\{0,1\}$prog" "$RUN/err"
  check "$prog $args: nothing on standard output" [ ! -s "$RUN/out" ]
done <<'TABLE'
build --bogus --bogus
build -DBRIX_WERROR=OFF -DBRIX_WERROR=OFF
install-deps --bogus --bogus
install-deps bogus bogus
install-deps extra run extra
run --bogus --bogus
run 2 1 2
serve --bogus --bogus
test --bogus --bogus
fuzz-smoke --bogus --bogus
bench --bogus --bogus
brix-method-reference --bogus --bogus
brix-method-reference - -
brix-method-reference b a b
TABLE

# --help after other words too, where a script passes words on to a tool.
run "$(file_of build)" build-release --help
check "build build-release --help: nothing made, the usage, exit 0 ($RC)" \
  bash -c '[ "$1" -eq 0 ] && [ "$2" -eq 0 ] && grep -q "^Usage: scripts/build" "$3"' _ $? "$RC" "$RUN/out"
finish
