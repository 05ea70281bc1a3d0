#!/usr/bin/env python3
"""Relay benchmark: the console page's connections to the helper through the application,
against the engine's own WebSocket to the same helper, in one run of the application.

    python3 bench/relay_bench.py --bundle "build/HX Vantel.app"

Runs itself inside scripts/sandbox.sh when started outside it. The application opens the
page /app/test/relay-bench, which measures (performance.now()) sequential echoes of 32 B,
4 KiB, 64 KiB and 1 MiB (median and 95th percentile) and bursts of echoes in flight, first
through the relay, then over its own WebSocket, then through the relay again; last, one 16 MiB
echo through the relay, for the UI process's peak memory (VmHWM, reset through clear_refs just
before) per MiB relayed. The engine refuses
ws:// from a secure page, so the reference half runs in the same page served over plain
HTTP on the console's host by this script; the helper is told to accept that origin too.
Prints the figures and the ratios relay / reference; with --json, one JSON object:
{"ratios": {"rtt_32", "rtt_4k", "rtt_64k", "rtt_1m", "throughput_32", "throughput_4k",
"mbps_1m"}, "ui_peak_mib_per_mib"}. Not a test: it never fails on figures.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
PAGE = REPO / "demo/site/test/relay-bench.html"
REFERENCE_PORT = 8080  # the page's REFERENCE address names the same port
REFERENCE_ORIGIN = f"http://console.vantel.test:{REFERENCE_PORT}"


class PageHandler(BaseHTTPRequestHandler):
    """Serves the benchmark page for its reference half, and nothing else."""

    def do_GET(self) -> None:
        if self.path.split("?")[0] != "/relay-bench":
            self.send_error(404)
            return
        body = PAGE.read_bytes()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format: str, *args) -> None:
        pass


def run(bundle: Path, timeout: float) -> dict:
    sys.path.insert(0, str(REPO / "tests/e2e"))
    import harness

    harness.BUNDLE = bundle
    server = ThreadingHTTPServer(("127.0.0.1", REFERENCE_PORT), PageHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        with harness.Environment(info={"VantelDoor": harness.DOOR}) as env:
            settings = env.settings_file()
            settings.parent.mkdir(parents=True)
            # Holds the door's origin, so healing leaves the list alone.
            settings.write_text(json.dumps({"door": harness.DOOR,
                                            "allowedOrigins": [harness.DOOR, REFERENCE_ORIGIN]}))
            app = env.launch(["hxvantel://open?path=/app/test/relay-bench"])
            try:
                env.wait_for_report("relay-bench-memory", timeout=timeout)
                base = memory(app.pid)["VmRSS"]
                Path(f"/proc/{app.pid}/clear_refs").write_text("5")  # peak RSS := current RSS
                report = env.wait_for_report("relay-bench", timeout=timeout)
                report["uiPeakGrowthKiB"] = memory(app.pid)["VmHWM"] - base
            finally:
                app.quit()
    finally:
        server.shutdown()
        server.server_close()
    if "error" in report:
        raise RuntimeError(f"the page failed: {report['error']}")
    return report


def memory(pid: int) -> dict[str, int]:
    """The process's VmRSS and VmHWM, in KiB."""
    values = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        name, _, rest = line.partition(":")
        if name in ("VmRSS", "VmHWM"):
            values[name] = int(rest.split()[0])
    return values


def summary(report: dict) -> dict:
    """The ratios relay ÷ own socket (round trips: lower is better) and the peak memory."""
    relay, reference = report["relay"], report["reference"]
    names = {"32": "32", "4096": "4k", "65536": "64k", "1048576": "1m"}
    ratios = {f"rtt_{name}": relay[size]["median"] / reference[size]["median"] for size, name in names.items()}
    ratios["throughput_32"] = relay["32"]["throughput"] / reference["32"]["throughput"]
    ratios["throughput_4k"] = relay["4096"]["throughput"] / reference["4096"]["throughput"]
    ratios["mbps_1m"] = relay["1048576"]["mbps"] / reference["1048576"]["mbps"]
    mib = report["memorySize"] / (1024 * 1024)
    return {"ratios": {key: round(value, 3) for key, value in ratios.items()},
            "ui_peak_mib_per_mib": round(report["uiPeakGrowthKiB"] / 1024 / mib, 3)}


def ratio(a: float, b: float) -> str:
    return f"{a / b:.2f}" if b else "n/a"


def print_figures(report: dict) -> None:
    relay, reference = report["relay"], report["reference"]
    print("relay through the application vs the engine's own WebSocket, same helper, same run")
    print(f"page clock resolution {report['resolution'] * 1000:.0f} µs: round trips are timed per echo over "
          f"batches of sequential echoes; relay measured before and after the reference")
    print(f"{'':32} {'relay':>12} {'own socket':>12} {'relay ÷ own':>12}")
    for size in sorted(relay, key=int):
        mine, theirs = relay[size], reference[size]
        label = f"{int(size)} B" if int(size) < 1024 else f"{int(size) // 1024} KiB"
        for key, name in (("median", "round trip, median"), ("p95", "round trip, 95th pct")):
            print(f"{label + ', ' + name:32} {mine[key]:>9.3f} ms {theirs[key]:>9.3f} ms "
                  f"{ratio(mine[key], theirs[key]):>12}")
        name = f"{mine['inFlight']} in flight"
        print(f"{label + ', ' + name:32} {mine['throughput']:>10,.0f}/s {theirs['throughput']:>10,.0f}/s "
              f"{ratio(mine['throughput'], theirs['throughput']):>12}")
        print(f"{label + ', MB/s in flight':32} {mine['mbps']:>9,.1f} MB {theirs['mbps']:>9,.1f} MB "
              f"{ratio(mine['mbps'], theirs['mbps']):>12}")
    mib = report["memorySize"] // (1024 * 1024)
    print(f"UI process peak memory growth relaying one {mib} MiB message: "
          f"{report['uiPeakGrowthKiB'] / 1024:.1f} MiB ({summary(report)['ui_peak_mib_per_mib']:.2f} per MiB)")


def main() -> int:
    parser = argparse.ArgumentParser(description="Relay latency and throughput against the engine's own WebSocket.")
    parser.add_argument("--bundle", type=Path, default=REPO / "build/HX Vantel.app")
    parser.add_argument("--timeout", type=float, default=600, help="seconds to wait for the page's figures")
    parser.add_argument("--json", action="store_true", help="print only the ratios and peak memory, as JSON")
    options = parser.parse_args()
    bundle = options.bundle.resolve()

    if not os.environ.get("VANTEL_SANDBOX"):
        sandbox = REPO / "scripts/sandbox.sh"
        os.execvp("bash", ["bash", str(sandbox), sys.executable, str(Path(__file__).resolve()),
                           "--bundle", str(bundle), "--timeout", str(options.timeout),
                           *(["--json"] if options.json else [])])

    report = run(bundle, options.timeout)
    if options.json:
        print(json.dumps(summary(report)))
    else:
        print_figures(report)
    return 0


if __name__ == "__main__":
    sys.exit(main())
