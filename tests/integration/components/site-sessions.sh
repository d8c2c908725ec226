#!/usr/bin/env bash
# Session slots are shared per site through the running service: a page's
# subdomains are one site, so a page that opens sessions from many of them
# gives up its own. A bank page with one session per component keeps both
# against thirty one-session subdomains; and while forty subdomains open
# sessions in a loop, twenty bank flows (a new session, the gate opened with
# the bank server's answer, five gated calls 2 s apart) all complete. The
# answers are computed with the openssl tool, as the bank's server would.
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"
# The crypto library loads the legacy provider, whose one-time leak is
# suppressed by a frame that only the slow unwinder sees.
LUM_ASAN_EXTRA=fast_unwind_on_malloc=0:malloc_context_size=8:print_suppressions=0
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-server.sh"
WEBATM=FEA8DF8D50064380BF60E9EA0ADF4B30
cp "$BRIX_WINDOWS_DIR/BrixZQGPKICryptATLLMQ.ini" "$BRIX_WINDOWS_DIR/BrixWebATM.ini"
register_components
# Sessions age only as the test moves their clock.
session_clock_stands_still
start_lumacrest || finish

BANK=https://bank.example
# alive ORIGIN SESSION: the session still answers its page (an unknown id
# would start a new session, refused without a library: 61009).
alive() { [ "$(fn_from "$1" "$2" Echo)" = 0 ]; }

# --- The bank's two sessions against thirty subdomains holding one each,
# and ten more openings once the table is full.
BG=$(session_from $BANK $GPKI)
BW=$(session_from $BANK $WEBATM)
check "two bank sessions, one per component" bash -c '[ -n "$1" ] && [ -n "$2" ]' _ "$BG" "$BW"
opened=0
for i in $(seq 0 39); do
  [ -n "$(session_from "https://s$i.evil.example" $GPKI)" ] && opened=$((opened + 1))
done
check "forty subdomain sessions opened ($opened)" [ "$opened" -eq 40 ]
check "bank: its GPKI session kept" alive $BANK "$BG"
check "bank: its WebATM session kept" alive $BANK "$BW"

# --- Twenty bank flows, four at a time, against forty subdomains opening
# sessions in a loop through another port.
read -r completed looped < <(python3 "$BRIX_SOURCE_DIR/tests/integration/components/many_origins.py" \
  --flows "${PORTS[0]}" "${PORTS[1]}" "$ROOT_EC" "$GPKI" "$KEY" "$IV" 20 4 40)
say "the subdomains opened ${looped:-0} sessions meanwhile"
check "all twenty bank flows completed (${completed:-0})" [ "${completed:-0}" -eq 20 ]
check "the subdomains kept opening past the table's size" [ "${looped:-0}" -gt 64 ]
finish
