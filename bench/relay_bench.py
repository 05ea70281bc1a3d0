#!/usr/bin/env python3
"""Relay benchmark: the console page's connections to the helper through the application,
against the engine's own WebSocket to the same helper, in one run of the application; and the
application's cold start against a bare launcher.

    python3 bench/relay_bench.py --bundle "build/HX Vantel.app" [--fast-helper F] [--socket-cap S]
                                 [--bare-launcher B] [--only MODE,...] [--runs N] [--json]

Runs itself inside scripts/sandbox.sh when started outside it. Modes, each in a fresh
environment:

- ratios: the page /app/test/relay-bench measures (performance.now()) sequential echoes of
  32 B, 4 KiB, 64 KiB and 1 MiB, timed per echo over batches, and bursts of echoes in flight,
  through the relay and over its own WebSocket in turns, three rounds each; last, one 16 MiB
  echo through the relay, for the UI process's peak memory (VmHWM, reset through clear_refs just
  before) per MiB relayed. Run with the shipped helper and with the compiled fast echo helper
  (--fast-helper), each on this machine's socket buffer limits and capped at a stock system's
  (--socket-cap, a preload shim); after each helper's capped run, what the cap costs the relay
  itself: its capped figures ÷ its figures on this machine's buffers.
- scale: the page /app/test/relay-scale echoes 20000 small messages over 1, 10, 100 and 1000
  connections at once (relay, own socket, relay), under two loads: 1000 in flight over all the
  connections ("shared": at few connections one write carries many messages) and one in flight
  on each ("single": every message a write of its own). The UI process's CPU time is sampled
  meanwhile, for its CPU time per relayed message, and so are the engine's web and network
  processes, for the CPU per message each side costs where its work is done (relay: UI and web
  process; own socket: network and web process).
- cold: the application to its first page's first report, against --bare-launcher (a window of
  the application's size with a web view) on the same page, in turns, and their peak memory;
  also against the bare launcher whose web process runs in the engine's sandbox (bubblewrap and
  its D-Bus proxy), as the application's does, which shows what of the difference is the sandbox.

The engine refuses ws:// from a secure page, so the reference half runs in the same page served
over plain HTTP on the console's host by this script; the helper is told to accept that origin
too. Prints figures, spreads over rounds and ratios relay ÷ own socket; with --json one object:
{"ratios": {"rtt_32", "rtt_4k", "rtt_64k", "rtt_1m", "throughput_32", "throughput_4k",
"mbps_1m"}, "ui_peak_mib_per_mib", "stock_cap": {"ratios"}, "fast_helper": {"ratios",
"stock_cap": {"ratios"}}, "scale": {"throughput_100", "throughput_1000",
"cpu_per_message_1000_over_10" (the shared load), "one_in_flight": {the same three, of the single
load}}, "cold": {"time", "memory", "sandboxed": {"time", "memory"}}} (the parts of the modes
run; "sandboxed" against the bare launcher with the web process sandbox), each stock cap object
also with "relay_capped_over_uncapped", and each run's "load_average". With --runs N the modes
run N times: every figure is then the median over the runs, and "runs" holds each run's object.
Not a test: it never fails on figures.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import threading
import time
from datetime import datetime
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
PAGES = {"/relay-bench": REPO / "demo/site/test/relay-bench.html",
         "/relay-scale": REPO / "demo/site/test/relay-scale.html",
         "/static/relay-bench.js": REPO / "demo/site/static/relay-bench.js"}
REFERENCE_PORT = 8080  # the pages' REFERENCE addresses name the same port
REFERENCE_ORIGIN = f"http://console.vantel.test:{REFERENCE_PORT}"
STOCK_CAP = 212992  # net.core.wmem_max and rmem_max of a stock system; the shim's cap
MODES = ("ratios", "scale", "cold")
TICK = os.sysconf("SC_CLK_TCK")


class PageHandler(BaseHTTPRequestHandler):
    """Serves the benchmark pages for their reference halves, and nothing else."""

    def do_GET(self) -> None:
        page = PAGES.get(self.path.split("?")[0])
        if page is None:
            self.send_error(404)
            return
        body = page.read_bytes()
        self.send_response(200)
        kind = "text/javascript" if page.suffix == ".js" else "text/html"
        self.send_header("Content-Type", kind + "; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format: str, *args) -> None:
        pass


class CpuSampler:
    """The process's CPU time (all threads), sampled every few milliseconds with a wall-clock stamp."""

    def __init__(self, pid: int):
        self.pid, self.samples, self.stopping = pid, [], False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self) -> None:
        stat = Path(f"/proc/{self.pid}/stat")
        while not self.stopping:
            try:
                fields = stat.read_text().rsplit(")", 1)[1].split()
            except OSError:
                return
            self.samples.append((time.time(), (int(fields[11]) + int(fields[12])) / TICK))
            time.sleep(0.005)

    def at(self, when: float) -> float:
        """CPU seconds used by wall-clock time when (seconds since the epoch), interpolated."""
        before = max((s for s in self.samples if s[0] <= when), default=self.samples[0])
        after = min((s for s in self.samples if s[0] >= when), default=self.samples[-1])
        if after[0] == before[0]:
            return before[1]
        return before[1] + (after[1] - before[1]) * (when - before[0]) / (after[0] - before[0])

    def stop(self) -> None:
        self.stopping = True
        self.thread.join()


