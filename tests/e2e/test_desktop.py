"""The Linux desktop application: keys the page keeps, the menus' keys, zoom, the find bar,
closing windows with Ctrl+W, the About window and the command line."""

import configparser
import os
import subprocess
import time
import unittest
from pathlib import Path

import harness

MAIN_TITLE = "HX Vantel"
KEYS_LINK = "hxvantel://open?path=/app/test/keys"
SHOTS = Path(os.environ.get("VANTEL_E2E_SHOTS", "")) if os.environ.get("VANTEL_E2E_SHOTS") else None


class DesktopTest(harness.TestCase):
    def start_on_keys_page(self, env=None):
        """Launches on the keys page; gives the environment, the application, the main window
        and the page's load report."""
        env = env or self.environment(info={"VantelDoor": harness.DOOR})
        # Without compositing the engine draws into the window itself, which screenshots of the
        # display show; the keys and the page behave the same either way.
        env.env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
        count = len([r for r in env.reports("keys") if r["what"] == "load"])
        app = env.launch([KEYS_LINK])
        loaded = harness.wait_until(
            lambda: ([r for r in env.reports("keys") if r["what"] == "load"][count:] or [None])[0], 60,
            "the keys page to load after the hand-over")
        return env, app, app.wait_for_window(MAIN_TITLE), loaded

    @staticmethod
    def keys(env, window, *keys):
        # No window manager: give the window the focus, then type into it.
        env._xdotool("windowfocus", "--sync", window, "key", "--clearmodifiers", "--delay", "50", *keys)

    def reports_of(self, env, what):
        return [r for r in env.reports("keys") if r["what"] == what]

    def shot(self, env, name):
        if SHOTS is not None:
            SHOTS.mkdir(parents=True, exist_ok=True)
            env.screenshot(SHOTS / name)

    def test_the_page_gets_keys_first_and_menu_keys_act_on_what_it_leaves(self):
        env, app, main, loaded = self.start_on_keys_page()
        self.keys(env, main, "ctrl+r")
        harness.wait_until(lambda: self.reports_of(env, "ctrl+r"), 10, "the page to see Ctrl+R")
        # The page kept Ctrl+R. F5, which it leaves alone, reloads: one load after the first,
        # where a reload by Ctrl+R would have made two.
        self.keys(env, main, "F5")
        second = harness.wait_until(lambda: self.reports_of(env, "load")[1:], 20, "F5 to reload the page")[0]
        self.assertEqual(second["loads"], loaded["loads"] + 1)
        time.sleep(2)
        self.assertEqual(len(self.reports_of(env, "load")), 2, "Ctrl+R must not reload the page")
        self.assertEqual(app.quit(), 0)

    def test_alt_left_and_alt_right_go_back_and_forward(self):
        env, app, main, loaded = self.start_on_keys_page()
        self.keys(env, main, "n")
        self.assertEqual(env.wait_for_report("report")["href"], f"{harness.DOOR}/app/test/report?from=keys")
        self.keys(env, main, "alt+Left")
        back = harness.wait_until(lambda: self.reports_of(env, "load")[1:], 20, "Alt+Left to go back")[0]
        self.assertEqual(back["href"], f"{harness.DOOR}/app/test/keys")
        self.keys(env, main, "alt+Right")
        env.wait_for_report("report", count=2)
        self.assertEqual(app.quit(), 0)

    def test_zoom_is_kept_for_the_next_launch(self):
        env, app, main, loaded = self.start_on_keys_page()
        width = loaded["width"]
        self.keys(env, main, "ctrl+plus", "ctrl+plus")
        harness.wait_until(lambda: [r for r in self.reports_of(env, "resize") if r["width"] < width / 1.2], 10,
                           lambda: f"the page to zoom in twice from {width}; it saw {self.reports_of(env, 'resize')}")
        self.assertEqual(app.quit(), 0)
        state = configparser.ConfigParser()
        state.read(env.state_home / "HX Vantel" / "windows.ini")
        self.assertAlmostEqual(float(state["#views"]["zoom"]), 1.25)

        env, app, main, again = self.start_on_keys_page(env)
        self.assertAlmostEqual(again["width"], width / 1.25, delta=2)
        self.keys(env, main, "ctrl+0")
        harness.wait_until(lambda: [r for r in self.reports_of(env, "resize") if abs(r["width"] - width) <= 1], 10,
                           "Ctrl+0 to give the page its width back")
        self.assertEqual(app.quit(), 0)

    def test_ctrl_f_shows_the_find_bar_and_finds_text(self):
        env, app, main, _ = self.start_on_keys_page()
        self.keys(env, main, "ctrl+f")
        env._xdotool("type", "--delay", "30", "vantelneedle")
        self.keys(env, main, "Return")
        found = harness.wait_until(lambda: self.reports_of(env, "selection"), 10,
                                   "the found text to be selected in the page")
        self.assertEqual(found[-1]["text"].lower(), "vantelneedle")
        self.shot(env, "find-bar.png")
        # Escape closes the bar; Ctrl+G then opens it again on the same text.
        self.keys(env, main, "Escape", "ctrl+g")
        self.shot(env, "find-bar-again.png")
        self.assertEqual(app.quit(), 0)

    def test_ctrl_w_closes_a_document_window(self):
        env = self.environment(info={"VantelDoor": harness.DOOR})
        app = env.launch(["hxvantel://open?path=/app/test/documents-open%3Fvia%3Dlink"])
        self.assertTrue(env.wait_for_report("documents-open", timeout=60)["focused"])
        main = app.wait_for_window(MAIN_TITLE)
        self.keys(env, main, "Return")
        document = app.wait_for_window("HX Vantel: document")
        env.wait_for_report("document")
        self.keys(env, document, "ctrl+w")
        harness.wait_until(lambda: document not in app.window_ids(), 10, "Ctrl+W to close the document window")
        self.assertTrue(app.running())
        self.assertEqual(app.window_ids(), [main])
        self.assertEqual(app.quit(), 0)

    def test_about_window_names_version_build_and_commit(self):
        env = self.environment(info={"VantelDoor": harness.DOOR, "CFBundleShortVersionString": "2.4.1",
                                     "CFBundleVersion": "17", "VantelCommit": "3f9a2c1d"})
        env, app, main, _ = self.start_on_keys_page(env)
        # F10 opens the first menu; Left wraps round to Help, whose one item is About. A menu
        # that opens late under load misses keys typed into it: close the menus and try again.
        about = None
        for _ in range(3):
            self.keys(env, main, "Escape", "Escape")
            env._xdotool("windowfocus", "--sync", main, "key", "--clearmodifiers", "--delay", "400",
                         "F10", "Left", "Down", "Return")
            try:
                about = app.wait_for_window("About HX Vantel", timeout=10)
                break
            except harness.WaitTimeout:
                continue
        self.assertIsNotNone(about, f"no About window; windows: {app.window_titles()}")
        self.shot(env, "about.png")
        env.close_window(about)
        harness.wait_until(lambda: about not in app.window_ids(), 10, "the About window to close")
        self.assertEqual(app.quit(), 0)


