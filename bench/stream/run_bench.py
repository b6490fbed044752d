#!/usr/bin/env python3
"""Live stream and large-list benchmark.

Scenario "live" (--tasks 500, --clients 20): a state file of mostly completed tasks, each with a
full log of 80 entries and its segments; --clients connections read /api/stream while small
requests go to the API every --probe-interval seconds. Prints the engine's CPU, each client's
message rate and the size of one message, the small requests' latency, and checks that every
client keeps about 5 messages a second and small requests stay under 50 ms.

Scenario "history" (--history-tasks 10000): a state file of finished downloads, each with 80 log
entries, 16 segments and a checksum record, written into the sandboxed configuration folder
before the engine starts. Measures
  - the time from starting the engine to the first complete answer of /api/state;
  - the engine's memory (VmRSS after that answer, and its peak);
  - the engine's CPU with nothing changing, without a client and with one stream client open,
    and the bytes per second that client receives;
  - in Chromium (page_bench.mjs, through playwright-core): which stream the page opens, the
    time to the first card drawn, the main thread's busy share over a window with nothing
    changing (and with 16 paced downloads running), the bytes per second its stream receives,
    the engine's CPU meanwhile, and the gaps between frames while the list scrolls through;
  - adding one task (POST /api/tasks with a known name and size, not started, so that no probe
    or transfer takes part): median and worst over --adds adds, within --add-budget seconds.

The goals are report lines ("target met" / "missed"); they never fail the run. The machine may
be shared, so the figures are indicative.

Usage: bench/stream/run_bench.py [--zephyn build/zephyn] [--scenarios live,history] [--quick]
       [--tasks 500] [--clients 20] [--history-tasks 10000] [--adds 200] [--no-browser]
"""
import argparse
import http.client
import json
import multiprocessing
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from paced_server import PacedServer
from state_fixture import write_state

HERE = os.path.dirname(os.path.abspath(__file__))
MiB = 1 << 20
EVENT_END = b"\n\n"
START_TIMEOUT = 300.0
PAGE_DOWNLOADS = 16
PAGE_DOWNLOAD_SIZE = 1 << 30
PAGE_DOWNLOAD_RATE = 128 * 1024  # per reply: downloads that keep running through the window


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def memory_mib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) / 1024
    return 0.0


def check(name, value, limit, met, fmt="{:.2f}"):
    if value is None:
        print(f"  {name}: not measured")
        return
    print(f"  {name}: {fmt.format(value)} (target {limit}) — {'target met' if met else 'missed'}")


# ---------------------------------------------------------------------------------------------
# the engine

class Engine:
    """The engine, headless on a free port, in a home whose state file is already written."""

    def __init__(self, binary, home):
        self.home = home
        self.port = free_port()
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local", "share"), TMPDIR=home)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "http_proxy", "HTTP_PROXY", "all_proxy"):
            env.pop(name, None)
        self.started = time.monotonic()
        self.proc = subprocess.Popen([binary, "--headless", "--port", str(self.port)], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pid = self.proc.pid
        self.origin = f"http://127.0.0.1:{self.port}"

    def first_state_answer(self):
        """Seconds from the start to the first complete 200 answer of /api/state (and to its
        first byte), and the answer's size."""
        while time.monotonic() - self.started < START_TIMEOUT:
            if self.proc.poll() is not None:
                raise RuntimeError("the engine ended before answering")
            try:
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=START_TIMEOUT)
                conn.request("GET", "/api/state")
                reply = conn.getresponse()
                head_at = time.monotonic()
                body = reply.read()
                if reply.status == 200:
                    done = time.monotonic()
                    return done - self.started, head_at - self.started, len(body)
            except (OSError, http.client.HTTPException):
                pass
            time.sleep(0.02)
        raise RuntimeError("no answer from /api/state")

    def request(self, conn, method, path, body=None):
        began = time.monotonic()
        data = None if body is None else json.dumps(body)
        conn.request(method, path, body=data, headers={"Content-Type": "application/json"})
        reply = conn.getresponse()
        payload = reply.read()
        return reply.status, payload, (time.monotonic() - began) * 1000

    def stop(self):
        try:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
            conn.request("POST", "/api/app/quit", body=b"")
            conn.getresponse().read()
        except (OSError, http.client.HTTPException):
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# ---------------------------------------------------------------------------------------------
# stream clients

