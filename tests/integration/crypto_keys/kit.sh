# Sourced by the key, cipher, PKCS#12 and bundle oracle scripts: crypto_probe,
# a run folder, the check counter and the failure-code reader.
probe=${BRIX_TEST_TOOLS:?}/crypto_probe
here=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
cd "${BRIX_TEST_RUN_DIR:-$(mktemp -d)}" || exit 1
legacy=(-provider legacy -provider default)

source "$(dirname "${BASH_SOURCE[0]}")/../../tools/check-kit.sh"

same() { cmp -s "$1" "$2" && echo same || echo differ; }

