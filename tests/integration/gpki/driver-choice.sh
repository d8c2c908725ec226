#!/usr/bin/env bash
# A page's token driver stays with that page's own object: a page of another
# origin names OpenSC's call tracer (pkcs11-spy.so, tracing SoftHSM through
# PKCS11SPY) for its session, and the bank page's signing goes on through
# the built-in module list: its signature verifies with openssl, and the
# tracer's log never sees the bank's calls or its PIN. The foreign page's own calls do go through the tracer.
source "$BRIX_SOURCE_DIR/tests/e2e/gpki/lib.sh"
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-server.sh"
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-signing.sh"
SPY=/usr/lib/x86_64-linux-gnu/pkcs11/pkcs11-spy.so
[ -f "$SPY" ] || { say "pkcs11-spy.so is not installed"; exit 77; }
PIN=583920

token_copy "$PIN"
# The tracer as a file of ours in the module folder, where a bare name is
# looked for first: inside a user namespace the system's root-owned copy
# looks like another user's, which the module check rightly refuses.
cp "$SPY" "$BRIX_MODULE_DIR/pkcs11-spy.so"
chmod 755 "$BRIX_MODULE_DIR/pkcs11-spy.so"
"$BRIX_PROGRAM_DIR/brix-regsvr" "$BRIX_PROGRAM_DIR/BrixZQGPKICryptATLLMQ.so" >/dev/null ||
  { fail "register"; finish; }
export PKCS11SPY=$SOFTHSM PKCS11SPY_OUTPUT=$RUN/spy.log
# The tracer keeps its function list for the life of the process and is
# unloaded before the leak check runs, so its allocations cannot be named in
# a suppression; the service's own leaks are checked by the other tests.
LUM_ASAN_EXTRA=$LUM_ASAN_EXTRA:detect_leaks=0
start_lumacrest || finish

B=$(session_from $BANK $GPKI)
E=$(session_from $EVIL $GPKI)
check "two sessions" bash -c '[ -n "$1" ] && [ -n "$2" ]' _ "$B" "$E"
check "bank page: gate opened" open_gate $BANK "$B"
check "foreign page: gate opened" open_gate $EVIL "$E"
sign 1

check "foreign page: GPKI_SetPKCS11Driver(pkcs11-spy.so) answered 0" \
  [ "$(fn_from $EVIL "$E" GPKI_SetPKCS11Driver '"bPath":"pkcs11-spy.so"')" = 0 ]
sign 2
check "bank page: two slots through its own modules" [ "$(fn_from $BANK "$B" GPKI_GetSlotCount)" = 2 ]
check "the tracer saw none of the bank page's calls" bash -c '! grep -qs C_Login "$1" && ! grep -qs C_Sign "$1"' _ "$RUN/spy.log"

# The foreign page's own calls load the tracer.
check "foreign page: its calls go through its driver" [ "$(fn_from $EVIL "$E" GPKI_GetSlotCount)" = 2 ]
check "the tracer logged the foreign page's calls" grep -qs C_GetSlotList "$RUN/spy.log"
check "no log, trace or output holds the PIN" bash -c '! grep -rqs "$1" "$2/temp" "$2/program.out" "$2/spy.log"' _ "$PIN" "$RUN"
finish
