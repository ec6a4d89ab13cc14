#!/usr/bin/env bash
# Installs a folder's npm modules from its lock file with `npm ci`, once per change of the lock
# file: node_modules/.lock-stamp keeps the hash of the package files it was installed from, so
# later calls return at once and need no network. The set-up script and the build both come
# here, so that neither undoes the other's install.
#
#   bash scripts/npm-modules.sh FOLDER
set -euo pipefail

dir="${1:?usage: $0 FOLDER}"
[ -f "$dir/package-lock.json" ] || exit 0
stamp="$dir/node_modules/.lock-stamp"
want="$(cd "$dir" && sha256sum package.json package-lock.json)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then exit 0; fi

(cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
printf '%s\n' "$want" > "$stamp"
