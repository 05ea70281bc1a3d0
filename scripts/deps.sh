#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing HX Vantel need.
#
#   scripts/deps.sh          everything: the build, the tests, the style check and fuzzing
#   scripts/deps.sh --demo   only what scripts/run-demo.sh needs: the build, its package, the demo
#                            console and the private display it runs on
#
# Does nothing when they are all present; uses sudo when not run as root.
set -euo pipefail

# The build of the application and its Debian package.
packages=(
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
  liburiparser-dev libicu-dev nlohmann-json3-dev libplist-dev libssl-dev
  librsvg2-bin file dpkg-dev
)
# The demo console, the sandbox and private desktop it runs in, and the web process's sandbox.
packages+=(
  python3 openssl iproute2 util-linux procps
  xvfb xauth dbus dbus-bin x11-utils xdotool imagemagick fonts-dejavu-core
  bubblewrap xdg-dbus-proxy
)

if [ "${1:-}" != "--demo" ]; then
  # The tests, the style check and fuzzing.
  packages+=(
    git libjavascriptcoregtk-4.1-dev libgtest-dev libgmock-dev clang libclang-rt-dev
    dbus-x11 curl libglib2.0-bin clang-format pyflakes3 lintian desktop-file-utils appstream python3-gi
  )
  # The style check installs its JavaScript linter with npm; machines that come with Node.js keep it.
  command -v npm >/dev/null || packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
