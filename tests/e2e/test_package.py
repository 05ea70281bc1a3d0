"""The Debian package made from the build's install rules: its name, metadata and contents,
what lintian and the desktop validators say of it, and the installed application at work: with
no console set, and with the console an administrator set in /etc, which a reinstall keeps."""

import json
import os
import plistlib
import re
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import harness

LINK_TARGET = "../lib/hx-vantel/HX Vantel.app/Contents/MacOS/hx-vantel"
CONFIGURATION = "etc/hx-vantel/bundle.conf"
CLIENT_ID = "0f8fad5b-d9cb-469f-a165-70867728950e"
PLACEHOLDER_HOST = "console.vantel.example"
# The update list's rule for the names of Linux packages.
PACKAGE_WORDS = re.compile(r"^HX-Vantel-[A-Za-z0-9-]{1,40}\.deb$")
# Where screenshots are kept for looking at, when set.
SHOTS = Path(os.environ["VANTEL_E2E_SHOTS"]) if os.environ.get("VANTEL_E2E_SHOTS") else None
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)


def run(*command, timeout=300, **options):
    return subprocess.run([str(c) for c in command], capture_output=True, text=True, timeout=timeout, **options)


def checked(*command, timeout=300):
    result = run(*command, timeout=timeout)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, command))} failed ({result.returncode}):\n"
                             f"{result.stdout}{result.stderr}")
    return result.stdout


def application_id(info):
    """The id the application registers under, worked out as the build names the desktop entry."""
    scheme = info["CFBundleURLTypes"][0]["CFBundleURLSchemes"][0].lower() if "CFBundleURLTypes" in info else "hxvantel"
    name = "".join(c for c in info.get("CFBundleName", "") if c.isascii() and (c.isalnum() or c in "_-"))
    return f"example.vantel.{scheme.replace('-', '_')}.{name or 'HXVantel'}"


