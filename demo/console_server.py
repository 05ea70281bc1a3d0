#!/usr/bin/env python3
"""The demo console: an HTTPS server with the console pages, documents and published files.

    python3 demo/console_server.py --cert server.pem --key server.key --record requests.jsonl [--port 443]

Every request is appended to the record as one JSON line (method, path with query, Host,
User-Agent, Origin, time). Pages report what they saw with POST /__report and a JSON
body; the body lands in the same line under "report". Prints one "listening" line on
standard output and nothing else.
"""

import argparse
import json
import re
import ssl
import sys
import threading
import time
import urllib.parse
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

CONSOLE_HOST = "console.vantel.test"
OTHER_HOST = "other.vantel.test"
SITE = Path(__file__).resolve().parent / "site"
MAX_REPORT_BYTES = 1 << 20
SOCKET_TIMEOUT = 30

_NAME = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]{0,80}$")
_TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
          ".css": "text/css; charset=utf-8", ".json": "application/json", ".svg": "image/svg+xml",
          ".png": "image/png", ".pkg": "application/octet-stream"}


class Record:
    """Appends one JSON object per line; whole lines only, so a reader never sees half of one."""

    def __init__(self, path: Path):
        self._file = open(path, "a", encoding="utf-8")
        self._lock = threading.Lock()

    def add(self, entry: dict) -> None:
        line = json.dumps(entry, ensure_ascii=False, separators=(",", ":")) + "\n"
        with self._lock:
            self._file.write(line)
            self._file.flush()

    def close(self) -> None:
        with self._lock:
            self._file.close()


_SLOW = "__slow__"


