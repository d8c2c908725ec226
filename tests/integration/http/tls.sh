#!/usr/bin/env bash
# TLS of the servers and the generated server key: versions and signature
# algorithms served, the chain against the stored root, the files of the
# tls folder, their reuse, and the sets made again when they are unsound.
source "$(dirname "$0")/lib.sh"

start_lumacrest || finish
P=${PORTS[0]}
P6=${PORTS[1]}

s_client() { timeout 10 openssl s_client -connect "$1" "${@:2}" </dev/null 2>&1; }
handshake_ok() { s_client "$@" | grep -q "Verify return code: 0 (ok)"; }
handshake_refused() { ! s_client "$@" | grep -q "^New, TLS"; }
gnutls_ok() { timeout 10 gnutls-cli --x509cafile "$ROOT_EC" -p "$1" "${@:2}" localhost </dev/null >/dev/null 2>&1; }

# --- Versions: TLS 1.2 and 1.3 with the stored root; nothing older.
for v in tls1_2 tls1_3; do
  check "openssl -$v by IP" handshake_ok "127.0.0.1:$P" -$v -CAfile "$ROOT_EC" -verify_ip 127.0.0.1 -verify_return_error
  check "openssl -$v by name" handshake_ok "localhost:$P" -$v -CAfile "$ROOT_EC" -verify_hostname localhost -verify_return_error
  check "openssl -$v on [::1]" handshake_ok "[::1]:$P6" -$v -CAfile "$ROOT_EC" -verify_ip ::1 -verify_return_error
done
for v in tls1 tls1_1; do
  check "openssl -$v refused" handshake_refused "127.0.0.1:$P" -$v -cipher 'DEFAULT@SECLEVEL=0'
done
check "gnutls-cli default" gnutls_ok "$P"
check "gnutls-cli TLS 1.2 only" gnutls_ok "$P" --priority 'NORMAL:-VERS-ALL:+VERS-TLS1.2'
# Priority strings that must fail: old versions, SHA-1-only signatures.
for prio in 'NORMAL:-VERS-ALL:+VERS-TLS1.0' 'NORMAL:-VERS-ALL:+VERS-TLS1.1' \
            'NORMAL:-VERS-ALL:+VERS-TLS1.2:-SIGN-ALL:+SIGN-ECDSA-SHA1:+SIGN-RSA-SHA1' \
            'NORMAL:-VERS-ALL:+VERS-TLS1.2:-MAC-ALL:+SHA1'; do
  check "gnutls-cli refused: $prio" bash -c "! timeout 10 gnutls-cli --x509cafile '$ROOT_EC' -p $P --priority '$prio' localhost </dev/null >/dev/null 2>&1"
done

# --- The served chain verifies against the stored root (openssl as oracle).
s_client "127.0.0.1:$P" -showcerts | sed -n '/BEGIN CERT/,/END CERT/p' >"$RUN/served.pem"
check "served certificate verifies against root-ec.pem" openssl verify -CAfile "$ROOT_EC" "$RUN/served.pem"
check "served certificate is the stored one" cmp -s <(openssl x509 -in "$RUN/served.pem" -outform DER) \
  <(openssl x509 -in "$TLS/server-ec.pem" -outform DER)
leaf=$(openssl x509 -in "$TLS/server-ec.pem" -noout -text)
root=$(openssl x509 -in "$ROOT_EC" -noout -text)
check "leaf: P-256" grep -q "prime256v1" <<<"$leaf"
check "leaf: names" grep -q "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1" <<<"$leaf"
check "leaf: server auth" grep -q "TLS Web Server Authentication" <<<"$leaf"
check "leaf: SHA-256" grep -q "ecdsa-with-SHA256" <<<"$leaf"
days=$(( ($(date -d "$(openssl x509 -in "$TLS/server-ec.pem" -noout -enddate | cut -d= -f2)" +%s) - $(date +%s)) / 86400 ))
check "leaf: at most 825 days ($days)" bash -c '[ "$1" -le 825 ] && [ "$1" -ge 800 ]' _ "$days"
lifetime() {  # seconds from notBefore to notAfter
  local d
  d=$(openssl x509 -in "$1" -noout -dates)
  echo $(( $(date -d "$(sed -n 's/^notAfter=//p' <<<"$d")" +%s) - $(date -d "$(sed -n 's/^notBefore=//p' <<<"$d")" +%s) ))
}
for f in server-ec root-ec server-rsa root-rsa; do
  check "$f: lifetime exactly 825 days" [ "$(lifetime "$TLS/$f.pem")" -eq $((825 * 86400)) ]
