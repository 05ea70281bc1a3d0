#!/usr/bin/env bash
# Runs one test program in a mount namespace of its own with an empty /run, so that it can play
# the systemd journal's socket (/run/systemd/journal/socket) without touching the machine's.
set -euo pipefail
if [ "${1:-}" = "--inside" ]; then
  shift
  mount -t tmpfs -o mode=0755 tmpfs /run
  exec "$@"
fi
if [ "$(id -u)" -eq 0 ]; then userns=(); else userns=(--map-root-user); fi
exec unshare "${userns[@]}" --mount --propagation private bash "${BASH_SOURCE[0]}" --inside "$@"
