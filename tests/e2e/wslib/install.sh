#!/usr/bin/env bash
# Installs the server libraries of the e2e WebSocket helper from the lock file into the folder
# given (again only when the lock file has changed). Runs outside the sandbox, which has no
# network.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
into=$1
if cmp -s "$here/package-lock.json" "$into/package-lock.json" && [ -d "$into/node_modules/ws" ]; then
  exit 0
fi
rm -rf "$into"
mkdir -p "$into"
cp "$here/package.json" "$here/package-lock.json" "$into/"
npm ci --prefix "$into" --no-audit --no-fund --loglevel=error
echo "installed the e2e WebSocket helper's libraries into $into"
