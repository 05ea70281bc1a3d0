"""Driver for end-to-end tests: the application in a private desktop, against the demo console.

Runs inside scripts/sandbox.sh (through run.py), which makes the console's host name
resolve to 127.0.0.1 and trusts the test CA. An Environment owns one temporary HOME, one
copy of the bundle with its Info.plist edited, the demo console on port 443 with its
request record, an Xvfb display, one D-Bus session bus and a recording "system handler"
for addresses and files the application opens with the system. Every launch of the
application in an Environment shares its display and bus.

    class StartPage(harness.TestCase):
        def test_start_page_is_loaded(self):
            env = self.environment(info={"VantelDoor": harness.DOOR})
            app = env.launch()
            request = env.wait_for_request("/app")
            self.assertTrue(request["user_agent"].endswith("(mac)"))
            self.assertEqual(app.quit(), 0)

Every wait is bounded: it waits for an event up to a timeout, then fails with a message
saying what it waited for and what it saw instead.
"""

from __future__ import annotations

import ctypes
import json
import os
import plistlib
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid
from pathlib import Path
from typing import Any, Callable, Iterable

REPO = Path(__file__).resolve().parents[2]
CONSOLE_HOST = "console.vantel.test"
OTHER_HOST = "other.vantel.test"
DOOR = f"https://{CONSOLE_HOST}"
DEFAULT_TIMEOUT = 30.0
EXECUTABLE = Path("Contents/MacOS/hx-vantel")
INFO_PLIST = Path("Contents/Info.plist")

# The bundle that Environment copies when none is given; run.py sets it from --bundle.
BUNDLE: Path | None = None

# The sanitizers' settings (the sanitizer build's tests carry them, see tests/CMakeLists.txt)
# reach the application and the processes it starts; the application reads none of them.
SANITIZER_VARIABLES = ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")


def measured_memory_env() -> dict[str, str]:
    """Variables for a launch whose memory a test measures. AddressSanitizer keeps freed memory in
    a quarantine of up to 256 MiB, which would count as the application's own; a small one keeps
    the figures those of the application. Without the sanitizer nothing reads them."""
    options = [os.environ["ASAN_OPTIONS"]] if os.environ.get("ASAN_OPTIONS") else []
    return {"ASAN_OPTIONS": ":".join([*options, "quarantine_size_mb=8"])}

# Every process an Environment starts carries this variable (the application ignores it),
# so processes that left its process group can still be found and stopped.
MARKER = "VANTEL_E2E_ENVIRONMENT"

# Types the recording handler is the default for: web, mail, phone and share addresses (so an
# address that should never leave is seen if it does), installer packages and
# the generic parents that every other file type falls back to.
HANDLED_TYPES = (
    "x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto", "x-scheme-handler/tel",
    "x-scheme-handler/smb", "x-scheme-handler/ssh", "application/x-xar",
    "application/x-newton-compatible-pkg", "application/vnd.debian.binary-package", "application/octet-stream", "application/x-zerosize",
    "text/plain", "text/html", "application/json", "application/pdf", "image/png",
    "inode/directory",
)


def window_name(title: str) -> str:
    """A window's title without the page's title and "Loading…" the application adds to it."""
    title = title.removesuffix(" \u2014 Loading\u2026")
    return title.rsplit(" \u2014 ", 1)[-1]


class WaitTimeout(AssertionError):
    """A bounded wait ended without the event; reported as a test failure."""


def wait_until(check: Callable[[], Any], timeout: float, what: str | Callable[[], str]) -> Any:
    """Polls check() until it returns something truthy and returns that; fails after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= deadline:
            detail = what() if callable(what) else what
            raise WaitTimeout(f"timed out after {timeout:g} s waiting for {detail}")
        time.sleep(0.05)


_HELPER_LISTENING = re.compile(r"^helper: listening on 127\.0\.0\.1:([0-9]+)$")


def wait_for_helper_ports(app, count: int, timeout: float = 10) -> list[str]:
    """The ports of the reference helpers' "listening" lines, once `count` of them have come.

    The helper says it on its standard error, which the application reads apart from the port
    line it hands over, so a helper's line may follow its hand-over."""

    def ports():
        found = [m.group(1) for m in map(_HELPER_LISTENING.match, app.lines()) if m]
        return found if len(found) >= count else None

    return wait_until(ports, timeout, lambda: f"{count} helpers' listening lines; the application wrote: {app.lines()}")


