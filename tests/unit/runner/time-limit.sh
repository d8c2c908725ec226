#!/usr/bin/env bash
# run-test's time limit: a test that outlives BRIX_TEST_TIME_LIMIT times
# BRIX_TEST_TIME_FACTOR is stopped, with the processes it started, and says
# which limit stopped it; a factor that is not a whole number from 1 counts
# as 1. The test under the limit never ends by itself, so nothing here
# depends on how fast the machine is.
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"
forever='sleep 1000 & echo $! >"$1"; wait'
while read -r limit factor stopped_at; do
  pidfile=$RUN/pid-$factor
  out=$(BRIX_TEST_TIME_LIMIT=$limit BRIX_TEST_TIME_FACTOR=$factor \
    "$BRIX_SOURCE_DIR/tests/tools/run-test" "$RUN/inner-$factor" bash -c "$forever" _ "$pidfile" 2>&1)
  rc=$?
  check "limit $limit x factor '$factor': stopped (exit $rc)" [ "$rc" -eq 124 ]
  check "limit $limit x factor '$factor': says $stopped_at s" grep -qF "time limit of $stopped_at s" <<<"$out"
  # Ended: gone, or a zombie until its new parent reaps it.
  check "limit $limit x factor '$factor': what the test started has ended" \
    bash -c 'state=$(ps -o stat= -p "$(cat "$1")"); [ -z "$state" ] || [ "${state:0:1}" = Z ]' _ "$pidfile"
done <<'TABLE'
1 1 1
1 2 2
1 x 1
1 0 1
TABLE
finish
