#!/usr/bin/env bash
# A page's reader slot stays with that page's own object: a page of another
# origin sets slot 7 (no such slot on the SoftHSM token, which shows two)
# for its session, and the bank page's slot count and signing go on through
# slot 0: its signature verifies with openssl. The foreign page's own calls
# do open slot 7 and fail with 9112, and the bank page's own slot choice is
# its own again.
source "$BRIX_SOURCE_DIR/tests/e2e/gpki/lib.sh"
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-server.sh"
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-signing.sh"
PIN=583920

token_copy "$PIN"
"$BRIX_PROGRAM_DIR/brix-regsvr" "$BRIX_PROGRAM_DIR/BrixZQGPKICryptATLLMQ.so" >/dev/null ||
  { fail "register"; finish; }
start_lumacrest || finish

slot_count() {
  fn_from "$1" "$2" GPKI_GetSlotCount >/dev/null
  fn_from "$1" "$2" get_lastError
}

B=$(session_from $BANK $GPKI)
E=$(session_from $EVIL $GPKI)
check "two sessions" bash -c '[ -n "$1" ] && [ -n "$2" ]' _ "$B" "$E"
check "bank page: gate opened" open_gate $BANK "$B"
sign 1

# SetReaderSlot needs no open gate: the foreign page sets it straight away.
check "foreign page: GPKI_SetReaderSlot(0, 7) answered 0" \
  [ "$(fn_from $EVIL "$E" GPKI_SetReaderSlot '"iFlags":"0","slot":"7"')" = 0 ]
check "bank page: GPKI_GetSlotCount still answers 0" [ "$(slot_count $BANK "$B")" = 0 ]
check "bank page: two slots" [ "$(fn_from $BANK "$B" GPKI_GetSlotCount)" = 2 ]
sign 2

# The foreign page's own calls open its slot.
check "foreign page: its own slot 7 is out of range: 9112" [ "$(slot_count $EVIL "$E")" = 9112 ]
# A new object of the same page starts at slot 0 and resets no other
# object's slot.
T=$(session_from $EVIL $GPKI)
check "a third session: slot 0, two slots" [ "$(fn_from $EVIL "$T" GPKI_GetSlotCount)" = 2 ]
check "foreign page: still its slot 7: 9112" [ "$(slot_count $EVIL "$E")" = 9112 ]

# The bank page's own choice is its own, and 0 goes back to the first slot.
check "bank page: GPKI_SetReaderSlot(0, 7) answered 0" \
  [ "$(fn_from $BANK "$B" GPKI_SetReaderSlot '"iFlags":"0","slot":"7"')" = 0 ]
check "bank page: its slot 7: 9112" [ "$(slot_count $BANK "$B")" = 9112 ]
check "bank page: GPKI_SetReaderSlot(0, 0) answered 0" \
  [ "$(fn_from $BANK "$B" GPKI_SetReaderSlot '"iFlags":"0","slot":"0"')" = 0 ]
sign 3
check "no log or output holds the PIN" bash -c '! grep -rqs "$1" "$2/temp" "$2/program.out"' _ "$PIN" "$RUN"
finish
