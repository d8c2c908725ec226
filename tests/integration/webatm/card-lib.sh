# Shared steps of the WebATM tests through the running service (sourced
# after tests/integration/http/lib.sh and gpki/bank-server.sh): the WebATM
# component's settings with the test gate, the card model in vpcd's first
# reader, and ConnectCard until pcscd has seen the reader's change.
WEBATM=FEA8DF8D50064380BF60E9EA0ADF4B30
READER="Virtual PCD 00 00"
PIN=739154  # the canary no log may hold
CARD=

# The WebATM gate with the test settings of bank-server.sh, and its log.
printf '[BrixWebATM]\nLog File=%s/temp/webatm.log\nLog Level=5\n' "$RUN" >"$BRIX_WINDOWS_DIR/BrixWebATM.ini"
challenge_settings "$BRIX_WINDOWS_DIR/BrixWebATM.ini"

# card_in [ENV...]: the card model (its commands logged to $RUN/card.log) in
# the first reader, replacing one put there before.
card_in() {
  card_out
  : >"$RUN/card.log"
  env "$@" "$BRIX_TEST_TOOLS/webatm_card_emu" 35963 0000000000000001 "$PIN" >"$RUN/card.log" 2>&1 &
  CARD=$!
  for _ in $(seq 600); do grep -q inserted "$RUN/card.log" && break; sleep 0.05; done
  grep -q inserted "$RUN/card.log"
}
card_out() {
  [ -n "$CARD" ] || return 0
  kill "$CARD" 2>/dev/null
  wait "$CARD" 2>/dev/null
  CARD=
}
trap 'card_out; stop_lumacrest; release_ports' EXIT
sent() { grep -c "^C-APDU $1" "$RUN/card.log"; }
# until_card in|out: ConnectCard asked again until pcscd has seen the
# reader's change (it polls vpcd every 0.2-0.4 s): "in" until it connects,
# "out" until it finds no card; within 15 s times the machine's load factor.
until_card() {
  local deadline=$((SECONDS + $(scaled 15))) rc
  while :; do
    rc=$(fn "$S" ConnectCard "\"readerName\":\"$READER\"")
    case $1 in
      in) [ "$rc" = 0 ] && return 0 ;;
      out) [ "$rc" != 0 ] && return 0 ;;
    esac
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