def read_stream(port, path, duration, results):
    """Reads the stream as fast as it can for `duration` seconds and notes when each event ended
    (a process of its own, so that clients do not share one interpreter)."""
    arrivals, received, total, error = [], [], 0, None
    try:
        sock = socket.create_connection(("127.0.0.1", port))
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        carry = b""
        end = time.monotonic() + duration
        sock.settimeout(1.0)
        while time.monotonic() < end:
            try:
                chunk = sock.recv(1 << 20)
            except socket.timeout:
                continue
            if not chunk:
                error = "closed by the engine"
                break
            now = time.monotonic()
            total += len(chunk)
            received.append((now, len(chunk)))
            arrivals.extend([now] * (carry + chunk).count(EVENT_END))
            carry = chunk[-1:]
        sock.close()
    except OSError as e:
        error = str(e)
    results.put((arrivals, received, total, error))


class StreamClient:
    def __init__(self, port, duration, path="/api/stream"):
        self.results = multiprocessing.Queue()
        self.process = multiprocessing.Process(target=read_stream,
                                               args=(port, path, duration, self.results))
        self.arrivals, self.received, self.bytes, self.error = [], [], 0, None

    def start(self):
        self.process.start()

    def join(self):
        self.arrivals, self.received, self.bytes, self.error = self.results.get()
        self.process.join()

    def rate(self, start, end):
        return sum(1 for t in self.arrivals if start <= t < end) / (end - start)

    def bytes_per_second(self, start, end):
        return sum(n for t, n in self.received if start <= t < end) / (end - start)


class Prober(threading.Thread):
    """Small requests over one keep-alive connection, as the page makes them."""

    def __init__(self, port, stop, interval, task_id):
        super().__init__(daemon=True)
        self.port, self.stop, self.interval = port, stop, interval
        self.paths = ["/api/browser/ping", f"/api/tasks/item?id={task_id}", "/api/settings",
                      "/api/hardware?size=104857600"]
        self.latencies = {p: [] for p in self.paths}
        self.failures = 0

    def run(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        i = 0
        while not self.stop.is_set():
            path = self.paths[i % len(self.paths)]
            i += 1
            began = time.monotonic()
            try:
                conn.request("GET", path)
                reply = conn.getresponse()
                reply.read()
                if reply.status != 200:
                    self.failures += 1
            except (OSError, http.client.HTTPException):
                self.failures += 1
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
            self.latencies[path].append((time.monotonic() - began) * 1000)
            self.stop.wait(self.interval)


def whole_state_ms(port):
    began = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    conn.request("GET", "/api/state")
    body = conn.getresponse().read()
    return (time.monotonic() - began) * 1000, len(body)


def cpu_share(pid, seconds):
    """The engine's CPU in percent of one core over `seconds`."""
    c0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pid) - c0) / (time.monotonic() - t0) * 100


# ---------------------------------------------------------------------------------------------
# scenario "live": 500 tasks, 20 clients

def run_live(args):
    print(f"\n== live: {args.tasks} tasks, {args.clients} stream clients ==", flush=True)
    home = tempfile.mkdtemp(prefix="zephyn-stream-bench-")
    write_state(home, args.tasks, "live")
    engine = Engine(args.zephyn, home)
    try:
        engine.first_state_answer()
        port = engine.port
        state_ms, state_bytes = whole_state_ms(port)
        idle_cpu = cpu_share(engine.pid, 1.0)
        stop = threading.Event()
        clients = [StreamClient(port, args.warmup + args.seconds + 1) for _ in range(args.clients)]
        for c in clients:
            c.start()
        time.sleep(args.warmup)
        prober = Prober(port, stop, args.probe_interval, f"{1:016x}")
        prober.start()
        start, cpu_start = time.monotonic(), cpu_seconds(engine.pid)
        time.sleep(args.seconds)
        end, cpu_end = time.monotonic(), cpu_seconds(engine.pid)
        stop.set()
        prober.join()
        for c in clients:
            c.join()
        state_busy_ms, _ = whole_state_ms(port)
        report_live(args, clients, prober, (start, end), (cpu_end - cpu_start) / (end - start) * 100,
                    idle_cpu, state_bytes, (state_ms, state_busy_ms))
    finally:
        engine.stop()
        shutil.rmtree(home, ignore_errors=True)


