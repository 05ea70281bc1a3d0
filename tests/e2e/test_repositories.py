"""Where the console's repositories lie: the folder chooser, the settings file and the helper's restart."""

import json
import re
import unittest
from urllib.parse import quote

import harness

STARTED = "helper started"
HANDED = "helper handed to the page"
LISTENING = re.compile(r"^helper: listening on 127\.0\.0\.1:([0-9]+)$")


def ask_link(*names):
    """A link to the test page that asks for these repositories once the helper is handed over."""
    return "hxvantel://open?path=" + quote(f"/app/test/repositories-ask?names={','.join(names)}", safe="")


def message(name):
    return f"Where is {name} on this computer? Your work in Vantel needs it."


def snapshot(path):
    """What would show a write of the file: its bytes and its modification time."""
    return path.read_bytes(), path.stat().st_mtime_ns


class RepositoriesTest(harness.TestCase):
    def environment(self):
        return super().environment(info={"VantelDoor": harness.DOOR})

    def folder(self, env, name):
        folder = env.home / "src" / name
        folder.mkdir(parents=True)
        return folder

    def panel(self, app, name):
        """The folder chooser asking for name: it must be the application's only window
        besides the main one."""
        panel = app.wait_for_window(message(name))
        self.assertEqual(sorted(app.window_names()), sorted(["HX Vantel", message(name)]))
        return panel

    def key(self, env, window, *keys):
        # No window manager: give the chooser the focus, then type into it.
        env._xdotool("windowfocus", "--sync", window, "key", "--clearmodifiers", *keys)

    def test_recorded_folders_are_not_asked_for_and_the_file_stays_as_it_is(self):
        env = self.environment()
        settings = env.settings_file()
        settings.parent.mkdir(parents=True)
        recorded = [{"name": "alpha-repo", "path": str(self.folder(env, "alpha"))},
                    {"name": "beta", "path": str(self.folder(env, "beta"))}]
        settings.write_text(json.dumps({"door": harness.DOOR, "repositories": recorded}))
        app = env.launch([ask_link("Alpha-Repo", "beta")])
        app.wait_for_line(STARTED)
        before = snapshot(settings)  # healed, if it had to be, before the helper started
        env.wait_for_report("repositories-ask")

        # A later request with one more name opens a chooser for that name alone: had the
        # first one opened a chooser, it would still be open, and no second could open.
        self.assertEqual(env.launch([ask_link("alpha-repo", "beta", "gamma")]).wait_exit(), 0)
        panel = self.panel(app, "gamma")
        self.assertEqual(snapshot(settings), before)

        # Cancelled, with every recorded name still needed: nothing is written.
        self.key(env, panel, "Escape")
        harness.wait_until(lambda: panel not in app.window_ids(), 10, "the chooser to close")
        # The console's page, loaded again by a link, reports after the pass has ended.
        self.assertEqual(env.launch(["hxvantel://open?path=/app/test/report"]).wait_exit(), 0)
        env.wait_for_report("report")
        self.assertEqual(snapshot(settings), before)
        self.assertEqual(app.lines().count(STARTED), 1)
        self.assertFalse([line for line in app.lines() if line.startswith("recorded ")])

    def test_a_new_name_is_recorded_from_the_chooser_and_the_helper_restarted(self):
        env = self.environment()
        chosen = self.folder(env, "fresh")
        app = env.launch([ask_link("fresh-repo")])
        panel = self.panel(app, "fresh-repo")
        first = env.wait_for_report("repositories-ask")
        self.assertEqual(first["names"], ["fresh-repo"])

        # The location typed in, as a user would: Ctrl+L, the path, Enter.
        self.key(env, panel, "ctrl+l")
        env._xdotool("type", "--delay", "20", str(chosen))
        self.key(env, panel, "Return")
        app.wait_for_line("recorded 1 repositories")

        settings = json.loads(env.settings_file().read_text())
        self.assertEqual(settings["repositories"], [{"name": "fresh-repo", "path": str(chosen)}])
        self.assertEqual(settings["door"], harness.DOOR)
        harness.wait_until(lambda: app.lines().count(HANDED) == 2, 30,
                           lambda: f"a second hand-over; the application wrote:{app.lines()}")
        self.assertEqual(app.lines().count(STARTED), 2)
        ports = [m.group(1) for m in map(LISTENING.match, app.lines()) if m]
        self.assertEqual(len(ports), 2, app.lines())
        # The page is loaded again, with the new helper's port.
        harness.wait_until(lambda: any(r["port"] == ports[1] for r in env.reports("repositories-ask")), 30,
                           lambda: f"the page to report port {ports[1]}: {env.reports('repositories-ask')}")
        # The first helper was asked to end.
        harness.wait_until(lambda: len(env.processes_running("vantel_helper.py")) == 1, 15,
                           lambda: f"one helper process; running: {env.processes_running('vantel_helper.py')}")
        # Now recorded: the reloaded page's request opens no further chooser.
        self.assertEqual(env.launch(["hxvantel://open?path=/app/test/report"]).wait_exit(), 0)
        env.wait_for_report("report")
        self.assertEqual(app.window_names(), ["HX Vantel"])
        self.assertEqual(app.lines().count("recorded 1 repositories"), 1)


if __name__ == "__main__":
    unittest.main()
