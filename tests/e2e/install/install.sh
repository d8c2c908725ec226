#!/usr/bin/env bash
# Install into DESTDIR=<run>/stage with the prefix /opt/brix, register the
# components, start the installed main program from the staging tree and
# call it (an echo, and a call into each real component through its adapter),
# then uninstall: nothing of the system is left in the staging tree or the
# machine registry, and the uninstaller leaves no folder of its own user.
STAGE=${BRIX_TEST_RUN_DIR:?}/stage
PREFIX=/opt/brix
BUILD=${BRIX_BUILD_DIR:?}
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"
LUM_ASAN_EXTRA=fast_unwind_on_malloc=0:malloc_context_size=8:print_suppressions=0

out=$(DESTDIR=$STAGE cmake --install "$BUILD" --prefix "$PREFIX" 2>&1) || { say "$out"; fail "cmake --install"; finish; }
reg=$(find "$STAGE" -name brix-register -type f)
INST=$(dirname "$reg")
check "program folder under the prefix ($INST)" [ "${INST#"$STAGE$PREFIX"/}" != "$INST" ]
for f in BrixLumacrest BrixLumacrestMonitor BrixLumacrestWorker brix-regsvr brix-capi brix-uninstall \
         libbrix_platform.so BrixZQGPKICryptATLLMQ.so BrixWebATMLMQ.so libzqncrypt.so libbrix_window_x11.so \
         Brix/BrixZQGPKICryptATLLMQAdapter.so Brix/BrixZQWebATMLMQAdapter.so; do
  check "installed: $f" [ -f "$INST/$f" ]
done
check "programs find the platform library beside them" \
  bash -c "readelf -d '$INST/BrixLumacrest' | grep -q 'R.*PATH.*\\\$ORIGIN\\]'"
check "adapters have no run path" \
  bash -c "! readelf -d '$INST/Brix/BrixZQGPKICryptATLLMQAdapter.so' | grep -q 'R.*PATH'"
desktop=$STAGE/etc/xdg/autostart/BrixLumacrestMonitor.desktop
check "autostart entry starts the installed monitor" \
  grep -qx "Exec=\"$PREFIX/${INST#"$STAGE$PREFIX"/}/BrixLumacrestMonitor\"" "$desktop"

# The token locks are each user's own: the install makes no lock folder.
check "no machine lock folder" [ ! -e "$STAGE/var/lib/BrixLumacrest/locks" ]

# The registration step records the staged libraries in the machine
# registry. The components log while they register: the folders of its user
# that this makes (root's, under sudo) are gone again afterwards.
mkdir -m 0700 "$RUN/reg-run" "$RUN/reg-cache"
check "registration" env -u BRIX_IPC_DIR -u BRIX_USER_TEMP XDG_RUNTIME_DIR="$RUN/reg-run" \
  XDG_CACHE_HOME="$RUN/reg-cache" "$INST/brix-register"
left=$(find "$RUN/reg-run" "$RUN/reg-cache" -mindepth 1 -maxdepth 1)
check "the registering user keeps no folder of the components ($left)" [ -z "$left" ]
REAL=$(readlink -f "$INST")
check "registry names the installed GPKI component" grep -rqF "$REAL/BrixZQGPKICryptATLLMQ.so" "$BRIX_REGISTRY_DIR"
check "registry names the installed WebATM component" grep -rqF "$REAL/BrixWebATMLMQ.so" "$BRIX_REGISTRY_DIR"

# The installed main program, started from the staging tree.
PROG=$INST/BrixLumacrest
start_lumacrest || finish
GPKI=712ABD3EF76D4A82B64EA429DC13076C
WEBATM=FEA8DF8D50064380BF60E9EA0ADF4B30
body=$(call "{\"FunctionName\":\"Echo\",\"PathID\":\"$GPKI\",\"minServerVersion\":\"1.0.0.0\"}")
SID=$(answer_value "$body" SessionID)
check "echo answered" [ "$(answer_value "$body" result)" = 0 ]
check "GPKI component: its version" \
  [ "$(answer_value "$(call "{\"FunctionName\":\"GetVersion\",\"SessionId\":\"$SID\",\"flag\":\"0\"}")" result)" = 1.0.19.1022 ]
