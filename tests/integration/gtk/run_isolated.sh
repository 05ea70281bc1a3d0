#!/usr/bin/env bash
# Runs one test program with a temporary HOME (and XDG folders inside it), on a display of its
# own (xvfb-run -a) and with a D-Bus session of its own; removes the HOME afterwards.
set -uo pipefail
home="$(mktemp -d "${TMPDIR:-/tmp}/vantel-home.XXXXXX")"
trap 'rm -rf "$home"' EXIT
export HOME="$home"
export XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" XDG_DATA_HOME="$home/.local/share" \
       XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$home/.run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
# No accessibility bus and no dconf, as in the end-to-end tests: neither is part of what is tested,
# and a bus service started as a test ends can outlive the session, holding CTest's output open
# until the test times out.
export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1200x24" "$@"
