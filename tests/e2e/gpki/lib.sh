# What every GPKI browser test starts with: the service kit, the page
# scripts of this folder, and (for tests on the token) a copy of the SoftHSM
# fixture token that the component finds as its PKCS#11 module.
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"
# The crypto library loads the legacy provider, whose one-time leak is
# suppressed by a frame that only the slow unwinder sees.
LUM_ASAN_EXTRA=fast_unwind_on_malloc=0:malloc_context_size=8:print_suppressions=0

command -v chromium >/dev/null || { say "chromium is not installed"; exit 77; }
command -v certutil >/dev/null || { say "certutil is not installed"; exit 77; }
export BANK_PAGES=$BRIX_SOURCE_DIR/tests/e2e/gpki/pages
source "$BRIX_SOURCE_DIR/tests/tools/softhsm/token-copy.sh"
