# The checks of the Windows suites' scripts, sourced by them: each prints a
# line, and the script ends with its count.
#
#   check NAME EXPECTED ACTUAL      passes when the two are the same

passed=0
failed=0
check() { # NAME EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then
    passed=$((passed + 1))
    echo "ok   $1"
  else
    failed=$((failed + 1))
    printf 'FAIL %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
  fi
}
