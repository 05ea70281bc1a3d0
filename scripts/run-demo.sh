#!/usr/bin/env bash
# Builds HX Vantel and runs it on the demo console (https://console.vantel.test, served
# locally with a test CA inside scripts/sandbox.sh), with a temporary HOME so the user's
# own settings are untouched. With DISPLAY set the window opens on that display and the
# demo ends when the application is quit; without it the application runs under Xvfb,
# a screenshot is taken once the console page has loaded, and the application is quit.
# The console offers as its update the Debian package cpack makes of this very build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --demo

if [ ! -f src/platform/gtk/CMakeLists.txt ]; then
  echo "The application cannot be built yet: the Linux backend (src/platform/gtk) is not in the tree."
  exit 0
fi

build="${VANTEL_DEMO_BUILD:-build/demo}"  # the build folder can be moved, e.g. for checking this script
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTEL_BUILD_TESTS=OFF
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

bundle="$build/HX Vantel.app"
if [ ! -x "$bundle/Contents/MacOS/hx-vantel" ]; then
  echo "The application cannot be built yet: the build made no bundle at $bundle."
  exit 0
fi

# The package exactly as cpack makes it, published as it is.
rm -rf "$build/package"
(cd "$build" && cpack -G DEB -B "$PWD/package" >/dev/null)
package="$(ls "$build"/package/HX-Vantel-*.deb)"

display_args=()
if [ -n "${DISPLAY:-}" ]; then
  # A new network namespace cannot reach the X server's abstract socket; the client
  # library falls back to the socket file in /tmp/.X11-unix.
  display_args=(--display "$DISPLAY")
  export XAUTHORITY="${XAUTHORITY:-$HOME/.Xauthority}"
fi
echo "demo: temporary files under $PWD/$build/run"
exec bash scripts/sandbox.sh python3 demo/run_demo.py --bundle "$bundle" --work "$build/run" \
  --screenshot "$build/demo-screenshot.png" --package "$package" "${display_args[@]}"
