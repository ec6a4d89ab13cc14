#!/usr/bin/env bash
# Installs what is missing, builds Quillmetric and launches it. Without a display it runs
# under a virtual X server (Xvfb) so the program still starts.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"

exe="$root/build/default/src/shell/quillmetric"
if [ ! -x "$exe" ]; then
  echo "Built the core library and its tests; the desktop program is not part of this build." >&2
  exit 0
fi
launch=("$exe")
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then launch=(dbus-run-session -- "${launch[@]}"); fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting Quillmetric on a virtual X server (Xvfb)." >&2
  launch=(xvfb-run -a -s "-screen 0 1600x1000x24" "${launch[@]}")
fi
exec "${launch[@]}"
