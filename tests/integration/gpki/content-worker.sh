#!/usr/bin/env bash
# The content worker through the main program and the GPKI adapter with the
# gate open, its CPU limit lowered to 3 s (BRIX_GPKI_WORKER_CPU_S) so that a
# shape ends soon in this sanitized build:
# - shapes whose work lies inside libxml2, beside every count in front of it
#   (an XPointer whose result libxml2 merges with n^3 compares, Canonical
#   XML's namespace work paid once per Reference, a node-set comparison),
#   each answered within the limit: the CPU the adapter logs for the call,
#   the worker's included, stays within the limit and the service's own
#   part; an answer of 5080 from the worker names the limit in the log;
# - a worker killed in the middle of a call: the call answers 5080, the log
#   says how the worker ended, and the same session's next call is digested;
# - the service's own memory does not take a costly document's tree.
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"
LUM_ASAN_EXTRA=fast_unwind_on_malloc=0:malloc_context_size=8:print_suppressions=0
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-server.sh"
source "$BRIX_SOURCE_DIR/tests/integration/gpki/call-times.sh"

export BRIX_GPKI_WORKER_CPU_S=3
printf '[CBrixZQGPKICryptLMQ]\nLog File=%s/gpki.log\nLog Level=5\n' "$RUN" >"$BRIX_WINDOWS_DIR/ZQLog.ini"
open_gpki_session

SHAPES=$RUN/shapes
mkdir -p "$SHAPES"
python3 - "$SHAPES" <<'PY'
import sys
d = sys.argv[1]
prolog = '<?xml version="1.0" encoding="UTF-8"?>\n'
def sig(uris):
    refs = "".join('<ds:Reference URI="%s"><ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/>'
                   '<ds:DigestValue/></ds:Reference>' % u for u in uris)
    return ('<ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#" Id="s1"><ds:SignedInfo>'
            '<ds:CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>'
            '<ds:SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>' + refs +
            '</ds:SignedInfo><ds:SignatureValue/></ds:Signature>')
def write(name, text):
    open("%s/%s.xml" % (d, name), "w").write(text)
write("small", prolog + '<Order no="1"><Amount>1000</Amount>' + sig([""]) + '</Order>\n')
write("xpointer-siblings", prolog + "<Order>" + "<a/>" * 4000 +
      sig(["#xpointer(//a/following-sibling::a)"]) + "</Order>\n")
write("xpointer-siblings-6000", prolog + "<Order>" + "<a/>" * 6000 +
      sig(["#xpointer(//a/following-sibling::a)"]) + "</Order>\n")
nss = "".join(' xmlns:p%d="urn:p%d"' % (i, i) for i in range(300))
write("namespaces-per-reference", prolog + "<Order><g" + nss + ">" + "<a/>" * 1000 + "</g>" +
      sig([""] * 280) + "</Order>\n")
write("node-set-comparison", prolog + "<Order>" + "<a>1</a>" * 10000 + "<b>2</b>" * 10000 + "<c/>" * 200 +
      sig(["#xpointer(//c[/Order/a = /Order/b])"]) + "</Order>\n")
PY

# send SHAPE: GPKI_XMLCalcTemplateDigest of the shape's text.
send() { calc_digest "$S" "$SHAPES/$1.xml"; }
limit_lines() { cat "$RUN"/gpki*.log 2>/dev/null | grep -c "over the content worker's CPU limit (3 s" || :; }
service_kb() { awk -v f="$1:" '$1 == f { print $2 }' "/proc/$LUM_PID/status"; }

send small
check "a small template is digested in the worker" [ "$(last "$S")" = 0 ]

# SHAPE ANSWERS: one of the answers (| between them), and the call's CPU
# within the worker's 3 s and 3 s of the service's own part.
for row in "xpointer-siblings 5080|5050|0" \
           "namespaces-per-reference 5080|0" \
           "node-set-comparison 5080|5050|0"; do
  set -- $row
  before=$(limit_lines)
  echo 5 >"/proc/$LUM_PID/clear_refs" 2>/dev/null || :
  rss=$(service_kb VmRSS)
  send "$1"
  status=$(last "$S")
  grown=$((($(service_kb VmHWM) - rss) / 1024))
  check "$1: answered $status (one of $2)" bash -c '[[ "|$2|" == *"|$1|"* ]]' _ "$status" "$2"
  check "$1: within 6000 ms of CPU, the worker's included" component_cpu_within GPKI_XMLCalcTemplateDigest 6000
  if [ "$status" = 5080 ] && [ "$(limit_lines)" -gt "$before" ]; then
    echo "  $1: ended by the worker's CPU limit"
  fi
  check "$1: the service's memory grew by $grown MB (less than 64)" [ "$grown" -lt 64 ]
done
check "the CPU limit ended at least one shape, and said so" [ "$(limit_lines)" -gt 0 ]

# A worker killed in the middle of a call. The call's worker is the child
# of the service that has used a quarter of its CPU limit (the one started
# ahead has used only its start; the session's kept worker, should an
# earlier shape have left it so busy, is this call's); it is stopped as soon
# as it is seen, so however slowly this script runs on a busy machine, the
# kill comes first.
worker_cpu() {  # PID: its CPU in clock ticks
  awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0
}
workers() {  # the workers: the children of the service's worker parent
  local parent
  for parent in $(pgrep -P "$LUM_PID"); do
    [ "$(readlink "/proc/$parent/exe" 2>/dev/null)" = "$BRIX_PROGRAM_DIR/BrixContentWorker" ] && pgrep -P "$parent"
  done
}
busy_worker() {  # stops the worker at once, so that its limit cannot end it first
  local pid quarter=$((BRIX_GPKI_WORKER_CPU_S * $(getconf CLK_TCK) / 4))
  for pid in $(workers); do
    [ "$(worker_cpu "$pid")" -gt "$quarter" ] && kill -STOP "$pid" 2>/dev/null && { echo "$pid"; return 0; }
  done
  return 1
}
send xpointer-siblings-6000 &
sender=$!
victim=
for _ in $(seq 1 "$(scaled 600)"); do
  victim=$(busy_worker) && break
  sleep 0.05
done
check "the call's worker is found at work" [ -n "$victim" ]
[ -n "$victim" ] && kill -KILL "$victim"
wait "$sender"
check "a worker killed mid-call: 5080" [ "$(last "$S")" = 5080 ]
check "... the log says how it ended" bash -c 'cat "$1"/gpki*.log | grep -q "ended without an answer (signal 9"' _ "$RUN"
send small
check "... the session's next call is digested" [ "$(last "$S")" = 0 ]
check "no worker is left over but the session's and the one started ahead" [ "$(workers | wc -l)" -le 2 ]
finish
