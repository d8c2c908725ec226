# Sourced by the scripts that make their own keys (envelopes, text
# functions, code signing): crypto_probe, the run folder, the check counter
# and small readers.
probe=${BRIX_TEST_TOOLS:?}/crypto_probe
cd "${BRIX_TEST_RUN_DIR:-$(mktemp -d)}" || exit 1
failures=0
check() { # description expected actual
  if [ "$2" == "$3" ]; then
    echo "ok   $1"
  else
    echo "FAIL $1: expected '$2', got '$3'"
    failures=$((failures + 1))
  fi
}
# The failure code a probe command printed on stderr ("... failed: N").
fail_code() { "$probe" "$@" 2>&1 >/dev/null | sed -n 's/^crypto_probe: .* failed: \([0-9-]*\)$/\1/p' | head -n1; }
same() { cmp -s "$1" "$2" && echo same || echo differ; }
hex_of() { od -An -tx1 -v "$1" | tr -d ' \n'; }
finish() {
  echo "$failures failure(s)"
  [ "$failures" -eq 0 ]
}
