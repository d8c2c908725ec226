#!/usr/bin/env bash
# A real page in headless Chromium: served from a loopback HTTP server, it
# posts to the service (whose local root the browser trusts through a
# temporary NSS database), reads the answers of an Echo and of a call
# through the adapter into the scripted test component, and releases.
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"

command -v chromium >/dev/null || { say "chromium is not installed"; exit 77; }
command -v certutil >/dev/null || { say "certutil is not installed"; exit 77; }
export BRIX_TEST_COMPONENT_SCRIPT=$RUN/component.script
export BRIX_TEST_COMPONENT_RECORD=$RUN/component.record
: >"$BRIX_TEST_COMPONENT_RECORD"
echo "gpki.get_lastError ret=i:4242" >"$BRIX_TEST_COMPONENT_SCRIPT"
"$BRIX_PROGRAM_DIR/brix-regsvr" "$BRIX_TEST_TOOLS/brix_test_component.so" >/dev/null || { fail "register"; finish; }

start_lumacrest || finish

# Trust the generated local root in the browser's NSS database only: by hand,
# or (BRIX_CHROMIUM_TRUST=worker) through the worker's root import.
if [ "${BRIX_CHROMIUM_TRUST:-certutil}" = worker ]; then
  BRIX_TRUST_BACKEND=nss BRIX_TRUST_DIR= "$BRIX_PROGRAM_DIR/BrixLumacrestWorker" -importRootCACert
  check "worker: both roots in the NSS database" \
    [ "$(certutil -d "sql:$HOME/.pki/nssdb" -L | grep -c 'BrixLumacrest Root')" -eq 2 ]
else
  browser_trusts_root
fi
out=$(browser_run "/?port=${PORTS[0]}&pathid=712ABD3EF76D4A82B64EA429DC13076C")
say "$out"
check "page: echo answered 0" grep -q "echo result=0$" <<<"$out"
check "page: session opened" grep -qE "session=[0-9A-Z]{8}_SID" <<<"$out"
check "page: the component's answer through the adapter" grep -q "call result=4242" <<<"$out"
check "page: release answered" grep -q "release keys=" <<<"$out"
check "page: preflighted echo answered 0" grep -q "preflighted echo result=0$" <<<"$out"
check "component: called and released" bash -c "grep -q 'get_lastError' '$BRIX_TEST_COMPONENT_RECORD' && grep -q '^release gpki' '$BRIX_TEST_COMPONENT_RECORD'"
check "service: the page's origin" wait_log "Origin: http://localhost:$(cat "$RUN/page.port")" 1
finish
