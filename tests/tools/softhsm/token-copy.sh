# The SoftHSM fixture token for tests that drive the GPKI component (sourced
# after tests/integration/http/lib.sh, which gives RUN, fail and finish).
SOFTHSM=/usr/lib/softhsm/libsofthsm2.so

p11() { env -u ASAN_OPTIONS pkcs11-tool --module "$SOFTHSM" "$@" 2>>"$RUN/pkcs11-tool.err"; }

# token_copy [PIN]: the fixture token copied into the run folder, its user
# PIN changed to PIN when one is given. The component finds the module in
# its module folder under a name of its search list (a copy of ours: a
# root-owned file looks foreign inside a user namespace).
token_copy() {
  FIXTURE=${BRIX_SOFTHSM_FIXTURE:?the SoftHSM fixture}
  mkdir -p "$RUN/softhsm"
  cp -r "$FIXTURE/tokens" "$RUN/softhsm/tokens"
  printf 'directories.tokendir = %s/softhsm/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' "$RUN" \
    >"$RUN/softhsm/softhsm2.conf"
  export SOFTHSM2_CONF=$RUN/softhsm/softhsm2.conf
  cp "$SOFTHSM" "$BRIX_MODULE_DIR/HiCOSPKCS11.so"
  chmod 755 "$BRIX_MODULE_DIR/HiCOSPKCS11.so"
  if [ -n "${1:-}" ]; then
    p11 --login --pin 123456 --change-pin --new-pin "$1" >/dev/null || { fail "PIN change on the copy"; finish; }
  fi
}
