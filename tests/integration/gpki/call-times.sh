# How long the service took over the last call of a function, by the time
# stamps of its log (the clients' own times on a loaded machine are no
# measure of the service). Sourced after tests/integration/http/lib.sh.
#
# served_within FUNCTION MS: from the request to the component's result.
# component_within FUNCTION MS: the component's part of the call.
# component_cpu_within FUNCTION MS: the CPU time of that part, which the
# adapter logs after it.
served_within() { _call_within served "$1" "$2"; }
component_within() { _call_within component "$1" "$2"; }
component_cpu_within() {
  python3 - "$1" "$2" "$RUN"/temp/lum*.log <<'PY'
import sys
name, limit, lines = sys.argv[1], int(sys.argv[2]), []
for f in sorted(sys.argv[3:]):
    lines += open(f, errors="replace").read().splitlines()
ms = armed = None
for l in lines:
    if l.endswith("Ready into component func: " + name):
        ms, armed = None, True
    elif armed and "Component func CPU ms: " in l:
        ms, armed = int(l.rsplit(" ", 1)[1]), False
print("  %s component part in %s ms of CPU" % (name, ms))
sys.exit(0 if ms is not None and ms <= limit else 1)
PY
}
_call_within() {
  python3 - "$1" "$2" "$3" "$RUN"/temp/lum*.log <<'PY'
import datetime, sys
mode, name, limit, lines = sys.argv[1], sys.argv[2], int(sys.argv[3]), []
for f in sorted(sys.argv[4:]):
    lines += open(f, errors="replace").read().splitlines()
stamp = lambda l: datetime.datetime.strptime(l[:23], "%Y-%m-%d %H:%M:%S.%f")
if mode == "served":
    opens, closes = "FunctionName: " + name, "Component result:"
else:
    opens, closes = "Ready into component func: " + name, "Finish component func: " + name
start = end = begun = None
for l in lines:
    if "Release Mode" in l:
        begun = stamp(l)
    elif l.endswith(opens):
        start, end = (begun if mode == "served" else stamp(l)), None
    elif start is not None and end is None and closes in l:
        end = stamp(l)
ms = (end - start).total_seconds() * 1000 if start and end else None
print("  %s %s in %s ms" % (name, "served" if mode == "served" else "component part", ms))
sys.exit(0 if ms is not None and ms < limit else 1)
PY
}
