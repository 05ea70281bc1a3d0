#!/usr/bin/env python3
"""HX Vantel local helper: a small WebSocket service on the loopback address.

Started by the application as `python3 vantel_helper.py --settings PATH`. Once it
listens it prints one line "#port={port}&token={token}" on standard output; the
application connects to ws://127.0.0.1:{port}/?token={token} with the console's
origin. Standard output carries nothing else; diagnostics go to standard error.

Python 3.11 standard library only: it runs under whatever python3 the user has.
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import secrets
import select
import signal
import socket
import struct
import sys
import threading
import time
import urllib.parse

MAX_MESSAGE = 16 * 1024 * 1024  # largest message accepted, summed over fragments
MAX_HEAD = 16 * 1024  # largest HTTP request head
HANDSHAKE_TIMEOUT = 10.0  # a client that never finishes its request does not keep a thread
CLOSE_WAIT = 2.0  # how long to wait for the peer's close reply before dropping it
PARENT_POLL = 1.0  # how often to check that the application is still there

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA

_log_lock = threading.Lock()


def log(message):
    """Write one whole line to standard error, which the application logs as "helper: …"."""
    with _log_lock:
        try:
            os.write(2, (message + "\n").encode("utf-8", "replace"))
        except OSError:
            pass


# ---------------------------------------------------------------- settings


def read_settings(path):
    """The settings object, or {} when the file is missing, unreadable or not a JSON object."""
    try:
        with open(path, "rb") as f:
            data = json.loads(f.read())
    except (OSError, ValueError, RecursionError):
        return {}
    return data if isinstance(data, dict) else {}


def origin_text(address, configured=False):
    """Lower-cased scheme, "://", lower-cased host and ":port" only when written; None if unusable.
    A configured origin (the door, the allowed list) drops a written default port, which a
    browser never sends in "Origin"."""
    if not isinstance(address, str):
        return None
    try:
        parts = urllib.parse.urlsplit(address.strip().rstrip("/"))
        port = parts.port  # raises ValueError for a port that is not a number
    except ValueError:
        return None
    if not parts.scheme or not parts.hostname:
        return None
    scheme = parts.scheme.lower()
    text = scheme + "://" + parts.hostname.lower()
    default = {"http": 80, "https": 443}.get(scheme)
    return text if port is None or (configured and port == default) else text + ":" + str(port)


def allowed_origins(settings):
    """Origins from "allowedOrigins"; when that member is missing, the door's origin."""
    if "allowedOrigins" not in settings:
        door = origin_text(settings.get("door"), configured=True)
        return {door} if door else set()
    entries = settings["allowedOrigins"]
    if not isinstance(entries, list):
        return set()  # a damaged list allows nobody rather than falling back
    return {o for o in (origin_text(entry, configured=True) for entry in entries) if o}


def repositories(settings):
    """Name to path, read the way the application reads it: names lower-cased, later wins."""
    entries = settings.get("repositories")
    if not isinstance(entries, list) or not all(isinstance(e, dict) for e in entries):
        return {}
    found = {}
    for entry in entries:
        name, path = entry.get("name"), entry.get("path")
        if isinstance(name, str) and isinstance(path, str):
            found[name.lower()] = path
    return found


# ---------------------------------------------------------------- one connection


class ProtocolError(Exception):
    def __init__(self, code, reason):
        super().__init__(reason)
        self.code, self.reason = code, reason


class HttpRefusal(Exception):
    def __init__(self, status, text, extra=""):
        super().__init__(text)
        self.status, self.text, self.extra = status, text, extra


def valid_close_code(code):
    return code in (1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014) or (
        3000 <= code <= 4999
    )


