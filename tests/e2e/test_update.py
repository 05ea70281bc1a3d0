"""Self-update against the demo console: list, download, verification, hand-over to the
system's installer, and the clearing of kept packages at the next launch."""

import dataclasses
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path
from urllib.parse import unquote, urlparse

import harness

sys.path.insert(0, str(harness.REPO / "demo"))
import updates  # noqa: E402

APP_NAME = "HX Vantel"
VERSION = "9.0.0"
INSTALLING = ("The system's installer is opening: follow its steps to install the new version. HX Vantel "
              "closes now; open it again once the installation has finished.")
DOWNLOAD_BROKE = "The download didn't finish. Check this computer is online, then try again."
NO_ANSWER = "Vantel didn't answer. Check this computer is online, then try again."
NO_MATCH = "The download didn't match the version Vantel published, so it wasn't installed."
UPDATE_TIMEOUT = 90.0
ARCH = subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True, text=True).stdout.strip()
OTHER_ARCH = "arm64" if ARCH != "arm64" else "amd64"
STANDIN_PACKAGEKIT = Path(__file__).with_name("standin_packagekit.py")


def private_memory_kib(pid):
    """The process's resident private anonymous memory (RssAnon) in KiB: the heap and
    anonymous mappings, where a package held in memory would be. Shared buffers for
    drawing the window (RssShmem) and mapped code (RssFile) are left out: they grow with
    painting, not with the download."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("RssAnon:"):
            return int(line.split()[1])
    raise AssertionError(f"process {pid} has no RssAnon (it has ended)")


class PeakSampler(threading.Thread):
    """The highest private_memory_kib of a process, sampled every few milliseconds until
    stopped: a package held in memory stays there at least as long as hashing it takes."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.peak = private_memory_kib(pid)
        self.halt = threading.Event()
        self.start()

    def run(self):
        while not self.halt.wait(0.002):
            try:
                self.peak = max(self.peak, private_memory_kib(self.pid))
            except (OSError, AssertionError):
                return

    def stop(self):
        self.halt.set()
        self.join()
        return self.peak


def opened_file(entry):
    """The file the system's handler was given: the application hands over a file address,
    which the handler may receive as that address or as the plain path."""
    if entry.startswith("file://"):
        return Path(unquote(urlparse(entry).path))
    if not entry.startswith("/"):
        raise AssertionError(f"the system was given {entry!r}, not a file")
    return Path(entry)