def _safe_file(folder: Path, name: str) -> Path | None:
    """folder/name for a plain file name (no folders, no dot files), when it exists."""
    if not _NAME.match(name) or ".." in name:
        return None
    path = folder / name
    return path if path.is_file() else None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "VantelDemo/1"
    sys_version = ""

    # --- routing -----------------------------------------------------------------------

    def do_GET(self) -> None:
        self._handle()

    def do_HEAD(self) -> None:
        self._handle()

    def do_POST(self) -> None:
        self._handle()

    def _handle(self) -> None:
        entry = {
            "time": datetime.now(timezone.utc).isoformat(timespec="milliseconds"),
            "method": self.command,
            "path": self.path,
            "host": self.headers.get("Host", ""),
            "user_agent": self.headers.get("User-Agent", ""),
            "origin": self.headers.get("Origin"),
        }
        try:
            status, body, kind, extra = self._route(entry)
        except Exception as error:  # a fault in a page handler must not end the server
            status, body, kind, extra = 500, f"server error: {error}\n".encode(), "text/plain", {}
        entry["status"] = status
        self.server.record.add(entry)
        self._send(status, body, kind, extra)

    def _route(self, entry: dict):
        host = entry["host"].split(":")[0].lower()
        path = self.path.split("?", 1)[0].split("#", 1)[0]
        if self.command == "POST":
            if path == "/__report":
                return self._report(entry)
            return self._not_found()
        if host not in (CONSOLE_HOST, OTHER_HOST):
            return self._not_found()
        if path.startswith("/static/"):
            return self._file(_safe_file(SITE / "static", path[len("/static/"):]))
        if path.startswith("/app/test-lib/") and self.server.test_lib is not None:
            return self._test_lib(path[len("/app/test-lib/"):])
        # For the tests of failures and slow loads: a console path answered with a status of
        # choice, a console start page that takes seconds, and a file sent as an attachment.
        failing = re.fullmatch(r"/__status/([1-5][0-9][0-9])(?:/.*)?", path)
        if failing:
            status = int(failing.group(1))
            return status, f"the demo console answers {status}\n".encode(), "text/plain; charset=utf-8", {}
        slow = re.fullmatch(r"/__slow/([0-9]{1,2})(/app/test/[^/]+)?(?:/.*)?", path)
        if slow:
            time.sleep(int(slow.group(1)))
            if slow.group(2):
                return self._page_in("test", slow.group(2)[len("/app/test/"):], ".html")
            return self._page("app.html")
        # A response every cache may keep for a day, numbered by how often it was served: a
        # page that sees an old number got it from a cache.
        if re.fullmatch(r"/__cacheable/[A-Za-z0-9-]{1,40}", path):
            served = self.server.count_served(path)
            return (200, f"served {served}\n".encode(), "text/plain; charset=utf-8",
                    {"Cache-Control": "public, max-age=86400"})
        attachment = re.fullmatch(r"/__download/([^/]{1,80})", path)
        if attachment:
            name = urllib.parse.unquote(attachment.group(1))
            return self._attachment(name, f"demo file {name}\n".encode())
        # An attachment of some MiB, sent a quarter MiB every tenth of a second.
        large = re.fullmatch(r"/__download-slow/([0-9]{1,2})/([^/]{1,80})", path)
        if large:
            return self._attachment(urllib.parse.unquote(large.group(2)), b"v" * (int(large.group(1)) << 20),
                                    {_SLOW: True})
        if host == OTHER_HOST:
            return self._page("other.html")
        if path in ("/app", "/app/"):
            return self._page("app.html")
        if path.startswith("/app/test/"):
            return self._page_in("test", path[len("/app/test/"):], ".html")
        if path.startswith("/app/"):
            # Every other console path is a view of the one-page console.
            return self._page("app.html")
        document = re.fullmatch(r"/api/documents/([0-9]{1,12})", path)
        if document:
            return self._page("document.html", {"{{number}}": document.group(1)})
        if path == "/get-the-app":
            return self._page("get-the-app.html")
        if path == "/downloads/apps" or path.startswith("/downloads/apps/"):
            return self._downloads(path[len("/downloads/apps"):])
        return self._not_found()

    # --- responses ---------------------------------------------------------------------

    def _report(self, entry: dict):
        try:
            length = int(self.headers.get("Content-Length", ""))
        except ValueError:
            return 411, b"length required\n", "text/plain", {}
        if length < 0 or length > MAX_REPORT_BYTES:
            # Read what was sent (up to a bound) before answering: closing with unread
            # data resets the connection, and the client would never see the answer.
            self.close_connection = True
            left = min(max(length, 0), 64 * MAX_REPORT_BYTES)
            while left > 0 and (chunk := self.rfile.read(min(left, 65536))):
                left -= len(chunk)
            return 413, b"report too large\n", "text/plain", {}
        raw = self.rfile.read(length)
        try:
            entry["report"] = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError):
            return 400, b"report must be JSON\n", "text/plain", {}
        return 200, b'{"ok":true}', "application/json", {}

    def _downloads(self, rest: str):
        """The update list ("/downloads/apps") and its packages, from the --downloads folder."""
        folder = self.server.downloads
        if folder is None:
            return self._not_found()
        if rest == "":
            redirect = _safe_file(folder, "apps.redirect")
            if redirect is not None:
                return 302, b"", "text/plain", {"Location": redirect.read_text(encoding="utf-8").strip()}
            return self._file(_safe_file(folder, "apps.json"), "application/json")
        if rest.startswith("/") and rest[1:] not in ("apps.json", "apps.redirect"):
            status, body, kind, extra = self._file(_safe_file(folder, rest[1:]))
            if _safe_file(folder, rest[1:] + ".slow") is not None:
                # A package to be fetched slowly, so a test can act while it downloads.
                extra = {**extra, _SLOW: "1"}
            return status, body, kind, extra
        return self._not_found()

    def _test_lib(self, rest: str):
        """Pages of the tests of WebSocket client libraries (--test-lib): site/NAME as NAME.html
        or a script, and the libraries under vendor/."""
        folder = self.server.test_lib
        if rest.startswith("vendor/"):
            return self._file(_safe_file(folder / "vendor", rest[len("vendor/"):]))
        if rest.endswith(".js"):
            return self._file(_safe_file(folder / "site", rest))
        return self._file(_safe_file(folder / "site", rest + ".html") if rest else None)

    def _page(self, name: str, fill: dict[str, str] | None = None):
        text = (SITE / name).read_text(encoding="utf-8")
        for key, value in (fill or {}).items():
            text = text.replace(key, value)
        return 200, text.encode("utf-8"), _TYPES[".html"], {}

    def _page_in(self, folder: str, name: str, suffix: str):
        path = _safe_file(SITE / folder, name + suffix) if name else None
        return self._file(path)

    def _file(self, path: Path | None, kind: str | None = None):
        if path is None:
            return self._not_found()
        return 200, path.read_bytes(), kind or _TYPES.get(path.suffix, "application/octet-stream"), {}

    def _attachment(self, name: str, body: bytes, extra: dict | None = None):
        quoted = name.replace("\\", "\\\\").replace('"', '\\"')
        return (200, body, "application/octet-stream",
                {"Content-Disposition": f'attachment; filename="{quoted}"', **(extra or {})})

    def _not_found(self):
        return 404, b"not found\n", "text/plain; charset=utf-8", {}

    def _send(self, status: int, body: bytes, kind: str, extra: dict) -> None:
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", extra.pop("Cache-Control", "no-store"))
        slow = extra.pop(_SLOW, None) is not None
        for key, value in extra.items():
            self.send_header(key, value)
        self.end_headers()
        if self.command == "HEAD":
            return
        if not slow:
            self.wfile.write(body)
            return
        try:
            for start in range(0, len(body), 256 * 1024):
                self.wfile.write(body[start:start + 256 * 1024])
                self.wfile.flush()
                time.sleep(0.1)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the application went away mid-download

    def log_message(self, format: str, *args) -> None:
        pass  # the record is the log


class ConsoleServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, context: ssl.SSLContext, record: Record, downloads: Path | None,
                 test_lib: Path | None = None):
        super().__init__(address, Handler)
        self.context = context
        self.record = record
        self.downloads = downloads
        self.test_lib = test_lib
        self._served: dict[str, int] = {}
        self._served_lock = threading.Lock()

    def count_served(self, path: str) -> int:
        """How many times path has been served, this time included."""
        with self._served_lock:
            self._served[path] = self._served.get(path, 0) + 1
            return self._served[path]

    def finish_request(self, request, client_address) -> None:
        # The TLS handshake runs on the connection's own thread, so a slow or failing
        # client never holds up the others.
        request.settimeout(SOCKET_TIMEOUT)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            super().finish_request(tls, client_address)
        finally:
            tls.close()

    def handle_error(self, request, client_address) -> None:
        error = sys.exc_info()[1]
        if not isinstance(error, (ConnectionError, TimeoutError, ssl.SSLError)):
            print(f"console_server: {type(error).__name__}: {error}", file=sys.stderr, flush=True)


def make_server(port: int, cert: Path, key: Path, record: Path, downloads: Path | None = None,
                bind: str = "127.0.0.1", test_lib: Path | None = None) -> ConsoleServer:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return ConsoleServer((bind, port), context, Record(record), downloads, test_lib)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--cert", type=Path, required=True)
    parser.add_argument("--key", type=Path, required=True)
    parser.add_argument("--record", type=Path, required=True, help="JSON-lines file of requests")
    parser.add_argument("--downloads", type=Path, help="folder with apps.json and packages")
    parser.add_argument("--test-lib", type=Path,
                        help="folder of the WebSocket library tests' pages, served at /app/test-lib/")
    options = parser.parse_args()
    try:
        server = make_server(options.port, options.cert, options.key, options.record,
                             options.downloads, options.bind, options.test_lib)
    except (OSError, ssl.SSLError) as error:
        print(f"console_server: cannot start: {error}", file=sys.stderr)
        return 1
    print(f"listening on https://{CONSOLE_HOST}:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
        server.record.close()
    return 0


if __name__ == "__main__":
    import signal

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    sys.exit(main())
