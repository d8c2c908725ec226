#!/usr/bin/env bash
# run-test's time limit: a test that outlives BRIX_TEST_TIME_LIMIT times its
# factor is stopped, with the processes it started, and says which limit
# stopped it. The factor is the highest of BRIX_TEST_TIME_FACTOR (a whole
# number from 1, else 1) and the load factor, read while the test runs: load
# that begins after the test started still counts, and a factor given or not
# (ctest alone) makes no difference to that. The load comes from a file of
# the test's own, so nothing here depends on how busy the machine is; the
# test under the limit never ends by itself. Every test of the tree runs so.
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"
cpus=$(nproc)
# The test writes its pid and then, when given, the load it "begins".
forever='sleep 1000 & echo $! >"$1"; [ -z "$3" ] || echo "$3 1.00 1.00 1/1 1" >"$2"; wait'
# limit, BRIX_TEST_TIME_FACTOR (- unset), load per processor at the start,
# load per processor that the test begins (- none), expected limit
while read -r limit factor load later stopped_at; do
  row="limit $limit x factor '$factor', load $load/$later"
  pidfile=$RUN/pid-$stopped_at-$factor
  loadavg=$RUN/loadavg-$stopped_at-$factor
  echo "$((load * cpus)).00 1.00 1.00 1/1 1" >"$loadavg"
  [ "$later" = - ] && later= || later=$((later * cpus)).50
  [ "$factor" = - ] && given=(env -u BRIX_TEST_TIME_FACTOR) || given=(env BRIX_TEST_TIME_FACTOR="$factor")
  out=$("${given[@]}" BRIX_TEST_TIME_LIMIT="$limit" BRIX_TEST_LOADAVG="$loadavg" \
    "$BRIX_SOURCE_DIR/tests/tools/run-test" "$RUN/inner" bash -c "$forever" _ "$pidfile" "$loadavg" "$later" 2>&1)
  rc=$?
  check "$row: stopped (exit $rc)" [ "$rc" -eq 124 ]
  check "$row: says $stopped_at s ($out)" grep -qF "time limit of $stopped_at s" <<<"$out"
  # Ended: gone, or a zombie until its new parent reaps it.
  check "$row: what the test started has ended" \
    bash -c 'state=$(ps -o stat= -p "$(cat "$1")"); [ -z "$state" ] || [ "${state:0:1}" = Z ]' _ "$pidfile"
done <<'TABLE'
1 1 0 - 1
1 2 0 - 2
1 x 0 - 1
1 0 0 - 1
1 - 0 - 1
1 - 1 - 2
1 1 2 - 3
1 4 1 - 4
2 - 0 2 6
2 1 0 1 4
TABLE

# The factor alone: the load's whole part per processor, rounded up, plus
# one; never below the floor it is given.
lf=$BRIX_SOURCE_DIR/tests/tools/load-factor
source "$lf"
while read -r floor load expect; do
  echo "${load/N/$cpus} 1.00 1.00 1/1 1" >"$RUN/loadavg"
  BRIX_TEST_LOADAVG=$RUN/loadavg load_factor "$floor"
  check "load factor of load $load on $cpus processors, floor $floor: $expect ($LOAD_FACTOR)" \
    [ "$LOAD_FACTOR" = "$expect" ]
done <<TABLE
1 0.00 1
1 0.99 1
1 1.00 2
1 N.00 2
1 N.99 2
1 $((cpus + 1)).00 3
1 $((cpus * 7)).20 8
5 1.00 5
x 0.00 1
0 $((cpus * 2)).00 3
TABLE
# Every test of the tree, the fixtures and test_costs too, runs through
# run-test with a limit of its own, and ctest keeps none that would not
# follow the load.
check "every test runs through run-test, ctest keeping no time limit" python3 -c '
import json, subprocess, sys
runner, build = sys.argv[1], sys.argv[2]
out = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], capture_output=True, check=True).stdout
bad = []
for t in json.loads(out)["tests"]:
    props = {p["name"]: p["value"] for p in t.get("properties", [])}
    env = dict(e.split("=", 1) for e in props.get("ENVIRONMENT", []))
    if (t.get("command") or [""])[0] != runner or props.get("TIMEOUT", 0) != 0 or \
            not env.get("BRIX_TEST_TIME_LIMIT", "").isdigit():
        bad.append(t["name"])
print("outside run-test or with a fixed limit:", " ".join(bad) or "none")
sys.exit(1 if bad else 0)
' "$BRIX_SOURCE_DIR/tests/tools/run-test" "$BRIX_BUILD_DIR"

echo "garbage" >"$RUN/loadavg"
check "an unreadable load counts as none" [ "$(BRIX_TEST_LOADAVG=$RUN/loadavg "$lf" 2)" = 2 ]
check "a missing load file counts as none" [ "$(BRIX_TEST_LOADAVG=$RUN/none "$lf")" = 1 ]
finish
