"""The helper beside the application: asked to stop when the application ends on a signal,
started again and handed over when it dies on its own."""

import os
import signal
import unittest
from pathlib import Path

import harness

STARTED = "helper started"
HANDED = "helper handed to the page"
PORT_PAGE = "hxvantel://open?path=/app/test/helper-port"
NOT_FOUND = "the helper ended (python3 was not found on the login shell's PATH)"
GAVE_UP = "the helper keeps failing; not starting it again"
SHOTS = Path(os.environ["VANTEL_E2E_SHOTS"]) if os.environ.get("VANTEL_E2E_SHOTS") else None

# A helper that keeps only the contract (it does not watch the application's process id) and
# writes down each start and each SIGTERM it receives.
RECORDING_HELPER = r'''
import os, pathlib, signal, socket, sys

events = pathlib.Path(os.environ["HOME"]) / "helper-events"

def record(what):
    with events.open("a") as out:
        out.write(f"{os.getpid()} {what}\n")

def stop(number, frame):
    record("SIGTERM")
    sys.exit(0)

signal.signal(signal.SIGTERM, stop)
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen()
record("started")
sys.stdout.write(f"#port={listener.getsockname()[1]}&token=t{os.getpid()}\n")
sys.stdout.flush()
while True:
    signal.pause()
'''


class HelperLifeTest(harness.TestCase):
    def environment(self):
        return super().environment(info={"VantelDoor": harness.DOOR})

    def test_a_signal_to_the_application_ends_it_in_order_and_stops_the_helper(self):
        env = self.environment()
        (env.bundle / "Contents/Resources/helper/vantel_helper.py").write_text(RECORDING_HELPER)
        events = env.home / "helper-events"
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=number.name):
                events.write_text("")
                app = env.launch()
                app.wait_for_line(HANDED)
                helper = events.read_text().split()[0]
                # The application alone, not its process group: the helper must hear it from
                # the application.
                os.kill(app.pid, number)
                self.assertEqual(app.wait_exit(), 0, app.lines())
                harness.wait_until(lambda: f"{helper} SIGTERM" in events.read_text(), 10,
                                   lambda: f"the helper to receive SIGTERM; it recorded: {events.read_text()!r}")
                harness.wait_until(lambda: not env.processes_running("vantel_helper.py"), 10,
                                   "the helper to end")

    def test_a_helper_that_dies_is_started_again_and_handed_to_the_page(self):
        env = self.environment()
        app = env.launch([PORT_PAGE])
        app.wait_for_line(HANDED)
        [first] = env.processes_running("vantel_helper.py")

        os.kill(first, signal.SIGKILL)
        app.wait_for_line("the helper ended (killed by SIGKILL)")
        harness.wait_until(lambda: app.lines().count(HANDED) == 2, 30,
                           lambda: f"a second hand-over; the application wrote:{app.lines()}")
        self.assertEqual(app.lines().count(STARTED), 2)
        lines = app.lines()
        self.assertLess(lines.index("the helper ended (killed by SIGKILL)"), len(lines) - 1 - lines[::-1].index(STARTED))
        ports = harness.wait_for_helper_ports(app, 2)
        # The page is loaded again with the new helper's port, and the new helper runs.
        harness.wait_until(lambda: any(str(r.get("port")) == ports[1] for r in env.reports("helper-port")), 30,
                           lambda: f"the page to report port {ports[1]}: {env.reports('helper-port')}")
        [second] = env.processes_running("vantel_helper.py")
        self.assertNotEqual(second, first)
        self.assertEqual(app.quit(), 0)


    def set_login_path(self, env, path):
        """What the login shell's profile sets PATH to, whichever POSIX shell it is."""
        for profile in (".bash_profile", ".profile", ".zprofile"):
            (env.home / profile).write_text(f'PATH="{path}"\nexport PATH\n')

    def shot(self, env, name):
        path = (SHOTS or env.root) / name
        path.parent.mkdir(parents=True, exist_ok=True)
        return env.screenshot(path)

    def test_without_python3_the_log_and_journal_say_why_and_the_window_offers_to_try_again(self):
        env = self.environment()
        env.env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
        empty = env.root / "no-python"
        empty.mkdir()
        self.set_login_path(env, empty)
        journal = harness.StandInJournal(env.root / "journal")
        self.addCleanup(journal.close)
        app = env.launch([PORT_PAGE], journal=journal)

        # The shell's own complaint, as the helper's line, and the status in words.
        said = app.wait_for_line("python3: not found")
        self.assertTrue(said.startswith("helper: "), said)
        app.wait_for_line(NOT_FOUND)
        app.wait_for_line(GAVE_UP, timeout=60)
        self.assertEqual(app.lines().count(STARTED), 6, app.lines())
        self.assertEqual(journal.wait_for(NOT_FOUND)["PRIORITY"], "4")
        self.assertEqual(journal.wait_for(GAVE_UP)["PRIORITY"], "3")
        record = journal.wait_for("python3: not found")
        self.assertEqual((record["SYSLOG_IDENTIFIER"], record["PRIORITY"]), ("hx-vantel", "6"))
        self.assertEqual(journal.wait_for(STARTED)["PRIORITY"], "6")

        # The console window's bar says why; its button starts the helper afresh.
        main = app.wait_for_window("HX Vantel")
        self.shot(env, "helper-gave-up.png")
        self.set_login_path(env, f"{env.bin}:/usr/bin:/bin")
        env._xdotool("windowfocus", "--sync", main, "key", "--clearmodifiers", "alt+t")
        app.wait_for_line("trying the helper again")
        harness.wait_until(lambda: app.lines().count(STARTED) == 7, 10,
                           lambda: f"a seventh helper; the application wrote:{app.lines()}")
        app.wait_for_line(HANDED)
        harness.wait_until(lambda: [r for r in env.reports("helper-port") if r.get("port")], 30,
                           lambda: f"the page to report the helper's port: {env.reports('helper-port')}")
        self.shot(env, "helper-tried-again.png")
        self.assertEqual(app.quit(), 0)


if __name__ == "__main__":
    unittest.main()