class TreeSampler(CpuSampler):
    """The CPU time of the root process's descendants whose name starts with one of names (the
    engine's web or network processes), summed, sampled as CpuSampler samples one process."""

    def __init__(self, root: int, names: tuple[str, ...]):
        self.root, self.names = root, names
        super().__init__(root)

    def _descendants(self) -> list[int]:
        found, todo = [], [self.root]
        while todo:
            pid = todo.pop()
            for task in Path(f"/proc/{pid}/task").glob("*/children"):
                try:
                    children = [int(c) for c in task.read_text().split()]
                except OSError:
                    continue
                found += children
                todo += children
        return found

    def _run(self) -> None:
        while not self.stopping:
            total = 0.0
            for pid in self._descendants():
                try:
                    stat = Path(f"/proc/{pid}/stat").read_text()
                except OSError:
                    continue
                name = stat[stat.index("(") + 1:stat.rindex(")")]
                if name.startswith(self.names):
                    fields = stat.rsplit(")", 1)[1].split()
                    total += (int(fields[11]) + int(fields[12])) / TICK
            self.samples.append((time.time(), total))
            time.sleep(0.005)


def buffer_limits() -> str:
    values = [Path(f"/proc/sys/net/core/{name}").read_text().strip() for name in ("wmem_max", "rmem_max")]
    return f"net.core.wmem_max {values[0]}, rmem_max {values[1]}"


def install_fast_helper(env, fast_helper: Path) -> None:
    """The bundle copy's helper script hands over to the compiled echo helper."""
    script = env.bundle / "Contents/Resources/helper/vantel_helper.py"
    script.write_text(f'''import json, os, sys
try:
    with open(sys.argv[sys.argv.index("--settings") + 1]) as settings:
        origins = json.load(settings).get("allowedOrigins", [])
except (OSError, ValueError, IndexError):
    origins = []
os.execv({str(fast_helper)!r}, [{str(fast_helper)!r}, *origins])
''')


def in_environment(bundle: Path, path: str, work, fast_helper: Path | None = None,
                   socket_cap: Path | None = None):
    """Launches the application on path in a fresh environment and returns work(env, app)."""
    sys.path.insert(0, str(REPO / "tests/e2e"))
    import harness

    harness.BUNDLE = bundle
    with harness.Environment(info={"VantelDoor": harness.DOOR}) as env:
        if fast_helper is not None:
            install_fast_helper(env, fast_helper)
        settings = env.settings_file()
        settings.parent.mkdir(parents=True)
        # Holds the door's origin, so healing leaves the list alone.
        settings.write_text(json.dumps({"door": harness.DOOR, "allowedOrigins": [harness.DOOR, REFERENCE_ORIGIN]}))
        extra = {"LD_PRELOAD": str(socket_cap)} if socket_cap is not None else None
        app = env.launch([f"hxvantel://open?path={path}"], extra_env=extra)
        try:
            return work(env, app)
        finally:
            app.quit()