class UpdateTest(harness.TestCase):
    def setUp(self):
        self.downloads = Path(tempfile.mkdtemp(prefix="vantel-downloads-"))
        self.addCleanup(shutil.rmtree, self.downloads, ignore_errors=True)

    def environment(self):
        return super().environment(info={"VantelDoor": harness.DOOR, "CFBundleName": APP_NAME,
                                         "CFBundleShortVersionString": "1.0"},
                                   downloads=self.downloads)

    def open_update_page(self, env, extra_env=None):
        """Launches the application on the page that asks for the update once the list is up."""
        app = env.launch(["hxvantel://open?path=/app/test/update"], extra_env=extra_env)
        self.addCleanup(app._stop)
        return app

    @staticmethod
    def replies(env, count):
        """The first count update replies the page received, in order."""
        def found():
            for report in env.reports("update"):
                if report.get("error"):
                    raise AssertionError(f"the update page gave up: {report['error']}")
                if len(report["replies"]) >= count:
                    return report["replies"][:count]
            return None
        return harness.wait_until(found, UPDATE_TIMEOUT, lambda: f"{count} update replies; reports: "
                                  f"{[r.get('replies') for r in env.reports('update')]}")

    @staticmethod
    def app_cache(env):
        return env.cache_home / APP_NAME

    def updates_folder(self, env):
        return self.app_cache(env) / "updates"

    def leftovers(self, env):
        """Files the update left behind: kept packages and unfinished downloads."""
        kept = sorted(p.name for p in self.updates_folder(env).glob("*"))
        temporary = sorted(p.name for p in self.app_cache(env).glob("download-*"))
        return kept + temporary

    def test_verified_package_is_opened_with_the_system_then_cleared_at_the_next_launch(self):
        # The list offers a macOS package first: the Linux build takes only its own.
        # The Linux one is a real Debian package of the bundle under test, as the demo publishes.
        mac = updates.publish(self.downloads, version=VERSION, os_name="mac", list_file=False)
        published = updates.publish_deb(self.downloads, harness.BUNDLE, version=VERSION, list_file=False)
        updates.publish_list(mac, published)
        env = self.environment()
        app = self.open_update_page(env)

        self.assertEqual(self.replies(env, 2), [
            {"state": "downloading", "message": f"Downloading {APP_NAME} {VERSION}\u2026", "version": VERSION},
            {"state": "installing", "message": INSTALLING, "version": VERSION},
        ])
        kept = self.updates_folder(env) / published.name
        self.assertEqual(opened_file(env.wait_opened_with_system()), kept)
        self.assertEqual(kept.read_bytes(), published.path.read_bytes())
        # The application leaves by itself once the installer has the package.
        self.assertEqual(app.wait_exit(), 0)
        self.assertIn(f"installing {VERSION}", app.lines())
        self.assertEqual(self.leftovers(env), [published.name])
        self.assertEqual(env.matching_requests(mac.url), [])

        # The next launch removes kept packages, and only those.
        (self.updates_folder(env) / "notes.txt").write_text("not a package\n")
        again = env.launch()
        self.addCleanup(again._stop)
        env.wait_for_request("/app")
        self.assertEqual(self.leftovers(env), ["notes.txt"])
        self.assertEqual(again.quit(), 0)

    def test_failed_download_or_check_keeps_nothing_and_the_application_running(self):
        cases = [
            ("digest differs", updates.Digest.WRONG, updates.Package.WRITTEN, NO_MATCH),
            ("package missing (404)", updates.Digest.RIGHT, updates.Package.MISSING, DOWNLOAD_BROKE),
        ]
        for name, digest, package, message in cases:
            with self.subTest(name):
                shutil.rmtree(self.downloads)
                updates.publish(self.downloads, version=VERSION, digest=digest, package=package)
                env = self.environment()
                app = self.open_update_page(env)

                self.assertEqual(self.replies(env, 2), [
                    {"state": "downloading", "message": f"Downloading {APP_NAME} {VERSION}\u2026",
                     "version": VERSION},
                    {"state": "failed", "message": message},
                ])
                self.assertEqual(app.wait_for_line("an update didn't finish: "),
                                 f"an update didn't finish: {message}")
                harness.wait_until(lambda: not self.leftovers(env), 10,
                                   lambda: f"no kept or unfinished files; found {self.leftovers(env)}")
                self.assertEqual(env.opened_with_system(), [])
                self.assertTrue(app.running())
                self.assertEqual(app.quit(), 0)
                env.close()

    def test_a_list_without_a_linux_package_is_up_to_date(self):
        updates.publish(self.downloads, version=VERSION, os_name="mac")
        env = self.environment()
        app = self.open_update_page(env)
        self.assertEqual(self.replies(env, 1), [
            {"state": "latest", "message": f"You have the latest version of {APP_NAME} already (1.0)."}])
        self.assertEqual([e["path"] for e in env.matching_requests(None) if e["path"].startswith(
            "/downloads/apps/")], [])
        self.assertEqual(self.leftovers(env), [])
        self.assertEqual(app.quit(), 0)

    def test_a_list_redirected_to_another_host_fails_and_hands_nothing_over(self):
        updates.publish(self.downloads, version=VERSION)
        updates.publish_redirect(self.downloads, f"https://{harness.OTHER_HOST}/downloads/apps")
        env = self.environment()
        app = self.open_update_page(env)
        self.assertEqual(self.replies(env, 1), [{"state": "failed", "message": NO_ANSWER}])
        self.assertEqual(env.matching_requests(None, host=harness.OTHER_HOST), [])
        self.assertEqual(env.opened_with_system(), [])
        self.assertTrue(app.running())
        self.assertEqual(app.quit(), 0)

    def test_quitting_during_the_download_or_the_hash_ends_at_once(self):
        for stage in ("download", "hash"):
            with self.subTest(stage):
                shutil.rmtree(self.downloads)
                published = updates.publish(self.downloads, version=VERSION, size=updates.LARGE_SIZE)
                if stage == "download":
                    (self.downloads / f"{published.name}.slow").write_text("")
                env = self.environment()
                app = self.open_update_page(env)
                self.replies(env, 1)
                if stage == "download":
                    harness.wait_until(lambda: list(self.app_cache(env).glob("download-*")), 30,
                                       lambda: "the download to begin")
                    self.assertEqual(app.quit(), 0)
                else:
                    kept = self.updates_folder(env) / published.name
                    harness.wait_until(kept.exists, UPDATE_TIMEOUT, lambda: "the package to be kept")
                    # The hash takes a fraction of a second, less than typing Ctrl+Q into the window
                    # on a slow machine: the application is held while SIGTERM is sent, so the quit
                    # comes during the hash.
                    os.kill(app.pid, signal.SIGSTOP)
                    app.terminate()
                    os.kill(app.pid, signal.SIGCONT)
                    self.assertEqual(app.wait_exit(10), 0)
                lines = app.lines()
                self.assertNotIn(f"installing {VERSION}", lines)
                self.assertFalse([line for line in lines if "an update didn't finish" in line], lines)
                self.assertEqual(env.opened_with_system(), [])
                # Nothing half-written: no unfinished download, no unverified package.
                self.assertEqual(self.leftovers(env), [])
                env.close()

    def verified_update_growth(self, size):
        """How much the application's private memory grows at its peak from before an update
        of a package of size bytes until that package is verified, in bytes."""
        shutil.rmtree(self.downloads)
        published = updates.publish(self.downloads, version=VERSION, size=size, list_file=False)
        env = self.environment()
        app = self.open_update_page(env, extra_env=harness.measured_memory_env())
        # The page has loaded and polls for the list: the baseline before any download.
        env.wait_for_request("/downloads/apps", timeout=60)
        before = private_memory_kib(app.pid)
        sampler = PeakSampler(app.pid)
        updates.publish_list(published)
        app.wait_for_line(f"installing {VERSION}", timeout=UPDATE_TIMEOUT)
        growth = (sampler.stop() - before) * 1024
        self.assertEqual(app.wait_exit(), 0)
        env.close()
        return growth

    def test_large_package_is_verified_without_holding_it_in_memory(self):
        # The first update of a run costs the same few MiB whatever the package (the TLS
        # session, worker threads): a tiny package's update measures that cost.
        tiny = self.verified_update_growth(updates.DEFAULT_SIZE)
        large = self.verified_update_growth(updates.LARGE_SIZE)
        self.assertGreater(updates.LARGE_SIZE, 64 << 20)
        self.assertLess(large - tiny, updates.LARGE_SIZE / 4,
                        f"private memory grew by {large >> 20} MiB for a {updates.LARGE_SIZE >> 20} MiB "
                        f"package and by {tiny >> 20} MiB for a tiny one")

    def start_packagekit(self, env, record, release):
        """The stand-in PackageKit on the environment's session bus; it answers once release exists."""
        process = subprocess.Popen(["/usr/bin/python3", str(STANDIN_PACKAGEKIT), str(record), "--hold", str(release)],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env.env_for())
        self.addCleanup(harness._stop, process)
        self.assertEqual(process.stdout.readline().strip(), "ready", process.stderr.read() if process.poll() else "")
        return process

    def test_packagekit_gets_this_architectures_package_and_the_application_quits_once_it_accepted(self):
        # Another architecture's entry comes first, and newer: it is never taken.
        foreign = updates.publish(self.downloads, version="9.1.0", list_file=False)
        published = updates.publish_deb(self.downloads, harness.BUNDLE, version=VERSION, list_file=False)
        updates.publish_list(dataclasses.replace(foreign, arch=OTHER_ARCH), dataclasses.replace(published, arch=ARCH))
        env = self.environment()
        record, release = env.root / "packagekit.jsonl", env.root / "packagekit.release"
        self.start_packagekit(env, record, release)
        app = self.open_update_page(env)

        self.assertEqual(self.replies(env, 1), [
            {"state": "downloading", "message": f"Downloading {APP_NAME} {VERSION}\u2026", "version": VERSION}])
        calls = harness.wait_until(lambda: record.exists() and record.read_text().splitlines(), UPDATE_TIMEOUT,
                                   "the package to reach PackageKit")
        kept = self.updates_folder(env) / published.name
        self.assertEqual([json.loads(line)["files"] for line in calls], [[str(kept)]])
        self.assertEqual(kept.read_bytes(), published.path.read_bytes())
        # Until PackageKit answers, the page hears nothing more and the application stays.
        time.sleep(1.0)
        self.assertEqual(len(env.reports("update")[-1]["replies"]), 1)
        self.assertTrue(app.running())

        release.touch()
        self.assertEqual(self.replies(env, 2)[1], {"state": "installing", "message": INSTALLING, "version": VERSION})
        self.assertEqual(app.wait_exit(), 0)
        self.assertIn("handed the new version to the desktop's package installer", app.lines())
        self.assertEqual(env.opened_with_system(), [])
        self.assertEqual(env.matching_requests(foreign.url), [])

    def test_without_an_installer_the_page_names_the_kept_package_and_the_command(self):
        published = updates.publish_deb(self.downloads, harness.BUNDLE, version=VERSION)
        env = self.environment()
        # No PackageKit on the bus, and Debian packages open in an archive viewer, which is not
        # an installer.
        viewer_record = env.root / "viewer.txt"
        viewer = env.bin / "archive-viewer"
        viewer.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{viewer_record}"\n')
        viewer.chmod(0o755)
        applications = env.data_home / "applications"
        (applications / "archive-viewer.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Archive Viewer\nCategories=Utility;Archiving;\n"
            f'Exec="{viewer}" %f\nMimeType=application/vnd.debian.binary-package;\n')
        recorder = applications / "vantel-recorder.desktop"
        recorder.write_text(recorder.read_text().replace("application/vnd.debian.binary-package;", ""))
        mimeapps = env.config_home / "mimeapps.list"
        mimeapps.write_text(mimeapps.read_text().replace("application/vnd.debian.binary-package=vantel-recorder.desktop",
                                                         "application/vnd.debian.binary-package=archive-viewer.desktop"))
        app = self.open_update_page(env)

        kept = self.updates_folder(env) / published.name
        message = (f"No installer on this computer took the new version. It is kept at {kept} until {APP_NAME} "
                   f"starts again; to install it, run: sudo apt install '{kept}'")
        self.assertEqual(self.replies(env, 2)[1], {"state": "failed", "message": message})
        self.assertEqual(app.wait_for_line("an update didn't finish: "), f"an update didn't finish: {message}")
        self.assertIn("no package manager is set to open Debian packages", app.lines())
        self.assertEqual(kept.read_bytes(), published.path.read_bytes())
        self.assertFalse(viewer_record.exists())
        self.assertEqual(env.opened_with_system(), [])
        self.assertTrue(app.running())
        self.assertEqual(app.quit(), 0)


if __name__ == "__main__":
    unittest.main()
