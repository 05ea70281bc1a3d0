#!/usr/bin/env python3
"""Runs e2e test modules of this folder; must run inside the sandbox:

    scripts/sandbox.sh python3 tests/e2e/run.py --bundle "build/HX Vantel.app" test_module [...]

--skip-without-bundle: exit 77 (CTest's skip code here) when the bundle is not built.
"""

import argparse
import sys
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
SKIPPED = 77


def main() -> int:
    parser = argparse.ArgumentParser(description="Runs e2e test modules inside the sandbox.")
    parser.add_argument("--bundle", type=Path, help="the application bundle the tests copy")
    parser.add_argument("--skip-without-bundle", action="store_true")
    parser.add_argument("modules", nargs="+", help="test module names, e.g. test_harness")
    options = parser.parse_args()

    sys.path.insert(0, str(HERE))
    import harness

    try:
        harness.sandbox_folder()
    except RuntimeError as error:
        print(f"run.py: {error}", file=sys.stderr)
        return 2
    if options.bundle is not None:
        bundle = options.bundle.resolve()
        if not (bundle / harness.EXECUTABLE).is_file():
            print(f"run.py: no application bundle at {bundle}", file=sys.stderr)
            return SKIPPED if options.skip_without_bundle else 2
        harness.BUNDLE = bundle

    suite = unittest.defaultTestLoader.loadTestsFromNames(options.modules)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
