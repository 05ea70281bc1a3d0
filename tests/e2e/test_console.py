"""The application's console window against the demo console."""

import json
import stat
import unittest

import harness

MARK = "HXVantelApp/2.4.1 (mac) HXVantelBuild/3f9a2c1d"


class ConsoleWindowTest(harness.TestCase):
    def environment(self, **info):
        return super().environment(info={"VantelDoor": harness.DOOR, "CFBundleName": "HX Vantel",
                                         "CFBundleShortVersionString": "2.4.1",
                                         "VantelCommit": " 3F9A2C1D\n", **info})

    def test_start_page_is_loaded_with_the_mark_and_quit_by_keyboard(self):
        env = self.environment()
        app = env.launch()
        request = env.wait_for_request("/app")
        self.assertTrue(request["user_agent"].endswith(" " + MARK), request["user_agent"])
        app.wait_for_window("HX Vantel")
        self.assertEqual(app.quit(), 0)
        # Nothing of the application outlives it: not its web processes, not its helper.
        def left():
            return env.processes_running("hx-vantel", "WebKit", "vantel_helper.py")
        harness.wait_until(lambda: not left(), 10, lambda: f"the application's processes to end: {left()}")

    def test_settings_are_healed_before_the_helper_reads_them(self):
        env = self.environment()
        settings = env.settings_file()
        settings.parent.mkdir(parents=True)
        settings.write_text(json.dumps({"door": "https://old.example/console",
                                        "allowedOrigins": ["https://old.example"],
                                        "repositories": [{"name": "hx-docs", "path": "/srv/docs"}],
                                        "theme": "dark"}))
        settings.chmod(0o644)
        app = env.launch()
        healed = app.wait_for_line("set this computer's settings to ")
        self.assertEqual(healed, "set this computer's settings to https://console.vantel.test")
        self.assertEqual(json.loads(settings.read_text()), {
            "door": harness.DOOR, "allowedOrigins": [harness.DOOR],
            "repositories": [{"name": "hx-docs", "path": "/srv/docs"}], "theme": "dark"})
        self.assertEqual(stat.S_IMODE(settings.stat().st_mode), 0o600)
        started = app.wait_for_line("helper started")
        lines = app.lines()
        self.assertLess(lines.index(healed), lines.index(started))

    def test_missing_settings_file_is_created_for_the_door(self):
        env = self.environment()
        app = env.launch()
        app.wait_for_line("set this computer's settings to https://console.vantel.test")
        settings = env.settings_file()
        self.assertEqual(json.loads(settings.read_text()), {"door": harness.DOOR})
        self.assertEqual(stat.S_IMODE(settings.stat().st_mode), 0o600)


if __name__ == "__main__":
    unittest.main()