def memory(pid: int) -> dict[str, int]:
    """The process's VmRSS and VmHWM, in KiB."""
    values = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        name, _, rest = line.partition(":")
        if name in ("VmRSS", "VmHWM"):
            values[name] = int(rest.split()[0])
    return values


def checked(report: dict) -> dict:
    if "error" in report:
        raise RuntimeError(f"the page failed: {report['error']}")
    return report


def run_ratios(bundle: Path, timeout: float, fast_helper: Path | None, socket_cap: Path | None) -> dict:
    def work(env, app):
        env.wait_for_report("relay-bench-memory", timeout=timeout)
        base = memory(app.pid)["VmRSS"]
        Path(f"/proc/{app.pid}/clear_refs").write_text("5")  # peak RSS := current RSS
        report = checked(env.wait_for_report("relay-bench", timeout=timeout))
        report["uiPeakGrowthKiB"] = memory(app.pid)["VmHWM"] - base
        return report
    return in_environment(bundle, "/app/test/relay-bench", work, fast_helper, socket_cap)


def run_scale(bundle: Path, timeout: float, fast_helper: Path | None) -> dict:
    def work(env, app):
        sampler = CpuSampler(app.pid)
        # The engine's own socket does in the network process what the relay does in the UI process.
        web = TreeSampler(app.pid, ("WebKitWebProces",))
        network = TreeSampler(app.pid, ("WebKitNetworkPr",))
        try:
            report = checked(env.wait_for_report("relay-scale", timeout=timeout))
            checked(env.wait_for_report("relay-scale-windows-ready", timeout=timeout))
            main = app.window_ids()[0]
            for count in range(2, 7):
                # No window manager: give the window the focus, then type into it.
                env.run("xdotool", "windowfocus", "--sync", main, "key", "--clearmodifiers", "Return")
                harness_wait(lambda: len(app.window_ids()) >= count, 30, "a document window")
            report["windows"] = checked(env.wait_for_report("relay-scale-windows", timeout=timeout))["phases"]
        finally:
            for each in (sampler, web, network):
                each.stop()

        def per_message(source: CpuSampler, phase: dict) -> float:
            used = source.at(phase["end"] / 1000) - source.at(phase["start"] / 1000)
            return used / phase["messages"] * 1e6
        for half in [*report["relay"], report["windows"]]:
            for phase in half:
                phase["uiCpuPerMessageUs"] = per_message(sampler, phase)
                phase["webCpuPerMessageUs"] = per_message(web, phase)
        for phase in report["reference"][0]:
            phase["webCpuPerMessageUs"] = per_message(web, phase)
            phase["networkCpuPerMessageUs"] = per_message(network, phase)
        return report
    return in_environment(bundle, "/app/test/relay-scale", work, fast_helper)


def harness_wait(check, timeout: float, what: str):
    import harness

    return harness.wait_until(check, timeout, what)


