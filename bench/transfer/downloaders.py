"""The downloaders the transfer benchmark compares: aria2c and curl as child processes, and the
engine driven through its HTTP API.

Every downloader's writes are sampled every 10 ms (/proc/<pid>/io); a tool's last byte is the
first sample at which it has written the whole file, and its run ends when its process exits.
For the engine, the request is the POST to /api/tasks; its task is polled over one keep-alive
connection: every 20 ms once its last byte is less than half a second away at the speed seen so
far, and before that every 250 ms, about as often as the engine's own page hears from it. Every
answer costs the engine CPU that the other tools, watched through /proc, never pay: polled every
20 ms throughout, a slow download spent a quarter of its CPU answering. Its last byte is the
first poll whose "downloaded" reaches the size (its writes also carry the state and metadata
files it saves while it runs, which on a slow link add up to a noticeable part of a second's
bytes). The finished file is the first poll that says "completed". The polls also record the
task's complete prefix (from its segments), from which the benchmark works out how much an
in-order digest could have covered by the last byte.
"""
import http.client
import json
import os
import shutil
import subprocess
import tempfile
import time
from dataclasses import dataclass, field

import measure
from nginx_server import wait_port, free_port

SAMPLE_INTERVAL = 0.01
ENGINE_POLL_INTERVAL = 0.02
ENGINE_FAR_POLL_INTERVAL = 0.25
NEAR_END_SECONDS = 0.5
MANY_POLL_INTERVAL = 0.1
RUN_TIMEOUT = 900.0


@dataclass
class Run:
    label: str
    size: int                      # bytes of the finished file(s)
    last_byte: float               # seconds from the request
    finished: float                # seconds from the request to a finished file
    cpu_total: float               # CPU seconds until finished
    peak_rss_mib: float
    ok: bool = True
    cpu_last_byte: float = None    # engine only
    samples: list = field(default_factory=list)   # (time, bytes in the file)
    prefix: list = field(default_factory=list)    # engine: (time, complete prefix)
    paths: list = field(default_factory=list)
    wire: int = 0                  # bytes the server (or the modelled link) sent
    requests: int = 0
    notes: dict = field(default_factory=dict)

    @property
    def tail(self):
        return self.finished - self.last_byte


def aria2c_command(url, out_dir, name, connections):
    n = min(connections, 16)  # aria2c's own maximum
    return ["aria2c", "-q", f"-x{n}", f"-s{n}", "-k1M", "--file-allocation=none",
            "--allow-overwrite=true", "--auto-file-renaming=false", "--summary-interval=0",
            "-d", out_dir, "-o", name, url]


def curl_command(url, out_dir, name, length=None):
    """`length`: fetch only the first `length` bytes (one connection's share)."""
    cmd = ["curl", "-s", "--fail", "-o", os.path.join(out_dir, name), url]
    return cmd if length is None else cmd + ["-r", f"0-{length - 1}"]


