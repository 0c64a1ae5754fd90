# Sourced by the shell test suites: one line per check, "ok" or "FAIL", and a count of failures
# that the suite turns into its exit status.
failures=0
check() {  # check <description> <command...>
  local what=$1
  shift
  if "$@"; then echo "  ok   $what"; else echo "  FAIL $what"; failures=$((failures + 1)); fi
}
