"""A local nginx for the transfer benchmark, with an access log of the bytes it sent.

Every served folder is reachable under several prefixes:
  /free/            as fast as loopback goes;
  /cap<rate>/       limit_rate <rate> bytes/s per reply (one prefix per cap the run needs);
  /slowtail/        replies whose Range starts in the slow tail (at or past `slow_from`) are sent
                    at `slow_rate` bytes/s, every other reply at full speed.
Clients add "?run=<token>" to the address; the access log records $bytes_sent (headers and body
as they left nginx) with that token, so that each download's bytes on the wire are summed from
its own requests however late nginx logs an aborted one.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

# nginx sends a paced reply in chunks of sendfile_max_chunk and after each waits chunk / rate,
# truncated to whole milliseconds: a chunk worth a little over PACE_MS keeps that wait exact and
# the reply's first chunk, sent at once, small.
PACE_MS = 32
LOG_SETTLE_SECONDS = 0.5
LOG_WAIT_LIMIT = 8.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10.0, host="127.0.0.1"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.02)
    return False


def paced_chunk(rate):
    return max(4096, -(-rate * PACE_MS // 1000) + 1)


def regex_at_least(n):
    """A regular expression that matches a decimal number (no leading zeros) of at least n."""
    s = str(n)
    width = len(s)
    alternatives = [rf"[1-9]\d{{{width},}}"]
    for i, ch in enumerate(s):
        if ch != "9":
            rest = width - i - 1
            alternatives.append(s[:i] + f"[{int(ch) + 1}-9]" + (rf"\d{{{rest}}}" if rest else ""))
    alternatives.append(s)
    return "(?:" + "|".join(alternatives) + ")"


def _self_check_regex():
    for n in (0, 9, 10, 402587648, 999):
        pattern = re.compile("^" + regex_at_least(n) + "$")
        for k in (n - 1, n, n + 1, n * 10, n + 10 ** len(str(n)), n // 2):
            if k >= 0:
                assert bool(pattern.match(str(k))) == (k >= n), (n, k)


def _wait_until_quiet(path):
    """Waits until a log stops growing: nginx logs an aborted reply only when it next writes."""
    deadline = time.monotonic() + LOG_WAIT_LIMIT
    size, quiet_since = -1, time.monotonic()
    while time.monotonic() < deadline:
        now_size = os.path.getsize(path) if os.path.exists(path) else 0
        if now_size != size:
            size, quiet_since = now_size, time.monotonic()
        elif time.monotonic() - quiet_since >= LOG_SETTLE_SECONDS:
            return
        time.sleep(0.05)


def settled_tally(path, token, column):
    """(sum of the number in `column`, lines) over a log's lines that begin with `token`."""
    _wait_until_quiet(path)
    total = lines = 0
    if not os.path.exists(path):
        return 0, 0
    with open(path) as f:
        for line in f:
            parts = line.split(" ")
            if len(parts) > column and parts[0] == token:
                total += int(parts[column])
                lines += 1
    return total, lines


class Nginx:
    """`host` is the address to listen on; `launcher` a command prefix (to start it in another
    network namespace)."""

    def __init__(self, root, caps=(), slow_from=None, slow_rate=0, host="127.0.0.1",
                 launcher=()):
        self.dir = tempfile.mkdtemp(prefix="zephyn-bench-nginx-")
        self.host = host
        self.port = free_port()
        self.log = os.path.join(self.dir, "access.log")
        conf = os.path.join(self.dir, "nginx.conf")
        try:
            with open(conf, "w") as f:
                f.write(self._config(root, caps, slow_from, slow_rate))
            self.proc = subprocess.Popen([*launcher, "nginx", "-c", conf, "-p", self.dir],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except BaseException:
            shutil.rmtree(self.dir, ignore_errors=True)
            raise
        if not wait_port(self.port, host=host):
            self.stop()
            raise RuntimeError(f"nginx did not start on {host}:{self.port}")

    def _config(self, root, caps, slow_from, slow_rate):
        locations = [f"location /free/ {{ alias {root}/; }}"]
        for cap in sorted(set(caps)):
            locations.append(f"location /cap{cap}/ {{ alias {root}/; limit_rate {cap}; "
                             f"sendfile_max_chunk {paced_chunk(cap)}; }}")
        slow_map = "map $http_range $slowtail_rate { default 0; }"
        if slow_from is not None:
            slow_map = (f'map $http_range $slowtail_rate {{ default 0; '
                        f'"~^bytes={regex_at_least(slow_from)}-" {slow_rate}; }}')
        locations.append(f"location /slowtail/ {{ alias {root}/; limit_rate $slowtail_rate; "
                         f"sendfile_max_chunk {paced_chunk(slow_rate)}; }}")
        body = "\n    ".join(locations)
        return f"""
worker_processes 4;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log;
daemon off;
events {{ worker_connections 4096; }}
http {{
  log_format wire '$arg_run $status $bytes_sent "$http_range"';
  access_log {self.log} wire;
  client_body_temp_path {self.dir}/body;
  proxy_temp_path {self.dir}/proxy;
  fastcgi_temp_path {self.dir}/fastcgi;
  uwsgi_temp_path {self.dir}/uwsgi;
  scgi_temp_path {self.dir}/scgi;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  {slow_map}
  server {{
    listen {self.host}:{self.port};
    {body}
  }}
}}
"""

    def url(self, prefix, name, token):
        return f"http://{self.host}:{self.port}/{prefix}/{name}?run={token}"

    def wire(self, token):
        """(bytes sent, requests) for the run's token, once the log has settled."""
        return settled_tally(self.log, token, column=2)

    def stop(self):
        self.proc.send_signal(signal.SIGQUIT)
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


if __name__ == "__main__":
    _self_check_regex()
    print("regex_at_least: ok")
