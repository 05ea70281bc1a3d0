"""What the console window shows when the console cannot be loaded, and while it loads."""

import os
import shutil
import subprocess
import time
import unittest
from pathlib import Path

import harness

NAME = "HX Vantel"
# Screenshots are kept here when the variable names a folder (for looking at them).
SHOTS = os.environ.get("VANTEL_E2E_SHOTS")


def grey_levels(png: Path, middle: bool = False) -> tuple[float, float]:
    """The mean brightness of a screenshot (or of its middle, where the error page's text is),
    0 (black) to 1 (white), and its spread."""
    crop = ["-crop", "600x300+420+300"] if middle else []
    result = subprocess.run(["convert", str(png), *crop, "-colorspace", "Gray", "-format",
                             "%[fx:mean] %[fx:standard_deviation]", "info:"],
                            capture_output=True, text=True, check=True)
    mean, spread = result.stdout.split()
    return float(mean), float(spread)


def bar_of(png: Path) -> bytes:
    """The pixels of the strip below the menu bar where the progress bar runs."""
    return subprocess.run(["convert", str(png), "-crop", "1440x12+0+24", "gray:-"],
                          capture_output=True, check=True).stdout


def brightness(png: Path) -> float:
    return grey_levels(png)[0]


class FailureTest(harness.TestCase):
    def environment(self, door=harness.DOOR, **kwargs):
        return super().environment(info={"VantelDoor": door, "CFBundleName": NAME}, **kwargs)

    def shot(self, env, name: str, painted: bool = True) -> Path:
        """A screenshot of the display; with painted, once the window shows more than a plain
        background (a new web process paints its first page only after a while)."""
        path = env.root / f"{name}.png"
        def taken():
            env.screenshot(path)
            return not painted or grey_levels(path, middle=True)[1] > 0.04
        harness.wait_until(taken, 30, f"{name}: the window to show a page")
        if SHOTS:
            Path(SHOTS).mkdir(parents=True, exist_ok=True)
            shutil.copy(path, Path(SHOTS) / path.name)
        return path

    @staticmethod
    def try_again(env, app, expected: str):
        """Presses Enter on the error page's focused "Try again" until the application writes
        one more line starting with expected (the page may still be on its way when the first
        key comes)."""
        def count():
            return sum(1 for line in app.lines() if line.startswith(expected))
        before = count()
        window = app.wait_for_window()
        for _ in range(10):
            env._xdotool("windowfocus", "--sync", window, "key", "--clearmodifiers", "Return")
            try:
                return harness.wait_until(lambda: count() > before, 2, expected)
            except harness.WaitTimeout:
                continue
        return harness.wait_until(lambda: count() > before, 1, f"{expected}; the application wrote: {app.lines()}")

    def test_error_page_for_each_failure_in_light_and_dark(self):
        # door, link path, the address the page and the log name
        cases = {
            "refused": ("https://console.vantel.test:4443", None, "https://console.vantel.test:4443/app"),
            "unknown-host": ("https://nowhere.vantel.test", None, "https://nowhere.vantel.test/app"),
            "bad-certificate": ("https://localhost", None, "https://localhost/app"),
            "server-error": (harness.DOOR, "/__status/503/app%3Fsecret%3Dxyz", f"{harness.DOOR}/__status/503/app"),
        }
        for name, (door, path, shown) in cases.items():
            # One environment at a time: each has the console's port.
            with self.subTest(name), harness.Environment(info={"VantelDoor": door, "CFBundleName": NAME}) as env:
                seen = {}
                for theme, toolkit in (("light", {}), ("dark", {"GTK_THEME": "Adwaita:dark"})):
                    args = [f"hxvantel://open?path={path}"] if path else []
                    app = env.launch(args, extra_env=toolkit)
                    line = app.wait_for_line("console page not loaded: ")
                    # The address is named without its query.
                    self.assertTrue(line.startswith(f"console page not loaded: {shown}: "), line)
                    self.assertNotIn("secret", line)
                    seen[theme] = brightness(self.shot(env, f"error-{name}-{theme}"))
                    self.assertEqual(app.quit(), 0)
                self.assertGreater(seen["light"], 0.7, seen)
                self.assertLess(seen["dark"], 0.3, seen)
                if name == "bad-certificate":
                    # The page and the log say what was wrong with it.
                    self.assertIn("certificate is not trusted: it was made out to another name", line)
                    # No way past the certificate: nothing ever reached a server by that name.
                    self.assertEqual(env.matching_requests(host="localhost"), [])

    def test_the_error_page_and_its_title_name_the_bundle(self):
        env = super().environment(info={"VantelDoor": harness.DOOR, "CFBundleName": "HX Vantel Beta"})
        env.stop_console()
        app = env.launch()
        app.wait_for_line(f"console page not loaded: {harness.DOOR}/app: ")
        # The page's title and the bundle's name; the page itself says "HX Vantel Beta tries again".
        harness.wait_until(lambda: "The console is not answering \u2014 HX Vantel Beta" in app.window_titles(), 20,
                           lambda: f"the error page's title; titles: {app.window_titles()}")
        self.shot(env, "error-named-beta")
        self.assertEqual(app.quit(), 0)

    def test_try_again_loads_the_console_once_it_is_back(self):
        env = self.environment()
        env.stop_console()
        app = env.launch()
        app.wait_for_line(f"console page not loaded: {harness.DOOR}/app: ")
        self.shot(env, "try-again-before")
        env.start_console()
        # Through "Try again", not the automatic attempt.
        self.try_again(env, app, f"trying the console again: {harness.DOOR}/app")
        env.wait_for_request("/app", timeout=90)
        app.wait_for_line("helper handed to the page")
        self.shot(env, "try-again-after")
        self.assertEqual(app.quit(), 0)

    def test_the_error_page_tries_again_by_itself(self):
        env = self.environment()
        env.stop_console()
        app = env.launch()
        app.wait_for_line(f"console page not loaded: {harness.DOOR}/app: ")
        env.start_console()
        # The first automatic attempt comes 5 seconds after the failure.
        app.wait_for_line(f"trying the console again by itself: {harness.DOOR}/app", timeout=30)
        env.wait_for_request("/app")
        self.assertEqual(app.quit(), 0)

    def test_the_error_page_reached_from_another_port_shows_and_retries_the_console(self):
        env = self.environment()
        app = env.launch(["hxvantel://open?path=/app/test/navigate-port"])
        app.wait_for_line(f"console page not loaded: {harness.DOOR}/app: ", timeout=60)
        self.shot(env, "error-from-another-port")
        # The first automatic attempt comes 5 seconds after the failure, to the console.
        app.wait_for_line(f"trying the console again by itself: {harness.DOOR}/app", timeout=30)
        harness.wait_until(lambda: env.matching_requests("/app"), 30,
                           lambda: f"GET /app; the application wrote: {app.lines()}")
        self.assertFalse([line for line in app.lines() if "8443" in line or "Call-this" in line], app.lines())
        self.assertEqual(app.quit(), 0)

    def test_slow_first_load_shows_progress_and_is_requested_once(self):
        env = self.environment()
        path = "/__slow/6/app/test/helper-seen"
        app = env.launch([f"hxvantel://open?path={path}"])
        # The helper is handed over while the page is still on its way.
        app.wait_for_line("helper handed to the page")
        self.assertFalse(env.matching_requests(path))
        harness.wait_until(lambda: f"{NAME} \u2014 Loading\u2026" in app.window_titles(), 10,
                           lambda: f"the loading title; titles: {app.window_titles()}")
        # Until the server answers, the bar runs to and fro: two looks at it differ.
        first = self.shot(env, "slow-first-load-progress", painted=False)
        time.sleep(0.3)
        second = self.shot(env, "slow-first-load-progress-later", painted=False)
        self.assertNotEqual(bar_of(first), bar_of(second), "the progress bar stands still")
        report = env.wait_for_report("helper-seen", timeout=30)
        # The document that came got the hand-over and the relay without a second load.
        self.assertIsNotNone(report["port"])
        # The page's own title, then the application's.
        harness.wait_until(lambda: f"Helper seen \u2014 {NAME}" in app.window_titles(), 10,
                           lambda: f"the page's title without 'Loading'; titles: {app.window_titles()}")
        time.sleep(1)
        self.assertEqual(len(env.matching_requests(path)), 1)
        self.assertEqual(app.quit(), 0)


if __name__ == "__main__":
    unittest.main()
