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

    def test_caches_of_the_last_run_are_gone_before_the_first_load(self):
        env = self.environment()
        app = env.launch(["hxvantel://open?path=/app/test/cache-fill"])
        filled = env.wait_for_report("cache-fill")
        self.assertNotIn("error", filled)
        # The fixture: within a run the response comes from the cache, the store holds its entry.
        self.assertEqual((filled["first"], filled["again"], filled["names"]),
                         ("served 1\n", "served 1\n", ["vantel-test"]))
        # The engine writes its disk cache a moment later; a quit before that would keep nothing.
        kept = env.cache_home / "HX Vantel/WebKit/WebKitCache"
        harness.wait_until(lambda: list(kept.rglob("Resource/*")), 10, "the response in the disk cache")
        self.assertEqual(app.quit(), 0)

        # What an earlier run moved aside and did not finish deleting goes too.
        unfinished = env.cache_home / "HX Vantel/.WebKit-removing-a1b2c3/WebKitCache"
        unfinished.mkdir(parents=True)
        (unfinished / "record").write_text("old")
        app = env.launch(["hxvantel://open?path=/app/test/cache-check"])
        checked = env.wait_for_report("cache-check")
        # Local storage is not a cache: it stays.
        self.assertEqual((checked.get("body"), checked.get("names"), checked.get("kept")),
                         ("served 2\n", [], "yes"))
        def aside():
            return [p.name for p in (env.cache_home / "HX Vantel").glob(".WebKit-removing-*")]
        harness.wait_until(lambda: not aside(), 10, lambda: f"the caches moved aside to be deleted: {aside()}")
        self.assertEqual(app.quit(), 0)


if __name__ == "__main__":
    unittest.main()