def report_live(args, clients, prober, window, cpu, idle_cpu, state_bytes, state_times):
    start, end = window
    rates = [c.rate(start, end) for c in clients]
    print(f"one state message: {state_bytes / MiB:.2f} MiB")
    print(f"engine CPU: {cpu:.0f}% of one core with {args.clients} streams "
          f"(idle, no stream: {idle_cpu:.1f}%)")
    total = sum(c.bytes for c in clients) / (end - start + args.warmup)
    print(f"stream throughput: {total / MiB:.0f} MiB/s in all")
    print("messages per second per client: " + " ".join(f"{r:.1f}" for r in rates))
    print(f"  min {min(rates):.2f}, mean {statistics.mean(rates):.2f}, max {max(rates):.2f}")
    worst = 0.0
    for path, values in prober.latencies.items():
        values.sort()
        if not values:
            continue
        p95 = values[max(0, int(len(values) * 0.95) - 1)]
        worst = max(worst, values[-1])
        print(f"  {path}: n={len(values)} median {statistics.median(values):.1f} ms, "
              f"p95 {p95:.1f} ms, max {values[-1]:.1f} ms")
    print(f"whole /api/state: {state_times[0]:.0f} ms idle, {state_times[1]:.0f} ms with the "
          f"streams open")
    errors = [c.error for c in clients if c.error]
    if errors:
        print(f"stream errors: {errors}")
    print("targets:")
    check("slowest client's messages per second", min(rates), ">= 4.5",
          min(rates) >= 4.5 and not errors)
    check("slowest small request", worst, "< 50 ms", worst < 50 and prober.failures == 0,
          "{:.1f} ms")


# ---------------------------------------------------------------------------------------------
# scenario "history": 10,000 finished tasks

def run_history(args):
    n = args.history_tasks
    print(f"\n== history: {n} finished tasks (80 log entries, 16 segments, a checksum each) ==",
          flush=True)
    home = tempfile.mkdtemp(prefix="zephyn-history-bench-")
    began = time.monotonic()
    _, state_size = write_state(home, n, "history")
    print(f"state file: {state_size / MiB:.0f} MiB, written in {time.monotonic() - began:.1f} s",
          flush=True)
    engine = Engine(args.zephyn, home)
    figures = {}
    try:
        answered, head, size = engine.first_state_answer()
        figures.update(start_s=answered, start_head_s=head, state_mib=size / MiB)
        time.sleep(1.0)
        figures.update(rss_mib=memory_mib(engine.pid, "VmRSS:"))
        print(f"first /api/state answer after {answered:.2f} s (its head after {head:.2f} s), "
              f"{size / MiB:.1f} MiB; engine RSS {figures['rss_mib']:.0f} MiB", flush=True)
        figures.update(idle_cpu=cpu_share(engine.pid, args.window))
        print(f"nothing changing, no client: engine CPU {figures['idle_cpu']:.1f}% of one core",
              flush=True)
        figures.update(one_client(engine, args.window))
        if args.browser:
            figures.update(page=page_figures(engine, args))
        figures.update(adds(engine, args.adds, args.add_budget))
        figures.update(peak_rss_mib=memory_mib(engine.pid, "VmHWM:"))
    finally:
        engine.stop()
        shutil.rmtree(home, ignore_errors=True)
    report_history(figures, n)
    return figures


