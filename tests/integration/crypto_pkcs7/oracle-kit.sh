# Sourced by the PKCS#7 oracle scripts: the fixture folder, crypto_probe, a
# work folder (named by $1), the check counter and the two verifiers.
fx=${BRIX_PKCS7_FIXTURES:?}
probe=${BRIX_TEST_TOOLS:?}/crypto_probe
work=${BRIX_TEST_RUN_DIR:-$(mktemp -d)}/$1
mkdir -p "$work"

source "$(dirname "${BASH_SOURCE[0]}")/../../tools/check-kit.sh"

# openssl cms -verify of a DER message against chain.pem: its exit status.
cms_verify() { # der [content]
  if [ $# -eq 2 ]; then
    openssl cms -verify -inform DER -binary -in "$1" -content "$2" -CAfile chain.pem -out /dev/null 2>/dev/null
  else
    openssl cms -verify -inform DER -binary -in "$1" -CAfile chain.pem -out /dev/null 2>/dev/null
  fi
  echo $?
}

# Our verification code of a message (crypto_probe pkcs7-verify options).
verify_code() { "$probe" pkcs7-verify "$@"; }

cd "$fx" || exit 1
