"""The reference helper as a real process, spoken to over real loopback sockets.

Each test starts the helper on a settings file in a temporary folder of its own, reads the
port line from its standard output and talks to it with the small WebSocket client below.
Timeouts only guard against a hang; no test measures time.
"""

import base64
import hashlib
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HELPER = Path(__file__).resolve().parents[3] / "resources" / "helper" / "vantel_helper.py"
GUARD = 30  # seconds before a silent helper fails the test instead of hanging it
DOOR_ORIGIN = "https://Console.Vantel.Test"  # what the application sends: the door's bare origin
SETTINGS = {"door": "https://Console.Vantel.Test/console/"}
PORT_LINE = re.compile(rb"#port=([0-9]+)&token=([A-Za-z0-9_-]+)\n")
MIB = 1024 * 1024

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA


def xor_mask(payload, mask):
    if not payload:
        return payload
    keys = (mask * (len(payload) // 4 + 1))[: len(payload)]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(keys, "big")).to_bytes(len(payload), "big")


def frame(opcode, payload=b"", fin=True, masked=True, rsv=0, length=None):
    """One client frame; `length` lies about the payload length when given."""
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | rsv << 4 | opcode])
    bit = 0x80 if masked else 0
    if n < 126:
        head += bytes([bit | n])
    elif n < 1 << 16:
        head += bytes([bit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([bit | 127]) + struct.pack("!Q", n)
    if not masked:
        return head + payload
    mask = os.urandom(4)
    return head + mask + xor_mask(payload, mask)


def close_payload(code, reason=b""):
    return struct.pack("!H", code) + reason


class Client:
    """A minimal RFC 6455 client on a raw socket."""

    def __init__(self, port, target, headers):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=GUARD)
        self.reader = self.sock.makefile("rb")
        self.key = base64.b64encode(os.urandom(16)).decode()
        request = f"GET {target} HTTP/1.1\r\n"
        for name, value in headers(self.key).items():
            if value is not None:
                request += f"{name}: {value}\r\n"
        self.sock.sendall((request + "\r\n").encode())
        status_line = self.reader.readline().decode()
        self.status = int(status_line.split(" ")[1])
        self.headers = {}
        while line := self.reader.readline().rstrip(b"\r\n"):
            name, _, value = line.decode().partition(":")
            self.headers[name.strip().lower()] = value.strip()

    def close(self):
        self.reader.close()
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def send_text(self, text):
        self.send(frame(OP_TEXT, text.encode("utf-8")))

    def recv_frame(self):
        b0, b1 = self.read(2)
        assert not b1 & 0x80, "server frames are never masked"
        n = b1 & 0x7F
        if n == 126:
            (n,) = struct.unpack("!H", self.read(2))
        elif n == 127:
            (n,) = struct.unpack("!Q", self.read(8))
        return bool(b0 & 0x80), b0 & 0x0F, self.read(n)

    def read(self, n):
        data = self.reader.read(n)
        if len(data) != n:
            raise EOFError("the helper closed the connection")
        return data

    def recv_text(self):
        fin, opcode, payload = self.recv_frame()
        assert fin and opcode == OP_TEXT, (fin, opcode, payload[:80])
        return payload.decode("utf-8")

    def request(self, text):
        self.send_text(text)
        return self.recv_text()

    def closing_code(self):
        """Read up to the helper's close frame; give its code once the helper has hung up too."""
        while True:
            _, opcode, payload = self.recv_frame()
            if opcode == OP_CLOSE:
                break
        self.send(frame(OP_CLOSE, payload[:2]))
        self.assert_eof()
        return struct.unpack("!H", payload[:2])[0] if payload else None

    def assert_eof(self):
        try:
            rest = self.reader.read()
        except ConnectionResetError:
            raise AssertionError("the helper reset the connection instead of closing it") from None
        assert rest == b"", rest


class HelperTest(unittest.TestCase):
    """Fixture: one helper process per call of `start`, cleaned up with the test."""

    def start(self, settings=SETTINGS, raw=None, env=None):
        folder = self.make_folder()
        path = folder / "local-settings.json"
        if raw is not None:
            path.write_bytes(raw)
        elif settings is not None:
            path.write_text(json.dumps(settings))
        self.stderr = (folder / "stderr.txt").open("wb")
        self.addCleanup(self.stderr.close)
        environment = dict(os.environ, VANTEL_APP_PID=str(os.getpid()), VANTEL_APP_NAME="HX Vantel",
                           PYTHONDONTWRITEBYTECODE="1")
        environment.update(env or {})
        # Standard output is a packet socket, so each write() of the helper arrives as one
        # packet: the port line must come whole in one, as the application drops a split line.
        output, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        with theirs:
            process = subprocess.Popen([sys.executable, str(HELPER), "--settings", str(path)],
                                       stdout=theirs.fileno(), stderr=self.stderr, env=environment)
        process.output = output
        self.addCleanup(self.stop, process)
        output.settimeout(GUARD)
        first = output.recv(65536)
        match = PORT_LINE.fullmatch(first)
        self.assertIsNotNone(match, first)
        self.process, self.port, self.token = process, int(match[1]), match[2].decode()
        return process

    def make_folder(self):
        folder = tempfile.TemporaryDirectory(prefix="vantel-helper-")
        self.addCleanup(folder.cleanup)
        return Path(folder.name)

    @staticmethod
    def stop(process):
        if process.poll() is None:
            process.kill()
        process.wait(GUARD)
        process.output.close()

    def connect(self, token=None, origin=DOOR_ORIGIN, target=None, **changes):
        def headers(key):
            base = {"Host": f"127.0.0.1:{self.port}", "Upgrade": "websocket", "Connection": "Upgrade",
                    "Sec-WebSocket-Key": key, "Sec-WebSocket-Version": "13", "Origin": origin}
            base.update({name.replace("_", "-"): value for name, value in changes.items()})
            return base

        client = Client(self.port, target or f"/?token={token or self.token}", headers)
        self.addCleanup(client.close)
        return client

    def open(self, **kwargs):
        """A connection that was accepted, past the hello greeting."""
        client = self.connect(**kwargs)
        self.assertEqual(client.status, 101)
        expected = base64.b64encode(hashlib.sha1((client.key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")
                                                 .encode()).digest()).decode()
        self.assertEqual(client.headers.get("sec-websocket-accept"), expected)
        hello = client.recv_text()
        self.assertTrue(hello.startswith('{"t": "hello"'), hello)
        return client


class PortLineAndGreeting(HelperTest):
    def test_port_line_alone_on_stdout_and_token_fresh_per_launch(self):
        first = self.start()
        token = self.token
        self.start()
        self.assertNotEqual(self.token, token)
        first.send_signal(signal.SIGTERM)
        self.assertEqual(first.wait(GUARD), 0)
        self.assertEqual(first.output.recv(65536), b"", "nothing but the port line goes to standard output")

    def test_hello_names_the_application(self):
        self.start(env={"VANTEL_APP_NAME": "HX Vantel Staging2"})
        client = self.connect()
        hello = json.loads(client.recv_text())
        self.assertEqual(hello["t"], "hello")
        self.assertEqual(hello["app"], "HX Vantel Staging2")

    def test_missing_settings_argument_fails_clearly(self):
        result = subprocess.run([sys.executable, str(HELPER)], capture_output=True, timeout=GUARD)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(b"--settings", result.stderr)
        self.assertEqual(result.stdout, b"")


class Messages(HelperTest):
    def setUp(self):
        self.start()
        self.client = self.open()

    def test_echo_returns_the_very_text(self):
        tricky = ['say "hi"', "back\\slash \\\\ \\u0041", "line\nbreak\r\nand\ttab", "\u2028\u2029",
                  "</script><script>alert(1)</script>", "\U0001F600 \U00010348 e\u0301", "\u0000"]
        for text in tricky:
            for ascii_only in (False, True):
                # Odd spacing and escapes: a re-serialised answer would not match.
                message = '{ "t" :"echo",  "data": ' + json.dumps(text, ensure_ascii=ascii_only) + " }"
                with self.subTest(text=text, ascii_only=ascii_only):
                    self.assertEqual(self.client.request(message), message)

    def test_echo_of_a_one_mebibyte_message(self):
        message = json.dumps({"t": "echo", "data": "\u00e9x\U0001F600" * (MIB // 7)})
        self.assertGreater(len(message.encode()), MIB)
        self.assertEqual(self.client.request(message), message)

    def test_fragmented_message_with_a_ping_between_fragments(self):
        data = ('{"t": "echo", "data": "\U0001F600"}').encode()
        cut = data.index("\U0001F600".encode()) + 2  # inside the four-byte character
        self.client.send(frame(OP_TEXT, data[:cut], fin=False))
        self.client.send(frame(OP_PING, b"between", fin=True))
        self.client.send(frame(OP_CONT, data[cut:cut + 1], fin=False))
        self.client.send(frame(OP_CONT, data[cut + 1:], fin=True))
        self.assertEqual(self.client.recv_frame(), (True, OP_PONG, b"between"))
        self.assertEqual(self.client.recv_text(), data.decode())

    def test_ping_gets_a_pong_with_its_payload(self):
        for payload in (b"", b"\x00\xffping", b"p" * 125):
            self.client.send(frame(OP_PING, payload))
            self.assertEqual(self.client.recv_frame(), (True, OP_PONG, payload))

    def test_binary_messages_come_back_as_binary(self):
        for payload in (b"", b"\xff\xfe not UTF-8 \x80", os.urandom(70000)):
            self.client.send(frame(OP_BINARY, payload))
            self.assertEqual(self.client.recv_frame(), (True, OP_BINARY, payload))

    def test_largest_message_is_accepted(self):
        payload = os.urandom(16 * MIB)
        half = len(payload) // 2
        self.client.send(frame(OP_BINARY, payload[:half], fin=False))
        self.client.send(frame(OP_CONT, payload[half:]))
        _, opcode, answer = self.client.recv_frame()
        self.assertEqual((opcode, answer == payload), (OP_BINARY, True))

    def test_other_requests_get_an_error_and_the_connection_stays(self):
        for message in ['{"t": "nope"}', '{"t": 1}', '{"echo": true}', "not JSON", '[{"t": "echo"}]', '"echo"',
                        "[" * 100000]:
            with self.subTest(message=message[:20]):
                answer = json.loads(self.client.request(message))
                self.assertEqual(answer, {"t": "error", "error": "unknown request"})
        self.assertEqual(self.client.request('{"t": "echo"}'), '{"t": "echo"}')

    def test_many_connections_at_once(self):
        clients = [self.open() for _ in range(20)]  # each greeted while the others stay open
        for i, client in reversed(list(enumerate(clients))):
            client.send_text(json.dumps({"t": "echo", "n": i}))
        for i, client in enumerate(clients):
            self.assertEqual(json.loads(client.recv_text())["n"], i)


class ProtocolErrors(HelperTest):
    def test_bad_frames_close_the_connection_with_a_code(self):
        self.start()
        cases = [
            ("unmasked frame", frame(OP_TEXT, b"{}", masked=False), 1002),
            ("reserved bit", frame(OP_TEXT, b"{}", rsv=4), 1002),
            ("unknown opcode", frame(0x3, b""), 1002),
            ("continuation without a start", frame(OP_CONT, b"x"), 1002),
            ("new message inside a fragmented one", frame(OP_TEXT, b"a", fin=False) + frame(OP_TEXT, b"b"), 1002),
            ("fragmented ping", frame(OP_PING, b"", fin=False), 1002),
            ("ping over 125 bytes", frame(OP_PING, b"p" * 126), 1002),
            ("close with one byte", frame(OP_CLOSE, b"\x03"), 1002),
            ("close with a reserved code", frame(OP_CLOSE, close_payload(1005)), 1002),
            ("close reason not UTF-8", frame(OP_CLOSE, close_payload(1000, b"\xff")), 1007),
            ("text not UTF-8", frame(OP_TEXT, b'{"t": "echo\xff"}'), 1007),
            ("text with an encoded surrogate", frame(OP_TEXT, b"\xed\xa0\x80"), 1007),
            ("text split before a bad byte", frame(OP_TEXT, b"ok", fin=False) + frame(OP_CONT, b"\xc3"), 1007),
            ("frame over the size limit", frame(OP_BINARY, b"", length=16 * MIB + 1), 1009),
            ("fragments over the size limit",
             frame(OP_BINARY, b"x" * (8 * MIB), fin=False) + frame(OP_CONT, b"x" * (8 * MIB), fin=False)
             + frame(OP_CONT, b"x"), 1009),
        ]
        for name, data, code in cases:
            with self.subTest(name):
                client = self.open()
                client.send(data)
                self.assertEqual(client.closing_code(), code)
        self.open()  # the helper still serves

    def test_close_handshake_echoes_the_code(self):
        self.start()
        for payload, code in ((close_payload(1000, b"bye"), 1000), (close_payload(4001), 4001), (b"", 1000)):
            with self.subTest(code=code):
                client = self.open()
                client.send(frame(OP_CLOSE, payload))
                self.assertEqual(client.recv_frame()[1:], (OP_CLOSE, close_payload(code)))
                client.assert_eof()


class Refusals(HelperTest):
    def test_refused_requests_get_an_http_error(self):
        self.start()
        cases = [
            ("wrong token", {"token": "x" + self.token}, 403),
            ("token cut short", {"token": self.token[:-1]}, 403),
            ("no token", {"target": "/"}, 403),
            ("token twice", {"target": f"/?token={self.token}&token={self.token}"}, 403),
            ("wrong origin", {"origin": "https://evil.example"}, 403),
            ("origin with another port", {"origin": DOOR_ORIGIN + ":8443"}, 403),
            ("no origin", {"origin": None}, 403),
            ("opaque origin", {"origin": "null"}, 403),
            ("another path", {"target": f"/other?token={self.token}"}, 404),
            ("no key", {"Sec_WebSocket_Key": None}, 400),
            ("key of the wrong size", {"Sec_WebSocket_Key": base64.b64encode(b"short").decode()}, 400),
            ("no upgrade", {"Upgrade": None}, 400),
            ("no host", {"Host": None}, 400),
            ("old version", {"Sec_WebSocket_Version": "8"}, 426),
        ]
        for name, changes, status in cases:
            with self.subTest(name):
                client = self.connect(**changes)
                self.assertEqual(client.status, status)
                body = client.reader.read()  # up to the helper's hang-up
                self.assertEqual(len(body), int(client.headers["content-length"]))
        self.open()  # refusals leave the helper serving
        self.assertNotIn(self.token.encode(), Path(self.stderr.name).read_bytes(), "the token is never logged")

    def test_allowed_origins_and_the_door_fallback(self):
        listed = {"allowedOrigins": ["HTTPS://Console.Example/", "http://localhost:8080"],
                  "door": "https://door.example"}
        cases = [
            ("listed origin, case and trailing slash ignored", listed, "https://console.example", True),
            ("second listed origin with its port", listed, "http://localhost:8080", True),
            ("the door is not used when the list exists", listed, "https://door.example", False),
            ("listed port must be presented", {"allowedOrigins": ["https://console.example:8443"]},
             "https://console.example", False),
            ("empty list allows nobody", {"allowedOrigins": [], "door": "https://console.example"},
             "https://console.example", False),
            ("list that is not an array allows nobody",
             {"allowedOrigins": "https://console.example", "door": "https://console.example"},
             "https://console.example", False),
            ("a door's written default port is the origin without it", {"door": "https://console.example:443"},
             "https://console.example", True),
            ("a presented default port is not", {"door": "https://console.example"},
             "https://console.example:443", False),
            ("a door's own port must be presented", {"door": "http://127.0.0.1:8080"},
             "http://127.0.0.1:8080", True),
            ("no list: the door's origin", SETTINGS, DOOR_ORIGIN, True),
            ("no list: the door's origin in other case", SETTINGS, "https://console.vantel.test", True),
            ("no list: another scheme than the door's", SETTINGS, "http://Console.Vantel.Test", False),
            ("no list and no door", {"mcpName": "x"}, DOOR_ORIGIN, False),
        ]
        for name, settings, origin, accepted in cases:
            with self.subTest(name):
                self.start(settings)
                self.assertEqual(self.connect(origin=origin).status, 101 if accepted else 403)

    def test_missing_or_damaged_settings_allow_nobody(self):
        for name, raw in (("missing", None), ("not JSON", b'{"door": "https://console'), ("empty", b""),
                          ("array", b'["https://console.vantel.test"]')):
            with self.subTest(name):
                self.start(settings=None, raw=raw)
                self.assertEqual(self.connect().status, 403)


class Repositories(HelperTest):
    def test_repositories_are_listed_with_whether_they_exist(self):
        folder = self.make_folder()
        (folder / "docs").mkdir()
        (folder / "tools").mkdir()
        self.start({"door": "https://console.vantel.test", "repositories": [
            {"name": "hx-docs", "path": str(folder / "old")},
            {"name": "Tools", "path": str(folder / "tools")},
            {"name": "gone", "path": str(folder / "never")},
            {"name": 5, "path": "/"}, {"path": "/"}, {"name": "no-path"},
            {"name": "HX-Docs", "path": str(folder / "docs")},  # a later entry of the same name wins
        ]})
        client = self.open()
        expected = [{"name": "hx-docs", "path": str(folder / "docs"), "exists": True},
                    {"name": "tools", "path": str(folder / "tools"), "exists": True},
                    {"name": "gone", "path": str(folder / "never"), "exists": False}]
        self.assertEqual(json.loads(client.request('{"t": "repositories"}')),
                         {"t": "repositories", "repositories": expected})
        (folder / "tools").rmdir()  # whether a folder exists is judged at each request
        expected[1]["exists"] = False
        self.assertEqual(json.loads(client.request('{"t": "repositories"}'))["repositories"], expected)

    def test_a_member_that_is_not_an_array_of_objects_lists_nothing(self):
        for name, member in (("missing", None), ("one element not an object", [{"name": "a", "path": "/"}, "b"]),
                             ("an object", {"name": "a", "path": "/"})):
            with self.subTest(name):
                self.start(dict(SETTINGS, **({} if member is None else {"repositories": member})))
                answer = json.loads(self.open().request('{"t": "repositories"}'))
                self.assertEqual(answer, {"t": "repositories", "repositories": []})


class Stopping(HelperTest):
    def test_signals_stop_the_helper_cleanly(self):
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum.name):
                process = self.start()
                # No handshake yet; connected first, so it has been accepted once the next is greeted.
                idle = socket.create_connection(("127.0.0.1", self.port), timeout=GUARD)
                self.addCleanup(idle.close)
                client = self.open()
                process.send_signal(signum)
                self.assertEqual(client.closing_code(), 1001)
                self.assertEqual(process.wait(GUARD), 0)
                self.assertEqual(idle.recv(1), b"")
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.1", self.port), timeout=GUARD).close()

    def test_helper_stops_when_the_application_is_gone(self):
        app = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
        self.addCleanup(self.stop_app, app)
        process = self.start(env={"VANTEL_APP_PID": str(app.pid)})
        client = self.open()
        app.kill()
        app.wait(GUARD)
        self.assertEqual(client.closing_code(), 1001)
        self.assertEqual(process.wait(GUARD), 0)

    @staticmethod
    def stop_app(app):
        app.kill()
        app.wait(GUARD)


if __name__ == "__main__":
    unittest.main()
