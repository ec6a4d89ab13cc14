#!/usr/bin/env bash
# Installs what building and running Quillmetric needs, builds the program and its front end
# (no tests, benchmarks or fuzz drivers, in build/run) and launches it. Without a display it
# runs under a virtual X server (Xvfb) so the program still starts. Once built, a launch with
# nothing new to build needs no network.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup.sh --run

# Object files are shared with earlier builds of any checkout when ccache is there.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
cmake --preset run >/dev/null
cmake --build --preset run -j "$(nproc)"

exe="$root/build/run/src/shell/quillmetric"
launch=("$exe")
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then launch=(dbus-run-session -- "${launch[@]}"); fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting Quillmetric on a virtual X server (Xvfb)." >&2
  launch=(xvfb-run -a -s "-screen 0 1600x1000x24" "${launch[@]}")
fi
exec "${launch[@]}"
