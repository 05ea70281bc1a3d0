"""Links of the application's scheme, given on the command line as the system hands them over."""

import unittest

import harness

ACCEPTED = "opened from an Open in HX Vantel link"
REFUSED = "not opened: not a Vantel link"


def page_requests(env):
    """Paths of the console pages the console was asked for, oldest first (not the static files
    they use, nor their reports)."""
    return [entry["path"] for entry in env.matching_requests()
            if not entry["path"].startswith(("/static/", "/favicon"))]


class LinksTest(harness.TestCase):
    def environment(self):
        return super().environment(info={"VantelDoor": harness.DOOR})

    def test_cold_start_with_a_link_opens_its_page_first(self):
        env = self.environment()
        app = env.launch(["hxvantel://open?path=/app/projects"])
        env.wait_for_request("/app/projects")
        app.wait_for_line(ACCEPTED)
        self.assertEqual(page_requests(env)[0], "/app/projects")
        # The hand-over reloads the link's page, not the start page.
        app.wait_for_line("helper handed to the page")
        self.assertNotIn("/app", page_requests(env))
        self.assertNotIn(REFUSED, app.lines())

    def test_a_pages_open_in_vantel_link_comes_back_through_the_system(self):
        env = self.environment()
        env.register_scheme()
        app = env.launch(["hxvantel://open?path=/app/test/links-open"])
        self.assertTrue(env.wait_for_report("links-open", timeout=60)["focused"])
        main = app.wait_for_window()
        # No window manager: give the window the focus, then type into it.
        env._xdotool("windowfocus", "--sync", main, "key", "--clearmodifiers", "Return")

        # The system launches the application with the link; that launch hands it to this one.
        self.assertEqual(env.wait_for_report("report")["href"], f"{harness.DOOR}/app/test/report")
        harness.wait_until(lambda: app.lines().count(ACCEPTED) == 2, 15,
                           lambda: f"the link to be accepted; the application wrote:{app.lines()}")
        self.assertEqual(app.window_ids(), [main])
        self.assertEqual(env.opened_with_system(), [])

    def test_refused_links_from_a_second_launch_leave_the_page_alone(self):
        env = self.environment()
        first = env.launch()
        env.wait_for_request("/app")
        first.wait_for_line("helper handed to the page")

        # Each names a page of its own, so a page loaded for any of them would show.
        links = ["hxvantel://other?path=/app/other-host", "hxvantel://open?PATH=/app/upper-case-name",
                 "hxvantel://open/x?path=/app/with-a-path", "hxvantel://open?path=//other.vantel.test/app",
                 "hxvantel://open?path=/app/a%20space", "otherscheme://open?path=/app/other-scheme"]
        for number, link in enumerate(links, 1):
            with self.subTest(link):
                self.assertEqual(env.launch([link]).wait_exit(), 0)
                harness.wait_until(lambda: first.lines().count(REFUSED) == number, 15,
                                   lambda: f"refusal #{number}; the first launch wrote:{first.lines()}")

        # An accepted link after them is handled after them, and is the only link page loaded.
        self.assertEqual(env.launch(["hxvantel://open?path=/app/test/report"]).wait_exit(), 0)
        env.wait_for_report("report")
        self.assertEqual([p for p in page_requests(env) if p != "/app"], ["/app/test/report"])
        self.assertEqual(env.matching_requests(host=harness.OTHER_HOST, method=None), [])
        self.assertEqual(first.lines().count(ACCEPTED), 1)
        self.assertTrue(first.running())

    def test_a_link_whose_path_holds_non_ascii_letters_opens_that_page(self):
        env = self.environment()
        # Written by hand, as a user would type it, then encoded as a web page would link it.
        app = env.launch(["hxvantel://open?path=/app/\u00e4rger/\u65e5\u672c|1"])
        env.wait_for_request("/app/%C3%A4rger/%E6%97%A5%E6%9C%AC%7C1")
        app.wait_for_line("helper handed to the page")
        self.assertEqual(env.launch(["hxvantel://open?path=%2Fapp%2F%C3%B6l%7C%5B2%5D"]).wait_exit(), 0)
        env.wait_for_request("/app/%C3%B6l%7C%5B2%5D")
        # The request can reach the console before the harness has read the line that led to it.
        harness.wait_until(lambda: app.lines().count(ACCEPTED) == 2, 10,
                           lambda: f"two accepted links; the application wrote: {app.lines()}")
        self.assertNotIn(REFUSED, app.lines())
        self.assertNotIn("/app", page_requests(env))


if __name__ == "__main__":
    unittest.main()