def sandbox_folder() -> Path:
    folder = os.environ.get("VANTEL_SANDBOX")
    if not folder:
        raise RuntimeError("end-to-end tests run inside scripts/sandbox.sh (see tests/e2e/run.py)")
    return Path(folder)


def _tail(lines: list[str], count: int = 15) -> str:
    if not lines:
        return "(nothing)"
    return "\n  " + "\n  ".join(lines[-count:])


def _describe(request: dict) -> str:
    return f"{request['method']} {request['host']}{request['path']} -> {request.get('status')}"


def _read_line(stream, timeout: float, what: str) -> str:
    """One line from a pipe, or WaitTimeout."""
    deadline = time.monotonic() + timeout
    data = b""
    fd = stream.fileno()
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise WaitTimeout(f"timed out after {timeout:g} s waiting for {what}")
        chunk = os.read(fd, 1)
        if not chunk:
            raise RuntimeError(f"{what}: the process ended first")
        data += chunk
    return data.decode().strip()


def _marked_processes(marker: str) -> list[int]:
    """Live processes whose environment holds MARKER=marker."""
    needle = f"{MARKER}={marker}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if needle in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue  # gone, or a zombie
    return found


def _stop(process: subprocess.Popen | None, grace: float = 5.0, group: bool = False) -> None:
    """SIGTERM, then SIGKILL after grace seconds; reaps the process."""
    if process is None or process.poll() is not None:
        return
    send = (lambda s: os.killpg(process.pid, s)) if group else process.send_signal
    try:
        send(signal.SIGTERM)
        process.wait(grace)
    except ProcessLookupError:
        pass
    except subprocess.TimeoutExpired:
        try:
            send(signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait(grace)


_CLIENT_MESSAGE = 33


class _XClientMessageEvent(ctypes.Structure):
    """Xlib's XClientMessageEvent, padded to the size of an XEvent."""
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


def _libx11() -> ctypes.CDLL:
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x11


class App:
    """One launch of the application: its standard error, its windows, its end."""

    def __init__(self, env: Environment, process: subprocess.Popen, name: str, echo: bool = False):
        self.env = env
        self.process = process
        self.name = name
        self.echo = echo
        self._lines: list[str] = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, name=f"{name} stderr", daemon=True)
        self._reader.start()

    @property
    def pid(self) -> int:
        return self.process.pid

    def _read(self) -> None:
        for raw in self.process.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._lock:
                self._lines.append(line)
            if self.echo:
                print(f"app: {line}", file=sys.stderr, flush=True)
        self.process.stderr.close()

    def lines(self) -> list[str]:
        """The lines written to standard error so far."""
        with self._lock:
            return list(self._lines)

    def wait_for_line(self, text: str, timeout: float = DEFAULT_TIMEOUT) -> str:
        """The first line of standard error containing text, waiting for it up to timeout."""
        def found():
            return next((line for line in self.lines() if text in line), None)
        return wait_until(found, timeout, lambda: f"{self.name} to write a line containing {text!r}; "
                          f"it wrote:{_tail(self.lines())}")

    def window_ids(self) -> list[str]:
        """The application's visible top-level windows (those whose _NET_WM_PID is its pid)."""
        return self.env._xdotool("search", "--onlyvisible", "--pid", str(self.pid))

    def window_titles(self) -> list[str]:
        return [self.env._window_name(w) for w in self.window_ids()]

    def window_names(self) -> list[str]:
        """The titles the application gave its windows: without the page's own title in front
        ("Projects — HX Vantel") and the " — Loading…" behind."""
        return [window_name(title) for title in self.window_titles()]

    def wait_for_window(self, title: str | None = None, timeout: float = DEFAULT_TIMEOUT) -> str:
        """The id of a visible window of the application (with this title, if given, as
        window_names() gives it)."""
        def found():
            return next((w for w in self.window_ids()
                         if title is None or window_name(self.env._window_name(w)) == title), None)
        return wait_until(found, timeout, lambda: f"a window{f' titled {title!r}' if title else ''} of "
                          f"{self.name}; windows on the display: {self.env.window_titles()}")

    def running(self) -> bool:
        return self.process.poll() is None

    def wait_exit(self, timeout: float = DEFAULT_TIMEOUT) -> int:
        """The exit status (negative: the signal that ended it), waiting up to timeout."""
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise WaitTimeout(f"timed out after {timeout:g} s waiting for {self.name} to exit; "
                              f"it wrote:{_tail(self.lines())}") from None
        self._reader.join(5)
        return status

    def quit(self, timeout: float = 10.0) -> int:
        """Quits with Ctrl+Q in its window; sends SIGTERM when that does not end it. The status."""
        if not self.running():
            return self.wait_exit(0)
        windows = self.window_ids()
        if windows:
            # No window manager runs: give the window the focus, then type into it.
            self.env._xdotool("windowfocus", "--sync", windows[0], "key", "--clearmodifiers", "ctrl+q",
                              check=False)
            try:
                return self.wait_exit(timeout)
            except WaitTimeout:
                pass
        self.terminate()
        return self.wait_exit(timeout)

    def terminate(self) -> None:
        """SIGTERM to the application's process group."""
        try:
            os.killpg(self.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass

    def _stop(self) -> None:
        _stop(self.process, group=True)
        try:
            os.killpg(self.pid, signal.SIGKILL)  # whatever stayed in its group
        except ProcessLookupError:
            pass
        self._reader.join(5)


class Environment:
    """A private desktop session with the demo console; see the module's description."""

    def __init__(self, bundle: os.PathLike | str | None = None, info: dict[str, Any] | None = None,
                 downloads: os.PathLike | str | None = None, port: int = 443,
                 display: str | None = None, parent: os.PathLike | str | None = None):
        """bundle: the bundle to copy (default BUNDLE); info: Info.plist keys to set in the copy
        (None removes a key); downloads: folder the console publishes at /downloads/apps;
        display: an X display to use instead of a private Xvfb; parent: folder for the
        environment's temporary folder (default: the system's)."""
        source = Path(bundle) if bundle is not None else BUNDLE
        if source is None or not (source / EXECUTABLE).is_file():
            raise RuntimeError(f"no application bundle at {source}: build it first, or pass --bundle")
        self.source = source
        self._info = dict(info or {})
        self.downloads = Path(downloads) if downloads is not None else None
        self.port = port
        self.display = display
        self.parent = Path(parent) if parent is not None else None
        self.marker = uuid.uuid4().hex
        self.apps: list[App] = []
        self._server: subprocess.Popen | None = None
        self._xvfb: subprocess.Popen | None = None
        self._dbus: subprocess.Popen | None = None
        self.root: Path | None = None

    # --- life -----------------------------------------------------------------------------

    def __enter__(self) -> Environment:
        return self.start()

    def __exit__(self, *exc) -> None:
        self.close()

    def start(self) -> Environment:
        certs = sandbox_folder()
        if self.parent is not None:
            self.parent.mkdir(parents=True, exist_ok=True)
        self.root = Path(tempfile.mkdtemp(prefix="vantel-e2e-", dir=self.parent)).resolve()
        try:
            self._make_home()
            self._copy_bundle()
            self._start_server(certs)
            self._start_display()
            self._start_bus()
        except BaseException:
            self.close()
            raise
        return self

    def close(self) -> None:
        """Stops every process of the environment and removes its folders. Fails if a
        process cannot be stopped."""
        for app in self.apps:
            app._stop()
        left = self._sweep()
        for process in (self._dbus, self._xvfb, self._server):
            _stop(process)
            if process is not None and process.stdout is not None:
                process.stdout.close()
        left += self._sweep()
        if self.root is not None:
            shutil.rmtree(self.root, ignore_errors=True)
        if left:
            raise RuntimeError(f"processes left behind that could not be stopped: {sorted(set(left))}")

    def _sweep(self) -> list[int]:
        """Stops processes that carry the marker but left their process group (handlers,
        bus-activated services, daemons); returns those still alive after SIGKILL."""
        for sig in (signal.SIGTERM, signal.SIGKILL):
            own = {p.pid for p in (self._dbus, self._xvfb, self._server) if p and p.poll() is None}
            pids = [p for p in _marked_processes(self.marker) if p not in own]
            if not pids:
                return []
            for pid in pids:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            try:
                wait_until(lambda: not [p for p in _marked_processes(self.marker) if p not in own], 3,
                           "marked processes to end")
            except WaitTimeout:
                continue
            return []
        return [p for p in _marked_processes(self.marker) if p not in own]

    def leftover_processes(self) -> list[int]:
        """Processes of this environment still alive (for checking the clean-up)."""
        return _marked_processes(self.marker)

    def processes_running(self, *words: str) -> list[int]:
        """Live processes of this environment with an argument containing one of words (for
        example "vantel_helper.py" for the helper, "WebKit" for the engine's processes)."""
        found = []
        for pid in self.leftover_processes():
            try:
                arguments = Path(f"/proc/{pid}/cmdline").read_bytes().decode(errors="replace").split("\0")
            except OSError:
                continue
            if any(word in argument for argument in arguments for word in words):
                found.append(pid)
        return found

    # --- set-up ---------------------------------------------------------------------------

    def _make_home(self) -> None:
        root = self.root
        self.home = root / "home"
        self.config_home = self.home / ".config"
        self.cache_home = self.home / ".cache"
        self.data_home = self.home / ".local/share"
        self.state_home = self.home / ".local/state"
        self.runtime_dir = root / "run"
        self.bin = root / "bin"
        self.opened_file = root / "opened-with-system.txt"
        self.record_file = root / "requests.jsonl"
        for folder in (self.config_home, self.cache_home, self.data_home / "applications",
                       self.state_home, self.bin):
            folder.mkdir(parents=True)
        self.runtime_dir.mkdir(mode=0o700)
        self.record_file.touch()
        # The interpreter running the tests, found first on PATH by helpers and stand-ins
        # (a version manager's shims do not work under another HOME).
        (self.bin / "python3").symlink_to(os.path.realpath(sys.executable))

        recorder = self.bin / "vantel-recorder"
        recorder.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{self.opened_file}"\n')
        recorder.chmod(0o755)
        (self.data_home / "applications/vantel-recorder.desktop").write_text(
            # A package manager too: the application hands Debian packages only to those.
            "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\nCategories=System;PackageManager;\n"
            f'Exec="{recorder}" %u\nMimeType={";".join(HANDLED_TYPES)};\n')
        defaults = "".join(f"{t}=vantel-recorder.desktop\n" for t in HANDLED_TYPES)
        (self.config_home / "mimeapps.list").write_text(
            f"[Default Applications]\n{defaults}\n[Added Associations]\n{defaults}")

        self.env = {
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.config_home),
            "XDG_CACHE_HOME": str(self.cache_home),
            "XDG_DATA_HOME": str(self.data_home),
            "XDG_STATE_HOME": str(self.state_home),
            "XDG_RUNTIME_DIR": str(self.runtime_dir),
            "PATH": f"{self.bin}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "LANG": "C.UTF-8",
            "USER": os.environ.get("USER", "root"),
            "LOGNAME": os.environ.get("LOGNAME", os.environ.get("USER", "root")),
            # No accessibility bus and no dconf: neither is part of what is tested.
            "NO_AT_BRIDGE": "1",
            "GSETTINGS_BACKEND": "memory",
            MARKER: self.marker,
        }
        self.env.update({name: os.environ[name] for name in SANITIZER_VARIABLES if name in os.environ})

    def _copy_bundle(self) -> None:
        (self.root / "apps").mkdir()
        self.bundle = self.root / "apps" / self.source.name
        shutil.copytree(self.source, self.bundle, symlinks=True)
        self.executable = self.bundle / EXECUTABLE
        if self._info:
            self.set_info(**self._info)

    def _start_server(self, certs: Path) -> None:
        command = [sys.executable, str(REPO / "demo/console_server.py"), "--port", str(self.port),
                   "--cert", str(certs / "server.pem"), "--key", str(certs / "server.key"),
                   "--record", str(self.record_file), "--test-lib", str(REPO / "tests/e2e/wslib")]
        if self.downloads is not None:
            command += ["--downloads", str(self.downloads)]
        log = open(self.root / "console-server.log", "wb")
        with log:
            self._server = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=log, env=self.env_for())
        try:
            _read_line(self._server.stdout, 15, "the demo console to listen")
        except (WaitTimeout, RuntimeError) as error:
            raise RuntimeError(f"{error}: {(self.root / 'console-server.log').read_text()}") from None

    def _start_display(self) -> None:
        if self.display is not None:
            self.env["DISPLAY"] = self.display
            authority = os.environ.get("XAUTHORITY") or os.path.expanduser("~/.Xauthority")
            if os.path.exists(authority):
                self.env["XAUTHORITY"] = authority
            return
        # Servers starting at the same moment in other sandboxes share the compiled keymap
        # cache, and one may fail to read it: such an early end is tried again, a few times.
        for attempt in range(1, 4):
            read, write = os.pipe()
            try:
                self._xvfb = subprocess.Popen(
                    ["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-noreset",
                     "-screen", "0", "1440x900x24"],
                    pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                    env=self.env_for())
            finally:
                os.close(write)
            try:
                with os.fdopen(read, "rb", buffering=0) as pipe:
                    number = _read_line(pipe, 15, "Xvfb to report its display")
                break
            except RuntimeError:
                self._xvfb.wait(5)
                if attempt == 3:
                    raise
        self.display = f":{number}"
        self.env["DISPLAY"] = self.display

    def _start_bus(self) -> None:
        # Not forked: the daemon stays this process's child, so it is stopped and reaped
        # like the others.
        self._dbus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1",
             f"--address=unix:path={self.runtime_dir}/bus"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env_for())
        self.bus_address = _read_line(self._dbus.stdout, 15, "dbus-daemon to report its address")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address

    def stop_console(self) -> None:
        """Stops the demo console: connections to its port are refused until start_console()."""
        _stop(self._server)
        if self._server is not None and self._server.stdout is not None:
            self._server.stdout.close()
        self._server = None

    def start_console(self) -> None:
        """Starts the demo console again after stop_console(), with the same record."""
        if self._server is None:
            self._start_server(sandbox_folder())

    # --- the bundle -----------------------------------------------------------------------

    def info(self) -> dict[str, Any]:
        """The Info.plist of the environment's bundle copy."""
        with open(self.bundle / INFO_PLIST, "rb") as f:
            return plistlib.load(f)

    def set_info(self, **keys: Any) -> None:
        """Sets Info.plist keys of the bundle copy (None removes one); takes effect at the
        next launch."""
        info = self.info()
        for key, value in keys.items():
            if value is None:
                info.pop(key, None)
            else:
                info[key] = value
        path = self.bundle / INFO_PLIST
        temporary = path.with_suffix(".tmp")
        with open(temporary, "wb") as f:
            plistlib.dump(info, f, fmt=plistlib.FMT_XML)
        os.replace(temporary, path)

    def register_scheme(self, scheme: str = "hxvantel") -> None:
        """Makes the bundle copy the system's handler of links of scheme, as its installed desktop
        entry would, so that such links opened with the system launch it with the link."""
        name = f"vantel-{scheme}.desktop"
        (self.data_home / "applications" / name).write_text(
            "[Desktop Entry]\nType=Application\nName=HX Vantel\nNoDisplay=true\n"
            f'Exec="{self.executable}" %u\nMimeType=x-scheme-handler/{scheme};\n')
        mimeapps = self.config_home / "mimeapps.list"
        text = mimeapps.read_text()
        default = f"x-scheme-handler/{scheme}={name}\n"
        mimeapps.write_text(text.replace("[Default Applications]\n", "[Default Applications]\n" + default, 1))

    def settings_file(self, app_name: str = "HX Vantel") -> Path:
        """Where the application keeps local-settings.json in this HOME."""
        return self.config_home / app_name / "local-settings.json"

    # --- processes ------------------------------------------------------------------------

    def env_for(self, **extra: str) -> dict[str, str]:
        """The environment every process of this Environment gets."""
        return {**self.env, **extra}

    def launch(self, args: Iterable[str] = (), echo: bool = False, extra_env: dict[str, str] | None = None,
               journal: StandInJournal | None = None, wrapper: Iterable[str] = ()) -> App:
        """Starts the bundle's executable with args, in its own process group; echo copies
        its standard error lines to ours; extra_env adds variables for the toolkit (such as
        GTK_THEME), which the application itself does not read; journal: the application runs
        with a private /run in which this stand-in is the systemd journal; wrapper: a command
        that runs the application (such as unshare), whose process the App then is."""
        number = len(self.apps) + 1
        command = [*wrapper, str(self.executable), *args]
        if journal is not None:
            # unshare and the shell exec the application: its pid stays the one started here.
            command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                       'mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -p /run/systemd/journal'
                       ' && mount --bind "$0" /run/systemd/journal && exec "$@"',
                       str(journal.folder), *command]
        stdout = open(self.root / f"app-{number}.stdout", "wb")
        with stdout:
            process = subprocess.Popen(command, cwd=self.home,
                                       env=self.env_for(**(extra_env or {})),
                                       stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                                       start_new_session=True)
        app = App(self, process, f"launch {number} of {self.source.name}", echo)
        self.apps.append(app)
        return app

    def run(self, *command: str, timeout: float = DEFAULT_TIMEOUT) -> subprocess.CompletedProcess:
        """Runs a tool on the environment's display and bus (curl, gio, xdotool...)."""
        return subprocess.run(command, env=self.env_for(), capture_output=True, text=True,
                              timeout=timeout, cwd=self.home)

    # --- the console's record -------------------------------------------------------------

    def requests(self) -> list[dict[str, Any]]:
        """Every request the demo console received: method, path (with query), host,
        user_agent, origin, time, status, and report for POST /__report."""
        text = self.record_file.read_text(encoding="utf-8")
        return [json.loads(line) for line in text.splitlines(keepends=True) if line.endswith("\n")]

    def matching_requests(self, path: str | None = None, host: str | None = CONSOLE_HOST,
                          method: str | None = "GET") -> list[dict[str, Any]]:
        """Requests for path (compared with the query when path has one), host and method;
        None matches anything."""
        def matches(entry):
            seen = entry["path"] if path is None or "?" in path else entry["path"].split("?")[0]
            return ((path is None or seen == path)
                    and (host is None or entry["host"].split(":")[0] == host)
                    and (method is None or entry["method"] == method))
        return [entry for entry in self.requests() if matches(entry)]

    def wait_for_request(self, path: str | None = None, host: str | None = CONSOLE_HOST,
                         method: str | None = "GET", count: int = 1,
                         timeout: float = DEFAULT_TIMEOUT) -> dict[str, Any]:
        """The count-th matching request (see matching_requests), waiting for it."""
        def found():
            seen = self.matching_requests(path, host, method)
            return seen[count - 1] if len(seen) >= count else None
        return wait_until(found, timeout, lambda: f"request #{count} {method or '*'} {host or '*'}"
                          f"{path or '/*'}; the console saw:"
                          f"{_tail([_describe(e) for e in self.requests()])}")

    def reports(self, page: str | None = None) -> list[dict[str, Any]]:
        """What pages reported (the JSON bodies), oldest first; only those of page if given."""
        bodies = [e["report"] for e in self.requests() if "report" in e]
        return [b for b in bodies if page is None or (isinstance(b, dict) and b.get("page") == page)]

    def wait_for_report(self, page: str | None = None, count: int = 1,
                        timeout: float = DEFAULT_TIMEOUT) -> dict[str, Any]:
        """The count-th report (of page, if given), waiting for it."""
        def found():
            seen = self.reports(page)
            return seen[count - 1] if len(seen) >= count else None
        return wait_until(found, timeout, lambda: f"report #{count} of page {page!r}; reports so far:"
                          f"{_tail([json.dumps(r) for r in self.reports()])}")

    # --- the system ------------------------------------------------------------------------

    def opened_with_system(self) -> list[str]:
        """Every address or file handed to the system's default handler, oldest first."""
        try:
            return self.opened_file.read_text(encoding="utf-8").splitlines()
        except FileNotFoundError:
            return []

    def wait_opened_with_system(self, uri: str | None = None, timeout: float = DEFAULT_TIMEOUT) -> str:
        """The first address handed to the system (uri itself, if given), waiting for it."""
        def found():
            return next((u for u in self.opened_with_system() if uri is None or u == uri), None)
        return wait_until(found, timeout, lambda: f"{uri or 'an address'} to be opened with the system; "
                          f"opened so far: {self.opened_with_system()}")

    # --- the display ----------------------------------------------------------------------

    def _xdotool(self, *args: str, check: bool = True) -> list[str]:
        try:
            result = self.run("xdotool", *args, timeout=10)
        except subprocess.TimeoutExpired:
            if check:
                raise RuntimeError(f"xdotool {' '.join(args)} did not finish") from None
            return []
        # "search" exits 1 when it finds nothing; that is an answer, not a failure.
        if check and result.returncode not in (0, 1):
            raise RuntimeError(f"xdotool {' '.join(args)} failed: {result.stderr.strip()}")
        return result.stdout.split()

    def _window_name(self, window: str) -> str:
        return self.run("xdotool", "getwindowname", window, timeout=10).stdout.rstrip("\n")

    def window_titles(self) -> list[str]:
        """Titles of every visible top-level window on the display."""
        windows = self._xdotool("search", "--onlyvisible", "--maxdepth", "1", "--name", "")
        return [self._window_name(w) for w in windows]

    def close_window(self, window: str) -> None:
        """Asks a window to close as a window manager's close button would: a WM_DELETE_WINDOW
        client message (no window manager runs under Xvfb, and xdotool here can only destroy
        windows or kill their clients)."""
        x11 = _libx11()
        display = x11.XOpenDisplay(self.display.encode())
        if not display:
            raise RuntimeError(f"cannot open the display {self.display}")
        try:
            event = _XClientMessageEvent(type=_CLIENT_MESSAGE, window=int(window), format=32,
                                         message_type=x11.XInternAtom(display, b"WM_PROTOCOLS", False))
            event.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", False)
            if not x11.XSendEvent(display, int(window), False, 0, ctypes.byref(event)):
                raise RuntimeError(f"could not send WM_DELETE_WINDOW to window {window}")
            x11.XSync(display, False)
        finally:
            x11.XCloseDisplay(display)

    def screenshot(self, path: os.PathLike | str) -> Path:
        """Writes a PNG of the whole display to path."""
        path = Path(path).resolve()
        result = self.run("import", "-window", "root", str(path), timeout=60)
        if result.returncode != 0 or not path.is_file():
            raise RuntimeError(f"screenshot failed: {result.stderr.strip()}")
        return path