class Connection:
    """One client socket: the handshake, then messages until either side closes."""

    def __init__(self, server, sock):
        self.server, self.sock = server, sock
        self.reader = sock.makefile("rb")
        self.send_lock = threading.Lock()
        self.close_sent = False
        self.upgraded = False  # only an upgraded connection may be sent WebSocket frames
        self.thread = threading.Thread(target=self.run, daemon=True)

    # -- HTTP upgrade

    def read_head(self):
        lines, size = [], 0
        while True:
            line = self.reader.readline(MAX_HEAD + 1)
            size += len(line)
            if not line.endswith(b"\n") or size > MAX_HEAD:
                raise HttpRefusal(400, "bad request")
            line = line.rstrip(b"\r\n")
            if not line:
                return lines
            lines.append(line.decode("latin-1"))

    def handshake(self):
        lines = self.read_head()
        request = lines[0].split(" ") if lines else []
        if len(request) != 3 or request[0] != "GET" or request[2] != "HTTP/1.1":
            raise HttpRefusal(400, "not a WebSocket request")
        headers = {}
        for line in lines[1:]:
            name, colon, value = line.partition(":")
            if not colon or not name or name != name.strip():
                raise HttpRefusal(400, "bad header")
            headers.setdefault(name.lower(), []).append(value.strip())

        def one(name):
            values = headers.get(name, [])
            return values[0] if len(values) == 1 else None

        def has_word(name, word):
            return any(word in (w.strip().lower() for w in v.split(",")) for v in headers.get(name, []))

        key = one("sec-websocket-key")
        try:
            key_ok = key is not None and len(base64.b64decode(key, validate=True)) == 16
        except ValueError:
            key_ok = False
        if not one("host") or not has_word("upgrade", "websocket") or not has_word("connection", "upgrade"):
            raise HttpRefusal(400, "not a WebSocket request")
        if not key_ok:
            raise HttpRefusal(400, "bad Sec-WebSocket-Key")
        if one("sec-websocket-version") != "13":
            raise HttpRefusal(426, "unsupported WebSocket version", "Sec-WebSocket-Version: 13\r\n")

        target = urllib.parse.urlsplit(request[1])
        if target.path != "/":
            raise HttpRefusal(404, "not found")
        tokens = urllib.parse.parse_qs(target.query, keep_blank_values=True).get("token", [])
        presented = tokens[0].encode("utf-8", "replace") if len(tokens) == 1 else b""
        if not hmac.compare_digest(presented, self.server.token.encode()):
            raise HttpRefusal(403, "wrong token")
        if origin_text(one("origin")) not in self.server.origins:
            raise HttpRefusal(403, "origin not allowed")

        accept = base64.b64encode(hashlib.sha1(key.encode() + WS_GUID).digest()).decode()
        self.sock.sendall(
            (
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " + accept + "\r\n\r\n"
            ).encode()
        )

    def refuse(self, refusal):
        body = (refusal.text + "\n").encode()
        reason = {400: "Bad Request", 403: "Forbidden", 404: "Not Found", 426: "Upgrade Required"}
        head = (
            f"HTTP/1.1 {refusal.status} {reason[refusal.status]}\r\n{refusal.extra}"
            f"Content-Type: text/plain; charset=utf-8\r\nContent-Length: {len(body)}\r\n"
            "Connection: close\r\n\r\n"
        )
        try:
            self.sock.sendall(head.encode() + body)
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    # -- frames

    def read_exact(self, n):
        data = self.reader.read(n)
        if len(data) != n:
            raise EOFError
        return data

    def read_frame(self):
        b0, b1 = self.read_exact(2)
        fin, opcode, length = b0 & 0x80, b0 & 0x0F, b1 & 0x7F
        if b0 & 0x70:
            raise ProtocolError(1002, "no extension was negotiated")
        if not b1 & 0x80:
            raise ProtocolError(1002, "client frames must be masked")
        if length == 126:
            (length,) = struct.unpack("!H", self.read_exact(2))
        elif length == 127:
            (length,) = struct.unpack("!Q", self.read_exact(8))
        if opcode >= 0x8 and (not fin or length > 125):
            raise ProtocolError(1002, "bad control frame")
        if length > MAX_MESSAGE:  # judged before reading, so a huge length costs nothing
            raise ProtocolError(1009, "message too big")
        mask = self.read_exact(4)
        payload = self.read_exact(length)
        if length:
            # XOR with the repeated mask as one big integer: fast even for megabytes.
            keys = (mask * (length // 4 + 1))[:length]
            payload = (int.from_bytes(payload, "big") ^ int.from_bytes(keys, "big")).to_bytes(length, "big")
        return bool(fin), opcode, payload

    @staticmethod
    def frame(opcode, payload):
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", 0x80 | opcode, n)
        elif n < 1 << 16:
            head = struct.pack("!BBH", 0x80 | opcode, 126, n)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, 127, n)
        return head + payload

    def send_frame(self, opcode, payload=b""):
        with self.send_lock:
            if not self.close_sent:
                self.sock.sendall(self.frame(opcode, payload))

    def send_text(self, text):
        self.send_frame(OP_TEXT, text.encode("utf-8"))

    def send_close(self, code, reason="", block=True):
        """Send a close frame, then end our half of the stream; reading goes on until the reply.

        With block False (at shutdown) a client that stopped reading cannot hold us up:
        it is cut off instead.
        """
        data = self.frame(OP_CLOSE, struct.pack("!H", code) + reason.encode("utf-8")[:123])
        try:
            if not self.send_lock.acquire(timeout=-1 if block else CLOSE_WAIT):
                raise OSError("busy sending")
            try:
                if self.close_sent:
                    return
                self.close_sent = True
                if block:
                    self.sock.sendall(data)
                elif self.sock.send(data, socket.MSG_DONTWAIT) != len(data):
                    raise OSError("short write")
            finally:
                self.send_lock.release()
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            self.cut()

    def cut(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def messages(self):
        """Yield (opcode, payload) of whole data messages; answer pings and closes on the way."""
        parts, kind, size = [], None, 0
        while True:
            fin, opcode, payload = self.read_frame()
            if opcode == OP_PING:
                self.send_frame(OP_PONG, payload)
            elif opcode == OP_PONG:
                pass
            elif opcode == OP_CLOSE:
                self.answer_close(payload)
                return
            elif opcode in (OP_TEXT, OP_BINARY, OP_CONT):
                if (opcode == OP_CONT) != (kind is not None):
                    raise ProtocolError(1002, "unexpected continuation frame")
                kind = kind if opcode == OP_CONT else opcode
                size += len(payload)
                if size > MAX_MESSAGE:
                    raise ProtocolError(1009, "message too big")
                parts.append(payload)
                if fin:
                    yield kind, b"".join(parts)
                    parts, kind, size = [], None, 0
            else:
                raise ProtocolError(1002, "unknown opcode")

    def answer_close(self, payload):
        if len(payload) == 1:
            raise ProtocolError(1002, "bad close frame")
        if not payload:
            self.send_close(1000)
            return
        (code,) = struct.unpack("!H", payload[:2])
        if not valid_close_code(code):
            raise ProtocolError(1002, "bad close code")
        try:
            payload[2:].decode("utf-8")
        except UnicodeDecodeError:
            raise ProtocolError(1007, "close reason is not UTF-8") from None
        self.send_close(code)

    # -- the service

    def answer(self, text):
        try:
            # Control characters such as U+0000 are valid in a text message, so in its strings too.
            request = json.loads(text, strict=False)
        except (ValueError, RecursionError):
            request = None
        kind = request.get("t") if isinstance(request, dict) else None
        if kind == "echo":
            self.send_text(text)  # the very text received, not a re-serialisation
        elif kind == "repositories":
            listing = [
                {"name": name, "path": path, "exists": os.path.exists(path)}
                for name, path in self.server.repositories.items()
            ]
            self.send_text(json.dumps({"t": "repositories", "repositories": listing}))
        else:
            self.send_text(json.dumps({"t": "error", "error": "unknown request"}))

    def run(self):
        try:
            self.sock.settimeout(HANDSHAKE_TIMEOUT)
            try:
                self.handshake()
            except HttpRefusal as refusal:
                log(f"refused a connection: {refusal.text}")
                self.refuse(refusal)
                self.wait_for_end()
                return
            self.sock.settimeout(None)
            self.upgraded = True
            self.send_text(json.dumps({"t": "hello", "app": self.server.app_name, "version": 1}))
            for opcode, payload in self.messages():
                if opcode == OP_BINARY:
                    self.send_frame(OP_BINARY, payload)
                    continue
                try:
                    text = payload.decode("utf-8")
                except UnicodeDecodeError:
                    raise ProtocolError(1007, "text message is not UTF-8") from None
                self.answer(text)
            # The peer's close frame has been answered: it sends nothing more, so hang up now.
        except ProtocolError as error:
            log(f"closing a connection ({error.code}): {error.reason}")
            self.send_close(error.code, error.reason)
            self.wait_for_end()
        except (EOFError, OSError, ValueError):
            pass  # the peer went away (ValueError: its stream was closed under us at shutdown)
        finally:
            self.server.forget(self)
            self.reader.close()
            self.sock.close()

    def wait_for_end(self):
        """After our close frame, give the peer a moment to read it and hang up, so it gets no reset."""
        try:
            self.sock.settimeout(CLOSE_WAIT)
            while self.sock.recv(65536):
                pass
        except OSError:
            pass


# ---------------------------------------------------------------- the server


class Server:
    def __init__(self, settings):
        self.token = secrets.token_urlsafe(32)
        self.origins = allowed_origins(settings)
        self.repositories = repositories(settings)
        self.app_name = os.environ.get("VANTEL_APP_NAME", "")
        self.connections = set()
        self.lock = threading.Lock()
        self.stopping = False
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(128)
        # Non-blocking: a client that vanishes between select() and accept() must not leave
        # the accept loop stuck where a stop request cannot reach it.
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]
        # Signals and the parent watch wake the accept loop through this pair.
        self.wake_read, self.wake_write = socket.socketpair()
        self.wake_read.setblocking(False)
        self.wake_write.setblocking(False)

    def stop(self):
        """Ask the accept loop to end; safe from a signal handler or another thread."""
        self.stopping = True
        try:
            self.wake_write.send(b"\0")
        except OSError:
            pass

    def forget(self, connection):
        with self.lock:
            self.connections.discard(connection)

    def serve(self):
        while not self.stopping:
            ready, _, _ = select.select([self.listener, self.wake_read], [], [])
            if self.wake_read in ready:
                try:
                    self.wake_read.recv(512)
                except OSError:
                    pass
            if self.listener in ready and not self.stopping:
                try:
                    sock, _ = self.listener.accept()
                except OSError:  # including BlockingIOError: nobody was waiting after all
                    continue
                sock.setblocking(True)
                connection = Connection(self, sock)
                with self.lock:
                    self.connections.add(connection)
                connection.thread.start()
        self.shut_down()

    def shut_down(self):
        self.listener.close()
        with self.lock:
            connections = list(self.connections)
        for connection in connections:
            if connection.upgraded:
                connection.send_close(1001, "the helper is stopping", block=False)
            else:
                connection.cut()
        deadline = time.monotonic() + CLOSE_WAIT + 0.5
        for connection in connections:
            connection.thread.join(max(0.0, deadline - time.monotonic()))
        for connection in connections:  # whoever did not answer in time is cut off
            connection.cut()


def watch_parent(server):
    """Stop when the application that started us is gone, so no helper outlives it."""
    try:
        pid = int(os.environ.get("VANTEL_APP_PID", ""))
    except ValueError:
        return
    if pid <= 1:
        return

    def watch():
        while not server.stopping:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                log(f"the application (process {pid}) is gone; stopping")
                server.stop()
                return
            except OSError:
                pass  # it exists but is not ours to signal: still alive
            time.sleep(PARENT_POLL)

    threading.Thread(target=watch, daemon=True).start()


def main(argv):
    # A stop request during start-up is still a clean exit; the server's handlers replace these.
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: sys.exit(0))
    parser = argparse.ArgumentParser(prog="vantel_helper.py", description="HX Vantel local helper")
    parser.add_argument("--settings", required=True, metavar="PATH", help="the application's settings file")
    args = parser.parse_args(argv)

    settings = read_settings(args.settings)
    server = Server(settings)
    if not server.origins:
        log("no allowed origins in the settings: every connection will be refused")
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: server.stop())
    # A signal may land on a connection thread; the wake-up byte then still ends the main
    # thread's select(), which would otherwise sleep on and never run the handler.
    signal.set_wakeup_fd(server.wake_write.fileno())
    watch_parent(server)

    # The application reads the port line only when it arrives whole: one write, nothing else.
    line = f"#port={server.port}&token={server.token}\n".encode()
    try:
        written = os.write(1, line)
    except OSError as error:
        log(f"cannot report the port: {error}")
        return 1
    if written != len(line):
        log("cannot report the port: short write")
        return 1
    sys.stdout = sys.stderr  # a stray print must never reach the application's port reader
    log(f"listening on 127.0.0.1:{server.port}")

    server.serve()
    log("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
