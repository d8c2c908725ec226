#!/usr/bin/env bash
# Both components registered with brix-regsvr and loaded by one main program
# at the same time, each through its own adapter, while both libraries are
# mapped in the one process: each keeps its own challenge settings and its
# own gate, in any order of calls.
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"
# The crypto library loads the legacy provider, whose one-time leak is
# suppressed by a frame that only the slow unwinder sees.
LUM_ASAN_EXTRA=fast_unwind_on_malloc=0:malloc_context_size=8:print_suppressions=0
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-server.sh"
WEBATM=FEA8DF8D50064380BF60E9EA0ADF4B30

register_components
start_lumacrest || finish
open_session() {
  answer_value "$(call "{\"FunctionName\":\"Echo\",\"PathID\":\"$1\",\"minServerVersion\":\"1.0.0.0\"}")" SessionID
}

G=$(open_session "$GPKI")
W=$(open_session "$WEBATM")
check "two sessions ($G, $W)" bash -c '[ -n "$1" ] && [ -n "$2" ] && [ "$1" != "$2" ]' _ "$G" "$W"
check "gpki: its version" [ "$(fn "$G" GetVersion '"flag":"0"')" = 1.0.19.1022 ]
check "webatm: its own version" [ "$(fn "$W" GetVersion '"flag":"0"')" = 1.0.20.120 ]
check "webatm: its gate shut (5908)" [ "$(fn "$W" ConnectCard '"readerName":"Virtual PCD 00 00"')" = 5908 ]

maps=$(cat "/proc/$LUM_PID/maps" 2>/dev/null)
check "both components mapped in the one process" \
  bash -c 'grep -q "/BrixZQGPKICryptATLLMQ\.so$" <<<"$1" && grep -q "/BrixWebATMLMQ\.so$" <<<"$1"' _ "$maps"

# Each keeps its own gate and settings: the GPKI answer opens the GPKI gate
# only, and the WebATM gate opens with the answer from its built-in settings.
C=$(fn "$G" GetServerAuth)
check "gpki: the right answer opens its gate" \
  [ "$(fn "$G" VerifyServerResponse "\"bResponse\":\"$(server_answer "$C")\"")" = 0 ]
check "gpki: gate open" [ "$(fn "$G" VerifyURL '"OutURL":"x","iFlags":"0"')" = 0 ]
check "webatm: the gpki settings' answer is not its answer" \
  [ "$(fn "$W" VerifyServerResponse "\"bResponse\":\"$(server_answer "$(fn "$W" GetServerAuth)")\"")" != 0 ]
check "webatm: still shut" [ "$(fn "$W" ConnectCard '"readerName":"Virtual PCD 00 00"')" = 5908 ]
server_key E487CFB3-5A90-8723-0514-D439A25BBECD :: BrixWebATMLM 5A5741544D4C4D3C
C=$(fn "$W" GetServerAuth)
check "webatm: its own answer opens its gate" \
  [ "$(fn "$W" VerifyServerResponse "\"bResponse\":\"$(server_answer "$C")\"")" = 0 ]
check "webatm: past its gate" [ "$(fn "$W" ConnectCard '"readerName":"Virtual PCD 00 00"')" != 5908 ]
check "gpki: still its own version" [ "$(fn "$G" GetVersion '"flag":"0"')" = 1.0.19.1022 ]
check "gpki: gate still open" [ "$(fn "$G" VerifyURL '"OutURL":"x","iFlags":"0"')" = 0 ]
finish