class PackageTest(harness.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="vantel-package-"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.build = harness.BUNDLE.parent
        with open(harness.BUNDLE / harness.INFO_PLIST, "rb") as f:
            self.info = plistlib.load(f)
        self.version = self.info["CFBundleShortVersionString"]
        self.id = application_id(self.info)

    def make_package(self):
        checked("cpack", "-G", "DEB", "--config", self.build / "CPackConfig.cmake", "-B", self.work / "out")
        arch = checked("dpkg", "--print-architecture").strip()
        package = self.work / "out" / f"HX-Vantel-{re.sub('[^A-Za-z0-9]', '-', self.version)}-{arch}.deb"
        self.assertTrue(package.is_file(), f"no {package.name} in {sorted(p.name for p in (self.work / 'out').iterdir())}")
        # The update list can offer the package under the name cpack gave it.
        self.assertRegex(package.name, PACKAGE_WORDS)
        return package, arch

    def check_metadata(self, package, arch):
        fields = dict(line.split(": ", 1) for line in
                      checked("dpkg-deb", "-f", package, "Package", "Version", "Architecture", "Depends").splitlines())
        self.assertEqual((fields["Package"], fields["Version"], fields["Architecture"]),
                         ("hx-vantel", self.version, arch))
        # Computed by dpkg-shlibdeps from the binaries, plus the helper's interpreter and what
        # the web process's sandbox runs.
        for dependency in ("python3", "bubblewrap", "xdg-dbus-proxy", "libwebkit2gtk-4.1-0", "libgtk-3-0",
                           "libsoup-3.0-0", "libc6"):
            self.assertIn(dependency, fields["Depends"])

        listing = checked("dpkg-deb", "-c", package)
        self.assertIn(f"./usr/bin/hx-vantel -> {LINK_TARGET}", listing)
        expected = [
            "./usr/lib/hx-vantel/HX Vantel.app/Contents/Info.plist",
            "./usr/lib/hx-vantel/HX Vantel.app/Contents/MacOS/hx-vantel",
            "./usr/lib/hx-vantel/HX Vantel.app/Contents/Frameworks/libvantel-webext.so",
            "./usr/lib/hx-vantel/HX Vantel.app/Contents/Resources/helper/vantel_helper.py",
            f"./usr/share/applications/{self.id}.desktop",
            f"./usr/share/metainfo/{self.id}.metainfo.xml",
            f"./usr/share/icons/hicolor/scalable/apps/{self.id}.svg",
            "./usr/share/man/man1/hx-vantel.1.gz",
            "./usr/share/doc/hx-vantel/copyright",
            f"./{CONFIGURATION}",
        ] + [f"./usr/share/icons/hicolor/{s}x{s}/apps/{self.id}.png" for s in ICON_SIZES]
        for path in expected:
            self.assertIn(path, listing)

        # dpkg keeps an administrator's configuration across upgrades.
        self.assertEqual(checked("dpkg-deb", "--info", package, "conffiles").split(), [f"/{CONFIGURATION}"])

        lintian = run("lintian", "--fail-on", "error", package)
        errors = [line for line in lintian.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [])
        self.assertEqual(lintian.returncode, 0, lintian.stdout + lintian.stderr)

    def install(self, package, root=None):
        """dpkg installs the package into a throw-away root (again, when root is given)."""
        if root is None:
            root = self.work / "root"
            for folder in ("var/lib/dpkg/info", "var/lib/dpkg/updates"):
                (root / folder).mkdir(parents=True)
            (root / "var/lib/dpkg/status").touch()
        # The dependencies are the system's, which the root's own database does not list.
        checked("dpkg", f"--root={root}", "--force-depends", "--install", package)
        return root

    def lay_over_system(self, root):
        """Lays the root's /usr and /etc over the system's in this test's mount namespace, so
        /usr/bin/hx-vantel is the installed one and reads the installed configuration. The
        sandbox's hosts file and CA bundle go back over the new /etc. Gives the undoing."""
        sandbox = Path(os.environ["VANTEL_SANDBOX"])
        mounts = []
        for folder in ("usr", "etc"):
            checked("mount", "-t", "overlay", "overlay", "-o", f"lowerdir={root / folder}:/{folder}", f"/{folder}")
            mounts.append(f"/{folder}")
        for source, target in ((sandbox / "hosts", "/etc/hosts"),
                               (sandbox / "ca-bundle.crt", "/etc/ssl/certs/ca-certificates.crt")):
            checked("mount", "--bind", source, target)
            mounts.append(target)

        def undo():
            for target in reversed(mounts):
                run("umount", "-l", target)
            mounts.clear()
        self.addCleanup(undo)
        return undo

    def check_desktop_files(self, root):
        entry = root / f"usr/share/applications/{self.id}.desktop"
        result = run("desktop-file-validate", entry)
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))
        text = entry.read_text()
        for line in (f"Icon={self.id}", f"StartupWMClass={self.id}", "StartupNotify=true", "X-GNOME-SingleWindow=true",
                     "MimeType=x-scheme-handler/hxvantel;", 'Exec="/usr/bin/hx-vantel" %u'):
            self.assertIn(line + "\n", text)
        metainfo = root / f"usr/share/metainfo/{self.id}.metainfo.xml"
        checked("appstreamcli", "validate", "--no-net", metainfo)
        text = metainfo.read_text()
        for element in ("<developer_name>", '<url type="homepage">https://', '<screenshot type="default">'):
            self.assertIn(element, text)

    def test_package_installs_and_the_installed_application_runs(self):
        package, arch = self.make_package()
        self.check_metadata(package, arch)
        root = self.install(package)
        self.check_desktop_files(root)
        undo = self.lay_over_system(root)
        installed = Path("/usr/bin/hx-vantel")
        self.assertEqual(installed.resolve(), Path("/usr/lib/hx-vantel/HX Vantel.app/Contents/MacOS/hx-vantel"))

        # No console set anywhere: the page says so and how an administrator sets one.
        env = self.environment()
        env.executable = installed
        app = env.launch()
        app.wait_for_line(f"console page not loaded: https://{PLACEHOLDER_HOST}", timeout=60)
        time.sleep(2)  # the error page paints
        shot = env.screenshot(self.work / "no-console-set.png")
        if SHOTS is not None:
            SHOTS.mkdir(parents=True, exist_ok=True)
            shutil.copy(shot, SHOTS / "package-no-console-set.png")
        # The bundle under /usr is not the user's to write: the settings go to the user's folder.
        helper = harness.wait_until(lambda: env.processes_running("vantel_helper.py"), 60, "the helper to start")
        arguments = Path(f"/proc/{helper[0]}/cmdline").read_bytes().decode().split("\0")
        self.assertIn(str(env.settings_file()), arguments)
        self.assertEqual(app.quit(), 0)
        env.close()
        undo()

        # The administrator sets the door; a reinstall of the package keeps it.
        configuration = root / CONFIGURATION
        configuration.write_text(configuration.read_text()
                                 .replace("#VantelDoor=https://console.example.com", f"VantelDoor={harness.DOOR}")
                                 .replace("#VantelToolsClientId=", f"VantelToolsClientId={CLIENT_ID}")
                                 .replace("#VantelMcpName=", "VantelMcpName=vantel-org"))
        edited = configuration.read_text()
        self.install(package, root)
        self.assertEqual(configuration.read_text(), edited)
        self.lay_over_system(root)

        env = self.environment()
        env.executable = installed
        version = env.run(str(installed), "--version")
        self.assertEqual(version.returncode, 0, version.stderr)
        self.assertEqual(version.stdout.splitlines()[0], f"HX Vantel {self.version}")

        app = env.launch()
        request = env.wait_for_request("/app", timeout=60)
        self.assertIn(f"HXVantelApp/{self.version} (mac)", request["user_agent"])
        self.assertIn(f"the organisation's configuration in /{CONFIGURATION} sets VantelDoor, VantelToolsClientId, "
                      "VantelMcpName", app.lines())
        # The helper is found in the bundle through the resolved executable, not through argv[0].
        app.wait_for_line("helper handed to the page", timeout=60)
        # Healing brought the user's settings in line with the organisation's values.
        settings = json.loads(env.settings_file().read_text())
        self.assertEqual((settings["door"], settings["toolsClientId"], settings["mcpName"]),
                         (harness.DOOR, CLIENT_ID, "vantel-org"))
        window = app.wait_for_window("HX Vantel")
        self.assertIn(f'"{self.id}"', env.run("xprop", "-id", window, "WM_CLASS").stdout)
        owner = env.run("dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{self.id}")
        self.assertIn("boolean true", owner.stdout, owner.stderr)
        self.assertEqual(app.quit(), 0)


if __name__ == "__main__":
    unittest.main()
