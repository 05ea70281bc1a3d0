"""The settings file as the application meets it at launch: a damaged file is kept aside, a
path that cannot be read is left alone, and neither stops the console from opening."""

import json
import os
import re
import unittest

import harness

MOVED = re.compile(r"^moved the damaged settings file aside to (.+) \(it is not a JSON object\)$")


class SettingsFileTest(harness.TestCase):
    def environment(self):
        return super().environment(info={"VantelDoor": harness.DOOR})

    def test_a_hand_edited_file_with_a_trailing_comma_is_kept_beside_the_healed_one(self):
        env = self.environment()
        settings = env.settings_file()
        settings.parent.mkdir(parents=True)
        edited = ('{"door": "https://console.vantel.test", "theme": "dark", '
                  '"big": 123456789012345678901234567890,\n}\n')
        settings.write_text(edited)
        app = env.launch()
        moved = MOVED.match(app.wait_for_line("moved the damaged settings file aside to "))
        self.assertIsNotNone(moved, app.lines())
        aside = moved.group(1)
        self.assertRegex(aside, re.escape(str(settings)) + r"\.damaged-\d{8}T\d{6}Z$")
        self.assertEqual(open(aside).read(), edited)
        app.wait_for_line("set this computer's settings to https://console.vantel.test")
        self.assertEqual(json.loads(settings.read_text()), {"door": harness.DOOR})
        app.wait_for_line("helper started")
        env.wait_for_request("/app")
        self.assertEqual(app.quit(), 0)

    def test_a_named_pipe_at_the_settings_path_neither_blocks_nor_is_replaced(self):
        env = self.environment()
        settings = env.settings_file()
        settings.parent.mkdir(parents=True)
        os.mkfifo(settings)
        app = env.launch()
        line = app.wait_for_line("can't read the settings file ")
        self.assertEqual(line, f"can't read the settings file {settings} (it is a named pipe); "
                               "leaving it alone and going on without settings")
        env.wait_for_request("/app")
        app.wait_for_window("HX Vantel")
        self.assertFalse([l for l in app.lines() if l.startswith("set this computer's settings")])
        self.assertTrue(settings.is_fifo())
        self.assertEqual(sorted(p.name for p in settings.parent.iterdir()), ["local-settings.json"])
        self.assertEqual(app.quit(), 0)


if __name__ == "__main__":
    unittest.main()
