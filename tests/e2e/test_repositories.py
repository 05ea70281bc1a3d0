"""Where the console's repositories lie: the folder chooser, the settings file and the helper's restart."""

import json
import os
import signal
import unittest
from pathlib import Path
from urllib.parse import quote

import harness

STARTED = "helper started"
HANDED = "helper handed to the page"
SHOTS = Path(os.environ["VANTEL_E2E_SHOTS"]) if os.environ.get("VANTEL_E2E_SHOTS") else None

# A helper that ends at once with status 1 while the file crashes-left in its HOME holds a number
# above 0 (counting it down); otherwise it listens and reports its port.
CRASHING_HELPER = r'''
import os, pathlib, signal, socket, sys

crashes = pathlib.Path(os.environ["HOME"]) / "crashes-left"
left = int(crashes.read_text()) if crashes.exists() else 0
if left > 0:
    crashes.write_text(str(left - 1))
    sys.exit(1)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen()
sys.stderr.write(f"listening on 127.0.0.1:{listener.getsockname()[1]}\n")
sys.stderr.flush()
sys.stdout.write(f"#port={listener.getsockname()[1]}&token=t{os.getpid()}\n")
sys.stdout.flush()
while True:
    signal.pause()
'''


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
        ports = harness.wait_for_helper_ports(app, 2)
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


    def test_the_application_goes_on_while_the_chooser_is_open(self):
        env = self.environment()
        env.env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
        app = env.launch([ask_link("fresh-repo")])
        panel = self.panel(app, "fresh-repo")
        [first] = env.processes_running("vantel_helper.py")

        # The helper dies: its end, the restart and the hand-over all happen with the chooser open.
        os.kill(first, signal.SIGKILL)
        app.wait_for_line("the helper ended (killed by SIGKILL)")
        harness.wait_until(lambda: app.lines().count(HANDED) == 2, 30,
                           lambda: f"a second hand-over; the application wrote:{app.lines()}")
        ports = harness.wait_for_helper_ports(app, 2)
        harness.wait_until(lambda: any(r["port"] == ports[1] for r in env.reports("repositories-ask")), 30,
                           lambda: f"the page to report port {ports[1]}: {env.reports('repositories-ask')}")
        # The reloaded page asked again; the chooser under way is the only one.
        self.assertEqual(sorted(app.window_names()), sorted(["HX Vantel", message("fresh-repo")]))
        self.assertIn(panel, app.window_ids())
        env.screenshot((SHOTS or env.root) / "chooser-open-after-a-hand-over.png")
        self.key(env, panel, "Escape")
        harness.wait_until(lambda: panel not in app.window_ids(), 10, "the chooser to close")
        self.assertEqual(app.quit(), 0)

    def test_a_helper_that_ends_while_a_restart_waits_is_started_again(self):
        env = self.environment()
        (env.bundle / "Contents/Resources/helper/vantel_helper.py").write_text(CRASHING_HELPER)
        chosen = self.folder(env, "fresh")
        app = env.launch([ask_link("fresh-repo")])
        panel = self.panel(app, "fresh-repo")
        self.key(env, panel, "ctrl+l")
        env._xdotool("type", "--delay", "20", str(chosen))

        # Killed, then two restarts that end at once: the third restart waits two seconds.
        (env.home / "crashes-left").write_text("3")
        [first] = env.processes_running("vantel_helper.py")
        os.kill(first, signal.SIGKILL)
        harness.wait_until(lambda: app.lines().count("the helper ended (exit status 1)") == 2, 30,
                           lambda: f"two helpers to end; the application wrote:{app.lines()}")
        # Recorded meanwhile: the helper started for it ends at once too, and must be restarted
        # although an earlier restart was still waiting.
        self.key(env, panel, "Return")
        app.wait_for_line("recorded 1 repositories")
        harness.wait_until(lambda: app.lines().count(HANDED) == 2, 30,
                           lambda: f"a second hand-over; the application wrote:{app.lines()}")
        lines = app.lines()
        self.assertEqual(lines.count("the helper ended (exit status 1)"), 3, lines)
        self.assertEqual(lines.count(STARTED), 5, lines)
        self.assertLess(lines.index("recorded 1 repositories"), len(lines) - 1 - lines[::-1].index(STARTED))
        self.assertEqual(len(env.processes_running("vantel_helper.py")), 1)
        self.assertEqual(app.quit(), 0)

    def test_quitting_with_the_chooser_open_ends_in_order_and_starts_no_helper(self):
        env = self.environment()
        chosen = self.folder(env, "fresh")
        for how in ("SIGTERM", "SIGINT", "SIGHUP", "ctrl+q"):
            with self.subTest(how=how):
                app = env.launch([ask_link("fresh-repo")])
                panel = self.panel(app, "fresh-repo")
                # A folder typed in, not yet confirmed.
                self.key(env, panel, "ctrl+l")
                env._xdotool("type", "--delay", "20", str(chosen))
                if how == "ctrl+q":
                    self.key(env, panel, "ctrl+q")
                else:
                    # The application alone: the helper must hear of it from the application.
                    os.kill(app.pid, getattr(signal, how))
                self.assertEqual(app.wait_exit(5), 0, app.lines())
                lines = app.lines()
                self.assertEqual(lines.count(STARTED), 1, lines)
                if "helper: stopped" in lines:
                    self.assertNotIn(STARTED, lines[lines.index("helper: stopped"):])
                self.assertFalse([line for line in lines if line.startswith("recorded ")], lines)
                harness.wait_until(lambda: not env.processes_running("vantel_helper.py"), 10,
                                   lambda: f"the helper to end: {env.processes_running('vantel_helper.py')}")
        self.assertFalse(env.settings_file().exists() and "repositories" in env.settings_file().read_text())


if __name__ == "__main__":
    unittest.main()
