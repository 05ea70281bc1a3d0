"""The web process in WebKit's sandbox: it sees none of the user's files, and the console, the
relay and downloads work all the same; where the sandbox cannot start, the application says so
and runs without it."""

import os
import unittest
from pathlib import Path

import harness

# Where screenshots go to be looked at; by default into the environment's folder.
SHOTS = Path(os.environ["VANTEL_E2E_SHOTS"]) if os.environ.get("VANTEL_E2E_SHOTS") else None
UNSANDBOXED = "web engine: the web process runs without its sandbox: "


def web_processes(env):
    """The pids of the environment's WebKitWebProcess programs (not of the bubblewrap processes
    whose arguments name them)."""
    found = []
    for pid in env.processes_running("WebKitWebProcess"):
        try:
            program = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[0].decode()
        except OSError:
            continue
        if program.endswith("/WebKitWebProcess"):
            found.append(pid)
    return found


def seen_by(pid, path):
    """path as the process pid sees it: through its own mount namespace."""
    return Path(f"/proc/{pid}/root") / Path(path).relative_to("/")


class SandboxTest(harness.TestCase):
    def environment(self):
        env = super().environment(info={"VantelDoor": harness.DOOR})
        (env.config_home / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
        self.private = env.home / "Documents" / "private.txt"
        self.private.parent.mkdir()
        self.private.write_text("the user's own\n")
        return env

    def relayed_hello(self, env):
        report = env.wait_for_report("relay-echo", timeout=60)
        self.assertTrue(report["relayed"], "the page's WebSocket was not the relay's")
        self.assertIsNotNone(report["hello"], "the connection closed before the helper's hello")
        self.assertTrue(all(result["same"] for result in report["results"]), report["results"])

    def test_the_web_process_cannot_read_the_home_folder_yet_console_relay_and_downloads_work(self):
        env = self.environment()
        app = env.launch(["hxvantel://open?path=/app/test/relay-echo"])
        self.relayed_hello(env)
        processes = harness.wait_until(lambda: web_processes(env), 10, "the web process")

        extension = env.bundle / "Contents/Frameworks/libvantel-webext.so"
        settings = env.settings_file()
        self.assertTrue(self.private.is_file() and settings.is_file())
        for pid in processes:
            with self.subTest(pid=pid):
                for namespace in ("mnt", "net"):
                    self.assertNotEqual(os.readlink(f"/proc/{pid}/ns/{namespace}"),
                                        os.readlink(f"/proc/{app.pid}/ns/{namespace}"), namespace)
                # The view from inside is real: the system's libraries and the extension are there.
                self.assertTrue(seen_by(pid, "/usr/lib").is_dir())
                self.assertTrue(seen_by(pid, extension).is_file())
                # The user's files and the application's settings are not.
                self.assertFalse(seen_by(pid, self.private).exists())
                self.assertFalse(seen_by(pid, settings).exists())

        # A download the console starts is saved in the Download folder.
        env.launch(["hxvantel://open?path=/__download/report%2520Q3.txt"])
        saved = env.home / "Downloads" / "report Q3.txt"
        app.wait_for_line(f"download saved: {saved}")
        self.assertEqual(saved.read_text(), "demo file report Q3.txt\n")

        self.assertFalse([line for line in app.lines() if UNSANDBOXED in line])
        env.screenshot((SHOTS or env.root) / "sandboxed.png")
        self.assertEqual(app.quit(), 0)

    def test_where_the_sandbox_cannot_start_the_application_says_so_and_runs_without_it(self):
        env = self.environment()
        # A PID namespace of its own that keeps the /proc of the one outside: bubblewrap cannot
        # start there, and WebKit would abort the application if the sandbox were on.
        app = env.launch(["hxvantel://open?path=/app/test/relay-echo"],
                         wrapper=["unshare", "--pid", "--fork", "--kill-child"])
        line = app.wait_for_line(UNSANDBOXED)
        self.assertEqual(line, UNSANDBOXED + "/proc does not belong to this process's PID namespace")
        self.relayed_hello(env)
        self.assertEqual(len([entry for entry in app.lines() if UNSANDBOXED in entry]), 1)
        processes = harness.wait_until(lambda: web_processes(env), 10, "the web process")
        self.assertTrue(seen_by(processes[0], self.private).is_file(), "the web process runs unsandboxed")
        env.screenshot((SHOTS or env.root) / "unsandboxed.png")
        app.terminate()
        self.assertEqual(app.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
