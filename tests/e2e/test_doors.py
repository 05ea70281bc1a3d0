"""The door taken from the settings file when the bundle names none: as users write it, and
never a plain-http page of another machine for the helper's port and token."""

import http.server
import json
import threading
import time
import unittest
import urllib.parse

import harness

# A plain-http console page: it tells its server what the hand-over left in its session storage.
PLAIN_PAGE = b"""<!doctype html><html><head><meta charset="utf-8"><title>Plain</title></head><body>
<script>fetch("/seen?storage=" + encodeURIComponent(String(sessionStorage.getItem("vantel.helper"))));</script>
</body></html>"""


# A console page on a door with a port: once handed over, it talks to the helper through the
# relay and asks for the app; a frame of the same host on another port tries the same channels.
PORT_PAGE = b"""<!doctype html><html><head><meta charset="utf-8"><title>Port</title></head><body>
<iframe src="http://127.0.0.1:8081/frame"></iframe>
<script>
const raw = sessionStorage.getItem("vantel.helper");
if (raw) {
  const socket = new WebSocket("ws://127.0.0.1:" + JSON.parse(raw).port + "/");
  socket.onmessage = (event) => {
    fetch("/seen?relayed=" + (typeof socket.id === "string") + "&message=" + encodeURIComponent(event.data));
    window.webkit.messageHandlers.vantelApp.postMessage({op: "get-the-app"});
  };
}
</script></body></html>"""
FRAME_PAGE = b"""<!doctype html><html><head><meta charset="utf-8"><title>Frame</title></head><body><script>
let posted = "posted";
try {
  const channels = window.webkit.messageHandlers;
  channels.vantelApp.postMessage({op: "get-the-app"});
  channels.vantelHelper.postMessage({op: "open", id: "intruder-1"});
} catch (e) {
  posted = "failed";
}
fetch("/seen?" + posted + "=" + location.origin);
</script></body></html>"""


class PlainServer:
    """An http server on a port of the sandbox's loopback, recording the paths asked for."""

    def __init__(self, port=80, page=PLAIN_PAGE):
        self.paths = []
        record = self.paths

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                record.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def storages(self):
        """What the page found under "vantel.helper" on each load ("null" before a hand-over)."""
        return [urllib.parse.parse_qs(urllib.parse.urlsplit(p).query)["storage"][0]
                for p in list(self.paths) if p.startswith("/seen?")]


class SavedDoorTest(harness.TestCase):
    def without_packaged_door(self, door):
        """An environment whose bundle names no door and whose settings file beside the helper
        names `door`."""
        env = self.environment(info={"VantelDoor": None})
        settings = env.bundle / "Contents/Resources/helper/local-settings.json"
        settings.write_text(json.dumps({"door": door}))
        return env

    def plain_server(self, port=80, page=PLAIN_PAGE):
        server = PlainServer(port, page)
        self.addCleanup(server.close)
        return server

    def test_a_capitalised_door_loads_the_console_and_its_page_reaches_the_helper(self):
        env = self.without_packaged_door("HTTPS://Console.Vantel.Test")
        app = env.launch(["hxvantel://open?path=/app/test/relay-echo"])
        report = env.wait_for_report("relay-echo", timeout=60)
        self.assertEqual(report["origin"], harness.DOOR)
        self.assertTrue(report["relayed"], "the page's WebSocket was not the relay's")
        self.assertEqual(json.loads(report["hello"])["t"], "hello")
        app.wait_for_line(f"relay: the helper answered (connection {report['id']})")
        self.assertEqual(env.opened_with_system(), [])

    def test_an_http_door_of_another_machine_is_not_used(self):
        server = self.plain_server()
        env = self.without_packaged_door(f"http://{harness.CONSOLE_HOST}")
        app = env.launch()
        app.wait_for_line(f"refused the saved door http://{harness.CONSOLE_HOST}: it is neither https nor http on "
                          "this computer")
        app.wait_for_line("helper handed to the page")
        # Time for the page to load and report, were it ever loaded.
        time.sleep(3)
        self.assertEqual(server.paths, [])
        self.assertEqual(env.matching_requests(method=None), [])

    def test_a_refused_packaged_door_is_logged_without_its_query_and_the_saved_door_serves(self):
        env = self.environment(info={"VantelDoor": f"{harness.DOOR}/app?token=secret"})
        env.settings_file().parent.mkdir(parents=True)
        env.settings_file().write_text(json.dumps({"door": harness.DOOR}))
        app = env.launch()
        app.wait_for_line(f"refused the packaged door {harness.DOOR}/app: it has a path")
        env.wait_for_request("/app")
        self.assertFalse([line for line in app.lines() if "secret" in line], app.lines())
        self.assertEqual(app.quit(), 0)

    def test_an_http_door_on_this_machine_gets_the_hand_over(self):
        server = self.plain_server()
        env = self.without_packaged_door("http://127.0.0.1")
        env.launch()

        def handed_over():
            return next((s for s in server.storages() if s != "null"), None)

        storage = harness.wait_until(handed_over, 60, lambda: f"a hand-over; the page saw: {server.storages()}")
        self.assertEqual(list(json.loads(storage)), ["port", "token"])


    def test_a_door_with_a_port_gets_its_hand_over_and_relay_and_only_its_port_is_heard(self):
        server = self.plain_server(8080, PORT_PAGE)
        other_port = self.plain_server(8081, FRAME_PAGE)
        env = self.without_packaged_door("http://127.0.0.1:8080")
        app = env.launch()

        def seen():
            return next((p for p in list(server.paths) if p.startswith("/seen?relayed=")), None)

        answer = harness.wait_until(seen, 60, lambda: f"a relayed answer; the page asked for: {server.paths}")
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(answer).query)
        self.assertEqual(query["relayed"], ["true"])
        self.assertEqual(json.loads(query["message"][0])["t"], "hello")
        app.wait_for_line("relay: the helper answered")
        self.assertEqual(env.wait_opened_with_system(), "http://127.0.0.1:8080/get-the-app")
        # The frame on the other port posted on both channels, on every load, and was not heard.
        harness.wait_until(lambda: "/seen?posted=http://127.0.0.1:8081" in other_port.paths, 30,
                           lambda: f"the frame's posts; it asked for: {other_port.paths}")
        time.sleep(1)
        self.assertEqual(env.opened_with_system(), ["http://127.0.0.1:8080/get-the-app"])
        self.assertFalse([line for line in app.lines() if "intruder-1" in line])


if __name__ == "__main__":
    unittest.main()
