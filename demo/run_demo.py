#!/usr/bin/env python3
"""Runs the application on the demo console; called by scripts/run-demo.sh inside the sandbox.

With --display the application opens on that X display and runs until it is quit.
Without it, it runs on a private Xvfb display: once the console page has loaded, a
screenshot is written to --screenshot and the application is quit.
"""

import argparse
import shutil
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests/e2e"))
import harness  # noqa: E402
import updates  # noqa: E402

SETTLE_SECONDS = 3.0
RUNNING_VERSION = "0.1"
LOAD_TIMEOUT = 90.0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bundle", type=Path, required=True)
    parser.add_argument("--work", type=Path, required=True, help="folder for the temporary HOME")
    parser.add_argument("--screenshot", type=Path, required=True)
    parser.add_argument("--display", help="X display to show the application on")
    parser.add_argument("--package", type=Path,
                        help="the Debian package cpack made of the bundle, published as the update")
    parser.add_argument("--no-update", action="store_true",
                        help="publish no update (the Update button then finds the latest version)")
    options = parser.parse_args()

    # An update the console's Update button can install: the list and a package of this bundle.
    options.work.mkdir(parents=True, exist_ok=True)
    downloads = Path(tempfile.mkdtemp(prefix="downloads-", dir=options.work))
    info = {"VantelDoor": harness.DOOR}
    if options.package and not options.no_update:
        # The running copy claims an older version, so that the package of this build is its update.
        info["CFBundleShortVersionString"] = RUNNING_VERSION
    env = harness.Environment(bundle=options.bundle, info=info,
                              display=options.display, parent=options.work, downloads=downloads)
    try:
        if not options.no_update:
            if options.package:
                offered = updates.publish_file(downloads, options.package)
                print(f"demo: the running copy says it is version {RUNNING_VERSION}; {options.package.name} "
                      f"(version {offered.version}) is published at {harness.DOOR}{updates.LIST_PATH}", flush=True)
            else:
                # A Debian package of this very bundle, claiming a newer version.
                offered = updates.publish_deb(downloads, options.bundle)
                print(f"demo: version {offered.version} is published at {harness.DOOR}{updates.LIST_PATH}",
                      flush=True)
        env.start()
        env.register_scheme()  # the page's "Open in HX Vantel" links come back to the application
        print(f"demo: temporary HOME {env.home} (removed at the end)", flush=True)
        print(f"demo: console at {harness.DOOR}/app, display {env.display}", flush=True)
        app = env.launch(echo=True)
        if options.display:
            print("demo: quit the application (Ctrl+Q) to end the demo", flush=True)
            status = app.wait_exit(timeout=None)
        else:
            env.wait_for_request("/app", timeout=LOAD_TIMEOUT)
            env.wait_for_request("/static/console.js", timeout=LOAD_TIMEOUT)
            time.sleep(SETTLE_SECONDS)  # let the page render before the picture
            options.screenshot.parent.mkdir(parents=True, exist_ok=True)
            env.screenshot(options.screenshot)
            print(f"demo: screenshot of the console window: {options.screenshot.resolve()}", flush=True)
            status = app.quit()
        print(f"demo: the application exited with status {status}", flush=True)
        return 0 if status == 0 else 1
    except (harness.WaitTimeout, RuntimeError, OSError) as error:
        print(f"demo: {error}", file=sys.stderr)
        return 1
    finally:
        env.close()
        shutil.rmtree(downloads, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
