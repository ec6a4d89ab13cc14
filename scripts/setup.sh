#!/usr/bin/env bash
# Installs what Quillmetric needs on Debian 12, then the front end's npm modules.
#
#   bash scripts/setup.sh         everything: building, running and testing
#   bash scripts/setup.sh --run   only what building and running the program needs
#
# Idempotent: returns quickly when everything is already there, without using the network.
# Works as root or through sudo.
set -euo pipefail

mode=all
case "${1:-}" in
  "") ;;
  --run) mode=run ;;
  *) echo "usage: $0 [--run]" >&2; exit 2 ;;
esac

# Building and running the program.
RUN_PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates ccache
  libsqlite3-dev libcurl4-openssl-dev nlohmann-json3-dev libsodium-dev libssl-dev
  libhowardhinnant-date-dev libspdlog-dev libfmt-dev libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  nodejs npm
  xvfb xauth dbus
)
# Only the tests, benchmarks and fuzz drivers.
TEST_PACKAGES=(
  libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev
  dbus-x11 x11-utils x11-apps imagemagick dunst
  chromium fonts-dejavu-core sqlite3
)

PACKAGES=("${RUN_PACKAGES[@]}")
if [ "$mode" = all ]; then PACKAGES+=("${TEST_PACKAGES[@]}"); fi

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
  for p in "${missing[@]+"${missing[@]}"}"; do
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

# Front-end modules, from the committed lock files; the end-to-end tests' own only for tests.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/npm-modules.sh" "$root/ui"
if [ "$mode" = all ]; then bash "$root/scripts/npm-modules.sh" "$root/tests/e2e"; fi
