# Sourced by the builder oracle scripts: crypto_probe, a work folder with a
# CA (EC) and a user key (RSA), the check counter and small helpers.
probe=${BRIX_TEST_TOOLS:?}/crypto_probe
work=${BRIX_TEST_RUN_DIR:-$(mktemp -d)}/$1
mkdir -p "$work" && cd "$work" || exit 1

source "$(dirname "${BASH_SOURCE[0]}")/../../tools/check-kit.sh"

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key 2>/dev/null
openssl req -new -x509 -key ca.key -subj /CN=Builder-CA -days 30 -out ca.pem 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out user.key 2>/dev/null
openssl pkey -in user.key -pubout -out user.pub

