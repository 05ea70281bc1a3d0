"""The helper beside the application: asked to stop when the application ends on a signal,
started again and handed over when it dies on its own."""

import os
import re
import signal
import unittest

import harness

STARTED = "helper started"
HANDED = "helper handed to the page"
LISTENING = re.compile(r"^helper: listening on 127\.0\.0\.1:([0-9]+)$")
PORT_PAGE = "hxvantel://open?path=/app/test/helper-port"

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
        ports = [m.group(1) for m in map(LISTENING.match, app.lines()) if m]
        self.assertEqual(len(ports), 2, app.lines())
        # The page is loaded again with the new helper's port, and the new helper runs.
        harness.wait_until(lambda: any(str(r.get("port")) == ports[1] for r in env.reports("helper-port")), 30,
                           lambda: f"the page to report port {ports[1]}: {env.reports('helper-port')}")
        [second] = env.processes_running("vantel_helper.py")
        self.assertNotEqual(second, first)
        self.assertEqual(app.quit(), 0)


if __name__ == "__main__":
    unittest.main()
