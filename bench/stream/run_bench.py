#!/usr/bin/env python3
"""Live stream benchmark: many stream clients on a large task list.

Writes a state file with --tasks tasks (most completed, every one with a full log of 80 entries
and its segments), starts the engine headless on a free loopback port, opens --clients
connections to /api/stream and, while they read, asks small requests of the API every
--probe-interval seconds. Prints:
  - the engine's CPU use (percent of one core) while the streams run,
  - each client's message rate and the size of one message,
  - the latency of the small requests (and of one whole /api/state),
and checks the goals: every client keeps about 5 messages a second and small requests stay
under 50 ms.

Usage: bench/stream/run_bench.py [--zephyn build/zephyn] [--tasks 500] [--clients 20]
       [--seconds 10]
"""
import argparse
import http.client
import json
import multiprocessing
import os
import random
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MARKER = b'data: {"totalSpeedBps"'
LOG_MESSAGES = [
    "[대기열등록] 다운로드 큐에 등록됨 ({name})",
    "[연결] 서버 응답 확인: 206 Partial Content, 크기 {size} 바이트",
    "[분할] 세그먼트 #{seg} 작업을 둘로 나눠 새 연결에 넘겼습니다",
    "[재시도] 세그먼트 #{seg} 연결이 끊겨 다시 시도합니다 (1/5)",
    "[완료] 다운로드 완료! 저장 위치: /Users/bench/Downloads/Zephyn/{name}",
]
LEVELS = ["info", "info", "split", "warn", "success"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def task_record(index, downloads):
    name = f"bench_file_{index:04d}.bin"
    size = random.randint(1, 2048) * 1048576
    status = "completed" if index % 25 else ("paused" if index % 50 else "error")
    segments = []
    step = size // 8
    for seg in range(8):
        start = seg * step
        end = size - 1 if seg == 7 else start + step - 1
        current = end + 1 if status == "completed" else start + step // 2
        segments.append({"id": seg, "start": start, "current": current, "end": end,
                         "speedBps": 0, "status": "completed" if status == "completed" else "paused",
                         "retries": 0, "generation": 0})
    logs = []
    for i in range(80):
        k = i % len(LOG_MESSAGES)
        logs.append({"time": f"12:{i // 60:02d}:{i % 60:02d}.{i:03d}", "level": LEVELS[k],
                     "message": LOG_MESSAGES[k].format(name=name, size=size, seg=i % 8)})
    target = os.path.join(downloads, name)
    return {
        "id": f"{index:016x}", "url": f"http://files.example/{name}", "finalUrl": "",
        "fileName": name, "saveDir": downloads, "targetPath": target,
        "partPath": target + ".korvan.part", "category": "general", "totalSize": size,
        "downloaded": size if status == "completed" else size // 2, "acceptRanges": True,
        "maxConnections": 8, "headers": None, "expectedHash": "", "checksum": None,
        "contentType": "application/octet-stream", "server": "nginx", "etag": "",
        "status": status, "errorMessage": "서버 연결 실패" if status == "error" else "",
        "createdAt": 1700000000 + index, "completedAt": 1700000100 + index if status == "completed" else 0,
        "dynamicSplits": 3, "peakSpeedBps": 10485760, "segments": segments, "logs": logs,
    }


def write_state(home, count):
    downloads = os.path.join(home, "Downloads", "Zephyn")
    os.makedirs(downloads, exist_ok=True)
    config = os.path.join(home, ".config", "Zephyn")
    os.makedirs(config, exist_ok=True)
    state = {
        "settings": {"defaultSaveDir": downloads, "defaultConnections": 8, "maxConcurrentTasks": 4,
                     "globalSpeedLimitBps": 0, "autoCategorize": True, "clipboardMonitor": False,
                     "browserIntercept": True, "soundEffects": True, "runOnStartup": False,
                     "theme": "black", "language": "ko"},
        "tasks": [task_record(i, downloads) for i in range(count)],
    }
    with open(os.path.join(config, "zephyn_state.json"), "w", encoding="utf-8") as f:
        json.dump(state, f, ensure_ascii=False, indent=2)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def read_stream(port, duration, results):
    """Reads the stream as fast as it can for `duration` seconds and reports when each message
    began to arrive (a process of its own, so that clients do not share one interpreter)."""
    arrivals, total, error = [], 0, None
    try:
        sock = socket.create_connection(("127.0.0.1", port))
        sock.sendall(f"GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        carry = b""
        keep = len(MARKER) - 1
        end = time.monotonic() + duration
        while time.monotonic() < end:
            chunk = sock.recv(1 << 20)
            if not chunk:
                error = "closed by the engine"
                break
            now = time.monotonic()
            total += len(chunk)
            found = (carry + chunk[:keep]).count(MARKER) + chunk.count(MARKER)
            arrivals.extend([now] * found)
            carry = chunk[-keep:]
        sock.close()
    except OSError as e:
        error = str(e)
    results.put((arrivals, total, error))


class StreamClient:
    def __init__(self, port, duration):
        self.results = multiprocessing.Queue()
        self.process = multiprocessing.Process(target=read_stream, args=(port, duration, self.results))
        self.arrivals, self.bytes, self.error = [], 0, None

    def start(self):
        self.process.start()

    def join(self):
        self.arrivals, self.bytes, self.error = self.results.get()
        self.process.join()

    def rate(self, start, end):
        return sum(1 for t in self.arrivals if start <= t < end) / (end - start)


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
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", "/api/state")
    body = conn.getresponse().read()
    return (time.monotonic() - began) * 1000, len(body)


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--zephyn", default=os.path.join(root, "build", "zephyn"))
    parser.add_argument("--tasks", type=int, default=500)
    parser.add_argument("--clients", type=int, default=20)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--warmup", type=float, default=2.0)
    parser.add_argument("--probe-interval", type=float, default=0.05)
    args = parser.parse_args()

    random.seed(7)
    home = tempfile.mkdtemp(prefix="zephyn-stream-bench-")
    write_state(home, args.tasks)
    port = free_port()
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_DATA_HOME=os.path.join(home, ".local", "share"), TMPDIR=home)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    engine = subprocess.Popen([args.zephyn, "--headless", "--port", str(port)], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = engine.stdout.readline().decode().strip()
    print(f"engine: {line}")
    try:
        state_ms, state_bytes = whole_state_ms(port)
        idle_cpu_start, idle_start = cpu_seconds(engine.pid), time.monotonic()
        time.sleep(1.0)
        idle_cpu = (cpu_seconds(engine.pid) - idle_cpu_start) / (time.monotonic() - idle_start) * 100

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

        cpu = (cpu_end - cpu_start) / (end - start) * 100
        rates = [c.rate(start, end) for c in clients]
        print(f"tasks: {args.tasks}, one state message: {state_bytes / 1048576:.2f} MiB")
        print(f"engine CPU: {cpu:.0f}% of one core with {args.clients} streams "
              f"(idle, no stream: {idle_cpu:.1f}%)")
        print(f"stream throughput: {sum(c.bytes for c in clients) / (end - start + args.warmup) / 1048576:.0f} MiB/s in all")
        print("messages per second per client: " + " ".join(f"{r:.1f}" for r in rates))
        print(f"  min {min(rates):.2f}, mean {statistics.mean(rates):.2f}, max {max(rates):.2f}")
        worst = 0.0
        for path, values in prober.latencies.items():
            values.sort()
            p95 = values[int(len(values) * 0.95) - 1] if values else 0
            worst = max(worst, values[-1] if values else 0)
            print(f"  {path}: n={len(values)} median {statistics.median(values):.1f} ms, "
                  f"p95 {p95:.1f} ms, max {values[-1]:.1f} ms")
        print(f"whole /api/state: {state_ms:.0f} ms idle, {state_busy_ms:.0f} ms with the streams open")
        errors = [c.error for c in clients if c.error]
        ok = min(rates) >= 4.5 and worst < 50 and not errors and prober.failures == 0
        if errors:
            print(f"stream errors: {errors}")
        print("goals (every client >= 4.5 messages/s, small requests < 50 ms): "
              + ("met" if ok else "NOT met"))
        return 0 if ok else 1
    finally:
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            conn.request("POST", "/api/app/quit", body=b"")
            conn.getresponse().read()
        except (OSError, http.client.HTTPException):
            pass
        try:
            engine.wait(timeout=5)
        except subprocess.TimeoutExpired:
            engine.kill()
            engine.wait()


if __name__ == "__main__":
    sys.exit(main())
