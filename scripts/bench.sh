#!/usr/bin/env bash
# Builds the benchmarks (preset "default") and runs them all: the C++ ones,
# then real programs with and without the sockets module
# (bench/winsock/programs_bench.py, about 3 minutes). The 60-second CPU
# measurements of idle loops are left out unless LUMARKIN_LONG_BENCH=1.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)"
export QT_QPA_PLATFORM=offscreen
filter=()
if [[ ${LUMARKIN_LONG_BENCH:-0} != 1 ]]; then
  filter=('--benchmark_filter=-.*(Idle|Cpu|CPU).*')
fi
for bench in build/default/bench/bin/*_bench; do
  echo "== $(basename "$bench")"
  "$bench" "${filter[@]}"
done
echo "== programs_bench.py"
python3 bench/winsock/programs_bench.py --bin build/default/bin
