#!/usr/bin/env bash
# The main program as a user starting it meets it: --help and --version
# answer without serving; the start-up line names the addresses, the root to
# trust and the log; each failure to serve is a line on standard error and a
# non-zero exit; a port held on one address is said with its holder; a
# second instance of the same user leaves the first's session copies alone.
source "$(dirname "$0")/lib.sh"

pick_ports
ECHO='{"FunctionName":"Echo","minServerVersion":"1.0.0.0"}'

# --- --help and --version: an answer on standard output, exit 0, nothing served.
out=$(timeout 30 "$PROG" --help); rc=$?
check "--help: exit 0" [ "$rc" -eq 0 ]
check "--help: usage" grep -q "^Usage: BrixLumacrest" <<<"$out"
out=$(timeout 30 "$PROG" --version); rc=$?
check "--version: exit 0" [ "$rc" -eq 0 ]
check "--version: the version" [ "$out" = "BrixLumacrest 1.0.22.0804" ]
check "--help/--version: nothing made or served" [ ! -e "$BRIX_COMMON_APPDATA/BrixLumacrest" ]

# refused NAME TEXT [VAR=value ...]: the program, run to its end with the
# given environment, exits non-zero and says TEXT on standard error.
refused() {
  local name=$1 text=$2 rc; shift 2
  log_on
  env "$@" BRIX_TEST_PORTS="${PORTS[*]}" timeout 120 "$PROG" >"$RUN/once.out" 2>"$RUN/once.err"
  rc=$?
  check "$name: non-zero exit ($rc)" bash -c '[ "$1" -ne 0 ] && [ "$1" -ne 124 ]' _ "$rc"
  check "$name: said on standard error" grep -qF -- "$text" "$RUN/once.err"
}

# --- Every port busy on both addresses.
hold_all_ports
refused "busy ports" "nothing is served: ports ${PORTS[*]} are in use"
release_held_ports

# --- A home that is not a folder: no data folder, so no server key.
: >"$RUN/home-file"
refused "unusable home" "no usable server certificate and key" \
  -u BRIX_COMMON_APPDATA -u BRIX_HOME_DIR -u XDG_DATA_HOME HOME="$RUN/home-file"
check "unusable home: the data folder named" grep -qF "data folder $RUN/home-file/.local/share/BrixLumacrest" "$RUN/once.err"

# --- A configured key file that others can read.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=localhost \
  -keyout "$RUN/own.key" -out "$RUN/own.pem" 2>/dev/null
chmod 644 "$RUN/own.key"
LUM_INI_EXTRA="TLS Certificate=$RUN/own.pem
TLS Key=$RUN/own.key" refused "refused key" "server key file refused"
check "refused key: the file named" grep -qF "$RUN/own.key" "$RUN/once.err"
rm -f "$RUN/own.key" "$RUN/own.pem"

# --- Ports held on one address each: said with their holders, the other
# addresses served. hold NAME [UID] FAMILY:PORT...: a listener process
# (named NAME, run as UID) until the test ends.
HOLDERS=()
hold() {
  local name=$1 as=(python3) ready=$RUN/held.$#.$RANDOM; shift
  if [[ $1 =~ ^[0-9]+$ ]]; then
    command -v setpriv >/dev/null || PATH=$PATH:/usr/sbin:/sbin
    # The system's python: root's own may live in a folder of root's.
    as=(setpriv --reuid="$1" --regid="$1" --clear-groups /usr/bin/python3); shift
  fi
  # From / : the run folder is private to the test's own user.
  (cd / && exec "${as[@]}" -c '
import ctypes, socket, sys, time
ctypes.CDLL(None).prctl(15, sys.argv[1].encode(), 0, 0, 0)  # PR_SET_NAME
held = []
for spec in sys.argv[2:]:
    fam, port = spec.split(":")
    s = socket.socket(socket.AF_INET6 if fam == "6" else socket.AF_INET)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("::1" if fam == "6" else "127.0.0.1", int(port))); s.listen(); held.append(s)
print("held", flush=True); time.sleep(300)' "$name" "$@") >"$ready" &
  HOLDERS+=($!)
  for _ in $(seq 200); do grep -q held "$ready" 2>/dev/null && return 0; sleep 0.05; done
  fail "holder $name did not bind $*"
}
hold some-server "4:${PORTS[0]}"
others=0
if [ "$(id -u)" -eq 0 ]; then
  hold BrixLumacrest 65534 "6:${PORTS[1]}"
  hold other-server 65533 "4:${PORTS[2]}"
  others=1
fi
start_lumacrest || finish
check "held port: said with its holder" \
  grep -qF "port ${PORTS[0]} on 127.0.0.1 is held by another program of yours" "$RUN/program.out"
check "held port: its other address served" grep -qF "https://[::1]:${PORTS[0]}" "$RUN/program.out"
check "held port: not among the served" bash -c "! grep -qE 'https://127\.0\.0\.1:${PORTS[0]}([ ;]|\$)' '$RUN/program.out'"
if [ "$others" = 1 ]; then
  check "another user's service: said so" \
    grep -qF "port ${PORTS[1]} on [::1] is held by the BrixLumacrest of user $(id -nu 65534): one desktop user at a time" \
    "$RUN/program.out"
  check "another user's program: said so" \
    grep -qF "port ${PORTS[2]} on 127.0.0.1 is held by a program of user $(id -nu 65533 2>/dev/null || echo uid 65533)" \
    "$RUN/program.out"
fi
stop_lumacrest
for h in "${HOLDERS[@]}"; do kill "$h"; wait "$h" 2>/dev/null; done
: >"$RUN/program.out"

# --- The start-up line.
start_lumacrest || finish
check "start-up line: addresses" grep -qF "serving https://127.0.0.1:${PORTS[0]} https://[::1]:${PORTS[0]}" "$RUN/program.out"
check "start-up line: root to trust" grep -qF "root certificate to trust: $ROOT_EC" "$RUN/program.out"
check "start-up line: log" grep -qF "log: $RUN/temp/lum.log" "$RUN/program.out"

# --- A second instance: refused before it touches the first's files.
copy=$BRIX_COMMON_APPDATA/BrixLumacrest/Tempfile/Session_0/InUse.so
echo "first instance's copy" >"$copy"
refused "second instance" "another instance is running for this user"
check "second instance: the first's copy left in place" [ -f "$copy" ]
first_answers() {
  post "https://127.0.0.1:${PORTS[0]}/" "$ECHO" -H 'Origin: https://bank.example' >/dev/null && [ "$(status_code)" = 200 ]
}
check "second instance: the first still answers" first_answers
finish
