#!/usr/bin/env bash
# The service as `./scripts/run` starts it, from a build tree without any
# install, as an ordinary user (run as root, the test drops to the nobody
# user; run by an ordinary user, it stays that user inside the private
# pcscd's user namespace): the tree's own components are registered in the
# tree's registry, so an echo and each component's version answer 0, and the
# GPKI component signs with the SoftHSM token (openssl accepts the
# signature); before the gate its token methods answer 5908. Another user
# holding flock -x on every file it can open (the lock files an older
# install made included) leaves the signing alone. Without the
# registration the component calls answer 61905, and the program says so
# once on standard error.
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-server.sh"
LUM_ASAN_EXTRA=fast_unwind_on_malloc=0:malloc_context_size=8:print_suppressions=0
GPKI=712ABD3EF76D4A82B64EA429DC13076C
WEBATM=FEA8DF8D50064380BF60E9EA0ADF4B30
SOFTHSM=/usr/lib/softhsm/libsofthsm2.so
PIN=123456

# A tree as scripts/run leaves it: TREE/bin holds the programs.
TREE=$RUN/tree
mkdir -p "$TREE"
ln -s "$BRIX_PROGRAM_DIR" "$TREE/bin"
REGISTRY=$BRIX_REGISTRY_DIR
unset BRIX_REGISTRY_DIR

# The fixture token, copied, and SoftHSM2's module as a file of the run
# folder's owner under a name of the component's module list.
mkdir -p "$RUN/softhsm"
cp -r "${BRIX_SOFTHSM_FIXTURE:?the SoftHSM fixture}/tokens" "$RUN/softhsm/tokens"
printf 'directories.tokendir = %s/softhsm/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' "$RUN" \
  >"$RUN/softhsm/softhsm2.conf"
export SOFTHSM2_CONF=$RUN/softhsm/softhsm2.conf
cp "$SOFTHSM" "$BRIX_MODULE_DIR/HiCOSPKCS11.so"
chmod 755 "$BRIX_MODULE_DIR/HiCOSPKCS11.so"

# Run as the real root (not the root of a user namespace), the programs run
# as the nobody user, who owns the run folder, and uid 65533 plays another
# user of the machine.
real_root() { [ "$(id -u)" -eq 0 ] && awk '$1 == 0 && $2 == 0 { f = 1 } END { exit !f }' /proc/self/uid_map; }
as_user=()
if real_root; then
  command -v setpriv >/dev/null || PATH=$PATH:/usr/sbin:/sbin
  chmod o+x "$(dirname "$RUN")"
  chown -R 65534:65534 "$RUN/"
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
# The service serves its own user's connections only: the pages' requests
# are sent as that user too.
curl() { ${as_user[@]+"${as_user[@]}"} "$(type -P curl)" "$@"; }
printf '#!/bin/sh\nexec %s "$@"\n' "${as_user[*]} $BRIX_SOURCE_DIR/scripts/serve" >"$RUN/serve"
# The program alone sees the test's own (empty) machine registry.
printf '#!/bin/sh\nexec env BRIX_REGISTRY_DIR=%s %s "$@"\n' "$REGISTRY" \
  "${as_user[*]} $BRIX_PROGRAM_DIR/BrixLumacrest" >"$RUN/plain"
chmod 755 "$RUN/serve" "$RUN/plain"

session_of() {  # PATHID FUNCTION [MEMBERS] -> "<result> <session id>"
  local body
  body=$(call "{\"FunctionName\":\"$2\",\"PathID\":\"$1\",\"minServerVersion\":\"1.0.0.0\"${3:+,$3}}")
  echo "$(answer_value "$body" result) $(answer_value "$body" SessionID)"
}

# --- The program alone, nothing registered: 61905, said once per adapter.
PROG=$RUN/plain
start_lumacrest || finish
read -r r _ < <(session_of "$GPKI" GetVersion '"flag":"0"')
check "unregistered GPKI component: 61905 ($r)" [ "$r" = 61905 ]
read -r r _ < <(session_of "$GPKI" GetVersion '"flag":"0"')
read -r r _ < <(session_of "$WEBATM" GetErrorCode)
check "unregistered WebATM component: 61905 ($r)" [ "$r" = 61905 ]
check "said once for the GPKI adapter" \
  [ "$(grep -c 'component of BrixZQGPKICryptATLLMQAdapter could not be created' "$RUN/program.out")" -eq 1 ]
check "said once for the WebATM adapter" \
  [ "$(grep -c 'component of BrixZQWebATMLMQAdapter could not be created' "$RUN/program.out")" -eq 1 ]
stop_lumacrest
: >"$RUN/program.out"

# A held token lock would show within this wait, as 5001.
export BRIX_GPKI_MUTEX_WAIT_MS=3000