def run_cold(bundle: Path, timeout: float, launcher: Path, rounds: int = 9) -> dict:
    """Seconds from start to the page's first report, and the UI process's peak memory."""
    sys.path.insert(0, str(REPO / "tests/e2e"))
    import subprocess

    import harness

    harness.BUNDLE = bundle
    page = "/app/test/report"
    figures = {"app": [], "bare": [], "sandboxed": []}
    with harness.Environment(info={"VantelDoor": harness.DOOR}) as env:
        def first_report(start: float, pid: int) -> tuple[float, int]:
            def found():
                for entry in env.requests():
                    if isinstance(entry.get("report"), dict) and entry["report"].get("page") == "report":
                        if datetime.fromisoformat(entry["time"]).timestamp() >= start:
                            return entry
                return None
            entry = harness.wait_until(found, timeout, "the page's report")
            return datetime.fromisoformat(entry["time"]).timestamp() - start, memory(pid)["VmHWM"]

        # A first launch of each warms the file cache and gives the application's window size.
        app = env.launch([f"hxvantel://open?path={page}"])
        first_report(time.time() - 1, app.pid)
        window = app.wait_for_window("HX Vantel")
        geometry = dict(line.split("=") for line in env.run("xdotool", "getwindowgeometry", "--shell",
                                                            window).stdout.split())
        app.quit()
        size = (geometry["WIDTH"], geometry["HEIGHT"])

        def bare(*options):
            return subprocess.Popen([str(launcher), *options, *size, harness.DOOR + page], env=env.env_for(),
                                    cwd=env.home, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for options in ((), ("--sandbox",)):
            process = bare(*options)
            first_report(time.time() - 1, process.pid)
            process.terminate()
            process.wait(10)
        for _ in range(rounds):
            start = time.time()
            app = env.launch([f"hxvantel://open?path={page}"])
            figures["app"].append(first_report(start, app.pid))
            app.quit()
            for name, options in (("bare", ()), ("sandboxed", ("--sandbox",))):
                start = time.time()
                process = bare(*options)
                figures[name].append(first_report(start, process.pid))
                process.terminate()
                process.wait(10)
    return {"window": f"{size[0]}×{size[1]}", **figures}


SIZES = {"32": "32", "4096": "4k", "65536": "64k", "1048576": "1m"}


def ratios_of(report: dict) -> dict:
    """The ratios relay ÷ own socket (round trips: lower is better)."""
    relay, reference = report["relay"], report["reference"]
    ratios = {f"rtt_{name}": relay[size]["median"] / reference[size]["median"] for size, name in SIZES.items()}
    ratios["throughput_32"] = relay["32"]["throughput"] / reference["32"]["throughput"]
    ratios["throughput_4k"] = relay["4096"]["throughput"] / reference["4096"]["throughput"]
    ratios["mbps_1m"] = relay["1048576"]["mbps"] / reference["1048576"]["mbps"]
    return {key: round(value, 3) for key, value in ratios.items()}


def scale_of(report: dict) -> dict:
    """Per load and number of connections: throughput relay ÷ own socket and CPU per message."""
    out = {}
    for index, phase in enumerate(report["reference"][0]):
        relay = [half[index] for half in report["relay"]]
        out.setdefault(phase["load"], {})[phase["asked"]] = {
            "relay": statistics.mean(p["rate"] for p in relay), "reference": phase["rate"],
            "opened": (min(p["count"] for p in relay), phase["count"]),
            "cpu_us": statistics.mean(p["uiCpuPerMessageUs"] for p in relay),
            "web_cpu_us": statistics.mean(p["webCpuPerMessageUs"] for p in relay),
            "own_web_cpu_us": phase["webCpuPerMessageUs"],
            "own_network_cpu_us": phase["networkCpuPerMessageUs"]}
    for phase in report["windows"]:
        out["shared"][phase["asked"]].update(windows=phase["rate"], windows_cpu_us=phase["uiCpuPerMessageUs"])
    return out


def scale_summary(figures: dict) -> dict:
    """The shared load's ratios, and under "one_in_flight" the same ratios of the single load."""
    def of(load: dict) -> dict:
        return {"throughput_100": round(load[100]["relay"] / load[100]["reference"], 3),
                "throughput_1000": round(load[1000]["relay"] / load[1000]["reference"], 3),
                "cpu_per_message_1000_over_10": round(load[1000]["cpu_us"] / load[10]["cpu_us"], 3)}
    return {**of(figures["shared"]), "one_in_flight": of(figures["single"])}


def relay_figures(report: dict) -> dict:
    """The relay's own figures, for comparing its runs with and without the stock cap."""
    relay = report["relay"]
    figures = {f"rtt_{name}": relay[size]["median"] for size, name in SIZES.items()}
    figures["throughput_32"] = relay["32"]["throughput"]
    figures["throughput_4k"] = relay["4096"]["throughput"]
    figures["mbps_1m"] = relay["1048576"]["mbps"]
    return figures


def cap_cost(capped: dict, uncapped: dict) -> dict:
    """The relay's capped figures ÷ its figures on this machine's buffers (round trips: lower is
    better, throughput: higher is better; 1.00 both ways when the cap costs nothing)."""
    return {key: round(capped[key] / uncapped[key], 3) for key in uncapped if uncapped[key]}


def median_of(runs: list):
    """Each number's median over the runs' objects of the same shape."""
    if isinstance(runs[0], dict):
        return {key: median_of([run[key] for run in runs if key in run])
                for key in runs[0] if not isinstance(runs[0][key], str)}
    if isinstance(runs[0], (int, float)):
        return round(statistics.median(runs), 3)
    return runs[0]


def ratio(a: float, b: float) -> str:
    return f"{a / b:.2f}" if b else "n/a"


def spread(rounds: list[dict], key: str) -> str:
    values = [r[key] for r in rounds]
    shown = "{:,.0f}" if max(values) >= 100 else "{:.2f}"
    return f"[{shown.format(min(values))}–{shown.format(max(values))}]"


def print_ratios(title: str, report: dict) -> None:
    relay, reference = report["relay"], report["reference"]
    print(f"\n== {title}")
    print(f"page clock resolution {report['resolution'] * 1000:.0f} µs; relay and own socket take turns, "
          f"{report['rounds']} rounds each; [spread] = lowest–highest of the rounds' medians")
    print(f"{'':30} {'relay':>26} {'own socket':>26} {'relay ÷ own':>12}")
    for size in sorted(relay, key=int):
        mine, theirs = relay[size], reference[size]
        label = f"{int(size)} B" if int(size) < 1024 else f"{int(size) // 1024} KiB"
        print(f"{label + ', round trip, median':30} {mine['median']:>8.3f} ms {spread(mine['rounds'], 'median'):>14} "
              f"{theirs['median']:>8.3f} ms {spread(theirs['rounds'], 'median'):>14} "
              f"{ratio(mine['median'], theirs['median']):>12}")
        print(f"{label + ', round trip, 95th pct':30} {mine['p95']:>8.3f} ms {'':>14} {theirs['p95']:>8.3f} ms "
              f"{'':>14} {ratio(mine['p95'], theirs['p95']):>12}")
        print(f"{label + ', ' + str(mine['inFlight']) + ' in flight':30} {mine['throughput']:>8,.0f}/s  "
              f"{spread(mine['rounds'], 'throughput'):>14} {theirs['throughput']:>8,.0f}/s  "
              f"{spread(theirs['rounds'], 'throughput'):>14} {ratio(mine['throughput'], theirs['throughput']):>12}")
    if "uiPeakGrowthKiB" in report:
        mib = report["memorySize"] / (1024 * 1024)
        print(f"UI process peak memory growth relaying one {mib:.0f} MiB message: "
              f"{report['uiPeakGrowthKiB'] / 1024:.1f} MiB ({report['uiPeakGrowthKiB'] / 1024 / mib:.2f} per MiB)")
    print("ratios:", json.dumps(ratios_of(report)))


LOADS = {"shared": "1000 in flight over them all", "single": "one in flight on each"}


def print_scale(figures: dict) -> None:
    for load, rows in figures.items():
        print(f"\n== scale: 20000 echoes of 32 B over n connections of one page, {LOADS[load]} "
              "(fast echo helper)")
        print("(the engine's own WebSockets stop opening at some number per page: 'opened' says how many did)")
        if load == "shared":
            print("(five windows: the relay alone, the connections shared by five document windows, compared with")
            print(" the own socket on one page: the engine's policy keeps plain-HTTP pages out of the windows)")
        print(f"{'connections':>12} {'opened':>12} {'relay/s':>10} {'own/s':>10} {'relay ÷ own':>12} "
              f"{'UI CPU/message':>15}" + (f" {'5 windows/s':>12} {'÷ own':>6} {'UI CPU/message':>15}"
                                           if load == "shared" else ""))
        for count, row in rows.items():
            opened = f"{row['opened'][0]}/{row['opened'][1]}"
            windows = (f"{row['windows']:>12,.0f} {ratio(row['windows'], row['reference']):>6} "
                       f"{row['windows_cpu_us']:>12.1f} µs" if "windows" in row else "")
            print(f"{count:>12} {opened:>12} {row['relay']:>10,.0f} {row['reference']:>10,.0f} "
                  f"{ratio(row['relay'], row['reference']):>12} {row['cpu_us']:>12.1f} µs {windows}")
        print("CPU per message where the engine's work is done, relay (UI + web process) against own socket"
              " (network + web process):")
        print(f"{'connections':>12} {'relay UI':>10} {'relay web':>10} {'own network':>12} {'own web':>10}")
        for count, row in rows.items():
            print(f"{count:>12} {row['cpu_us']:>7.1f} µs {row['web_cpu_us']:>7.1f} µs "
                  f"{row['own_network_cpu_us']:>9.1f} µs {row['own_web_cpu_us']:>7.1f} µs")
    print("scale:", json.dumps(scale_summary(figures)))


def cold_summary(figures: dict) -> dict:
    """Application ÷ bare launcher: median time to the first report and median peak memory; and
    the same against the bare launcher whose web process runs in the engine's sandbox, as the
    application's does."""
    def against(name: str) -> dict:
        return {"time": round(statistics.median(f[0] for f in figures["app"]) /
                              statistics.median(f[0] for f in figures[name]), 3),
                "memory": round(statistics.median(f[1] for f in figures["app"]) /
                                statistics.median(f[1] for f in figures[name]), 3)}
    summary = against("bare")
    if figures.get("sandboxed"):
        summary["sandboxed"] = against("sandboxed")
    return summary


def print_cold(figures: dict) -> None:
    print(f"\n== cold start to the first page's report, window {figures['window']}, in turns")
    rows = [("application", "app"), ("bare launcher", "bare"), ("bare, sandboxed", "sandboxed")]
    for label, name in rows:
        times = [f[0] for f in figures.get(name, [])]
        if times:
            peak = statistics.median(f[1] for f in figures[name]) / 1024
            print(f"{label:16} {statistics.median(times) * 1000:>7.0f} ms "
                  f"[{min(times) * 1000:.0f}–{max(times) * 1000:.0f}], peak {peak:.1f} MiB")
    summary = cold_summary(figures)
    print(f"application ÷ bare launcher: time {summary['time']:.2f}, memory {summary['memory']:.2f}")
    if "sandboxed" in summary:
        print(f"application ÷ bare launcher with the web process sandbox: time {summary['sandboxed']['time']:.2f}, "
              f"memory {summary['sandboxed']['memory']:.2f}")


def run_once(bundle: Path, options, modes: list[str], tools: dict, say) -> dict:
    """One run of the modes asked for: their figures, printed unless --json, and the summary object."""
    out: dict = {}
    started = " ".join(Path("/proc/loadavg").read_text().split()[:3])
    say(f"load average: {started}")
    if "ratios" in modes:
        helpers = [("shipped helper", None)] + ([("fast echo helper", tools["fast_helper"])]
                                                if tools["fast_helper"] else [])
        caps = [("this machine's buffers", None)] + ([("stock cap", tools["socket_cap"])]
                                                      if tools["socket_cap"] else [])
        for helper_name, helper in helpers:
            uncapped = None
            for cap_name, cap in caps:
                report = run_ratios(bundle, options.timeout, helper, cap)
                if not options.json:
                    print_ratios(f"{helper_name}, {cap_name}", report)
                place = out if helper is None else out.setdefault("fast_helper", {})
                place = place if cap is None else place.setdefault("stock_cap", {})
                place["ratios"] = ratios_of(report)
                if cap is None:
                    uncapped = relay_figures(report)
                else:
                    place["relay_capped_over_uncapped"] = cap_cost(relay_figures(report), uncapped)
                    say(f"what the stock cap costs the relay ({helper_name}; capped ÷ this machine's buffers, "
                        f"round trips lower is better): {json.dumps(place['relay_capped_over_uncapped'])}")
                if helper is None and cap is None:
                    mib = report["memorySize"] / (1024 * 1024)
                    out["ui_peak_mib_per_mib"] = round(report["uiPeakGrowthKiB"] / 1024 / mib, 3)
    if "scale" in modes:
        figures = scale_of(run_scale(bundle, options.timeout, tools["fast_helper"]))
        if not options.json:
            print_scale(figures)
        out["scale"] = scale_summary(figures)
    if "cold" in modes and tools["bare_launcher"]:
        figures = run_cold(bundle, options.timeout, tools["bare_launcher"])
        if not options.json:
            print_cold(figures)
        out["cold"] = cold_summary(figures)
    ended = " ".join(Path("/proc/loadavg").read_text().split()[:3])
    say(f"load average: {ended}")
    out["load_average"] = f"{started} → {ended}"
    return out


def main() -> int:
    parser = argparse.ArgumentParser(description="Relay latency and throughput against the engine's own WebSocket.")
    parser.add_argument("--bundle", type=Path, default=REPO / "build/HX Vantel.app")
    parser.add_argument("--fast-helper", type=Path, help="the compiled echo helper (bench/fast_echo_helper)")
    parser.add_argument("--socket-cap", type=Path, help="the preload shim capping socket buffers (socket_cap.so)")
    parser.add_argument("--bare-launcher", type=Path, help="the cold start's reference (bench/bare_launcher)")
    parser.add_argument("--only", default=",".join(MODES), help=f"modes to run, of {', '.join(MODES)}")
    parser.add_argument("--timeout", type=float, default=900, help="seconds to wait for a page's figures")
    parser.add_argument("--runs", type=int, default=1, help="whole runs of the modes; figures are their medians")
    parser.add_argument("--json", action="store_true", help="print only the ratios, as JSON")
    options = parser.parse_args()
    bundle = options.bundle.resolve()
    tools = {name: getattr(options, name) and getattr(options, name).resolve()
             for name in ("fast_helper", "socket_cap", "bare_launcher")}
    modes = [m for m in options.only.split(",") if m]
    if unknown := set(modes) - set(MODES):
        parser.error(f"unknown modes: {', '.join(sorted(unknown))}")

    if not os.environ.get("VANTEL_SANDBOX"):
        sandbox = REPO / "scripts/sandbox.sh"
        extra = [arg for name, path in tools.items() if path for arg in (f"--{name.replace('_', '-')}", str(path))]
        os.execvp("bash", ["bash", str(sandbox), sys.executable, str(Path(__file__).resolve()),
                           "--bundle", str(bundle), "--timeout", str(options.timeout), "--only", options.only,
                           "--runs", str(options.runs), *extra, *(["--json"] if options.json else [])])

    server = ThreadingHTTPServer(("127.0.0.1", REFERENCE_PORT), PageHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    say = (lambda *args: None) if options.json else print
    say(f"socket buffer limits: {buffer_limits()}; capped runs: {STOCK_CAP} through {tools['socket_cap']}")
    runs = []
    try:
        for number in range(1, options.runs + 1):
            if options.runs > 1:
                say(f"\n######## run {number} of {options.runs}")
            runs.append(run_once(bundle, options, modes, tools, say))
    finally:
        server.shutdown()
        server.server_close()
    out = runs[0] if len(runs) == 1 else {**median_of(runs), "runs": runs}
    if len(runs) > 1 and not options.json:
        for number, run in enumerate(runs, 1):
            print(f"run {number}: {json.dumps(run)}")
        print(f"median of {len(runs)} runs:")
    print(json.dumps(out) if options.json else f"json: {json.dumps(out)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
