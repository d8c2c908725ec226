# Sourced by the scripts that make their own keys (envelopes, text
# functions, code signing): crypto_probe, the run folder, the check counter
# and small readers.
probe=${BRIX_TEST_TOOLS:?}/crypto_probe
cd "${BRIX_TEST_RUN_DIR:-$(mktemp -d)}" || exit 1
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/check-kit.sh"
same() { cmp -s "$1" "$2" && echo same || echo differ; }
