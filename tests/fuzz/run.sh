#!/bin/sh
# Builds the fuzz preset and runs every libFuzzer target for a bounded time from its seed corpus.
# Fails on any crash, sanitizer report, broken property or hang; the input that did it is kept in
# build-fuzz/fuzz-artifacts/. New inputs found go to build-fuzz/fuzz-corpus/, never into the seeds.
# FUZZ_SECONDS sets the time per target (default 20); other arguments go to every target.
set -e
cd "$(dirname "$0")/../.."
seconds=${FUZZ_SECONDS:-20}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

build=build-fuzz
mkdir -p "$build/fuzz-artifacts"
passed=0
failed=0
for source in tests/fuzz/*_fuzz.cpp; do
  target=$(basename "$source" .cpp)
  name=${target%_fuzz}
  corpus="$build/fuzz-corpus/$name"
  log="$build/fuzz-artifacts/$name.log"
  mkdir -p "$corpus"
  if "$build/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
       -artifact_prefix="$build/fuzz-artifacts/$name-" "$@" "$corpus" "tests/fuzz/corpus/$name" >"$log" 2>&1; then
    echo "fuzz $name: $(grep -o 'Done [0-9]* runs' "$log" | tail -1)"
    passed=$((passed + 1))
  else
    echo "=== fuzz $name failed; last lines of $log:"
    tail -n 60 "$log"
    failed=$((failed + 1))
  fi
done
if [ "$failed" -eq 0 ]; then
  echo "fuzz: all $passed targets ran clean for ${seconds}s each"
else
  echo "fuzz: $failed of $((passed + failed)) targets failed"
  exit 1
fi
