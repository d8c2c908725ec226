# Sourced by the key, cipher, PKCS#12 and bundle oracle scripts: crypto_probe,
# a run folder, the check counter and the failure-code reader.
probe=${BRIX_TEST_TOOLS:?}/crypto_probe
here=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
cd "${BRIX_TEST_RUN_DIR:-$(mktemp -d)}" || exit 1
failures=0
legacy=(-provider legacy -provider default)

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
hex_of() { od -An -tx1 -v "$1" | tr -d ' \n'; }
same() { cmp -s "$1" "$2" && echo same || echo differ; }

finish() {
  echo "$failures failure(s)"
  [ "$failures" -eq 0 ]
}
