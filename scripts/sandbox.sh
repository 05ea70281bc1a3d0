#!/usr/bin/env bash
# Runs a command in a private network, mount and process namespace where the demo hosts
# console.vantel.test and other.vantel.test resolve to 127.0.0.1 and a throw-away test CA
# is trusted system-wide:
#
#   scripts/sandbox.sh CMD [ARG...]
#
# Inside: only loopback (plus 192.0.2.1/32 on lo, which nothing sends to: glibc's address
# check refuses host-name lookups when loopback is the only configured address), a hosts
# file and a CA bundle (the system's plus the test CA) bind-mounted over /etc/hosts and
# /etc/ssl/certs/ca-certificates.crt, a private /tmp/.X11-unix, and VANTEL_SANDBOX naming a folder with ca.pem,
# server.pem and server.key for the demo server. Nothing changes outside; every process
# left in the sandbox is killed when CMD ends. Works as root and, through a user
# namespace, as any other user. Exits with CMD's status.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
system_bundle=/etc/ssl/certs/ca-certificates.crt

# Runs a command, passes stop requests on to it and exits with its status.
run_forwarding() {
  "$@" <&0 &
  local child=$! status=0
  trap 'kill -TERM "$child" 2>/dev/null' TERM INT HUP
  while :; do
    wait "$child" && status=0 || status=$?
    kill -0 "$child" 2>/dev/null || break
  done
  exit "$status"
}

if [ "${1:-}" = "--inside" ]; then
  # Second stage, already in the new namespaces.
  shift
  dir="$1"; shift
  ip link set lo up
  ip addr add 192.0.2.1/32 dev lo
  mount --bind "$dir/hosts" /etc/hosts
  mount --bind "$dir/ca-bundle.crt" "$system_bundle"
  # X sockets of its own: an X server started here (each sandbox's Xvfb takes the first free
  # display number) keeps its socket file to itself, since a web process in WebKit's sandbox
  # has a network namespace of its own and reaches the display only through that file. The
  # sockets of the displays outside stay reachable (the demo can show its window there).
  mkdir -p "$dir/x11-outside"
  [ -d /tmp/.X11-unix ] && mount --bind /tmp/.X11-unix "$dir/x11-outside"
  mkdir -p -m 1777 /tmp/.X11-unix
  mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
  for socket in "$dir"/x11-outside/X*; do
    [ -S "$socket" ] || continue
    touch "/tmp/.X11-unix/${socket##*/}"
    # Gone meanwhile (a server outside ended): nothing to keep.
    mount --bind "$socket" "/tmp/.X11-unix/${socket##*/}" 2>/dev/null || rm -f "/tmp/.X11-unix/${socket##*/}"
  done
  export VANTEL_SANDBOX="$dir"
  # As the namespace's first process this shell reaps orphans.
  run_forwarding "$@"
fi

if [ $# -eq 0 ]; then
  echo "usage: scripts/sandbox.sh CMD [ARG...]" >&2
  exit 2
fi
for tool in unshare ip mount openssl python3; do
  command -v "$tool" >/dev/null || { echo "sandbox: $tool is missing (run scripts/deps.sh)" >&2; exit 1; }
done

dir="$(mktemp -d "${TMPDIR:-/tmp}/vantel-sandbox.XXXXXX")"
trap 'rm -rf "$dir"' EXIT
python3 "$here/../demo/make_test_ca.py" "$dir"
cat >"$dir/hosts" <<'EOF'
127.0.0.1 localhost
::1 localhost
127.0.0.1 console.vantel.test
127.0.0.1 other.vantel.test
EOF
{ cat "$system_bundle"; echo; cat "$dir/ca.pem"; } >"$dir/ca-bundle.crt"
chmod 0644 "$dir/hosts" "$dir/ca-bundle.crt"

if [ "$(id -u)" -eq 0 ]; then userns=(); else userns=(--map-root-user); fi
# A new mount namespace gets private propagation, so the bind mounts stay inside. When
# unshare ends, its child and with it every process of the namespace is killed.
run_forwarding unshare "${userns[@]}" --mount --net --pid --fork --kill-child --mount-proc \
  bash "$here/sandbox.sh" --inside "$dir" "$@"
