# What the component's part of the last call of a function cost, by the
# CPU time the adapter logs after it (the time it took on a loaded machine
# is no measure of the service). Sourced after tests/integration/http/lib.sh.
#
# component_cpu_within FUNCTION MS: at most MS milliseconds of CPU.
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
