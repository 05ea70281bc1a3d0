"""The navigation policy in the real engine: what leaves the console window, and what never does."""

import os
import time
import unittest
from pathlib import Path

import harness


def shot(env, name):
    """A screenshot of the display, kept in VANTEL_E2E_SHOTS when that is set."""
    folder = Path(os.environ.get("VANTEL_E2E_SHOTS") or env.root)
    folder.mkdir(parents=True, exist_ok=True)
    return env.screenshot(folder / name)


class NavigationTest(harness.TestCase):
    def open_page(self, name):
        env = self.environment(info={"VantelDoor": harness.DOOR})
        app = env.launch([f"hxvantel://open?path=/app/test/{name}"])
        return env, app

    @staticmethod
    def click(env, window, x, y):
        env._xdotool("mousemove", "--window", window, str(x), str(y), "click", "1")

    @staticmethod
    def key(env, window, keys):
        # No window manager: give the window the focus, then type into it.
        env._xdotool("windowfocus", "--sync", window, "key", "--clearmodifiers", keys)

    def assert_other_host_untouched(self, env):
        self.assertEqual(env.matching_requests(host=harness.OTHER_HOST, method=None), [])

    def test_unescaped_addresses_of_another_host_load_nothing_and_only_the_users_go_to_the_system(self):
        env, app = self.open_page("navigate-unescaped")
        report = env.wait_for_report("navigate-unescaped", timeout=60)
        # The page and its frame asked by script: both stayed, and nothing went to the system.
        self.assertEqual(report["href"], f"{harness.DOOR}/app/test/navigate-unescaped")
        self.assertTrue(report["focused"])
        self.assert_other_host_untouched(env)
        self.assertEqual(env.opened_with_system(), [])

        # The user follows the link: the system gets the address the engine meant.
        window = app.wait_for_window()
        self.key(env, window, "Return")
        self.assertEqual(env.wait_opened_with_system(), f"https://{harness.OTHER_HOST}/link%7Cx")
        self.assert_other_host_untouched(env)
        self.assertEqual(env.opened_with_system(), [f"https://{harness.OTHER_HOST}/link%7Cx"])
        self.assertTrue(app.running())

    def test_a_sandboxed_frame_hands_nothing_to_the_system(self):
        env, app = self.open_page("sandboxed-frame")
        report = env.wait_for_report("sandboxed-frame", timeout=60)
        self.assertEqual(report["frame"], "tried 30")
        # Late hand-overs would come within moments of the last try.
        time.sleep(1)
        self.assertEqual(env.opened_with_system(), [])
        self.assert_other_host_untouched(env)
        self.assertTrue(app.running())

    def test_a_sandboxed_frames_tries_during_the_users_clicks_reach_only_one_bar(self):
        env = self.environment(info={"VantelDoor": harness.DOOR})
        app = env.launch(["hxvantel://open?path=/app/test/sandboxed-frame%3Fclicks"])
        env.wait_for_report("sandboxed-frame-ready", timeout=60)
        window = app.wait_for_window()
        # Clicks on the page itself, below where the bar comes, all through the frame's tries.
        while not env.reports("sandboxed-frame"):
            self.click(env, window, 300, 400)
            time.sleep(0.1)
        time.sleep(1)
        self.assertEqual(env.opened_with_system(), [])
        self.assert_other_host_untouched(env)
        offered = [line for line in app.lines() if line.startswith("navigation offered: ")]
        self.assertTrue(offered)
        self.assertTrue(all(line.startswith(f"navigation offered: https://{harness.OTHER_HOST}/") for line in offered),
                        offered)
        self.assertIn("navigation cancelled: smb://other.vantel.test/share", app.lines())
        shot(env, "navigation-spray-bar.png")

    def test_a_link_the_user_follows_inside_a_console_frame_goes_to_the_system(self):
        env, app = self.open_page("frame-link")
        env.wait_for_report("frame-link", timeout=60)
        window = app.wait_for_window()
        # The frame fills the view: a click in the window's middle lands on its link.
        self.click(env, window, 300, 300)
        env.wait_for_report("frame-link-followed")
        self.assertEqual(env.wait_opened_with_system(), f"https://{harness.OTHER_HOST}/from-frame")
        time.sleep(1)
        self.assertEqual(env.opened_with_system(), [f"https://{harness.OTHER_HOST}/from-frame"])
        self.assert_other_host_untouched(env)

    def test_a_page_without_frames_sends_its_later_navigations_to_the_system(self):
        env, app = self.open_page("navigate-later")
        env.wait_for_report("navigate-later", timeout=60)
        self.assertEqual(env.opened_with_system(), [f"https://{harness.OTHER_HOST}/after-fetch",
                                                    f"https://{harness.OTHER_HOST}/after-timer"])
        self.assert_other_host_untouched(env)

    def test_with_a_frame_present_the_same_navigations_are_offered_on_the_bar(self):
        env, app = self.open_page("navigate-later%3Fframe")
        self.assertTrue(env.wait_for_report("navigate-later", timeout=60)["framed"])
        app.wait_for_line(f"navigation offered: https://{harness.OTHER_HOST}/after-timer")
        self.assertIn(f"navigation offered: https://{harness.OTHER_HOST}/after-fetch", app.lines())
        window = app.wait_for_window()
        time.sleep(0.5)
        shot(env, "navigation-bar.png")
        self.assertEqual(env.opened_with_system(), [])

        # "Open" hands over the latest offer, once.
        self.key(env, window, "alt+o")
        self.assertEqual(env.wait_opened_with_system(), f"https://{harness.OTHER_HOST}/after-timer")
        self.key(env, window, "alt+o")

        # A key the page turns into a navigation is offered too; "Dismiss" hands nothing over.
        self.key(env, window, "n")
        app.wait_for_line(f"navigation offered: https://{harness.OTHER_HOST}/after-key")
        # The bar's buttons take their keys once it is on screen.
        time.sleep(0.5)
        self.key(env, window, "alt+d")
        time.sleep(0.5)
        shot(env, "navigation-dismissed.png")
        self.key(env, window, "alt+o")
        time.sleep(1)
        self.assertEqual(env.opened_with_system(), [f"https://{harness.OTHER_HOST}/after-timer"])
        self.assert_other_host_untouched(env)
        self.assertTrue(app.running())

    def test_clicks_the_console_hands_on_to_frames_reach_at_most_the_bar(self):
        env, app = self.open_page("frame-clicks")
        env.wait_for_report("frame-clicks", timeout=60)
        window = app.wait_for_window()
        # The upper half is the console's button, the lower half the script-less frame's link.
        self.click(env, window, 300, 150)
        env.wait_for_report("frame-clicks-done")
        self.click(env, window, 300, 700)
        time.sleep(1.5)
        self.assertEqual(env.opened_with_system(), [])
        self.assert_other_host_untouched(env)
        offered = sorted(line for line in app.lines() if line.startswith("navigation offered: "))
        self.assertEqual(offered, [f"navigation offered: https://{harness.OTHER_HOST}/posted",
                                   f"navigation offered: https://{harness.OTHER_HOST}/src-set"], app.lines())
        for address in ("smb://other.vantel.test/posted", "ssh://other.vantel.test/src-set",
                        "smb://other.vantel.test/inert"):
            self.assertIn(f"navigation cancelled: {address}", app.lines())

    def test_mail_addresses_by_script_and_by_click_reach_the_system_and_the_page_stays(self):
        env, app = self.open_page("mail-link")
        report = env.wait_for_report("mail-link", timeout=60)
        self.assertEqual(report["href"], f"{harness.DOOR}/app/test/mail-link")
        self.assertEqual(env.wait_opened_with_system(), "mailto:script@vantel.test")
        window = app.wait_for_window()
        self.click(env, window, 300, 300)
        self.assertEqual(env.wait_for_report("mail-link-clicked")["href"], f"{harness.DOOR}/app/test/mail-link")
        env.wait_opened_with_system("mailto:help@vantel.test?subject=Hello")
        self.assertEqual(env.opened_with_system(), ["mailto:script@vantel.test", "mailto:help@vantel.test?subject=Hello"])


if __name__ == "__main__":
    unittest.main()
