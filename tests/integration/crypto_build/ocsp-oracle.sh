#!/usr/bin/env bash
# OCSP checks against a responder of the test's own (openssl ocsp behind a
# small HTTP server on 127.0.0.1, plain and over TLS): statuses, signatures,
# responder names, nonces, a stalling and a flooding responder.
set -uo pipefail
here=$(dirname "$(readlink -f "$0")")
. "$here/build-kit.sh" ocsp

valid=(--not-before 20260101000000+0000 --not-after 20491231000000+0000)
leaf() { # name serial
  "$probe" cert-build --ca-key ca.key --ca-cert ca.pem --pub user.pub --serial "$2" --subject "CN=$1" "${valid[@]}" >"$1.pem"
}
leaf good 21 && leaf revoked 22 && leaf unknown 23
newkey() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
newkey delegated.key && openssl pkey -in delegated.key -pubout -out delegated.pub
"$probe" cert-build --ca-key ca.key --ca-cert ca.pem --pub delegated.pub --serial 30 --subject CN=Delegated "${valid[@]}" \
  --bc CA:FALSE --add-eku 1.3.6.1.5.5.7.3.9 >delegated.pem
newkey rogue.key && openssl req -new -x509 -key rogue.key -subj /CN=Rogue -days 30 -out rogue.pem 2>/dev/null
openssl req -new -x509 -key ca.key -subj /CN=Alias -days 30 -out alias.pem 2>/dev/null
openssl req -new -x509 -key ca.key -subj /CN=localhost -days 30 -out tls.pem 2>/dev/null && cp ca.key tls.key
printf 'V\t491231000000Z\t\t21\tunknown\t/CN=good\n' >index.txt
printf 'R\t491231000000Z\t261101000000Z,keyCompromise\t22\tunknown\t/CN=revoked\n' >>index.txt

pids=()
trap 'for p in ${pids[@]+"${pids[@]}"}; do kill "$p" 2>/dev/null; done' EXIT
start() { # portfile [tls]
  python3 "$here/ocsp-responder.py" "$work" "$1" ${2:-} &
  pids+=($!)
  for _ in $(seq 1 600); do [ -s "$1" ] && return 0; sleep 0.1; done
  echo "responder did not start"; exit 1
}
start port.txt && start tls-port.txt tls
plain="http://127.0.0.1:$(cat port.txt)"
tls="HTTPS://127.0.0.1:$(cat tls-port.txt)"
ask() { "$probe" ocsp-check --ca ca.pem "$@"; }

check "good" 0 "$(ask --cert good.pem --url "$plain/ca")"
check "revoked for key compromise" 5021 "$(ask --cert revoked.pem --url "$plain/ca")"
check "unknown" 5416 "$(ask --cert unknown.pem --url "$plain/ca")"
check "good, with the responder certificate given" 0 "$(ask --cert good.pem --responder ca.pem --url "$plain/ca")"
check "good over TLS" 0 "$(ask --cert good.pem --url "$tls/ca")"
check "revoked over TLS" 5021 "$(ask --cert revoked.pem --url "$tls/ca")"
check "a delegated responder of the issuer" 0 "$(ask --cert good.pem --url "$plain/delegated")"
check "signed by the issuer, no certificates in the answer" 0 "$(ask --cert good.pem --url "$plain/nocerts")"
check "signed by another key, no responder given" 5061 "$(ask --cert good.pem --url "$plain/rogue")"
check "signed by another key, responder given" 5061 "$(ask --cert good.pem --responder ca.pem --url "$plain/rogue")"
check "a responder named otherwise" 5417 "$(ask --cert good.pem --responder ca.pem --url "$plain/alias")"
check "missing nonce" 5418 "$(ask --cert good.pem --url "$plain/nononce")"
check "another nonce" 5418 "$(ask --cert good.pem --url "$plain/othernonce")"
check "an HTML error page" 5414 "$(ask --cert good.pem --url "$plain/html")"
check "a responder that never answers" 5504 "$(ask --cert good.pem --url "$plain/stall" --timeout-ms 1500)"
check "a responder that sends 10 MB" 5504 "$(ask --cert good.pem --url "$plain/flood")"
check "nobody listening" 5502 "$(ask --cert good.pem --url "http://127.0.0.1:1/")"

# A request made first (with an extra extension), then posted: a missing
# extension reads as 0 or 5050, the answer echoes the request's nonce.
check "request made first, then posted" "0 5050 0" \
  "$("$probe" ocsp-by-req --cert good.pem --ca ca.pem --responder ca.pem --url "$plain/ca" --ext hello)"
check "request made first, revoked" "0 5050 5021" \
  "$("$probe" ocsp-by-req --cert revoked.pem --ca ca.pem --url "$plain/ca")"
# Without a responder certificate only the issuer named by the request's
# CertID, found among the answer's certificates, or a responder it delegated
# may sign: a key of the answer's own choosing vouches for nothing.
by_req() { "$probe" ocsp-by-req --cert good.pem --ca ca.pem "$@" | cut -d' ' -f3; }
check "request made first, signed by its own embedded key" 5061 "$(by_req --url "$plain/rogue")"
check "request made first, no certificates, no responder" 5061 "$(by_req --url "$plain/nocerts")"
check "request made first, no certificates, responder given" 0 "$(by_req --url "$plain/nocerts" --responder ca.pem)"
check "request made first, delegated with the issuer beside it" 0 "$(by_req --url "$plain/delegated-chain")"
check "request made first, delegated without its issuer" 5061 "$(by_req --url "$plain/delegated")"

# Answers checked on their own (made here by openssl ocsp): only a responder
# certificate given by the caller can vouch for them.
openssl ocsp -issuer ca.pem -cert good.pem -reqout asked.der 2>/dev/null
respond() { # signer key out [options]
  openssl ocsp -index index.txt -CA ca.pem -rsigner "$1" -rkey "$2" -reqin asked.der -respout "$3" "${@:4}" 2>/dev/null
}
respond rogue.pem rogue.key forged.der
respond ca.pem ca.key bare.der -resp_no_certs
check "answer signed by its own embedded key" 5061 "$("$probe" ocsp-response --in forged.der)"
check "answer signed by its own embedded key, responder given" 5061 \
  "$("$probe" ocsp-response --in forged.der --responder ca.pem)"
check "answer of the issuer without certificates, responder given" 0 \
  "$("$probe" ocsp-response --in bare.der --responder ca.pem)"
check "answer of the issuer without certificates, no responder" 5061 "$("$probe" ocsp-response --in bare.der)"

# The text function: certificates and issuers as PEM texts.
check "text function: good" good "$("$probe" text ocsp --cert good.pem --issuers ca.pem --url "$plain/ca")"
check "text function: revoked" 5021 "$(fail_code text ocsp --cert revoked.pem --issuers ca.pem --url "$plain/ca")"
check "text function: responder given, signed by another key" 5061 \
  "$(fail_code text ocsp --cert good.pem --issuers ca.pem --responder ca.pem --url "$plain/rogue")"

finish