# --- As scripts/run starts it.
PROG=$RUN/serve
start_lumacrest "$TREE" || finish
check "the registry is the tree's own" grep -rqF "BrixZQGPKICryptATLLMQ.so" "$TREE/registry"
body=$(call "{\"FunctionName\":\"Echo\",\"PathID\":\"$GPKI\",\"minServerVersion\":\"1.0.0.0\"}")
check "echo: 0" [ "$(answer_value "$body" result)" = 0 ]
SID=$(answer_value "$body" SessionID)
v=$(answer_value "$(call "{\"FunctionName\":\"GetVersion\",\"SessionId\":\"$SID\",\"flag\":\"0\"}")" result)
check "GPKI component: its version ($v)" [ "$v" = 1.0.19.1022 ]
v=$(answer_value "$(call "{\"FunctionName\":\"get_lastError\",\"SessionId\":\"$SID\"}")" result)
check "GPKI component: its last status 0 ($v)" [ "$v" = 0 ]
read -r v WSID < <(session_of "$WEBATM" GetVersion '"flag":"0"')
check "WebATM component: its version ($v)" bash -c '[[ $1 =~ ^[0-9]+([.,][0-9]+)+$ ]]' _ "$v"
v=$(answer_value "$(call "{\"FunctionName\":\"GetErrorCode\",\"SessionId\":\"$WSID\"}")" result)
check "WebATM component: its last status 0 ($v)" [ "$v" = 0 ]
if [ "${#as_user[@]}" -gt 0 ]; then
  check "served by the ordinary user" [ "$(stat -c %u "/proc/$LUM_PID")" = 65534 ]
fi

# --- The token, from the tree's service.
DATA="pay 100 to account 12345"
SIGN_ARGS="\"sOptPIN\":\"$PIN\",\"sData\":\"$DATA\",\"signcodepage\":\"UTF8\",\"iFlags\":\"1024\",\"iHashFlag\":\"4\""
fn "$SID" GPKI_SignData "$SIGN_ARGS" >/dev/null
v=$(fn "$SID" get_lastError)
check "before the gate: GPKI_SignData answers 5908 ($v)" [ "$v" = 5908 ]
fn "$SID" GPKI_EnumCertsToString '"iFlags":"0"' >/dev/null
v=$(fn "$SID" get_lastError)
check "before the gate: the ungated GPKI_EnumCertsToString answers 0 ($v)" [ "$v" = 0 ]
open_gate() {
  local c v
  c=$(fn "$SID" GetServerAuth)
  v=$(fn "$SID" VerifyServerResponse "\"bResponse\":\"$(server_answer "$c")\"")
  check "the gate opens ($v)" [ "$v" = 0 ]
}
open_gate

# sign N: GPKI_SignData of DATA answers 0, and openssl accepts the signature.
sign() {
  local sig v
  sig=$(fn "$SID" GPKI_SignData "$SIGN_ARGS")
  v=$(fn "$SID" get_lastError)
  check "signing $1 answered 0 ($v)" [ "$v" = 0 ]
  printf '%s' "$sig" | base64 -d >"$RUN/sig$1.der" 2>/dev/null
  check "openssl cms -verify: signature $1 over the page's text" bash -c '
    openssl cms -verify -inform DER -in "$1" -CAfile "$2/cert1.pem" -purpose any -binary -out "$1.txt" 2>/dev/null &&
      [ "$(cat "$1.txt")" = "$3" ]' _ "$RUN/sig$1.der" "$BRIX_SOFTHSM_FIXTURE" "$DATA"
}
sign 1

# --- Another user holds flock -x on every file of the run folder it can
# open, and on the lock files an older install made: root's folder open to
# all (sticky) with root's lock files readable by all, named by the setting
# that pointed the components there. The page signs on.
if [ "${#as_user[@]}" -gt 0 ]; then
  stop_lumacrest
  OLD_LOCKS=$RUN/old-locks
  mkdir -m 1777 "$OLD_LOCKS"
  install -m 0644 /dev/null "$OLD_LOCKS/ZQGPKI"
  install -m 0644 /dev/null "$OLD_LOCKS/PXGPKI"
  export BRIX_MACHINE_LOCK_DIR=$OLD_LOCKS
  setpriv --reuid=65533 --regid=65533 --clear-groups /usr/bin/python3 -c '
import fcntl, os, sys, time
held = []
for top in sys.argv[1:]:
    for folder, _, files in os.walk(top):
        for name in files:
            try:
                fd = os.open(os.path.join(folder, name), os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW)
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                held.append(os.path.join(folder, name))
            except OSError:
                pass
print("\n".join(held), flush=True)
print("held", flush=True)
time.sleep(600)' "$RUN" >"$RUN/other-user.held" 2>&1 &
  OTHER=$!
  for _ in $(seq 600); do
    grep -qx held "$RUN/other-user.held" && break
    kill -0 "$OTHER" 2>/dev/null || break
    sleep 0.05
  done
  check "the other user holds the old lock files" \
    bash -c 'grep -qx "$1/ZQGPKI" "$2" && grep -qx "$1/PXGPKI" "$2"' _ "$OLD_LOCKS" "$RUN/other-user.held"
  start_lumacrest "$TREE" || finish
  SID=$(answer_value "$(call "{\"FunctionName\":\"Echo\",\"PathID\":\"$GPKI\",\"minServerVersion\":\"1.0.0.0\"}")" SessionID)
  open_gate
  sign 2
  kill "$OTHER"
  wait "$OTHER" 2>/dev/null
else
  say "skipped: another user's locks (needs root to act as another user)"
fi
check "no notice of a missing component" bash -c "! grep -q 'could not be created' '$RUN/program.out'"
finish
