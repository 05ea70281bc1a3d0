"""Document windows opened by the console, and the end of the application with its last window."""

import json
import unittest

import harness

MAIN_TITLE = "HX Vantel"
DOCUMENT_TITLE = "HX Vantel: document"


class DocumentWindowTest(harness.TestCase):
    def ask_for_window(self, via):
        """Launches on a page that asks for a new window: for a document through a link with a
        new-window target ("link") or a script ("script"), for another console page
        ("console") or for a page on another host ("other"). Asks with Enter, a user's gesture.
        Gives the environment, the application and the main window's id."""
        env = self.environment(info={"VantelDoor": harness.DOOR, "CFBundleName": "HX Vantel"})
        app = env.launch([f"hxvantel://open?path=/app/test/documents-open%3Fvia%3D{via}"])
        # The page reports once the helper is handed over, the reload done.
        self.assertTrue(env.wait_for_report("documents-open", timeout=60)["focused"])
        main = app.wait_for_window(MAIN_TITLE)
        self.press_enter(env, main)
        return env, app, main

    def open_document(self, via="link"):
        """ask_for_window, then the document window's id too."""
        env, app, main = self.ask_for_window(via)
        return env, app, main, app.wait_for_window(DOCUMENT_TITLE)

    @staticmethod
    def press_enter(env, window):
        # No window manager: give the window the focus, then type into it.
        env._xdotool("windowfocus", "--sync", window, "key", "--clearmodifiers", "Return")

    def check_document_windows(self, via, number, opener):
        env, app, main, document = self.open_document(via)
        report = env.wait_for_report("document")
        self.assertEqual(report["href"], f"{harness.DOOR}/api/documents/{number}")
        self.assertEqual(report["number"], number)
        self.assertEqual(report["opener"], opener)
        self.assertTrue(report["topFrame"])
        self.assertEqual(sorted(app.window_names()), [MAIN_TITLE, DOCUMENT_TITLE])
        # The main window keeps the console page: nothing but the document was loaded.
        self.assertEqual(len(env.matching_requests(f"/api/documents/{number}")), 1)

        # Every document request gets a new window.
        self.press_enter(env, main)
        env.wait_for_report("document", count=2)
        harness.wait_until(lambda: app.window_names().count(DOCUMENT_TITLE) == 2, 10,
                           lambda: f"a second document window; windows: {app.window_titles()}")

    def test_a_link_with_a_new_window_target_opens_a_document_window(self):
        # Such a link implies no opener.
        self.check_document_windows("link", "7", opener=False)

    def test_a_script_opens_a_document_window_that_keeps_its_opener(self):
        self.check_document_windows("script", "8", opener=True)

    def test_a_script_opens_a_document_window_after_an_awaited_fetch(self):
        self.check_document_windows("later", "8", opener=True)

    def test_a_document_windows_page_gets_its_relayed_answers(self):
        env, app, main, document = self.open_document("relay")
        report = env.wait_for_report("document-relay", timeout=60)
        self.assertTrue(report["relayed"], "the document's WebSocket was not the relay's")
        self.assertEqual(json.loads(report["received"][0])["t"], "hello")
        self.assertEqual(report["received"][1], '{"t":"echo","from":"document"}')

    def test_another_console_page_replaces_the_page_in_the_main_window(self):
        env, app, main = self.ask_for_window("console")
        report = env.wait_for_report("report")
        self.assertEqual(report["href"], f"{harness.DOOR}/app/test/report?from=popup")
        self.assertTrue(report["topFrame"])
        self.assertEqual(app.window_ids(), [main])

    def test_a_page_on_another_host_goes_to_the_system_and_gets_no_window(self):
        env, app, main = self.ask_for_window("other")
        self.assertEqual(env.wait_opened_with_system(), f"https://{harness.OTHER_HOST}/popup")
        self.assertEqual(env.matching_requests(host=harness.OTHER_HOST, method=None), [])
        self.assertEqual(app.window_ids(), [main])
        self.assertTrue(app.running())

    def test_application_ends_with_its_last_window_not_its_main_one(self):
        env, app, main, document = self.open_document()
        env.close_window(main)
        harness.wait_until(lambda: main not in app.window_ids(), 10, "the main window to close")
        # A refused link handled after the close shows the application still at work.
        refused = env.launch(["hxvantel://other?path=/app"])
        self.assertEqual(refused.wait_exit(), 0)
        app.wait_for_line("not opened: not a Vantel link")
        self.assertTrue(app.running())
        self.assertEqual(app.window_ids(), [document])

        env.close_window(document)
        self.assertEqual(app.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
