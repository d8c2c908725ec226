# Sourced by the shell oracle kits: the check counter, the failure-code
# reader of crypto_probe ($probe) and small readers.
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
hex_of() { od -An -tx1 -v "$1" | tr -d ' \n'; }
finish() { # the exit status of the script
  echo "$failures failure(s)"
  [ "$failures" -eq 0 ]
}