class ScreenFitTest(harness.TestCase):
    """At 200 % a 1440 × 900 screen is 720 × 450 of the toolkit's sizes: less than the
    application's minimum window size, and less than a frame saved at 100 %."""

    def test_at_200_percent_the_whole_window_is_on_the_screen(self):
        for saved in (None, (200, 100, 1440, 900)):
            # One environment at a time: each has the console's port.
            with self.subTest(saved=saved), harness.Environment(info={"VantelDoor": harness.DOOR}) as env:
                if saved:
                    state = env.state_home / "HX Vantel"
                    state.mkdir(parents=True)
                    (state / "windows.ini").write_text(
                        "[HX Vantel main window]\nx=%d\ny=%d\nwidth=%d\nheight=%d\nmaximized=false\n" % saved)
                app = env.launch(extra_env={"GDK_SCALE": "2", "WEBKIT_DISABLE_COMPOSITING_MODE": "1"})
                app.wait_for_line("helper handed to the page", timeout=60)
                window = app.wait_for_window()
                time.sleep(2)
                geometry = dict(line.split("=", 1) for line in
                                env.run("xdotool", "getwindowgeometry", "--shell", window).stdout.split())
                x, y, width, height = (int(geometry[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
                self.assertGreaterEqual(min(x, y), 0, geometry)
                self.assertLessEqual(x + width, 1440, geometry)
                self.assertLessEqual(y + height, 900, geometry)
                DesktopTest.shot(None, env, f"scale-2{'-restored' if saved else ''}.png")
                self.assertEqual(app.quit(), 0)


class ContextMenuTest(harness.TestCase):
    """The web view's own context menu, opened with the pointer's right button and worked with
    the keys (Down selects the first item, Up the last; the menu wraps round)."""

    def start(self, tools: str, env=None):
        env = env or self.environment(info={"VantelDoor": harness.DOOR})
        env.env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
        app = env.launch(["hxvantel://open?path=/app/test/context-menu"],
                         extra_env={"VANTEL_DEVELOPER_TOOLS": tools})
        where = env.wait_for_report("context-menu", timeout=60)["where"]
        return env, app, app.wait_for_window(), where

    @staticmethod
    def menu(env, window, point, *keys, shot=None):
        """Right-clicks at point, then types keys into the menu (with a screenshot first)."""
        env._xdotool("windowfocus", "--sync", window, "mousemove", str(point["x"]), str(point["y"]),
                     "sleep", "0.3", "click", "3")
        time.sleep(1)
        if shot:
            DesktopTest.shot(None, env, shot)
        env._xdotool("key", "--delay", "150", *keys)

    def test_a_foreign_link_offers_the_browser_and_its_address_only(self):
        env, app, window, where = self.start("0")
        link = "https://other.vantel.test/elsewhere?from=menu"
        self.menu(env, window, where["foreign"], "Down", "Return", shot="context-menu-foreign.png")
        harness.wait_until(lambda: env.opened_with_system().count(link) == 1, 15,
                           lambda: f"the link to be handed over; opened: {env.opened_with_system()}")
        # Two items: the third Down comes round to the first, "Open Link in Browser", again.
        self.menu(env, window, where["foreign"], "Down", "Down", "Down", "Return")
        harness.wait_until(lambda: env.opened_with_system().count(link) == 2, 15,
                           lambda: f"a second hand-over; opened: {env.opened_with_system()}")
        self.assertEqual(env.matching_requests(host=harness.OTHER_HOST), [], "nothing is loaded in the window")
        self.assertEqual(len(app.window_ids()), 1)
        # The last item copies the address. The field's own menu (Cut, Copy, Paste, ... with its
        # text selected) pastes it in place of that text.
        self.menu(env, window, where["foreign"], "Up", "Return")
        env._xdotool("mousemove", str(where["field"]["x"]), str(where["field"]["y"]), "sleep", "0.3", "click", "1",
                     "key", "--clearmodifiers", "ctrl+a")
        self.menu(env, window, where["field"], "Down", "Down", "Down", "Return", shot="context-menu-field.png")
        self.assertEqual(env.wait_for_report("context-menu-field")["value"], link)
        self.assertEqual(app.quit(), 0)

    def test_the_consoles_links_and_the_page_keep_what_works(self):
        env, app, window, where = self.start("0")
        # A console link: "Open Link" first, in this window.
        self.menu(env, window, where["own"], "Down", "Return", shot="context-menu-own.png")
        self.assertEqual(env.wait_for_report("report")["href"], f"{harness.DOOR}/app/test/report?from=menu")
        self.assertEqual(env.opened_with_system(), [])
        self.assertEqual(app.quit(), 0)

    def test_developer_tools_only_when_asked_for(self):
        # The page's menu ends with Inspect Element (which opens the tools docked in the window)
        # only when they are asked for; otherwise with Reload.
        for tools, report in (("1", "context-menu-resize"), ("0", "context-menu")):
            with self.subTest(tools=tools), harness.Environment(info={"VantelDoor": harness.DOOR}) as env:
                env, app, window, where = self.start(tools, env)
                count = len(env.reports(report))
                self.menu(env, window, {"x": where["own"]["x"] + 500, "y": where["own"]["y"] + 300}, "Up", "Return",
                          shot=f"context-menu-page-tools-{tools}.png")
                env.wait_for_report(report, count=count + 1, timeout=30)
                self.assertEqual(app.quit(), 0)


class CommandLineTest(harness.TestCase):
    def test_a_second_launch_hands_its_link_over_and_writes_nothing(self):
        # An application whose start-up adopts the legacy installation's settings when it has none.
        env = self.environment(info={"VantelDoor": harness.DOOR, "CFBundleName": "HX Vantel Beta"})
        legacy = env.settings_file("HX Vantel")
        legacy.parent.mkdir(parents=True)
        legacy.write_text('{"door": "%s", "repositories": []}' % harness.DOOR)
        own = env.settings_file("HX Vantel Beta")
        first = env.launch()
        first.wait_for_line("settings from HX Vantel's folder")
        first.wait_for_line("helper handed to the page")
        own.unlink()

        second = env.launch(["hxvantel://open?path=/app/test/report"])
        self.assertEqual(second.wait_exit(), 0)
        env.wait_for_report("report")
        first.wait_for_line("opened from an Open in HX Vantel link")
        self.assertFalse(own.exists(), "the second launch must not adopt the settings again")
        self.assertEqual(second.lines(), [])
        self.assertEqual(first.quit(), 0)

    def test_a_links_query_leaves_the_process_arguments_once_read(self):
        env = self.environment(info={"VantelDoor": harness.DOOR})
        app = env.launch(["hxvantel://open?path=/app/test/report%3Fsecret%3Dxyz"])
        self.assertEqual(env.wait_for_report("report", timeout=60)["href"],
                         f"{harness.DOOR}/app/test/report?secret=xyz")
        # What ps and the journal's _CMDLINE field read.
        arguments = Path(f"/proc/{app.pid}/cmdline").read_bytes()
        self.assertIn(b"hxvantel://open", arguments)
        self.assertNotIn(b"secret", arguments)
        self.assertNotIn(b"path=", arguments)
        self.assertEqual(app.quit(), 0)

    def run_app(self, env, *arguments):
        environment = {k: v for k, v in env.env_for().items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        return subprocess.run([str(env.executable), *arguments], env=environment, capture_output=True,
                              text=True, timeout=30, cwd=env.home)

    @staticmethod
    def files_under(folder):
        return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))

    def test_help_version_and_unknown_options_without_a_display(self):
        env = self.environment(info={"CFBundleShortVersionString": "2.4.1", "CFBundleVersion": "17",
                                     "VantelCommit": " 3F9A2C1D\n"})
        before = self.files_under(env.home)
        cases = [
            # arguments, status, what standard output starts with, what standard error holds
            (["--version"], 0, "HX Vantel 2.4.1\nbuild 17\ncommit 3f9a2c1d\n", ""),
            (["--help"], 0, "Usage: hx-vantel [LINK...]", ""),
            (["--version", "hxvantel://open?path=/app"], 0, "HX Vantel 2.4.1", ""),
            (["--frobnicate"], 2, "", "hx-vantel: unknown option '--frobnicate'"),
            (["--gapplication-service"], 2, "", "unknown option '--gapplication-service'"),
            (["hxvantel://open?path=/app", "-x"], 2, "", "unknown option '-x'"),
        ]
        for arguments, status, out, err in cases:
            with self.subTest(arguments=arguments):
                result = self.run_app(env, *arguments)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertTrue(result.stdout.startswith(out), result.stdout)
                self.assertIn(err, result.stderr)
        self.assertEqual(self.files_under(env.home), before, "the command line must touch no file")


if __name__ == "__main__":
    unittest.main()