class StandInJournal:
    """A datagram socket in a folder of its own that takes the systemd journal's records, for
    an application launched with it (Environment.launch(journal=...))."""

    def __init__(self, folder: Path):
        import socket
        folder.mkdir(parents=True, exist_ok=True)
        self.folder = folder
        self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._socket.bind(str(folder / "socket"))
        self._records: list[dict[str, str]] = []
        self._lock = threading.Lock()
        # Read at once, as journald does: a full queue would block the writer's log lines.
        self._reader = threading.Thread(target=self._read, name="stand-in journal", daemon=True)
        self._reader.start()

    def _read(self) -> None:
        while True:
            try:
                data = self._socket.recv(1 << 20)
            except OSError:
                return
            if not data:
                return
            with self._lock:
                self._records.append(self._parse(data))

    def close(self) -> None:
        import socket
        try:
            self._socket.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._socket.close()
        self._reader.join(5)

    def records(self) -> list[dict[str, str]]:
        """Every record received so far, as its fields, oldest first."""
        with self._lock:
            return list(self._records)

    @staticmethod
    def _parse(data: bytes) -> dict[str, str]:
        """The journal's native format: KEY=value lines, or KEY, a line feed, a 64-bit
        little-endian length and the value, for values that hold a line feed."""
        fields = {}
        at = 0
        while at < len(data):
            end = data.index(b"\n", at)
            line = data[at:end]
            if b"=" in line:
                key, value = line.split(b"=", 1)
                at = end + 1
            else:
                key = line
                length = int.from_bytes(data[end + 1:end + 9], "little")
                value = data[end + 9:end + 9 + length]
                at = end + 9 + length + 1
            fields[key.decode()] = value.decode("utf-8", "replace")
        return fields

    def wait_for(self, message: str, timeout: float = DEFAULT_TIMEOUT) -> dict[str, str]:
        """The first record whose MESSAGE contains message, waiting for it."""
        def found():
            return next((r for r in self.records() if message in r.get("MESSAGE", "")), None)
        return wait_until(found, timeout, lambda: f"a journal record containing {message!r}; it holds:"
                          f"{_tail([r.get('PRIORITY', '?') + ' ' + r.get('MESSAGE', '') for r in self.records()])}")


class TestCase(unittest.TestCase):
    """unittest.TestCase with environments that are closed after each test."""

    def environment(self, info: dict[str, Any] | None = None, bundle: os.PathLike | str | None = None,
                    downloads: os.PathLike | str | None = None) -> Environment:
        env = Environment(bundle=bundle, info=info, downloads=downloads)
        self.addCleanup(env.close)
        return env.start()
