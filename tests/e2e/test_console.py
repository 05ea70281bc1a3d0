"""The application's console window against the demo console."""

import json
import os
import stat
import unittest
from pathlib import Path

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
        harness.wait_until(lambda: not self.application_processes(env), 10,
                           lambda: f"the application's processes to end: {self.application_processes(env)}")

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
        healed = app.wait_for_line("set this Mac's settings to ")
        self.assertEqual(healed, "set this Mac's settings to https://console.vantel.test")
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
        app.wait_for_line("set this Mac's settings to https://console.vantel.test")
        settings = env.settings_file()
        self.assertEqual(json.loads(settings.read_text()), {"door": harness.DOOR})
        self.assertEqual(stat.S_IMODE(settings.stat().st_mode), 0o600)

    @staticmethod
    def application_processes(env):
        """Live processes of this environment that belong to the application: its executable,
        the web engine's processes and the helper."""
        found = []
        for pid in env.leftover_processes():
            try:
                command = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode()
            except OSError:
                continue
            if any(word in command for word in ("hx-vantel", "WebKit", "vantel_helper")):
                found.append(command)
        return found

    def test_pages_see_the_door_origin_and_the_mark(self):
        env = self.environment()
        env.launch(["hxvantel://open?path=/app/test/report"])
        report = env.wait_for_report("report")
        self.assertEqual(report["origin"], harness.DOOR)
        self.assertTrue(report["userAgent"].endswith(" " + MARK), report["userAgent"])
        self.assertTrue(report["topFrame"])

    def test_frame_of_another_host_goes_to_the_system_and_not_the_page(self):
        env = self.environment()
        env.launch(["hxvantel://open?path=/app/test/iframe-other"])
        env.wait_for_report("iframe-other")
        self.assertEqual(env.wait_opened_with_system(), f"https://{harness.OTHER_HOST}/framed")
        self.assertEqual(env.matching_requests(host=harness.OTHER_HOST, method=None), [])

    def test_navigation_to_another_host_goes_to_the_system(self):
        env = self.environment()
        env.launch(["hxvantel://open?path=/app/test/navigate-other"])
        env.wait_for_report("navigate-other")
        self.assertEqual(env.wait_opened_with_system(), f"https://{harness.OTHER_HOST}/navigated")
        self.assertEqual(env.matching_requests(host=harness.OTHER_HOST, method=None), [])

    def test_second_launch_hands_its_link_to_the_first(self):
        env = self.environment()
        first = env.launch()
        env.wait_for_request("/app")
        second = env.launch(["hxvantel://open?path=/app/test/report"])
        self.assertEqual(second.wait_exit(), 0)
        self.assertEqual(env.wait_for_report("report")["origin"], harness.DOOR)
        self.assertTrue(first.running())


if __name__ == "__main__":
    unittest.main()
