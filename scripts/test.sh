#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the native tests,
# the desktop and end-to-end tests, then the native tests again under ASan and UBSan, and
# finally replays every fuzz driver over its seed corpus and kept reproducers.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup.sh

# Object files are shared with earlier builds of any checkout when ccache is there.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"

jobs="$(nproc)"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --preset asan -j "$jobs"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
ctest --preset fuzz -j "$jobs"
