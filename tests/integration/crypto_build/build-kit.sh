# Sourced by the builder oracle scripts: crypto_probe, a work folder with a
# CA (EC) and a user key (RSA), the check counter and small helpers.
probe=${BRIX_TEST_TOOLS:?}/crypto_probe
work=${BRIX_TEST_RUN_DIR:-$(mktemp -d)}/$1
mkdir -p "$work" && cd "$work" || exit 1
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

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key 2>/dev/null
openssl req -new -x509 -key ca.key -subj /CN=Builder-CA -days 30 -out ca.pem 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out user.key 2>/dev/null
openssl pkey -in user.key -pubout -out user.pub

finish() { # exit status of the script
  echo "$failures failure(s)"
  [ "$failures" -eq 0 ]
}
