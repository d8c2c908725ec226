#!/usr/bin/env bash
# Requests that wait for a busy session, through the running service: the
# program runs from a folder of its own whose components are the fake
# adapter ("Wait" holds a call until the test makes its gate file). A page
# sends 71 requests to its session in a call (a few wait, the rest are
# refused at once, another site is served meanwhile, the waiting ones are
# answered in order), then 40 requests of 11 MB each (the service's memory
# stays within 512 MiB and comes back); at the end, a request waiting for
# the session's call is closed and nothing of it runs.
source "$(dirname "$0")/lib.sh"

prog=$RUN/program
rm -rf "$prog"
mkdir -p "$prog/Brix"
cp "$PROG" "$prog/BrixLumacrest"
for name in BrixZQGPKICryptATLLMQAdapter BrixZQWebATMLMQAdapter; do
  cp "$BRIX_TEST_TOOLS/brix_fake_adapter_full.so" "$prog/Brix/$name.so"
done
PROG=$prog/BrixLumacrest
export BRIX_FAKE_ADAPTER_RECORD=$RUN/adapter-record.txt
# Freed blocks go back at once: the memory measured is the service's own.
LUM_ASAN_EXTRA=quarantine_size_mb=0:thread_local_quarantine_size_kb=0
export BRIX_HANG_GUARD=$(scaled 60)

for case in crowd bodies end; do
  : >"$BRIX_FAKE_ADAPTER_RECORD"
  rm -f "$RUN/gate"
  start_lumacrest || finish
  say "-- $case"
  python3 "$(dirname "$0")/waits.py" "$case" "${PORTS[0]}" "$ROOT_EC" "$BRIX_FAKE_ADAPTER_RECORD" "$RUN/gate" "$LUM_PID" ||
    fail "$case"
  stop_lumacrest
done
finish
