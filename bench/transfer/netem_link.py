"""A lossy link made by the kernel: a network namespace joined to this one by a veth pair, with
netem on both ends (the delay each way, and the loss on the way from the server to the client,
as lossy_relay.py models it). The server runs inside the namespace; the downloaders stay here
and reach it at SERVER_ADDRESS, so that the engine's loopback API is untouched.

Needs root and the sch_netem module; `available()` tells whether this kernel has them.
"""
import os
import shutil
import subprocess

HOST_ADDRESS = "10.213.57.1"
SERVER_ADDRESS = "10.213.57.2"
PREFIX = 30


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True)


def available():
    """Whether tc can attach netem here."""
    if not shutil.which("tc") or not shutil.which("ip") or os.geteuid() != 0:
        return False
    probe = f"zbprobe{os.getpid() % 10000}"
    try:
        _ip("link", "add", probe, "type", "dummy")
        done = subprocess.run(["tc", "qdisc", "add", "dev", probe, "root", "netem", "delay", "1ms"],
                              capture_output=True)
        return done.returncode == 0
    except (OSError, subprocess.CalledProcessError):
        return False
    finally:
        _ip("link", "del", probe, check=False)


class NetemLink:
    def __init__(self, delay_ms, loss, shape=True):
        tag = os.getpid() % 100000
        self.ns = f"zephyn-bench-{tag}"
        self.host_end, self.server_end = f"zbh{tag}", f"zbs{tag}"
        try:
            self._plumb()
            if shape:
                self._shape(delay_ms, loss)
        except (OSError, subprocess.CalledProcessError) as e:
            self.stop()
            detail = getattr(e, "stderr", b"") or b""
            raise RuntimeError(f"netem link: {e} {detail.decode(errors='replace')}") from e

    @property
    def launcher(self):
        """The command prefix that runs a program inside the server's namespace."""
        return ("ip", "netns", "exec", self.ns)

    def _plumb(self):
        _ip("netns", "add", self.ns)
        _ip("link", "add", self.host_end, "type", "veth", "peer", "name", self.server_end)
        _ip("link", "set", self.server_end, "netns", self.ns)
        _ip("addr", "add", f"{HOST_ADDRESS}/{PREFIX}", "dev", self.host_end)
        _ip("link", "set", self.host_end, "up")
        inside = ("netns", "exec", self.ns, "ip")
        _ip(*inside, "addr", "add", f"{SERVER_ADDRESS}/{PREFIX}", "dev", self.server_end)
        _ip(*inside, "link", "set", self.server_end, "up")
        _ip(*inside, "link", "set", "lo", "up")

    def _shape(self, delay_ms, loss):
        subprocess.run(["tc", "qdisc", "add", "dev", self.host_end, "root", "netem", "delay",
                        f"{delay_ms}ms"], check=True, capture_output=True)
        subprocess.run(["ip", "netns", "exec", self.ns, "tc", "qdisc", "add", "dev",
                        self.server_end, "root", "netem", "delay", f"{delay_ms}ms", "loss",
                        f"{loss * 100:g}%"], check=True, capture_output=True)

    def stop(self):
        _ip("link", "del", self.host_end, check=False)
        _ip("netns", "del", self.ns, check=False)