def run_tool(label, cmd, out_path, size):
    """Runs a downloader to its end, sampling its writes and memory."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    samples, peak, last_byte = [(start, 0)], 0.0, None
    while True:
        try:
            written = measure.written_bytes(proc.pid)
            now = time.monotonic()
            samples.append((now, written))
            peak = max(peak, measure.peak_rss_mib(proc.pid))
            if last_byte is None and written >= size:
                last_byte = now
        except OSError:
            pass
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid != 0:
            break
        if time.monotonic() - start > RUN_TIMEOUT:
            proc.kill()
        time.sleep(SAMPLE_INTERVAL)
    end = time.monotonic()
    ok = os.waitstatus_to_exitcode(status) == 0
    return Run(label=label, size=size, last_byte=(last_byte or end) - start,
               finished=end - start, cpu_total=usage.ru_utime + usage.ru_stime,
               peak_rss_mib=peak, ok=ok, samples=samples, paths=[out_path])


def complete_prefix(segments):
    """Bytes from offset 0 that every segment together has written without a gap."""
    prefix = 0
    for s in sorted(segments, key=lambda s: s["start"]):
        if s["start"] > prefix:
            break
        prefix = max(prefix, s["current"])
    return prefix


class Engine:
    """One engine, headless, on a free port, with a sandboxed home and configuration folder."""

    def __init__(self, binary):
        self.home = tempfile.mkdtemp(prefix="zephyn-bench-home-")
        self.port = free_port()
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                   XDG_DATA_HOME=os.path.join(self.home, ".local", "share"), TMPDIR=self.home)
        for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                     "ALL_PROXY", "DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        self.proc = subprocess.Popen([binary, "-headless", "-port", str(self.port)], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pid = self.proc.pid
        self.conn = None
        if not wait_port(self.port):
            self.stop()
            raise RuntimeError("engine did not start")
        # A user's request reaches an engine whose page has already asked for its state; the
        # first answer after a start is start-up, not part of any download.
        self.call("/api/state")

    def call(self, path, body=None):
        for attempt in range(2):
            try:
                if self.conn is None:
                    self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
                if body is None:
                    self.conn.request("GET", path)
                else:
                    self.conn.request("POST", path, body=json.dumps(body),
                                      headers={"Content-Type": "application/json"})
                reply = self.conn.getresponse()
                data = reply.read()
                if reply.status >= 400:
                    raise RuntimeError(f"{path}: HTTP {reply.status} {data[:200]!r}")
                return json.loads(data)
            except (OSError, http.client.HTTPException):
                self.conn = None
                if attempt:
                    raise

    def update_settings(self, **changes):
        settings = self.call("/api/settings")
        settings.update(changes)
        return self.call("/api/settings", settings)

    def add(self, url, save_dir, connections=None, start=True):
        body = {"url": url, "saveDir": save_dir}
        if connections:
            body["maxConnections"] = connections
        if not start:
            body["autoStart"] = False
        return self.call("/api/tasks", body)["id"]

    def action(self, name):
        return self.call("/api/tasks/action", {"action": name})

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.home, ignore_errors=True)


def engine_poll_interval(polls, size):
    """Fine polls near the last byte, coarse ones while it is far off at the faster of the mean
    speed and the speed since the poll before. `polls`: (time, downloaded) from the request on."""
    (t0, _), (t1, d1), (t2, d2) = polls[0], polls[-2], polls[-1]
    speed = max(d2 / max(t2 - t0, 1e-6), (d2 - d1) / max(t2 - t1, 1e-6))
    if d2 >= size or speed <= 0:
        return ENGINE_POLL_INTERVAL
    seconds_left = (size - d2) / speed
    return ENGINE_POLL_INTERVAL if seconds_left < NEAR_END_SECONDS else ENGINE_FAR_POLL_INTERVAL


def engine_download(engine, label, url, save_dir, connections, size):
    """One download through the engine, from the POST to "completed"."""
    pid = engine.pid
    cpu0, written0 = measure.cpu_seconds(pid), measure.written_bytes(pid)
    start = time.monotonic()
    task_id = engine.add(url, save_dir, connections)
    samples, prefix, polls = [(start, 0)], [(start, 0)], [(start, 0)]
    last_byte = cpu_last = None
    next_poll = 0.0
    while True:
        now = time.monotonic()
        samples.append((now, measure.written_bytes(pid) - written0))
        if now >= next_poll:
            item = engine.call(f"/api/tasks/item?id={task_id}")
            now = time.monotonic()
            prefix.append((now, complete_prefix(item.get("segments") or [])))
            polls.append((now, item["downloaded"]))
            next_poll = now + engine_poll_interval(polls, size)
            done = item["status"] == "completed"
            if last_byte is None and (item["downloaded"] >= size or done):
                last_byte, cpu_last = now, measure.cpu_seconds(pid) - cpu0
            if done:
                break
            if item["status"] == "error":
                raise RuntimeError(f"{label}: task failed: {item.get('errorMessage', '')}")
            if now - start > RUN_TIMEOUT:
                raise RuntimeError(f"{label}: no completion after {RUN_TIMEOUT:.0f} s")
        time.sleep(SAMPLE_INTERVAL)
    checksum = item.get("checksum") or {}
    return Run(label=label, size=size, last_byte=last_byte - start, finished=now - start,
               cpu_total=measure.cpu_seconds(pid) - cpu0, cpu_last_byte=cpu_last,
               peak_rss_mib=measure.peak_rss_mib(pid), ok=bool(checksum.get("sha256")),
               samples=[s for s in samples if s[0] <= last_byte],
               prefix=[p for p in prefix if p[0] <= last_byte], paths=[item["targetPath"]],
               notes={"splits": item.get("dynamicSplits", 0),
                      "connections": item.get("maxConnections", connections),
                      "sha256": checksum.get("sha256", "")})


def engine_download_many(engine, label, urls, save_dir, connections, size_each):
    """Adds every address paused, then starts them all with "resume-all" (the request) and waits
    until all are "completed"; also records the most tasks running at once."""
    pid = engine.pid
    ids = {engine.add(url, save_dir, connections, start=False) for url in urls}
    cpu0 = measure.cpu_seconds(pid)
    start = time.monotonic()
    engine.action("resume-all")
    most_running, last_byte, cpu_last = 0, None, None
    total = size_each * len(urls)
    while True:
        tasks = [t for t in engine.call("/api/state")["tasks"] if t["id"] in ids]
        now = time.monotonic()
        most_running = max(most_running, sum(t["status"] == "running" for t in tasks))
        if any(t["status"] == "error" for t in tasks):
            raise RuntimeError(f"{label}: a task failed")
        if last_byte is None and sum(t["downloaded"] for t in tasks) >= total:
            last_byte, cpu_last = now, measure.cpu_seconds(pid) - cpu0
        if all(t["status"] == "completed" for t in tasks):
            break
        if now - start > RUN_TIMEOUT:
            raise RuntimeError(f"{label}: not finished after {RUN_TIMEOUT:.0f} s")
        time.sleep(MANY_POLL_INTERVAL)
    return Run(label=label, size=total, last_byte=(last_byte or now) - start,
               finished=now - start, cpu_total=measure.cpu_seconds(pid) - cpu0,
               cpu_last_byte=cpu_last if cpu_last is not None else None,
               peak_rss_mib=measure.peak_rss_mib(pid),
               ok=all((t.get("checksum") or {}).get("sha256") for t in tasks),
               paths=[t["targetPath"] for t in tasks],
               notes={"most_running": most_running,
                      "connections": tasks[0].get("maxConnections") if tasks else 0})