def one_client(engine, seconds):
    """Engine CPU and bytes received with one /api/stream client and nothing changing."""
    client = StreamClient(engine.port, seconds + 2.0)
    client.start()
    time.sleep(1.0)  # the first message may be large
    start, cpu0 = time.monotonic(), cpu_seconds(engine.pid)
    time.sleep(seconds)
    end, cpu1 = time.monotonic(), cpu_seconds(engine.pid)
    client.join()
    rate = client.rate(start, end)
    per_second = client.bytes_per_second(start, end)
    print(f"one /api/stream client, nothing changing: engine CPU "
          f"{(cpu1 - cpu0) / (end - start) * 100:.1f}% of one core, the client receives "
          f"{per_second / MiB:.1f} MiB/s ({rate:.1f} messages/s){', ' + client.error if client.error else ''}",
          flush=True)
    return {"client_cpu": (cpu1 - cpu0) / (end - start) * 100, "client_bytes_per_s": per_second,
            "client_messages_per_s": rate}


def adds(engine, count, budget):
    """POSTs new tasks back to back (named and sized, so no probe; not started)."""
    conn = http.client.HTTPConnection("127.0.0.1", engine.port, timeout=120)
    latencies, began = [], time.monotonic()
    for i in range(count):
        if time.monotonic() - began > budget:
            break
        body = {"url": f"http://127.0.0.1:9/bench-add-{i}.bin", "fileName": f"bench-add-{i}.bin",
                "totalSize": 1048576, "acceptRanges": True, "autoStart": False}
        status, _, ms = engine.request(conn, "POST", "/api/tasks", body)
        if status >= 300:
            print(f"add {i}: HTTP {status}")
        latencies.append(ms)
    latencies.sort()
    print(f"adds: {len(latencies)} in {time.monotonic() - began:.1f} s, median "
          f"{statistics.median(latencies):.1f} ms, p95 {latencies[int(len(latencies) * 0.95) - 1]:.1f} ms, "
          f"worst {latencies[-1]:.1f} ms", flush=True)
    return {"adds": len(latencies), "add_median_ms": statistics.median(latencies),
            "add_worst_ms": latencies[-1]}


def page_figures(engine, args):
    """Runs page_bench.mjs against the engine; returns its figures (or an error)."""
    playwright = os.path.join(HERE, "..", "..", "tests", "web", "node_modules", "playwright-core")
    if not os.environ.get("PLAYWRIGHT_CORE") and not os.path.isdir(playwright):
        print("browser measurement skipped: no playwright-core (run npm ci in tests/web)")
        return {"error": "no playwright-core"}
    server = PacedServer(PAGE_DOWNLOAD_SIZE, PAGE_DOWNLOAD_RATE) if args.page_downloads else None
    try:
        cmd = ["node", os.path.join(HERE, "page_bench.mjs"), "--origin", engine.origin,
               "--engine-pid", str(engine.pid), "--idle-seconds", str(args.window),
               "--scroll-seconds", str(args.scroll_seconds)]
        if server:
            urls = [server.url(f"page-bench-{i}.bin") for i in range(PAGE_DOWNLOADS)]
            cmd += ["--downloads", ",".join(urls)]
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=900)
        if done.returncode != 0:
            print(f"browser measurement failed: {done.stderr.strip()[-800:]}")
            return {"error": done.stderr.strip()[-800:]}
        page = json.loads(done.stdout.strip().splitlines()[-1])
        print_page(page)
        return page
    finally:
        if server:
            server.stop()


def print_page(page):
    idle, scroll, running = page["idle"], page["scroll"], page.get("running")
    print(f"page: stream {', '.join(page['streams']) or 'none seen'}; first card after "
          f"{page['firstCardMs'] / 1000:.2f} s ({page['cardsInDocument']} cards in the document)")
    print(f"  nothing changing: main thread {idle['busy'] * 100:.1f}% busy ({idle['longTasks']} "
          f"long tasks, {idle['longTaskMs']:.0f} ms), stream {idle['streamBytesPerSecond'] / MiB:.2f} "
          f"MiB/s ({idle['messagesPerSecond']:.1f} messages/s), engine CPU "
          f"{idle['engineCpu'] * 100:.1f}% of one core")
    print(f"  scrolling {scroll['distancePx']} px: {scroll['frames']} frames, gaps median "
          f"{scroll['medianGapMs']:.0f} ms, p95 {scroll['p95GapMs']:.0f} ms, max "
          f"{scroll['maxGapMs']:.0f} ms, {scroll['gapsOver100Ms']} over 100 ms")
    if running:
        print(f"  {running['downloads']} downloads running: main thread {running['busy'] * 100:.1f}% "
              f"busy, stream {running['streamBytesPerSecond'] / MiB:.2f} MiB/s, engine CPU "
              f"{running['engineCpu'] * 100:.1f}%")
    if page.get("pageErrors"):
        print(f"  page errors: {page['pageErrors'][:3]}")


