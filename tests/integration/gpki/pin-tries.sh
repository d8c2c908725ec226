#!/usr/bin/env bash
# No page spends the person's PIN tries, and the right PIN keeps a site,
# through the running service with the gate's built-in values (the default
# install: no gate keeps a site) and a token module that counts wrong PINs
# as a card does (the tests' pass-through in front of SoftHSM2, 3 tries,
# shown in C_GetTokenInfo's flags). No display: a PIN window answers 5001.
# - the bank signs with its right PIN: 0, and its site is kept;
# - another site makes ten calls that hand the token a wrong PIN (each
#   method that logs in or checks a PIN): the token checks one of them, the
#   others answer 5001 (the person would be asked) without a try spent;
# - the bank's right PIN then signs (a kept site's PIN is tried while the
#   token is not at its final try), and the token never had fewer than two
#   tries left;
# - the kept bank's own wrong PINs: tried down to the final try, never
#   past it (not even its right PIN is tried there: the person types it).
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"
LUM_ASAN_EXTRA=fast_unwind_on_malloc=0:malloc_context_size=8:print_suppressions=0
source "$BRIX_SOURCE_DIR/tests/tools/softhsm/token-copy.sh"
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-server.sh"
source "$BRIX_SOURCE_DIR/tests/integration/gpki/bank-signing.sh"
PIN=583920
builtin_gate_values
KEPT=$BRIX_COMMON_APPDATA/BrixLumacrest/AnsweredSites-GPKI

token_copy "$PIN"
cp "$BRIX_TEST_TOOLS/p11_shim/libp11_shim.so" "$BRIX_MODULE_DIR/HiCOSPKCS11.so"
chmod 755 "$BRIX_MODULE_DIR/HiCOSPKCS11.so"
TRIES=$RUN/pin-tries
export BRIX_SHIM_TARGET=$SOFTHSM BRIX_SHIM_PIN_TRIES=3 BRIX_SHIM_PIN_LOG=$TRIES
unset DISPLAY WAYLAND_DISPLAY
start_gpki_service

bank_beside $EVIL "attacker's page"
E=$O
check "no site is kept by the built-in gate values" bash -c '! grep -q . "$1" 2>/dev/null' _ "$KEPT"
sign 1
check "the bank's site is kept for its right PIN" grep -q "^$BANK " "$KEPT"
check "the token checked the bank's PIN" [ "$(cat "$TRIES")" = "C_Login rv=0x0 left=3" ]

# ---- ten calls of the attacker's page, each with a wrong PIN ---------------
DOCS=$RUN/docs
template_docs "$DOCS"
DATA64=$(printf 'attacker text' | base64 -w0)
CIPHER=$(printf 'not a cipher' | base64 -w0)
attack() {
  case $1 in
    SignData) fn_from $EVIL "$E" GPKI_SignData "\"sOptPIN\":\"000000\",\"sData\":\"attacker text\",\"signcodepage\":\"UTF8\",\"iFlags\":\"0\",\"iHashFlag\":\"4\"" >/dev/null ;;
    PureSign) fn_from $EVIL "$E" GPKI_PureSign "\"sOptPIN\":\"000000\",\"sData\":\"$DATA64\",\"signcodepage\":\"UTF8\",\"iFlags\":\"2\",\"iHashFlag\":\"65540\"" >/dev/null ;;
    VerifyPIN) fn_from $EVIL "$E" GPKI_VerifyPIN '"bPIN":"000000","iFlags":"0"' >/dev/null ;;
    ChangePIN) fn_from $EVIL "$E" GPKI_ChangePIN '"OldPIN":"000000","NewPIN":"111111","iFlags":"0"' >/dev/null ;;
    SignInit) fn_from $EVIL "$E" GPKI_SignInit '"sOptPIN":"000000","lFlags":"0"' >/dev/null ;;
    DecryptEx) fn_from $EVIL "$E" GPKI_DecryptEx "\"sOptPIN\":\"000000\",\"strCipher\":\"$CIPHER\",\"iFlags\":\"0\",\"iKeyUsage\":\"0\"" >/dev/null ;;
    RSADecrypt) fn_from $EVIL "$E" GPKI_RSADecrypt "\"strCipher\":\"$CIPHER\",\"strPinCode\":\"000000\",\"iFlags\":\"4096\"" >/dev/null ;;
    XMLSignTemplate) xml_request $EVIL "$E" "$DOCS/small.xml" 000000 0 "$RUN/evil-xml.json" ;;
  esac
  fn_from $EVIL "$E" get_lastError
}
SHAPES=(SignData XMLSignTemplate VerifyPIN ChangePIN SignInit PureSign DecryptEx RSADecrypt SignData XMLSignTemplate)
: >"$RUN/attacker"
for shape in "${SHAPES[@]}"; do
  echo "$shape $(attack "$shape")" >>"$RUN/attacker"
done
cat "$RUN/attacker"
check "the attacker's ten calls: none answered 0" [ "$(awk '$2 == 0' "$RUN/attacker" | wc -l)" = 0 ]
check "... the first was tried (9039), the nine after it were not: 5001 (the window needs a display)" \
  [ "$(awk '{print $2}' "$RUN/attacker" | tr '\n' ' ')" = "9039 5001 5001 5001 5001 5001 5001 5001 5001 5001 " ]
check "... the token checked one wrong PIN of theirs" [ "$(grep -c "rv=0xA0 left=2" "$TRIES")" = 1 ]
check "... and the component said why it tried none of the others" \
  bash -c '[ "$(cat "$1"/gpki*.log | grep -c "the page.s PIN is not tried")" -ge 9 ]' _ "$RUN"
check "the attacker's site is not kept" bash -c '! grep -q "^$1 " "$2"' _ "$EVIL" "$KEPT"

sign 2
check "the token never had fewer than two tries left" \
  bash -c '[ "$(sed "s/.*left=//" "$1" | sort -n | head -1)" -ge 2 ]' _ "$TRIES"
check "... and the bank's right PIN reset them" [ "$(tail -1 "$TRIES")" = "C_Login rv=0x0 left=3" ]

# ---- the kept bank's own wrong PINs stop at the final try ------------------
bank_verify() { fn_from $BANK "$B" GPKI_VerifyPIN "\"bPIN\":\"$1\",\"iFlags\":\"0\""; }
check "the bank's wrong PIN: tried (9039)" [ "$(bank_verify 000000)" = 9039 ]
check "... its second: tried, the token at its final try" [ "$(bank_verify 000000)" = 9039 ]
check "... its third: not tried (5001)" [ "$(bank_verify 000000)" = 5001 ]
check "... nor its right PIN: at the final try only the person's typed PIN is tried (5001)" \
  [ "$(bank_verify "$PIN")" = 5001 ]
check "the token was never locked" bash -c '! grep -q "left=0" "$1"' _ "$TRIES"
check "no log of the service or the component holds the PIN" bash -c "! grep -rq '$PIN' '$RUN/temp' '$RUN'/gpki*.log"
finish
