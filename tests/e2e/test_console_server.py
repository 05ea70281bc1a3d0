"""The demo console server over real TLS on a free loopback port (no sandbox needed)."""

import http.client
import json
import socket
import ssl
import sys
import tempfile
import threading
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "demo"))

import console_server  # noqa: E402
from make_test_ca import make_test_ca  # noqa: E402


class LoopbackConnection(http.client.HTTPSConnection):
    """HTTPS to 127.0.0.1 that checks the certificate for the host name it was given."""

    def connect(self):
        raw = socket.create_connection(("127.0.0.1", self.port), self.timeout)
        self.sock = self._context.wrap_socket(raw, server_hostname=self.host)


class ConsoleServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = Path(cls.enterClassContext(tempfile.TemporaryDirectory()))
        certs = make_test_ca(cls.folder / "certs")
        downloads = cls.folder / "downloads"
        downloads.mkdir()
        (downloads / "apps.json").write_text('{"packages": []}')
        (downloads / "HX-Vantel-2.0.pkg").write_bytes(b"package bytes")
        cls.record = cls.folder / "record.jsonl"
        cls.server = console_server.make_server(0, certs["cert"], certs["key"], cls.record, downloads)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.context = ssl.create_default_context(cafile=certs["ca"])

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()
        cls.server.record.close()

    def fetch(self, path, host="console.vantel.test", method="GET", body=None, headers=None):
        connection = LoopbackConnection(host, self.server.server_address[1], context=self.context, timeout=10)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def last_record(self):
        return json.loads(self.record.read_text().splitlines()[-1])

    def test_routes(self):
        cases = [
            ("/app", 200, b"Vantel console"),
            ("/app/projects?tab=2", 200, b"Vantel console"),
            ("/app/test/report", 200, b"vantelSeen(\"report\")"),
            ("/app/test/iframe-other", 200, b"https://other.vantel.test/"),
            ("/app/test/missing", 404, b""),
            ("/app/test/../app", 404, b""),
            ("/app/test/", 404, b""),
            ("/api/documents/12", 200, b"Document 12"),
            ("/api/documents/x", 404, b""),
            ("/api/documents/1/2", 404, b""),
            ("/get-the-app", 200, b"Get the app"),
            ("/static/console.js", 200, b"__vantelUpdate"),
            ("/static/../console_server.py", 404, b""),
            ("/static/.hidden", 404, b""),
            ("/downloads/apps", 200, b'{"packages": []}'),
            ("/downloads/apps/HX-Vantel-2.0.pkg", 200, b"package bytes"),
            ("/downloads/apps/apps.json", 404, b""),
            ("/downloads/apps/..%2fapps.json", 404, b""),
            ("/downloads/apps/sub/HX-Vantel-2.0.pkg", 404, b""),
            ("/", 404, b""),
            ("/nothing", 404, b""),
        ]
        for path, status, content in cases:
            with self.subTest(path=path):
                got_status, body = self.fetch(path)
                self.assertEqual(got_status, status)
                self.assertIn(content, body)

    def test_hosts(self):
        self.assertIn(b"Another host", self.fetch("/anything", host="other.vantel.test")[1])
        self.assertEqual(self.fetch("/static/report.js", host="other.vantel.test")[0], 200)
        self.assertEqual(self.fetch("/app", headers={"Host": "elsewhere.test"})[0], 404)

    def test_every_request_is_recorded(self):
        self.fetch("/app/x?y=1", headers={"User-Agent": "Probe/2", "Origin": "https://a.test"})
        entry = self.last_record()
        entry["host"] = entry["host"].rsplit(":", 1)[0]  # the test server's port is not 443
        self.assertEqual({k: entry[k] for k in ("method", "path", "host", "user_agent", "origin", "status")},
                         {"method": "GET", "path": "/app/x?y=1", "host": "console.vantel.test",
                          "user_agent": "Probe/2", "origin": "https://a.test", "status": 200})
        self.assertRegex(entry["time"], r"^\d{4}-\d\d-\d\dT")

    def test_reports(self):
        cases = [
            ('{"page": "p", "seen": [1, "ü"]}', 200, {"page": "p", "seen": [1, "ü"]}),
            ("not json", 400, None),
            ("\xff", 400, None),
        ]
        for body, status, report in cases:
            with self.subTest(body=body):
                self.assertEqual(self.fetch("/__report", method="POST", body=body.encode("latin-1")
                                            if body == "\xff" else body.encode())[0], status)
                entry = self.last_record()
                self.assertEqual((entry["status"], entry.get("report")), (status, report))
        too_large = b"x" * (console_server.MAX_REPORT_BYTES + 1)
        self.assertEqual(self.fetch("/__report", method="POST", body=too_large)[0], 413)
        self.assertEqual(self.fetch("/app", method="POST", body=b"{}")[0], 404)

    def test_failed_handshake_leaves_server_serving(self):
        with socket.create_connection(("127.0.0.1", self.server.server_address[1]), 5) as raw:
            raw.sendall(b"GET / HTTP/1.0\r\n\r\n")  # plain text to a TLS port
            try:
                raw.recv(100)
            except ConnectionResetError:
                pass
        self.assertEqual(self.fetch("/app")[0], 200)


if __name__ == "__main__":
    unittest.main()
