# The checks of the Windows suites' scripts, sourced by them: each prints a
# line, and the script ends with its count.
#
#   check NAME EXPECTED ACTUAL      passes when the two are the same
#   pass NAME                       a check that passed
#   fail NAME WHY                   a check that failed, and why

passed=0
failed=0
pass() { # NAME
  passed=$((passed + 1))
  echo "ok   $1"
}
fail() { # NAME WHY
  failed=$((failed + 1))
  echo "FAIL $1: $2"
}
check() { # NAME EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then
    pass "$1"
  else
    failed=$((failed + 1))
    printf 'FAIL %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
  fi
}
