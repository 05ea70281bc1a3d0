#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing HX Vantel need.
# Does nothing when they are all present; uses sudo when not run as root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libjavascriptcoregtk-4.1-dev libsoup-3.0-dev
  liburiparser-dev libicu-dev nlohmann-json3-dev libplist-dev libssl-dev openssl
  libgtest-dev libgmock-dev clang libclang-rt-dev
  python3 xvfb xauth dbus dbus-x11 xdotool x11-utils imagemagick fonts-dejavu-core
  iproute2 util-linux procps curl libglib2.0-bin dbus-bin bubblewrap xdg-dbus-proxy
  clang-format pyflakes3
  librsvg2-bin file dpkg-dev lintian desktop-file-utils appstream
  python3-gi
)

# The style check installs its JavaScript linter with npm; machines that come with Node.js keep it.
command -v npm >/dev/null || packages+=(nodejs npm)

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