done
serial=$(openssl x509 -in "$TLS/server-ec.pem" -noout -serial | cut -d= -f2)
check "leaf: 16-byte serial" [ "${#serial}" -eq 32 ]
check "root: CA, path length 0" grep -q "CA:TRUE, pathlen:0" <<<"$root"
check "root: cert and CRL signing" grep -q "Certificate Sign, CRL Sign" <<<"$root"
check "root: name constraints" bash -c 'grep -q "DNS:localhost" <<<"$1" && grep -q "IP:127.0.0.1/255.255.255.255" <<<"$1" && grep -qi "IP:0:0:0:0:0:0:0:1/FFFF" <<<"$1"' _ "$root"
check "rsa set: verifies" openssl verify -CAfile "$TLS/root-rsa.pem" "$TLS/server-rsa.pem"
check "rsa set: 2048 bits" bash -c "openssl x509 -in '$TLS/server-rsa.pem' -noout -text | grep -q 'Public-Key: (2048 bit)'"

# --- Files: 0700 folder, 0600 files, no private key in the clear anywhere.
check "tls folder 0700" [ "$(stat -c %a "$TLS")" = 700 ]
for f in root-ec.pem server-ec.pem server-ec.key root-rsa.pem server-rsa.pem server-rsa.key; do
  check "$f 0600" [ "$(stat -c %a "$TLS/$f")" = 600 ]
done
check "no private key in the clear on disk" bash -c "! grep -rlaE 'PRIVATE KEY' '$BRIX_COMMON_APPDATA' '$RUN/home' '$RUN/temp'"
check "exactly two key files" [ "$(ls "$TLS" | grep -c '\.key$')" = 2 ]

fingerprint() { openssl x509 -in "$TLS/server-$1.pem" -noout -fingerprint -sha256; }
ec1=$(fingerprint ec)
rsa1=$(fingerprint rsa)
restart() { stop_lumacrest; start_lumacrest "$@"; }

# --- A later start reuses the set.
restart
check "restart: set reused" [ "$(fingerprint ec)" = "$ec1" ]
check "restart: rsa set reused" [ "$(fingerprint rsa)" = "$rsa1" ]

# --- Unsound sets are made again: table of damage -> the set must change.
damage_case() {
  local name=$1 action=$2 before told
  before=$(fingerprint ec)
  told=$(grep -c "the ec server key set was made again" "$RUN/program.out")
  stop_lumacrest
  eval "$action"
  start_lumacrest
  check "$name: made again" [ "$(fingerprint ec)" != "$before" ]
  check "$name: said on standard error" [ "$(grep -c "the ec server key set was made again" "$RUN/program.out")" -eq $((told + 1)) ]
  check "$name: served set verifies" handshake_ok "127.0.0.1:$P" -CAfile "$ROOT_EC" -verify_ip 127.0.0.1 -verify_return_error
  check "$name: key file 0600 again" [ "$(stat -c %a "$TLS/server-ec.key")" = 600 ]
}
damage_case "key readable by group" 'chmod 640 "$TLS/server-ec.key"'
check "log: key file refused" wait_log "Server key file refused (owner or mode): " 5
damage_case "key file missing" 'rm "$TLS/server-ec.key"'
damage_case "key file garbage" 'head -c 288 /dev/urandom >"$TLS/server-ec.key"'
damage_case "key of the other set" 'cp "$TLS/server-rsa.key" "$TLS/server-ec.key"'
damage_case "root missing" 'rm "$TLS/root-ec.pem"'
damage_case "key file a symbolic link" 'mv "$TLS/server-ec.key" "$RUN/k"; ln -s "$RUN/k" "$TLS/server-ec.key"'
check "rsa set untouched by the ec repairs" [ "$(fingerprint rsa)" = "$rsa1" ]

