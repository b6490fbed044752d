#!/usr/bin/env python3
"""Transfer benchmark: the engine against aria2c and curl on a local nginx.

Serves one file of several hundred MiB from a temporary folder over loopback and downloads it
with each tool, in two settings:
  (a) capped: nginx limits every connection (limit_rate); the engine and aria2c use the same
      number of connections;
  (b) uncapped.
For each download it prints throughput, the time until full speed, CPU seconds per GiB, peak
memory and the ratio to aria2c, and checks the SHA-256 of every downloaded file.

The engine is driven through its HTTP API (POST /api/tasks, GET /api/tasks/item). Its figures
are taken until the last byte is in the file, as the other tools' are; the flush to the device,
the rename and the digest pass that follow are measured and printed separately, since the other
tools do none of them.

Usage: bench/transfer/run_bench.py [--zephyn build/zephyn] [--size-mib 512] [--connections 8]
       [--cap-mib 16] [--uncapped-connections N]
Needs nginx, aria2c and curl (apt-get install nginx aria2 curl).
"""
import argparse
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

MiB = 1 << 20
GiB = 1 << 30
SAMPLE_INTERVAL = 0.02


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.02)
    return False


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(4 * MiB):
            h.update(chunk)
    return h.hexdigest()


def proc_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_written_bytes(pid):
    """Bytes the process has passed to write() and pwrite(): the download's progress into its
    file, alike for every tool (socket receives are not counted by the kernel here)."""
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    return 0


def proc_peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def time_to_first_byte(samples):
    for t, b in samples:
        if b > 0:
            return t - samples[0][0]
    return float("nan")


def time_to_full_speed(samples, full_rate, window=0.3):
    """Seconds from the request until the rate over the following `window` seconds first
    reaches 90% of full_rate (nginx sends capped replies in bursts, so shorter windows mislead)."""
    if len(samples) < 2 or full_rate <= 0:
        return float("nan")
    t0 = samples[0][0]
    k = 0
    for j in range(len(samples)):
        k = max(k, j)
        while k < len(samples) and samples[k][0] - samples[j][0] < window:
            k += 1
        if k == len(samples):
            break
        dt = samples[k][0] - samples[j][0]
        if (samples[k][1] - samples[j][1]) / dt >= 0.9 * full_rate:
            return samples[j][0] - t0
    return float("nan")


class Nginx:
    def __init__(self, root, port, cap_bytes):
        self.dir = tempfile.mkdtemp(prefix="zephyn-bench-nginx-")
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
worker_processes 4;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log;
daemon off;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {self.dir}/body;
  proxy_temp_path {self.dir}/proxy;
  fastcgi_temp_path {self.dir}/fastcgi;
  uwsgi_temp_path {self.dir}/uwsgi;
  scgi_temp_path {self.dir}/scgi;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 10000;
  server {{
    listen 127.0.0.1:{port};
    location /capped/ {{ alias {root}/; limit_rate {cap_bytes}; }}
    location /free/ {{ alias {root}/; }}
  }}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-c", conf, "-p", self.dir],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_port(port):
            raise RuntimeError("nginx did not start")

    def stop(self):
        self.proc.send_signal(signal.SIGQUIT)
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


