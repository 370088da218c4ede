#!/usr/bin/env bash
# Builds and runs every test: the warnings-as-errors build, the same tests
# under AddressSanitizer + UndefinedBehaviorSanitizer, and a bounded fuzzing
# run of each fuzz target (scripts/fuzz.sh). Installs missing Debian packages
# first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

echo "== Build and test (warnings are errors)"
cmake --preset ci
cmake --build --preset ci -j"$jobs"
# As many tests at once as there are cores: most of them wait on servers,
# browsers and timers rather than compute. Under the sanitizers one at a
# time, as they always ran.
ctest --preset ci -j"$jobs"

echo "== Build and test under ASan + UBSan"
cmake --preset asan
cmake --build --preset asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --preset asan

echo "== Fuzzing"
scripts/fuzz.sh 60
