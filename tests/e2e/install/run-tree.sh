#!/usr/bin/env bash
# The service as `./scripts/run` starts it, from a build tree without any
# install, as an ordinary user (run as root, the test drops to the nobody
# user): the tree's own components are registered in the tree's registry,
# so an echo and each component's version answer 0. Without that
# registration the component calls answer 61905, and the program says so
# once on standard error.
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"
LUM_ASAN_EXTRA=fast_unwind_on_malloc=0:malloc_context_size=8:print_suppressions=0
GPKI=712ABD3EF76D4A82B64EA429DC13076C
WEBATM=FEA8DF8D50064380BF60E9EA0ADF4B30

# A tree as scripts/run leaves it: TREE/bin holds the programs.
TREE=$RUN/tree
mkdir -p "$TREE"
ln -s "$BRIX_PROGRAM_DIR" "$TREE/bin"
REGISTRY=$BRIX_REGISTRY_DIR
unset BRIX_REGISTRY_DIR

# Run as root, the programs run as the nobody user, who owns the run folder.
as_user=()
if [ "$(id -u)" -eq 0 ]; then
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
check "no notice of a missing component" bash -c "! grep -q 'could not be created' '$RUN/program.out'"
finish
