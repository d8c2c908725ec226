#!/usr/bin/env bash
# unit_detect on a machine whose own PC/SC service has a card in a reader:
# here the private pcscd of with-pcscd stands for that service, with the
# card model in its first reader. run-test gives unit_detect a view without
# any pcscd, so the card is not seen and the prompts run as on a machine
# without one.
tools=${BRIX_TEST_TOOLS:?}
"$tools/webatm_card_emu" 35963 >"$BRIX_TEST_RUN_DIR/card.log" 2>&1 &
card=$!
trap 'kill "$card" 2>/dev/null' EXIT
# pcscd sees the card within its polling period once vpcd has it.
for _ in $(seq 300); do grep -q "Card inserted" "$BRIX_TEST_RUN_DIR/pcscd.log" && break; sleep 0.05; done
grep -q "Card inserted" "$BRIX_TEST_RUN_DIR/pcscd.log" || { echo "the card model was not seen" >&2; exit 1; }
"$BRIX_SOURCE_DIR/tests/tools/run-test" "$BRIX_TEST_RUN_DIR/detect" "$BRIX_BUILD_DIR/tests/unit_detect"
