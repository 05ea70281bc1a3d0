"""Files the console downloads, and what the console may ask the computer for."""

import subprocess
import unittest

import harness

NAME = "HX Vantel"
# The application's id on the session bus, from the bundle's scheme and name.
APPLICATION_ID = "example.vantel.hxvantel.HXVantel"


class NotificationWatch:
    """Every call of the desktop notification service's Notify on the environment's session
    bus, as dbus-monitor prints it (nothing answers: the calls themselves are the record)."""

    def __init__(self, env):
        self.process = subprocess.Popen(
            ["dbus-monitor", "--session", "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"],
            env=env.env_for(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.output = env.root / "notifications.txt"
        self._lines = []
        import threading
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            self._lines.append(line.rstrip("\n"))

    def text(self) -> str:
        return "\n".join(self._lines)

    def wait_for(self, *words: str) -> str:
        """The monitor's record once every word appears in it."""
        return harness.wait_until(lambda: all(w in self.text() for w in words) and self.text(), 30,
                                  lambda: f"a notification with {words}; the bus saw:\n{self.text()[-2000:]}")

    def stop(self):
        self.process.terminate()
        self.process.wait(5)
        self._reader.join(5)


class DownloadTest(harness.TestCase):
    def environment(self):
        env = super().environment(info={"VantelDoor": harness.DOOR, "CFBundleName": NAME})
        (env.config_home / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
        watch = NotificationWatch(env)
        self.addCleanup(watch.stop)
        return env, watch

    def test_console_downloads_land_in_the_download_folder_without_overwriting(self):
        env, watch = self.environment()
        folder = env.home / "Downloads"
        app = env.launch(["hxvantel://open?path=/__download/report%2520Q3.txt"])
        first = folder / "report Q3.txt"
        harness.wait_until(first.is_file, 30, lambda: f"{first}; the application wrote:{app.lines()[-5:]}")
        app.wait_for_line(f"download saved: {first}")
        self.assertEqual(first.read_text(), "demo file report Q3.txt\n")
        record = watch.wait_for('"Download finished"', "report Q3.txt was saved in Downloads.", '"Open"',
                                '"Show in folder"')
        self.assertIn("app.open-download", record)

        # The same file again, from a link handed to the running application.
        env.launch(["hxvantel://open?path=/__download/report%2520Q3.txt"])
        second = folder / "report Q3 (1).txt"
        app.wait_for_line(f"download saved: {second}")
        self.assertEqual(first.read_text(), "demo file report Q3.txt\n")
        self.assertEqual(second.read_text(), "demo file report Q3.txt\n")
        watch.wait_for("report Q3 (1).txt was saved in Downloads.")
        self.assertEqual(sorted(p.name for p in folder.iterdir()), ["report Q3 (1).txt", "report Q3.txt"])
        # A download is not an error: no error page.
        self.assertFalse([line for line in app.lines() if "console page not loaded" in line])
        self.assertEqual(app.quit(), 0)

    def test_a_download_tells_how_far_it_has_come_and_can_be_cancelled(self):
        env, watch = self.environment()
        folder = env.home / "Downloads"
        app = env.launch(["hxvantel://open?path=/__download-slow/16/big%2520file.bin"])
        watch.wait_for('"Downloading big file.bin"', '"Cancel"', "MB of ")
        # What the desktop does when the user presses the notification's Cancel.
        result = env.run("gdbus", "call", "--session", "--dest", APPLICATION_ID, "--object-path",
                         "/" + APPLICATION_ID.replace(".", "/"), "--method", "org.gtk.Actions.Activate",
                         "cancel-download", "[<uint32 1>]", "{}")
        self.assertEqual(result.returncode, 0, result.stderr)
        app.wait_for_line("download cancelled: big file.bin")
        watch.wait_for('"Download cancelled"', "big file.bin was not downloaded.")
        self.assertEqual(list(folder.iterdir()), [], "a cancelled download leaves no file")
        self.assertFalse([line for line in app.lines() if "download saved" in line])
        self.assertEqual(app.quit(), 0)

    def test_quitting_during_a_download_leaves_no_half_file(self):
        env, watch = self.environment()
        folder = env.home / "Downloads"
        app = env.launch(["hxvantel://open?path=/__download-slow/16/half.bin"])
        watch.wait_for('"Downloading half.bin"', "MB of ")
        self.assertEqual(app.quit(), 0)
        self.assertEqual(list(folder.iterdir()), [], "the unfinished file is removed")

    def test_permission_requests_get_the_documented_answers(self):
        env, watch = self.environment()
        app = env.launch(["hxvantel://open?path=/app/test/permissions"])
        self.assertTrue(env.wait_for_report("permissions-ready", timeout=60)["focused"])
        window = app.wait_for_window(NAME)
        # A user's gesture: the page asks on Enter.
        env._xdotool("windowfocus", "--sync", window, "key", "--clearmodifiers", "Return")
        report = env.wait_for_report("permissions", timeout=60)
        self.assertEqual(report["notifications"], "granted", app.lines())
        self.assertEqual(report["geolocation"], "denied")
        app.wait_for_line("allowed notifications to https://console.vantel.test")
        app.wait_for_line("denied the location to https://console.vantel.test")
        # The console's notification becomes a desktop notification.
        watch.wait_for('"Console says hello"', '"A notification from the console"')
        self.assertEqual(app.quit(), 0)


if __name__ == "__main__":
    unittest.main()