def report_history(f, n):
    print(f"targets ({n} tasks):")
    check("engine start to the first /api/state answer", f.get("start_s"), "<= 1.5 s",
          f.get("start_s", 1e9) <= 1.5, "{:.2f} s")
    check("engine RSS", f.get("rss_mib"), "<= 150 MiB", f.get("rss_mib", 1e9) <= 150, "{:.0f} MiB")
    check("adding one task, median", f.get("add_median_ms"), "<= 5 ms",
          f.get("add_median_ms", 1e9) <= 5, "{:.1f} ms")
    check("adding one task, worst", f.get("add_worst_ms"), "<= 50 ms",
          f.get("add_worst_ms", 1e9) <= 50, "{:.1f} ms")
    page = f.get("page") or {}
    if "idle" not in page:
        check("the page", None, "", False)
        return
    idle, scroll, running = page["idle"], page["scroll"], page.get("running")
    check("engine CPU, page open, nothing changing", idle["engineCpu"] * 100, "<= 5 %",
          idle["engineCpu"] <= 0.05, "{:.1f} %")
    check("page main thread busy, nothing changing", idle["busy"] * 100, "<= 10 %",
          idle["busy"] <= 0.10, "{:.1f} %")
    if running:
        check(f"page main thread busy, {running['downloads']} downloads running",
              running["busy"] * 100, "<= 25 %", running["busy"] <= 0.25, "{:.1f} %")
    check("page stream bytes received", idle["streamBytesPerSecond"] / MiB, "<= 1 MiB/s",
          idle["streamBytesPerSecond"] <= MiB, "{:.2f} MiB/s")
    check("first cards visible", page["firstCardMs"] / 1000, "<= 3 s",
          page["firstCardMs"] <= 3000, "{:.2f} s")
    check("longest frame gap while scrolling", scroll["maxGapMs"], "<= 100 ms",
          scroll["maxGapMs"] <= 100, "{:.0f} ms")
    print(f"  (the page's stream: {', '.join(page['streams'])})")


# ---------------------------------------------------------------------------------------------

def parse_args():
    root = os.path.dirname(os.path.dirname(HERE))
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--zephyn", default=os.path.join(root, "build", "zephyn"))
    ap.add_argument("--scenarios", default="live,history")
    ap.add_argument("--quick", action="store_true",
                    help="2,000 history tasks, 50 adds, 5 s windows")
    ap.add_argument("--tasks", type=int, default=500)
    ap.add_argument("--clients", type=int, default=20)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--warmup", type=float, default=2.0)
    ap.add_argument("--probe-interval", type=float, default=0.05)
    ap.add_argument("--history-tasks", type=int, default=10000)
    ap.add_argument("--adds", type=int, default=200)
    ap.add_argument("--add-budget", type=float, default=60.0,
                    help="stop adding after this many seconds")
    ap.add_argument("--window", type=float, default=10.0,
                    help="seconds of each nothing-changing measurement")
    ap.add_argument("--scroll-seconds", type=float, default=5.0)
    ap.add_argument("--no-browser", dest="browser", action="store_false")
    ap.add_argument("--no-page-downloads", dest="page_downloads", action="store_false")
    ap.add_argument("--json", help="also write the history figures to this file")
    args = ap.parse_args()
    if args.quick:
        args.history_tasks, args.adds, args.window, args.seconds = 2000, 50, 5.0, 5.0
    args.zephyn = os.path.abspath(args.zephyn)
    return args


def main():
    args = parse_args()
    if not os.path.exists(args.zephyn):
        sys.exit(f"no engine at {args.zephyn}")
    wanted = [s.strip() for s in args.scenarios.split(",") if s.strip()]
    figures = {}
    if "live" in wanted:
        run_live(args)
    if "history" in wanted:
        figures = run_history(args)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
