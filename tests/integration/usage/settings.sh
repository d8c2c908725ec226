#!/usr/bin/env bash
# The README's table of settings files against the built programs: every
# file name, section and key that a row names in code marks is a text of
# the programs and libraries that read them (in BRIX_PROGRAM_DIR), so that
# a name changed on one side and not the other fails here. That the files
# work as the table says is shown by the tests of each setting (logging in
# e2e_readme_codes, the gate's values in gpki_gate, the service's in
# http_startup and http_tls).
source "$BRIX_SOURCE_DIR/tests/integration/http/lib.sh"
rows=$(sed -n '/^### Settings files/,/^## /p' "$BRIX_SOURCE_DIR/README.md" | grep '^| `')
check "README: the settings table ($(wc -l <<<"$rows") rows)" [ "$(wc -l <<<"$rows")" -ge 6 ]
# The texts of the built programs, once.
strings -n 4 "$BRIX_PROGRAM_DIR"/* "$BRIX_PROGRAM_DIR"/Brix/* 2>/dev/null | sort -u >"$RUN/texts"
names=0
while IFS= read -r row; do
  # Every `...` of the row: file paths by their last part, sections without
  # brackets, keys without "=" and value ranges.
  while IFS= read -r mark; do
    case $mark in
      */*) name=${mark##*/} ;;
      '['*']') name=${mark#[}; name=${name%]} ;;
      *) name=${mark%%=*} ;;
    esac
    [ -n "$name" ] || continue
    names=$((names + 1))
    check "README's setting '$name' ($mark) is a text of the programs" grep -qF -- "$name" "$RUN/texts"
  done < <(grep -o '`[^`]*`' <<<"$row" | tr -d '`')
done <<<"$rows"
check "names checked: $names" [ "$names" -ge 20 ]
finish
