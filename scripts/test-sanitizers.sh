#!/usr/bin/env bash
# Runs the tests under ASan+UBSan, and under TSan all but the slow ones and the
# few suites that build and search at size (the locality orderings, the recall
# and filtered-recall sweeps, removal, walk codes, refinement): they pass under
# TSan too, but take twice as long as all the others together (the 30 of them
# 11 minutes on two cores, the other 498 five).
set -euo pipefail
cd "$(dirname "$0")/.."
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
bash scripts/build.sh asan
ctest --test-dir build/asan --output-on-failure -j "$(nproc)" -E '^Slow'
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp"
bash scripts/build.sh tsan
ctest --test-dir build/tsan --output-on-failure -j "$(nproc)" \
  -E '^Slow|LocalityLayout|^Recall|^FilteredSearch|^Removal\.|^WalkCodes|^GraphRefinement'
