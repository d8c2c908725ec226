#!/usr/bin/env bash
# Folders the service must not trust: a data folder that others can write
# or that another user owns is not used (no adapter copy is made or loaded
# from it), and an ini planted in a temp folder that others can write does
# not decide where the log goes.
source "$(dirname "$0")/lib.sh"

use_test_component

# The server key comes from the setting, so the program serves without its
# data folder.
mkdir -m 700 "$RUN/own-tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$RUN/own-tls/key.pem" -out "$RUN/own-tls/cert.pem" 2>/dev/null
chmod 600 "$RUN/own-tls/key.pem"
export LUM_INI_EXTRA="TLS Certificate=$RUN/own-tls/cert.pem
TLS Key=$RUN/own-tls/key.pem"
ROOT_EC=$RUN/own-tls/cert.pem

# refused_data_folder NAME: with BRIX_COMMON_APPDATA set, the program starts,
# says the folder is not used, and a session loads the installed adapter.
refused_data_folder() {
  local name=$1 data=$BRIX_COMMON_APPDATA/BrixLumacrest body
  start_lumacrest || return
  check "$name: said on standard error" grep -qF "data folder $data is not private" "$RUN/program.out"
  check "$name: logged" wait_log "Data folder: Not private, no session copies" 5
  body=$(post "https://127.0.0.1:${PORTS[0]}/" "{\"FunctionName\":\"Echo\",\"PathID\":\"$GPKI\",\"minServerVersion\":\"1.0.0.0\"}" \
    -H 'Origin: https://bank.example' -H "Host: localhost:${PORTS[0]}")
  check "$name: session opened" [ "$(answer_value "$body" result)" = 0 ]
  check "$name: no copy made" wait_log "Copy adapter state: Fail" 5
  check "$name: installed adapter loaded" wait_log "Origin adapter: Active" 5
  check "$name: nothing of the folder mapped" bash -c "! grep -qF '$data' /proc/$LUM_PID/maps"
  check "$name: no session folder made in it" [ ! -e "$data/Tempfile/Session_1" ]
  stop_lumacrest
}

# --- A data folder of ours that others can write.
mkdir -p "$BRIX_COMMON_APPDATA/BrixLumacrest"
chmod 777 "$BRIX_COMMON_APPDATA/BrixLumacrest"
refused_data_folder "world-writable data folder"
check "world-writable data folder: left as it is" [ "$(stat -c %a "$BRIX_COMMON_APPDATA/BrixLumacrest")" = 777 ]

# --- A data folder that another user owns and fills (root only: the other
# user is nobody, through setpriv).
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  foreign=$(mktemp -d /tmp/brix-foreign.XXXXXX)
  chmod 755 "$foreign"
  chown 65534:65534 "$foreign"
  as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
  as_nobody mkdir -m 755 "$foreign/BrixLumacrest"
  for i in 0 1 2 3; do
    as_nobody mkdir -p "$foreign/BrixLumacrest/Tempfile/Session_$i"
    as_nobody cp "$BRIX_TEST_TOOLS/brix_test_noentry.so" "$foreign/BrixLumacrest/Tempfile/Session_$i/planted.so"
  done
  as_nobody rm -rf "$foreign/BrixLumacrest/Tempfile/Session_1"
  saved=$BRIX_COMMON_APPDATA
  export BRIX_COMMON_APPDATA=$foreign
  refused_data_folder "data folder of another user"
  check "data folder of another user: the owner's files left alone" [ -f "$foreign/BrixLumacrest/Tempfile/Session_0/planted.so" ]
  export BRIX_COMMON_APPDATA=$saved
  rm -rf "$foreign"
else
  say "not root: the data folder of another user is not tried"
fi
unset LUM_INI_EXTRA

# --- An ini planted in a temp folder that others can write.
planted=$RUN/shared-temp
mkdir -m 777 "$planted"
chmod 777 "$planted"
printf '[BrixLumacrest]\nLog File=%s/planted.log\nLog Level=5\n' "$RUN" >"$planted/BrixLumacrest.ini"
printf '[BrixLumacrest]\nLog File=%s/temp/lum.log\nLog Level=5\n' "$RUN" >"$HOME/BrixLumacrest.ini"
rm -f "$BRIX_WINDOWS_DIR/BrixLumacrest.ini"
BRIX_USER_TEMP=$planted/ BRIX_TEST_PORTS="${PORTS[*]}" setsid "$PROG" >>"$RUN/program.out" 2>&1 &
LUM_PID=$!
check "planted ini: the program logs where its own ini says" wait_log "BrixLumacrest initialization: " 60
check "planted ini: refusal logged" wait_log "User temp folder: Not private, not used" 5
check "planted ini: nothing written where it says" [ -z "$(ls "$RUN"/planted*.log 2>/dev/null)" ]
stop_lumacrest
finish
