#!/usr/bin/env bash
# Installs what Quillmetric needs to build, run and test on Debian 12.
# Idempotent: returns quickly when everything is already there. Works as root or through sudo.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates ccache
  libsqlite3-dev libcurl4-openssl-dev nlohmann-json3-dev libsodium-dev libssl-dev
  libhowardhinnant-date-dev libspdlog-dev libfmt-dev libcpp-httplib-dev libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev
  nodejs npm
  xvfb xauth dbus dbus-x11 x11-utils x11-apps imagemagick dunst
  chromium fonts-dejavu-core sqlite3
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# node and npm may come from elsewhere than Debian's packages; accept any working pair.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  tmp=()
  for p in "${missing[@]}"; do
    case "$p" in nodejs|npm) ;; *) tmp+=("$p");; esac
  done
  missing=("${tmp[@]+"${tmp[@]}"}")
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Front-end modules, from the committed lock file.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -f "$root/ui/package-lock.json" ]; then
  stamp="$root/ui/node_modules/.setup-stamp"
  if [ ! -f "$stamp" ] || [ "$root/ui/package-lock.json" -nt "$stamp" ]; then
    (cd "$root/ui" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$stamp"
  fi
fi
if [ -f "$root/tests/e2e/package-lock.json" ]; then
  stamp="$root/tests/e2e/node_modules/.setup-stamp"
  if [ ! -f "$stamp" ] || [ "$root/tests/e2e/package-lock.json" -nt "$stamp" ]; then
    (cd "$root/tests/e2e" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$stamp"
  fi
fi
