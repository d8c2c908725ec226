#!/usr/bin/env bash
# A transfer from a real page in headless Chromium: the page opens a WebATM
# session through the service, answers the gate through its bank endpoint,
# connects to the card model in vpcd's reader and runs GenerateTAC without
# a PIN, so the cardholder types it on the (scripted) PIN pad. The TAC the
# page shows must be the card's MAC over the data this script joins from
# the fields, computed here with the openssl command line; no log of the
# run may hold the PIN.
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"

command -v chromium >/dev/null || { say "chromium is not installed"; exit 77; }
command -v certutil >/dev/null || { say "certutil is not installed"; exit 77; }
PIN=739154
READER="Virtual PCD 00 00"

# The card model, with the canary as its PIN, in the private pcscd's reader.
"$BRIX_TEST_TOOLS/webatm_card_emu" 35963 0000000000000001 "$PIN" >"$RUN/card.log" 2>&1 &
card=$!
trap 'kill "$card" 2>/dev/null; wait "$card" 2>/dev/null; stop_lumacrest; release_ports' EXIT
for _ in $(seq 600); do grep -q inserted "$RUN/card.log" && break; sleep 0.05; done
check "card inserted" grep -q inserted "$RUN/card.log"

"$BRIX_PROGRAM_DIR/brix-regsvr" "$BRIX_PROGRAM_DIR/BrixWebATMLMQ.so" >/dev/null || { fail "register"; finish; }
printf '[BrixWebATM]\nLog File=%s/temp/webatm.log\nLog Level=5\n' "$RUN" >"$BRIX_WINDOWS_DIR/BrixWebATM.ini"
printf '28000 pad=%s click=1\n' "$PIN" >"$RUN/ui.script"
export BRIX_UI="script:$RUN/ui.script"
start_lumacrest || finish

browser_trusts_root
GENTAC="p:2561;amt:2500;dev:DEV00001;chk:CHK000000001;time:20261212093000;acct:IN0000000011"
query=$(python3 -c 'import sys, urllib.parse as u; print(u.urlencode({"port": sys.argv[1], "reader": sys.argv[2], "pcode": "2561", "gentac": sys.argv[3]}))' \
  "${PORTS[0]}" "$READER" "$GENTAC")
out=$(browser_run "/webatm?$query" 30000)
say "$out"

# composeData: PCode, the amount as 12 characters and "00", then the rest.
data="2561000000002500""00DEV00001CHK00000000120261212093000IN0000000011"
tac=$(printf '%s' "$data" | openssl mac -digest SHA256 -macopt "key:emulated card TAC key" HMAC | cut -c1-16)
check "page: session" grep -q "echo result=0$" <<<"$out"
check "page: gate opened" grep -q "gate result=0$" <<<"$out"
check "page: card connected" grep -q "connect result=0$" <<<"$out"
check "page: GenerateTAC answered 0" grep -q "tac result=0$" <<<"$out"
check "page: the TAC is the card's MAC over the fields ($tac)" grep -q "TAC=$tac$" <<<"$out"
check "card: the PIN was verified" grep -q "C-APDU 00 20 00 10 08 73 91 54 FF FF FF FF FF" "$RUN/card.log"
check "the component logged the transaction" bash -c "grep -rq 'composeData len(64)' '$RUN/temp'"
check "no log of the service or the component holds the PIN" bash -c "! grep -rq '$PIN' '$RUN/temp'"
finish
