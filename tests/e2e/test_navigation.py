"""The navigation policy in the real engine: what leaves the console window, and what never does."""

import time
import unittest

import harness


class NavigationTest(harness.TestCase):
    def open_page(self, name):
        env = self.environment(info={"VantelDoor": harness.DOOR})
        app = env.launch([f"hxvantel://open?path=/app/test/{name}"])
        return env, app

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
        env._xdotool("windowfocus", "--sync", window, "key", "--clearmodifiers", "Return")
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

    def test_a_link_the_user_follows_inside_a_frame_goes_nowhere(self):
        env, app = self.open_page("frame-link")
        env.wait_for_report("frame-link", timeout=60)
        window = app.wait_for_window()
        # The frame fills the view: a click in the window's middle lands on its link.
        env._xdotool("mousemove", "--window", window, "300", "300", "click", "1")
        env.wait_for_report("frame-link-followed")
        time.sleep(1)
        self.assertEqual(env.opened_with_system(), [])
        self.assert_other_host_untouched(env)
        self.assertTrue(app.running())


if __name__ == "__main__":
    unittest.main()
