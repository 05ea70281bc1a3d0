"""The harness itself, driving a stand-in application in a fake bundle."""

import plistlib
import shutil
import subprocess
import tempfile
import unittest
import urllib.request
from pathlib import Path

import harness

HERE = Path(__file__).resolve().parent


def make_fake_bundle(folder: Path) -> Path:
    bundle = folder / "HX Vantel.app"
    (bundle / "Contents/MacOS").mkdir(parents=True)
    (bundle / "Contents/Resources/helper").mkdir(parents=True)
    (bundle / "Contents/Frameworks").mkdir(parents=True)
    with open(bundle / harness.INFO_PLIST, "wb") as f:
        plistlib.dump({"CFBundleName": "HX Vantel", "VantelDoor": "https://console.vantel.example",
                       "CFBundleShortVersionString": "1.0.0",
                       "CFBundleURLTypes": [{"CFBundleURLSchemes": ["hxvantel"]}]}, f)
    shutil.copy(HERE / "standin_app.py", bundle / harness.EXECUTABLE)
    (bundle / harness.EXECUTABLE).chmod(0o755)
    return bundle


class HarnessTest(harness.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = Path(tempfile.mkdtemp(prefix="vantel-fake-bundle-"))
        cls.bundle = make_fake_bundle(cls.folder)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def environment(self, **info):
        return super().environment(info={"VantelDoor": harness.DOOR, **info}, bundle=self.bundle)

    def test_launch_sees_console_handler_and_window_then_quits_by_keyboard(self):
        env = self.environment(CFBundleName="Stand-in Beta")
        app = env.launch(["hxvantel://open?path=/app/x"])

        app.wait_for_line("loaded https://console.vantel.test/app 200")
        request = env.wait_for_request("/app")
        self.assertEqual((request["host"], request["user_agent"]), ("console.vantel.test", "StandIn/1"))
        self.assertEqual(env.wait_for_report("standin")["origin"], harness.DOOR)
        self.assertEqual(env.wait_opened_with_system(), "https://other.vantel.test/x")
        self.assertIn("args: hxvantel://open?path=/app/x", app.lines())

        # The edited Info.plist of the copy is what the launch read; the source is untouched.
        app.wait_for_window("Stand-in Beta")
        self.assertEqual(app.window_titles(), ["Stand-in Beta"])
        self.assertIn("Stand-in Beta", env.window_titles())
        with open(self.bundle / harness.INFO_PLIST, "rb") as f:
            self.assertEqual(plistlib.load(f)["CFBundleName"], "HX Vantel")

        shot = env.screenshot(env.root / "screen.png")
        self.assertEqual(shot.read_bytes()[:8], b"\x89PNG\r\n\x1a\n")

        self.assertEqual(app.quit(), 0)
        self.assertIn("quit by keyboard", app.lines())

    def test_quit_without_window_falls_back_to_sigterm(self):
        env = self.environment(StandInWindow="no")
        app = env.launch()
        app.wait_for_line("handed to the system")
        self.assertEqual(app.quit(), 0)
        self.assertEqual(app.lines()[-1], "terminated")

    def test_launches_share_one_session_bus(self):
        env = self.environment(StandInWindow="no")
        first, second = env.launch(), env.launch()
        ids = {app.wait_for_line("bus ").removeprefix("bus ") for app in (first, second)}
        self.assertEqual(len(ids), 1)
        self.assertRegex(ids.pop(), "^[0-9a-f]{32}$")

    def test_close_stops_stubborn_processes_and_removes_folders(self):
        env = harness.Environment(bundle=self.bundle, info={"VantelDoor": harness.DOOR,
                                                            "StandInStubborn": "yes"})
        env.start()
        try:
            app = env.launch()
            app.wait_for_line("handed to the system")
            # The stand-in's detached child left the process group; the marker still finds it.
            self.assertGreater(len(env.leftover_processes()), 4)
        finally:
            env.close()
        # Xvfb, dbus-daemon and the console carry the marker too.
        self.assertEqual(env.leftover_processes(), [])
        self.assertFalse(env.root.exists())

    def test_waits_fail_with_what_they_waited_for(self):
        env = self.environment(StandInWindow="no")
        app = env.launch()
        app.wait_for_line("handed to the system")
        cases = [
            (lambda: env.wait_for_request("/never", timeout=0.2), ["/never", "console.vantel.test/app"]),
            (lambda: app.wait_for_line("no such line", timeout=0.2), ["'no such line'", "args:"]),
            (lambda: env.wait_for_report("absent", timeout=0.2), ["'absent'", '"standin"']),
            (lambda: env.wait_opened_with_system("https://x.test/", timeout=0.2), ["https://other.vantel.test/x"]),
            (lambda: app.wait_exit(timeout=0.2), [app.name]),
        ]
        for wait, expected in cases:
            with self.subTest(expected=expected[0]):
                with self.assertRaises(harness.WaitTimeout) as caught:
                    wait()
                for text in expected:
                    self.assertIn(text, str(caught.exception))


class SandboxTest(harness.TestCase):
    """The sandbox's names and trust, with no override in the client."""

    def test_console_is_trusted_by_name(self):
        env = super().environment(info={"VantelDoor": harness.DOOR}, bundle=make_fake_bundle(
            Path(self.enterContext(tempfile.TemporaryDirectory()))))
        for host in (harness.CONSOLE_HOST, harness.OTHER_HOST):
            with self.subTest(client="curl", host=host):
                result = env.run("curl", "--silent", "--show-error", "--fail", "-o", "/dev/null",
                                 f"https://{host}/app")
                self.assertEqual(result.returncode, 0, result.stderr)
            with self.subTest(client="python", host=host):
                with urllib.request.urlopen(f"https://{host}/app", timeout=10) as response:
                    self.assertEqual(response.status, 200)
        self.assertEqual(len(env.matching_requests("/app", host=None)), 4)

    def test_names_resolve_through_the_hosts_file_with_an_extra_address(self):
        with open("/etc/hosts") as f:
            self.assertIn("console.vantel.test", f.read())
        addresses = subprocess.run(["ip", "-brief", "address", "show", "lo"], capture_output=True,
                                   text=True).stdout
        self.assertIn("192.0.2.1/32", addresses)


if __name__ == "__main__":
    unittest.main()