body=$(call "{\"FunctionName\":\"GetErrorCode\",\"PathID\":\"$WEBATM\",\"minServerVersion\":\"1.0.0.0\"}")
v=$(answer_value "$body" result)
check "WebATM component: its last status ($v)" [ "$v" = 0 ]
check "WebATM component: its adapter's version" [ "$(answer_value "$body" LibVersion)" = 1,0,20,120 ]
check "the program runs from the staging tree" \
  [ "$(readlink -f "/proc/$LUM_PID/exe")" = "$(readlink -f "$PROG")" ]
stop_lumacrest

# Uninstall: the programs stop, the registration goes, and so do the files,
# the lock folder an older install made included. The uninstalling user's
# fallback IPC folder /tmp/brix-<uid> is there before (left by an earlier
# run without a runtime folder, as root's under sudo), so that its
# registration step finds every folder it might make already there: the
# uninstall must not mind. That folder goes into a /tmp of the test's own
# (its mount namespace, with-own-pids), where the run folder's alias is made
# again. A checkout, build tree or run folder that lies under the machine's
# /tmp is bound into the new one at its own path, reached through a
# descriptor of the old /tmp kept open across the mount.
real_run=$(readlink -f "$RUN")
tmp=$(readlink -f /tmp)
keep=()
for p in "$real_run" "$(readlink -f "$BRIX_SOURCE_DIR")" "$(readlink -f "$BUILD")"; do
  case $p in "$tmp"/?*) top=${p#"$tmp"/}; keep+=("${top%%/*}") ;; esac
done
exec {old_tmp}</tmp
mount -t tmpfs -o mode=1777 tmpfs /tmp || { fail "a /tmp of the test's own"; finish; }
for top in ${keep[@]+"${keep[@]}"}; do
  [ -d "/tmp/$top" ] && continue
  mkdir "/tmp/$top" && mount --no-canonicalize --rbind "/proc/self/fd/$old_tmp/$top" "/tmp/$top" ||
    { fail "the old /tmp/$top in the test's own /tmp"; finish; }
done
exec {old_tmp}<&-
mkdir -p "$(dirname "$RUN")" && ln -s "$real_run" "$RUN"
mkdir -m 700 -p "/tmp/brix-$(id -u)/locks"
mkdir -p "$STAGE/var/lib/BrixLumacrest/locks"
: >"$STAGE/var/lib/BrixLumacrest/locks/ZQGPKI"
# It runs with a runtime folder of its own: the worker it starts makes its
# folders there, and the uninstaller must take them away again.
mkdir -m 0700 "$RUN/xdg-run" "$RUN/xdg-cache"
check "uninstall" env -u BRIX_IPC_DIR -u BRIX_USER_TEMP XDG_RUNTIME_DIR="$RUN/xdg-run" \
  XDG_CACHE_HOME="$RUN/xdg-cache" DESTDIR="$STAGE" "$INST/brix-uninstall"
check "the uninstaller's fallback IPC folder, there before, stays" [ -d "/tmp/brix-$(id -u)/locks" ]
left=$(find "$STAGE" -not -type d)
check "no file left in the staging tree ($left)" [ -z "$left" ]
check "program folder removed" [ ! -e "$INST" ]
check "no machine folder left" [ ! -e "$STAGE/var/lib/BrixLumacrest" ]
left=$(find "$RUN/xdg-run" "$RUN/xdg-cache" -mindepth 1 -maxdepth 1)
check "the uninstaller's own user keeps no folder of the worker ($left)" [ -z "$left" ]
check "no component left in the registry" bash -c "! grep -rq 'BrixZQGPKICryptATLLMQ\|BrixWebATMLMQ' '$BRIX_REGISTRY_DIR'"
finish
