#!/usr/bin/env bash
# Fuzzes the stored-options loader with libFuzzer under ASan for a bounded
# time (seconds, default 60), starting from the checked-in seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake --preset fuzz
cmake --build --preset fuzz --target options_load_fuzzer
corpus=build/fuzz/options-corpus
mkdir -p "$corpus"
build/fuzz/options/fuzz/options_load_fuzzer -max_total_time="$seconds" -max_len=32768 \
  -print_final_stats=1 "$corpus" options/fuzz/corpus