# --- The OS flag with the XP bit serves the RSA set.
stop_lumacrest
BRIX_OS_FLAG=1 start_lumacrest
s_client "127.0.0.1:$P" -showcerts | sed -n '/BEGIN CERT/,/END CERT/p' >"$RUN/served-rsa.pem"
check "XP flag: RSA certificate served" cmp -s <(openssl x509 -in "$RUN/served-rsa.pem" -outform DER) \
  <(openssl x509 -in "$TLS/server-rsa.pem" -outform DER)
check "XP flag: TLS 1.3 with RSA" handshake_ok "127.0.0.1:$P" -tls1_3 -CAfile "$TLS/root-rsa.pem" -verify_ip 127.0.0.1 -verify_return_error
# Key exchange with the RSA certificate: ECDHE only, no static RSA (no
# forward secrecy).
check "XP flag: ECDHE-RSA over TLS 1.2" handshake_ok "127.0.0.1:$P" -tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256 \
  -CAfile "$TLS/root-rsa.pem" -verify_ip 127.0.0.1 -verify_return_error
for c in AES128-GCM-SHA256 AES256-GCM-SHA384 AES128-SHA256; do
  check "XP flag: static RSA key exchange $c refused" handshake_refused "127.0.0.1:$P" -tls1_2 -cipher "$c"
done

# --- A tls folder opened to others is closed again at start; the set stays.
before=$(fingerprint ec)
stop_lumacrest
chmod 755 "$TLS"
start_lumacrest
check "open tls folder: 0700 again" [ "$(stat -c %a "$TLS")" = 700 ]
check "open tls folder: set reused" [ "$(fingerprint ec)" = "$before" ]

# --- A setting may name other certificate and key files (plain PEM).
stop_lumacrest
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$RUN/own.key" -out "$RUN/own.pem" 2>/dev/null
chmod 600 "$RUN/own.key"
LUM_INI_EXTRA=$(printf 'TLS Certificate=%s\nTLS Key=%s' "$RUN/own.pem" "$RUN/own.key") start_lumacrest
check "setting: its certificate served" handshake_ok "127.0.0.1:$P" -CAfile "$RUN/own.pem" -verify_ip 127.0.0.1 -verify_return_error
stop_lumacrest
chmod 644 "$RUN/own.key"
LUM_INI_EXTRA=$(printf 'TLS Certificate=%s\nTLS Key=%s' "$RUN/own.pem" "$RUN/own.key") log_on
launched=$(log_count "launch state: Success")
BRIX_TEST_PORTS="${PORTS[*]}" setsid "$PROG" >>"$RUN/program.out" 2>&1 &
pid=$!
check "setting: a key readable by others ends the program" wait_exit "$pid" 30
check "setting: the key refused" wait_log "Server key file refused (owner or mode): $RUN/own.key" 1
check "setting: no server started" [ "$(log_count "launch state: Success")" -eq "$launched" ]
reap "$pid"
log_on

# --- A second install (another data folder and home) never shares a key.
stop_lumacrest
other=$RUN/other
mkdir -p "$other/data" "$other/home" && chmod 700 "$other/data" "$other/home"
BRIX_COMMON_APPDATA=$other/data HOME=$other/home BRIX_HOME_DIR=$other/home start_lumacrest
pub() { openssl x509 -in "$1" -noout -pubkey; }
check "second install: own EC key" [ "$(pub "$other/data/BrixLumacrest/tls/server-ec.pem")" != "$(pub "$TLS/server-ec.pem")" ]
check "second install: own RSA key" [ "$(pub "$other/data/BrixLumacrest/tls/server-rsa.pem")" != "$(pub "$TLS/server-rsa.pem")" ]
check "second install: own root" [ "$(pub "$other/data/BrixLumacrest/tls/root-ec.pem")" != "$(pub "$ROOT_EC")" ]
finish
