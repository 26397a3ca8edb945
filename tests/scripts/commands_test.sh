#!/usr/bin/env bash
# The commands the README gives for running single tests, run as given against this test build:
# each finds and runs tests (a filter that matched nothing would pass silently).
set -euo pipefail
build=$1
fail() {
  echo "FAILED: $*"
  exit 1
}
out=$(ctest --test-dir "$build" -R SettingsStore 2>&1) || fail "ctest -R SettingsStore: $out"
ran=$(echo "$out" | sed -n 's/.*tests passed, [0-9]* tests failed out of \([0-9]*\).*/\1/p')
[ "${ran:-0}" -gt 0 ] || fail "ctest -R SettingsStore ran no test: $out"

out=$(ctest --test-dir "$build" -L unit -N 2>&1) || fail "ctest -L unit: $out"
listed=$(echo "$out" | sed -n 's/^Total Tests: \([0-9]*\)$/\1/p')
[ "${listed:-0}" -gt 100 ] || fail "ctest -L unit lists ${listed:-no} tests"

out=$("$build/bin/services_test" --gtest_filter='WriteJsonAtomic.*' 2>&1) ||
  fail "services_test --gtest_filter='WriteJsonAtomic.*': $out"
passed=$(echo "$out" | sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\.$/\1/p')
[ "${passed:-0}" -gt 0 ] || fail "services_test --gtest_filter='WriteJsonAtomic.*' ran no test"
echo "ctest -R SettingsStore ran $ran, ctest -L unit lists $listed, services_test's filter ran $passed"
