#!/usr/bin/env python3
"""Loopback HTTP and WebSocket servers for the URL session's integration tests.

Prints "http={port} ws={port}" once both listen, then serves until terminated or until
its parent goes away. Standard library only.

HTTP:  /hello (200), /missing (404), /redirect (302 to /hello), /redirect-missing (302 to
       /missing), /redirect-away (302 to /hello on the WebSocket server's port, another origin),
       /big (200, 3 MiB of i % 251), /big-unannounced (the same without a length, ended by
       closing), /short (announces 1000 bytes, sends 10, closes), /trickle (a byte every 0.2 s
       for 4 s), /trickle-announced (the /hello body with its length, a byte every 0.1 s), /last-close?Q (the close code sent by the WebSocket client whose address had the
       query Q, or "none").
WS:    /echo echoes every message with its kind; /origin first sends "origin=" and the Origin
       header; /binary first sends the bytes 00 ff 62 69 6e; /protocol picks the last subprotocol offered; /close closes with 4321 "bye" on the first message; /refuse answers 403; /drop drops
       the TCP connection without a close frame on the first message it receives.
"""

import base64
import hashlib
import http.server
import os
import socket
import socketserver
import struct
import sys
import threading
import time

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
BIG = bytes(i % 251 for i in range(3 * 1024 * 1024))
last_close = {}  # close code sent by a client, by the "id" of its query
ports = {}


class HttpHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def unannounced(self, chunks, pause=0.0):
        """Sends a body without a length, ending it by closing the connection."""
        self.send_response(200)
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        try:
            for chunk in chunks:
                self.wfile.write(chunk)
                self.wfile.flush()
                time.sleep(pause)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up, as the limit tests want

    def short(self):
        self.send_response(200)
        self.send_header("Content-Length", "1000")
        self.end_headers()
        self.wfile.write(b"0123456789")
        self.wfile.flush()
        self.close_connection = True

    def announced_trickle(self, body, pause):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            for i in range(len(body)):
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
                time.sleep(pause)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def do_GET(self):
        routes = {
            "/redirect-away": lambda: self.answer(
                302, headers=[("Location", f"http://127.0.0.1:{ports['ws']}/hello")]),
            "/big-unannounced": lambda: self.unannounced(BIG[i:i + 65536] for i in range(0, len(BIG), 65536)),
            "/short": self.short,
            "/trickle": lambda: self.unannounced((b"x" for _ in range(20)), pause=0.2),
            "/trickle-announced": lambda: self.announced_trickle(b"hello from the test server", pause=0.1),
            "/hello": lambda: self.answer(200, b"hello from the test server"),
            "/missing": lambda: self.answer(404, b"not here"),
            "/redirect": lambda: self.answer(302, headers=[("Location", "/hello")]),
            "/redirect-missing": lambda: self.answer(302, headers=[("Location", "/missing")]),
            "/big": lambda: self.answer(200, BIG),
        }
        path, _, query = self.path.partition("?")
        if path == "/last-close":
            self.answer(200, last_close.get(query, "none").encode())
            return
        routes.get(path, lambda: self.answer(404, b"unknown"))()


def read_exactly(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            raise ConnectionError("peer went away")
        data += chunk
    return data


def read_frame(conn):
    first, second = read_exactly(conn, 2)
    opcode = first & 0x0F
    length = second & 0x7F
    if length == 126:
        (length,) = struct.unpack("!H", read_exactly(conn, 2))
    elif length == 127:
        (length,) = struct.unpack("!Q", read_exactly(conn, 8))
    mask = read_exactly(conn, 4) if second & 0x80 else b"\0\0\0\0"
    payload = bytearray(read_exactly(conn, length))
    for i in range(length):
        payload[i] ^= mask[i % 4]
    return bool(first & 0x80), opcode, bytes(payload)


def write_frame(conn, opcode, payload):
    head = bytes([0x80 | opcode])
    if len(payload) < 126:
        head += bytes([len(payload)])
    elif len(payload) < 65536:
        head += bytes([126]) + struct.pack("!H", len(payload))
    else:
        head += bytes([127]) + struct.pack("!Q", len(payload))
    conn.sendall(head + payload)


class WsHandler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                return
            head += chunk
        lines = head.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        path, _, query = lines[0].split(" ")[1].partition("?")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        if path == "/refuse" or "sec-websocket-key" not in headers:
            conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        accept = base64.b64encode(hashlib.sha1(headers["sec-websocket-key"].encode() + WS_GUID).digest())
        chosen = b""
        if path == "/protocol" and headers.get("sec-websocket-protocol"):
            last = headers["sec-websocket-protocol"].split(",")[-1].strip()
            chosen = b"Sec-WebSocket-Protocol: " + last.encode() + b"\r\n"
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept + b"\r\n" + chosen + b"\r\n")
        if path == "/origin":
            write_frame(conn, 0x1, ("origin=" + headers.get("origin", "")).encode())
        elif path == "/binary":
            write_frame(conn, 0x2, b"\x00\xffbin")
        message, kind = b"", 0x1
        while True:
            try:
                fin, opcode, payload = read_frame(conn)
            except (ConnectionError, OSError):
                return
            if opcode == 0x8:
                code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 1005
                reason = payload[2:].decode("utf-8", "replace")
                last_close[query] = f"{code} {reason}" if reason else str(code)
                write_frame(conn, 0x8, payload[:2])
                return
            if opcode == 0x9:
                write_frame(conn, 0xA, payload)
                continue
            if opcode in (0x1, 0x2):
                message, kind = payload, opcode
            elif opcode == 0x0:
                message += payload
            else:
                continue
            if not fin:
                continue
            if path == "/drop":
                conn.shutdown(socket.SHUT_RDWR)
                conn.close()
                return
            if path == "/close":
                write_frame(conn, 0x8, struct.pack("!H", 4321) + b"bye")
                continue
            write_frame(conn, kind, message)


class ThreadingTcpServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def exit_with_parent():
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def main():
    web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), HttpHandler)
    web.daemon_threads = True
    sockets = ThreadingTcpServer(("127.0.0.1", 0), WsHandler)
    for server in (web, sockets):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    ports["ws"] = sockets.server_address[1]
    threading.Thread(target=exit_with_parent, daemon=True).start()
    sys.stdout.write(f"http={web.server_address[1]} ws={sockets.server_address[1]}\n")
    sys.stdout.flush()
    threading.Event().wait()


if __name__ == "__main__":
    main()