def run_tool(cmd, out_path):
    """Runs a downloader to its end, sampling its writes for the time to full speed."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    samples = [(start, 0)]
    peak = 0.0
    while True:
        try:
            samples.append((time.monotonic(), proc_written_bytes(proc.pid)))
            peak = max(peak, proc_peak_rss_mib(proc.pid))
        except OSError:
            pass
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid != 0:
            break
        time.sleep(SAMPLE_INTERVAL)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return {
        "seconds": time.monotonic() - start,
        "cpu": usage.ru_utime + usage.ru_stime,
        "peak_mib": peak,  # ru_maxrss would count the forked Python image
        "samples": samples,
        "path": out_path,
        "ok": proc.returncode == 0,
    }


class Engine:
    def __init__(self, binary):
        self.home = tempfile.mkdtemp(prefix="zephyn-bench-home-")
        self.port = free_port()
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"))
        for proxy in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"):
            env.pop(proxy, None)
        self.proc = subprocess.Popen([binary, "-headless", "-port", str(self.port)], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_port(self.port):
            raise RuntimeError("engine did not start")
        self.base = f"http://127.0.0.1:{self.port}"

    def call(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read())

    def download(self, url, save_dir, connections, size):
        pid = self.proc.pid
        cpu0 = proc_cpu_seconds(pid)
        written0 = proc_written_bytes(pid)
        start = time.monotonic()
        samples = [(start, 0)]
        task = self.call("/api/tasks", {"url": url, "saveDir": save_dir,
                                        "maxConnections": connections})
        last_byte_at = cpu_transfer = moved_at = None
        while True:
            now = time.monotonic()
            samples.append((now, proc_written_bytes(pid) - written0))
            item = self.call(f"/api/tasks/item?id={task['id']}")
            if last_byte_at is None and (item["downloaded"] >= size or
                                         item["status"] != "running" and samples[-1][1] >= size):
                last_byte_at = now
                cpu_transfer = proc_cpu_seconds(pid) - cpu0
            if moved_at is None and item["status"] in ("verifying", "completed"):
                moved_at = now
            if item["status"] == "completed":
                break
            if item["status"] == "error":
                raise RuntimeError("engine task failed: " + item.get("errorMessage", ""))
            time.sleep(SAMPLE_INTERVAL)
        done = time.monotonic()
        return {
            "seconds": last_byte_at - start,
            "cpu": cpu_transfer,
            "finish_seconds": moved_at - last_byte_at,
            "digest_seconds": done - moved_at,
            "after_cpu": proc_cpu_seconds(pid) - cpu0 - cpu_transfer,
            "peak_mib": proc_peak_rss_mib(pid),
            "samples": [s for s in samples if s[0] <= last_byte_at],
            "path": item["targetPath"],
            "ok": bool(item.get("checksum", {}).get("sha256")),
            "splits": item.get("dynamicSplits", 0),
        }

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        shutil.rmtree(self.home, ignore_errors=True)


def report(name, r, size, want_sha, full_rate, aria_rate=None):
    rate = size / r["seconds"]
    first = time_to_first_byte(r["samples"])
    ttfs = max(first, time_to_full_speed(r["samples"], full_rate or rate))
    ok = r["ok"] and os.path.exists(r["path"]) and sha256_of(r["path"]) == want_sha
    line = (f"  {name:<12} {rate / MiB:8.1f} MiB/s  first byte after "
            f"{first:4.2f} s, full speed after {ttfs:4.2f} s  "
            f"{r['cpu'] / (size / GiB):5.2f} CPU s/GiB  peak {r['peak_mib']:6.1f} MiB  "
            f"sha256 {'ok' if ok else 'WRONG'}")
    if aria_rate:
        line += f"  {rate / aria_rate:5.2f}x aria2c"
    print(line, flush=True)
    if "digest_seconds" in r:
        print(f"  {'':<12} then flush to disk and rename {r['finish_seconds']:.2f} s, digests "
              f"{r['digest_seconds']:.2f} s ({r['after_cpu']:.2f} CPU s); dynamic splits: "
              f"{r['splits']}", flush=True)
    if os.path.exists(r["path"]):
        os.remove(r["path"])
    return rate, ok


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--zephyn", default=os.path.join(here, "..", "..", "build", "zephyn"))
    ap.add_argument("--size-mib", type=int, default=512)
    ap.add_argument("--connections", type=int, default=8)
    ap.add_argument("--cap-mib", type=int, default=16, help="per-connection cap in (a), MiB/s")
    ap.add_argument("--uncapped-connections", type=int, default=0,
                    help="engine connections in (b); 0: the same as --connections")
    args = ap.parse_args()
    for tool in ("nginx", "aria2c", "curl"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing (apt-get install nginx aria2 curl)")

    work = tempfile.mkdtemp(prefix="zephyn-bench-")
    os.chmod(work, 0o755)  # nginx's workers run as another user
    size = args.size_mib * MiB
    served = os.path.join(work, "served")
    out = os.path.join(work, "out")
    os.makedirs(served, mode=0o755)
    os.makedirs(out)
    data_path = os.path.join(served, "big.bin")
    with open(data_path, "wb") as f:
        for _ in range(args.size_mib):
            f.write(os.urandom(MiB))
    os.chmod(data_path, 0o644)
    want_sha = sha256_of(data_path)
    port = free_port()
    nginx = Nginx(served, port, args.cap_mib * MiB)
    engine = Engine(os.path.abspath(args.zephyn))
    n = args.connections
    aria_n = min(n, 16)  # aria2c's own maximum
    all_ok = True
    try:
        for prefix in ("capped", "free"):
            capped = prefix == "capped"
            url = f"http://127.0.0.1:{port}/{prefix}/big.bin"
            conns = n if capped or not args.uncapped_connections else args.uncapped_connections
            full = n * args.cap_mib * MiB if capped else 0
            print(f"(a) capped at {args.cap_mib} MiB/s per connection, {n} connections"
                  if capped else "(b) uncapped", flush=True)
            aria = run_tool(["aria2c", "-q", f"-x{aria_n}", f"-s{aria_n}", "-k1M",
                             "--file-allocation=none", "--allow-overwrite=true",
                             "--auto-file-renaming=false", "-d", out, "-o", "aria.bin", url],
                            os.path.join(out, "aria.bin"))
            aria_rate, ok = report(f"aria2c x{aria_n}", aria, size, want_sha, full)
            all_ok &= ok
            if not capped:  # one capped connection would only show the cap, slowly
                curl = run_tool(["curl", "-s", "-o", os.path.join(out, "curl.bin"), url],
                                os.path.join(out, "curl.bin"))
                curl_rate, ok = report("curl x1", curl, size, want_sha, 0, aria_rate)
                all_ok &= ok
            z = engine.download(url, os.path.join(out, f"z-{prefix}"), conns, size)
            z_rate, ok = report(f"zephyn x{conns}", z, size, want_sha, full, aria_rate)
            all_ok &= ok
            if capped:
                print(f"  targets: >= 97% of connections x cap: {z_rate / full * 100:.1f}%; "
                      f">= aria2c: {z_rate / aria_rate:.2f}x; full speed within 0.5 s")
            else:
                print(f"  targets: >= 2x aria2c: {z_rate / aria_rate:.2f}x; "
                      f">= 1.5x curl: {z_rate / curl_rate:.2f}x; CPU/GiB <= curl's")
    finally:
        engine.stop()
        nginx.stop()
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(0 if all_ok else 1)


if __name__ == "__main__":
    main()
