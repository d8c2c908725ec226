# What the component's part of the last call of a function cost, by the
# CPU time the adapter logs after it (the time it took on a loaded machine
# is no measure of the service). Sourced after tests/integration/http/lib.sh.
#
# component_cpu_ms FUNCTION: the milliseconds, or -1 when no line says.
component_cpu_ms() {
  python3 - "$1" "$RUN"/temp/lum*.log <<'PY'
import sys
name, lines = sys.argv[1], []
for f in sorted(sys.argv[2:]):
    lines += open(f, errors="replace").read().splitlines()
ms = armed = None
for l in lines:
    if l.endswith("Ready into component func: " + name):
        ms, armed = None, True
    elif armed and "Component func CPU ms: " in l:
        ms, armed = int(l.rsplit(" ", 1)[1]), False
print(-1 if ms is None else ms)
PY
}
# component_cpu_within FUNCTION MS: at most MS milliseconds of CPU.
component_cpu_within() {
  local ms
  ms=$(component_cpu_ms "$1")
  echo "  $1 component part in $ms ms of CPU"
  [ "$ms" -ge 0 ] && [ "$ms" -le "$2" ]
}
# component_cpu_at_least FUNCTION MS: at least MS milliseconds of CPU.
component_cpu_at_least() {
  local ms
  ms=$(component_cpu_ms "$1")
  echo "  $1 component part in $ms ms of CPU"
  [ "$ms" -ge "$2" ]
}
