#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang (libFuzzer, ASan, UBSan) into build-fuzz/ and runs
# each on its corpus for a bounded time with a fixed seed, several at once.
#   scripts/fuzz.sh [seconds per target] [targets at once] [target names...]
# Defaults: 20 s each, as many at once as there are cores. A finding fails the run; the input
# that caused it is printed and kept under build-fuzz/findings/. New inputs the fuzzer finds
# collect in build-fuzz/corpus/ (kept between runs); add the interesting ones to fuzz/corpus/.
# The long local run: scripts/fuzz.sh 600 5
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-20}"
jobs="${2:-$(nproc)}"
shift $(($# < 2 ? $# : 2))
build="$top/build-fuzz"

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# Only the subsystems the targets need; the HTTP sources they test are compiled into them.
CC=clang-14 CXX=clang++-14 cmake -S "$top" -B "$build" -G Ninja -DWD_FUZZ=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DWD_ONLY=models;platform;config;log;remotes/listener;metrics;supervision;display;requests;remotes/command" \
  "${launcher[@]}" >/dev/null
cmake --build "$build" --target wd_fuzz_targets --parallel "$(nproc)"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in "$top"/fuzz/*_fuzz.cpp; do
    name="$(basename "$source" _fuzz.cpp)"
    targets+=("$name")
  done
fi

export ASAN_OPTIONS="abort_on_error=1:suppressions=$top/tests/sanitizer/asan.supp"
export LSAN_OPTIONS="suppressions=$top/tests/sanitizer/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
logs="$build/logs"
mkdir -p "$logs" "$build/findings"

run_target() {
  local name="$1"
  local work="$build/corpus/$name"
  local dict=()
  mkdir -p "$work"
  [ -f "$top/fuzz/dict/$name.dict" ] && dict=("-dict=$top/fuzz/dict/$name.dict")
  # New inputs go to the first folder; the tree's corpus is only read.
  "$build/fuzz/${name}_fuzz" -seed=1 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=16384 -print_final_stats=1 -artifact_prefix="$build/findings/$name-" "${dict[@]}" \
    "$work" "$top/fuzz/corpus/$name" >"$logs/$name.log" 2>&1
}

failed=()
declare -A pids
for name in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do
    wait -n || true
  done
  rm -f "$build/findings/$name-"*
  run_target "$name" &
  pids[$name]=$!
done

for name in "${targets[@]}"; do
  status=0
  wait "${pids[$name]}" || status=$?
  executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$name.log" | tail -1)"
  if ((status == 0)); then
    echo "fuzz $name: ${executions:-?} executions in ${seconds} s, no finding"
    continue
  fi
  failed+=("$name")
  echo "fuzz $name: FINDING (exit status $status)"
  # From the first report line (a property, a sanitizer, a leak, a time-out) on.
  sed -n '/Property does not hold\|^==[0-9]*==\|runtime error\|ERROR: libFuzzer/,$p' "$logs/$name.log" |
    grep -v '^MS:\|^stat::' | head -60
  for input in "$build/findings/$name-"*; do
    [ -f "$input" ] || continue
    echo "reproducer $input ($(wc -c <"$input") bytes; run: $build/fuzz/${name}_fuzz $input):"
    od -A x -t x1z -v "$input" | head -64
  done
done

if ((${#failed[@]})); then
  echo "fuzz: findings in ${failed[*]}"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, no finding"
