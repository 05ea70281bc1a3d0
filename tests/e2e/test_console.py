"""The application's console window against the demo console."""

import unittest

import harness

MARK = "HXVantelApp/2.4.1 (mac) HXVantelBuild/3f9a2c1d"


class ConsoleWindowTest(harness.TestCase):
    def environment(self, **info):
        return super().environment(info={"VantelDoor": harness.DOOR, "CFBundleName": "HX Vantel",
                                         "CFBundleShortVersionString": "2.4.1",
                                         "VantelCommit": " 3F9A2C1D\n", **info})

    def test_start_page_is_loaded_with_the_mark_and_quit_by_keyboard(self):
        env = self.environment()
        app = env.launch()
        request = env.wait_for_request("/app")
        self.assertTrue(request["user_agent"].endswith(" " + MARK), request["user_agent"])
        app.wait_for_window("HX Vantel")
        self.assertEqual(app.quit(), 0)

    def test_pages_see_the_door_origin_and_the_mark(self):
        env = self.environment()
        env.launch(["hxvantel://open?path=/app/test/report"])
        report = env.wait_for_report("report")
        self.assertEqual(report["origin"], harness.DOOR)
        self.assertTrue(report["userAgent"].endswith(" " + MARK), report["userAgent"])
        self.assertTrue(report["topFrame"])

    def test_frame_of_another_host_goes_to_the_system_and_not_the_page(self):
        env = self.environment()
        env.launch(["hxvantel://open?path=/app/test/iframe-other"])
        env.wait_for_report("iframe-other")
        self.assertEqual(env.wait_opened_with_system(), f"https://{harness.OTHER_HOST}/framed")
        self.assertEqual(env.matching_requests(host=harness.OTHER_HOST, method=None), [])

    def test_navigation_to_another_host_goes_to_the_system(self):
        env = self.environment()
        env.launch(["hxvantel://open?path=/app/test/navigate-other"])
        env.wait_for_report("navigate-other")
        self.assertEqual(env.wait_opened_with_system(), f"https://{harness.OTHER_HOST}/navigated")
        self.assertEqual(env.matching_requests(host=harness.OTHER_HOST, method=None), [])

    def test_second_launch_hands_its_link_to_the_first(self):
        env = self.environment()
        first = env.launch()
        env.wait_for_request("/app")
        second = env.launch(["hxvantel://open?path=/app/test/report"])
        self.assertEqual(second.wait_exit(), 0)
        self.assertEqual(env.wait_for_report("report")["origin"], harness.DOOR)
        self.assertTrue(first.running())


if __name__ == "__main__":
    unittest.main()
