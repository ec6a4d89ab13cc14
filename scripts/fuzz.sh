#!/usr/bin/env bash
# Fuzzes every driver under fuzz/ for SECONDS each (default 60), one after the other, starting
# from its seed corpus and kept reproducers. New interesting inputs go to build/fuzz/corpus/<name>/;
# a crashing input is written to build/fuzz/crashes/ (copy it to fuzz/reproducers/<name>/ to keep it).
#   scripts/fuzz.sh [SECONDS] [NAME...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
seconds="${1:-60}"
shift || true

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j 4

names=("$@")
if [ "${#names[@]}" -eq 0 ]; then
  for f in fuzz/*_fuzz.cpp; do
    n="$(basename "$f" .cpp)"
    names+=("${n%_fuzz}")
  done
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p build/fuzz/crashes
status=0
for n in "${names[@]}"; do
  work="build/fuzz/corpus/$n"
  mkdir -p "$work"
  inputs=("$work")
  for d in "fuzz/corpus/$n" "fuzz/reproducers/$n"; do
    [ -d "$d" ] && inputs+=("$d")
  done
  echo "fuzz: $n for ${seconds}s"
  if ! "build/fuzz/fuzz/${n}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -artifact_prefix="build/fuzz/crashes/${n}-" -print_final_stats=1 "${inputs[@]}"; then
    echo "fuzz: $n failed; see build/fuzz/crashes/" >&2
    status=1
  fi
done
exit "$status"
