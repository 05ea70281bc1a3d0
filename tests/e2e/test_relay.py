"""The console page's loopback WebSockets, carried to the reference helper by the application."""

import json
import os
import signal
import socket
import unittest

import harness

# Messages the relay-echo page sends and expects back unchanged.
ECHO_CASES = ["1 MiB", "quotes", "backslashes", "line breaks", "line separators", "script end",
              "outside the BMP", "U+0000", "16 MiB"]


def established_to(port):
    """How many TCP connections the helper listening on port holds now (its ends of them)."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == int(port) and fields[3] == "01":
                count += 1
    return count


def handshake_status(port, token, origin):
    """The HTTP status with which the helper answers a WebSocket upgrade request."""
    query = "" if token is None else f"?token={token}"
    request = (f"GET /{query} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               f"Sec-WebSocket-Version: 13\r\nOrigin: {origin}\r\n\r\n")
    with socket.create_connection(("127.0.0.1", int(port)), timeout=10) as connection:
        connection.sendall(request.encode())
        head = b""
        while b"\r\n" not in head:
            chunk = connection.recv(4096)
            if not chunk:
                break
            head += chunk
    return int(head.split(b" ", 2)[1])


class RelayTest(harness.TestCase):
    def environment(self):
        return super().environment(info={"VantelDoor": harness.DOOR})

    def open_page(self, env, name):
        """Launches the application on a test page; its report comes after the hand-over."""
        app = env.launch([f"hxvantel://open?path=/app/test/{name}"])
        # Runs after the stop below: a warning of the WebSocket library is a fault of ours.
        self.addCleanup(self.assertNoSocketWarning, app)
        self.addCleanup(app._stop)
        return app

    def assertNoSocketWarning(self, app):
        warnings = [line for line in app.lines() if "soup_websocket" in line and "assertion" in line]
        self.assertEqual(warnings, [], "the application misused a WebSocket")

    def test_page_gets_the_hello_and_its_messages_back_intact(self):
        env = self.environment()
        app = self.open_page(env, "relay-echo")
        report = env.wait_for_report("relay-echo", timeout=60)

        storage = json.loads(report["storage"])
        self.assertEqual(list(storage), ["port", "token"])
        self.assertEqual(report["storage"], json.dumps(storage, separators=(",", ":")))
        self.assertTrue(report["relayed"], "the page's WebSocket was not the relay's")
        self.assertIsNotNone(report["hello"], "the connection closed before the helper's hello")
        self.assertEqual(json.loads(report["hello"])["t"], "hello")
        self.assertEqual([r["name"] for r in report["results"]], ECHO_CASES)
        for result in report["results"]:
            with self.subTest(result["name"]):
                self.assertTrue(result["same"], result)
        self.assertEqual(report["results"][0]["sent"], 1 << 20)
        self.assertEqual(report["results"][-1]["received"], 1 << 24)
        # The reference helper echoes binary as binary.
        self.assertEqual(report["binary"], {"type": "ArrayBuffer", "size": 65536, "same": True})
        app.wait_for_line(f"relay: the helper answered (connection {report['id']})")

    def test_each_frame_gets_only_its_own_answers(self):
        env = self.environment()
        self.open_page(env, "relay-frames")
        report = env.wait_for_report("relay-frames", timeout=60)

        main, frame = report["main"], report["frame"]
        self.assertNotEqual(main["id"], frame["id"])
        for name, seen, marker in (("main", main, "main"), ("frame", frame, "frame")):
            with self.subTest(name):
                self.assertEqual({call["id"] for call in seen["calls"]}, {seen["id"]})
                # "sent" tells the page its message has gone to the helper.
                self.assertEqual([call["kind"] for call in seen["calls"]], ["open", "message", "sent", "message"])
                self.assertEqual(json.loads(seen["received"][0])["t"], "hello")
                self.assertEqual(seen["received"][1], f'{{"t":"echo","from":"{marker}"}}')

    def test_frames_of_other_origins_are_not_heard(self):
        env = self.environment()
        app = self.open_page(env, "relay-intruders")
        report = env.wait_for_report("relay-intruders", timeout=60)
        self.assertEqual(app.quit(), 0)  # its log is then complete

        intruders = ["srcdoc", "data", "sandboxed"]
        self.assertEqual([a["name"] for a in report["attacks"]], intruders + ["same"])
        for attack, seen in zip(report["attacks"], report["seen"]):
            with self.subTest(attack["name"]):
                self.assertIsNone(attack["error"], "the frame had no helper channel to post to")
                if attack["name"] == "same":
                    # Another console document: answered on its own connection only.
                    self.assertEqual(attack["origin"], harness.DOOR)
                    self.assertEqual({call["id"] for call in seen["calls"]}, {"same-1"})
                else:
                    self.assertEqual(attack["origin"], "null")
                    self.assertEqual(seen["calls"], [])
        # Their sends and close aimed at the page's own connection changed nothing.
        self.assertTrue(report["echoed"], report["received"])
        self.assertEqual(report["received"][1:], ['{"t":"echo","from":"main"}'])
        self.assertIn(f"relay: the helper answered (connection {report['id']})", app.lines())
        for name in intruders:
            self.assertEqual([line for line in app.lines() if f"connection {name}-1" in line], [])

    def test_a_frame_navigated_away_gets_nothing_more(self):
        env = self.environment()
        self.open_page(env, "relay-navigated")
        report = env.wait_for_report("relay-navigated", timeout=60)
        self.assertIsNotNone(report["id"])
        self.assertEqual(report["calls"], [], "answers for the frame's earlier document reached the new one")

    def test_reloading_closes_the_documents_connections_to_the_helper(self):
        env = self.environment()
        app = self.open_page(env, "relay-reload")
        before = env.wait_for_report("relay-reload", timeout=60)
        after = env.wait_for_report("relay-reload-after", timeout=30)
        self.assertEqual(after["ids"], before["ids"])
        harness.wait_until(lambda: established_to(before["port"]) == 0, 15,
                           lambda: f"the helper to see its {len(before['ids'])} connections closed; "
                                   f"{established_to(before['port'])} still open")
        self.assertTrue(app.running())

    def test_helper_gone_fails_every_connection_to_the_page(self):
        env = self.environment()
        app = self.open_page(env, "relay-kill")
        ids = env.wait_for_report("relay-kill", timeout=60)["ids"]
        helpers = env.processes_running("vantel_helper.py")
        self.assertEqual(len(helpers), 1, helpers)
        os.kill(helpers[0], signal.SIGKILL)

        closes = env.wait_for_report("relay-kill-closed")["closes"]
        self.assertEqual(sorted(closes), sorted(ids))
        for id in ids:
            with self.subTest(id):
                # A connection that drops is a failure to the page: an error, then 1006.
                self.assertEqual(closes[id], {"code": 1006, "wasClean": False, "error": True,
                                              "readyState": 3, "hello": True})
                app.wait_for_line(f"relay: connection {id} ended (")
        self.assertTrue(app.running())

    def test_helper_hears_the_door_origin_and_refuses_other_origins_and_tokens(self):
        env = self.environment()
        repository = env.root / "hx-docs"
        repository.mkdir()
        settings = env.settings_file()
        settings.parent.mkdir(parents=True)
        # Healing replaces an allowed-origins list that lacks the door: the helper must start on
        # the healed file, and the relay's Origin header must be the one origin it then allows.
        settings.write_text(json.dumps({
            "door": harness.DOOR, "allowedOrigins": ["https://old.example"],
            "repositories": [{"name": "hx-docs", "path": str(repository)},
                             {"name": "gone", "path": str(env.root / "gone")}]}))
        self.open_page(env, "relay-echo")
        report = env.wait_for_report("relay-echo", timeout=60)

        self.assertEqual(json.loads(settings.read_text())["allowedOrigins"], [harness.DOOR])
        self.assertIsNotNone(report["hello"], "the helper refused the relayed connection")
        self.assertEqual(json.loads(report["hello"])["t"], "hello")
        self.assertEqual(report["repositories"]["repositories"], [
            {"name": "hx-docs", "path": str(repository), "exists": True},
            {"name": "gone", "path": str(env.root / "gone"), "exists": False}])
        helper = json.loads(report["storage"])
        wrong = helper["token"][:-1] + ("y" if helper["token"].endswith("x") else "x")
        for name, token, origin, status in (
                ("the page's token and the door's origin", helper["token"], harness.DOOR, 101),
                ("a wrong token", wrong, harness.DOOR, 403),
                ("no token", None, harness.DOOR, 403),
                ("another origin", helper["token"], f"https://{harness.OTHER_HOST}", 403),
                ("the door's origin with its port", helper["token"], harness.DOOR + ":443", 403)):
            with self.subTest(name):
                self.assertEqual(handshake_status(helper["port"], token, origin), status)


if __name__ == "__main__":
    unittest.main()
