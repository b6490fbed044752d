#!/usr/bin/env python3
"""Transfer benchmark: the engine against aria2c and curl on a local nginx, in one run.

Scenarios (select with --scenarios, default all; sizes shrink with --scale or --quick):
  a  512 MiB, nginx limit_rate 16 MiB/s per connection, 16 connections
  b  1 GiB uncapped, to tmpfs
  c  512 MiB uncapped except its last quarter: a reply whose range starts there is sent at
     2 MiB/s (nginx limit_rate from a map on the Range header's start)
  d  64 MiB over a lossy link, 30 ms each way and 1 % loss: tc netem when the kernel has it
     (it usually does not inside containers), else lossy_relay.py, which models one TCP flow per
     connection over such a path (see its docstring)
  e  512 MiB to a folder on a real disk, 8 MiB/s per connection so that the run spans several
     of the engine's metadata writes: what flushing the part file before each costs. Compare
     two builds with --reference-zephyn (the target is under 5 % slower than the reference)
  f  the engine's peak memory: one 1 GiB download with 16 connections, and 50 downloads of
     64 MiB added paused and started at once (the engine runs as many at once as its settings
     allow)
  g  16 downloads under a global limit of 40 MB/s: the engine's CPU with the limiter busy,
     beside 16 curls at once each paced to a sixteenth of it (--limit-rate)

For every download it prints: the time from the request to the last byte and to a finished file
("completed" for the engine, polled through its API; process exit for the others), the
throughput to the last byte, the time to 90 % of full speed, CPU seconds per GiB (the engine's
also without the digests: its whole CPU less what MD5 and SHA-256 of the size, and one read of
the file back from the page cache to feed them, cost one core in this run; and its CPU at the
last byte), the bytes the server sent (nginx's $bytes_sent summed
over the run's requests; on the lossy link the bytes the link delivered) divided by the file
size, and peak memory (VmHWM; a fresh engine for every download). Every file is checked
against the served file's SHA-256. curl fetches the whole file uncapped in one connection: the
CPU reference of every scenario (in b also the rival); in a and d a second curl fetches one
connection's share over the scenario's path, to show what a single connection gets there.

Then it prints the targets as report lines, "target met" or "missed"; they never fail the run.
The tail target compares the time from the last byte to "completed" with (the part an in-order
digest at one core's MD5 speed could not have covered by the last byte, given the task's complete
prefix over time) / MD5 speed + 0.1 s.

Served files and downloads (except e) live on tmpfs (/dev/shm), so that the transfer and not
the disk is measured; the machine is shared, so the figures are indicative.

Usage: bench/transfer/run_bench.py [--zephyn build/zephyn] [--scenarios abcdefg] [--quick]
       [--scale 0.25] [--repeat 3] [--reference-zephyn OTHER] [--disk-dir DIR] [--json FILE]
Needs nginx, aria2c and curl (scripts/install-deps.sh bench).
"""
import argparse
import hashlib
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from dataclasses import asdict, dataclass

import measure
import netem_link
from downloaders import (Engine, aria2c_command, curl_command, engine_download,
                         engine_download_many, run_tool)
from lossy_relay import RelayProcess
from measure import GiB, MiB
from nginx_server import Nginx

HERE = os.path.dirname(os.path.abspath(__file__))
CAP_A = 16 * MiB
CAP_E = 8 * MiB
SLOW_TAIL_RATE = 2 * MiB
SLOW_TAIL_MARGIN = 64 * 1024  # a request that starts a little early to check overlap is still slow
LOSSY_DELAY_MS = 30
LOSSY_LOSS = 0.01
GLOBAL_LIMIT = 40_000_000
RSS_TARGET_MIB = 64
TAIL_SLACK = 0.1


@dataclass
class Scenario:
    key: str
    title: str
    size: int          # bytes after scaling
    path: str          # nginx prefix ("free", "cap<rate>", "slowtail") or "lossy"
    ideal: int = 0     # connections x cap, bytes/s; 0 when there is no cap
    disk: bool = False
    curl_share: bool = False  # also one connection's share with curl over the same path
    connections: int = 16


def scaled(mib, scale):
    return max(4, round(mib * scale)) * MiB


def transfer_scenarios(scale, conns):
    made = {
        "a": Scenario("a", f"{{mib}} MiB, {CAP_A // MiB} MiB/s per connection, {conns} connections",
                      scaled(512, scale), f"cap{CAP_A}", ideal=conns * CAP_A, curl_share=True),
        "b": Scenario("b", f"{{mib}} MiB uncapped, {conns} connections, to tmpfs",
                      scaled(1024, scale), "free"),
        "c": Scenario("c", f"{{mib}} MiB, replies starting in the last quarter at "
                      f"{SLOW_TAIL_RATE // MiB} MiB/s, {conns} connections",
                      scaled(512, scale), "slowtail"),
        "d": Scenario("d", f"{{mib}} MiB, {LOSSY_DELAY_MS} ms delay each way, "
                      f"{LOSSY_LOSS * 100:g} % loss, {conns} connections", scaled(64, scale), "lossy",
                      curl_share=True),
        "e": Scenario("e", f"{{mib}} MiB to a disk folder, {CAP_E // MiB} MiB/s per connection, "
                      f"{conns} connections", scaled(512, scale), f"cap{CAP_E}",
                      ideal=conns * CAP_E, disk=True),
    }
    for s in made.values():
        s.connections = conns
    return made


# ---------------------------------------------------------------------------------------------
# folders and served files

def tmpfs_folder():
    for candidate in ("/dev/shm", os.environ.get("XDG_RUNTIME_DIR") or ""):
        if candidate and os.path.isdir(candidate) and measure.fs_type(candidate) == "tmpfs":
            return tempfile.mkdtemp(prefix="zephyn-bench-", dir=candidate), None
    folder = tempfile.mkdtemp(prefix="zephyn-bench-")
    return folder, f"no tmpfs found: {folder} is {measure.fs_type(folder)}"


def disk_folder(requested):
    folder = requested or tempfile.mkdtemp(prefix="zephyn-bench-disk-", dir="/var/tmp")
    os.makedirs(folder, exist_ok=True)
    kind = measure.fs_type(folder)
    note = f"{folder} is {kind}" + (" (not a disk: figures of e mean little)"
                                    if kind in ("tmpfs", "ramfs") else "")
    return folder, note


class ServedFiles:
    """Random files of the sizes the run needs, made once, with their SHA-256."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, mode=0o755, exist_ok=True)
        for path in (os.path.dirname(folder), folder):
            os.chmod(path, 0o755)  # nginx's workers run as another user
        self.sha = {}
        self.prefix_sha = {}

    def sha_of_prefix(self, size, length):
        """SHA-256 of the first `length` bytes of the file of `size`."""
        if (size, length) not in self.prefix_sha:
            h = hashlib.sha256()
            with open(os.path.join(self.folder, self.name(size)), "rb") as f:
                left = length
                while left and (chunk := f.read(min(left, 4 * MiB))):
                    h.update(chunk)
                    left -= len(chunk)
            self.prefix_sha[(size, length)] = h.hexdigest()
        return self.prefix_sha[(size, length)]

    def name(self, size):
        name = f"file-{size // MiB}M.bin"
        if size not in self.sha:
            path = os.path.join(self.folder, name)
            with open(path, "wb") as f:
                for _ in range(size // MiB):
                    f.write(os.urandom(MiB))
            os.chmod(path, 0o644)
            self.sha[size] = measure.sha256_of(path)
        return name


# ---------------------------------------------------------------------------------------------
# one scenario

class Bench:
    def __init__(self, args, files, nginx, lossy, speeds, tmp, disk):
        self.args, self.files, self.nginx, self.lossy = args, files, nginx, lossy
        self.speeds, self.tmp, self.disk = speeds, tmp, disk
        self.serial = 0

    def token(self, key, label):
        self.serial += 1
        return f"{key}{self.serial}-{label.split()[0]}"

    def url(self, s, token, size=None):
        name = self.files.name(size or s.size)
        if s.path == "lossy":
            return self.lossy.url("free", name, token)
        return self.nginx.url(s.path, name, token)

    def counter(self, s):
        return self.lossy if s.path == "lossy" else self.nginx

    def out_dir(self, s, label):
        folder = os.path.join(self.disk if s.disk else self.tmp, "out", label.split()[0])
        os.makedirs(folder, exist_ok=True)
        return folder

    def finish(self, run, counter, token, want_sha):
        """Bytes on the wire, the file check, and the file removed."""
        run.wire, run.requests = counter.wire(token)
        for path in run.paths:
            run.ok &= os.path.exists(path) and measure.sha256_of(path) == want_sha
            if os.path.exists(path):
                os.remove(path)
        if run.notes.get("sha256"):
            run.ok &= run.notes["sha256"] == want_sha
        return run

    def aria2c(self, s):
        label = f"aria2c x{min(self.args.connections, 16)}"
        token = self.token(s.key, label)
        out = self.out_dir(s, label)
        run = run_tool(label, aria2c_command(self.url(s, token), out, "aria.bin",
                                             self.args.connections),
                       os.path.join(out, "aria.bin"), s.size)
        return self.finish(run, self.counter(s), token, self.files.sha[s.size])

    def curl(self, s):
        """The whole file uncapped in one connection: the CPU reference (in b also the rival)."""
        label = "curl x1" if s.path == "free" else "curl x1 (uncapped, CPU reference)"
        token = self.token(s.key, label)
        out = self.out_dir(s, label)
        run = run_tool(label, curl_command(self.nginx.url("free", self.files.name(s.size), token),
                                           out, "curl.bin"),
                       os.path.join(out, "curl.bin"), s.size)
        return self.finish(run, self.nginx, token, self.files.sha[s.size])

    def curl_share(self, s):
        """One connection's share (a range from 0) over the scenario's path: what a single
        connection gets there."""
        n = self.args.connections
        share = s.size // n
        label = f"curl x1, 1/{n} of it, same path"
        token = self.token(s.key, label)
        out = self.out_dir(s, label)
        run = run_tool(label, curl_command(self.url(s, token), out, "share.bin", share),
                       os.path.join(out, "share.bin"), share)
        return self.finish(run, self.counter(s), token, self.files.sha_of_prefix(s.size, share))

    def engine(self, s, binary, label):
        token = self.token(s.key, label)
        engine = Engine(binary)
        try:
            run = engine_download(engine, label, self.url(s, token), self.out_dir(s, label),
                                  self.args.connections, s.size)
        finally:
            engine.stop()
        return self.finish(run, self.counter(s), token, self.files.sha[s.size])

    def repeated(self, make):
        return median_run([make() for _ in range(self.args.repeat)])

    def run_transfer(self, s):
        """Every downloader on one scenario: (rows in print order, rows by role)."""
        roles = {"aria2c": self.repeated(lambda: self.aria2c(s)),
                 "curl": self.repeated(lambda: self.curl(s))}
        if s.curl_share:
            roles["share"] = self.repeated(lambda: self.curl_share(s))
        label = f"zephyn x{self.args.connections}"
        if s.key == "e" and self.args.reference_zephyn:
            # Alternate the two builds so that both see the same disk and neighbours.
            new, ref = [], []
            for _ in range(max(3, self.args.repeat)):
                ref.append(self.engine(s, self.args.reference_zephyn, "zephyn-reference"))
                new.append(self.engine(s, self.args.zephyn, label))
            roles["zephyn"], roles["reference"] = median_run(new), median_run(ref)
        else:
            roles["zephyn"] = self.repeated(lambda: self.engine(s, self.args.zephyn, label))
        return list(roles.values()), roles

    def run_memory(self):
        """Scenario f: the engine's peak memory for one big download and fifty at once."""
        big = Scenario("f", "", scaled(1024, self.args.scale), "free")
        small = scaled(64, self.args.scale)
        one = self.engine(big, self.args.zephyn, f"zephyn x{self.args.connections}")
        one.label = f"1 x {big.size // MiB} MiB, zephyn x{self.args.connections}"
        many = self.many(f"50 x {small // MiB} MiB", 50, small, concurrent=50)
        return [one, many]

    def run_global_limit(self):
        """Scenario g: sixteen downloads sharing a global limit."""
        size = scaled(32, self.args.scale)
        s = Scenario("g", "", size, "free")
        token = self.token("g", "curl")
        out = self.out_dir(s, "curl")
        cmd = ["curl", "-s", "--fail"]
        for i in range(16):
            cmd += ["-o", os.path.join(out, f"c{i}.bin"), self.nginx.url("free", self.files.name(size), token)]
        curl = run_tool("curl x1, the 16 files in turn (CPU ref.)", cmd,
                        os.path.join(out, "c0.bin"), size)
        curl.size, curl.last_byte = 16 * size, curl.finished
        curl.paths = [os.path.join(out, f"c{i}.bin") for i in range(16)]
        curl = self.finish(curl, self.nginx, token, self.files.sha[size])
        paced = self.paced_curls(s)
        many = self.many(f"16 x {size // MiB} MiB under {GLOBAL_LIMIT / 1e6:g} MB/s", 16, size,
                         concurrent=16, limit=GLOBAL_LIMIT)
        return [curl, paced, many]

    def paced_curls(self, s):
        """The 16 files at once, one curl each paced to a sixteenth of the limit: what pacing
        costs a tool that wakes for its own connection only (CPU of all 16; memory of none)."""
        token = self.token("g", "curl")
        out = self.out_dir(s, "curl-paced")
        paths = [os.path.join(out, f"p{i}.bin") for i in range(16)]
        url = self.nginx.url("free", self.files.name(s.size), token)
        rate = str(GLOBAL_LIMIT // 16)
        script = " ".join(f"curl -s --fail --limit-rate {rate} -o {p} '{url}' &" for p in paths)
        run = run_tool(f"curl x16 at once, each at {GLOBAL_LIMIT / 16e6:g} MB/s",
                       ["sh", "-c", script + " wait"], paths[0], 16 * s.size)
        # The shell's own counters see the curls' writes only once they have exited.
        run.size, run.paths, run.samples = 16 * s.size, paths, []
        run.last_byte = run.finished
        return self.finish(run, self.nginx, token, self.files.sha[s.size])

    def many(self, label, count, size, concurrent, limit=0):
        s = Scenario("f", "", size, "free")
        token = self.token("m", "zephyn")
        engine = Engine(self.args.zephyn)
        try:
            accepted = allow_concurrent(engine, concurrent, limit)
            urls = [self.nginx.url("free", self.files.name(size), token) for _ in range(count)]
            run = engine_download_many(engine, label, urls, self.out_dir(s, "zephyn"), None, size)
            run.notes["concurrent_setting"] = accepted
        finally:
            engine.stop()
        return self.finish(run, self.nginx, token, self.files.sha[size])


def median_run(runs):
    """The median run by time to a finished file."""
    runs = sorted(runs, key=lambda r: r.finished)
    return runs[len(runs) // 2]


def allow_concurrent(engine, wanted, limit):
    """Sets the global limit and as many concurrent tasks as the engine accepts, up to `wanted`;
    returns the number it accepted."""
    for n in sorted({wanted, 32, 16, 8}, reverse=True):
        if n > wanted:
            continue
        settings = engine.update_settings(maxConcurrentTasks=n, globalSpeedLimitBps=limit)
        if settings.get("maxConcurrentTasks") == n:
            return n
    return settings.get("maxConcurrentTasks")


# ---------------------------------------------------------------------------------------------
# report

def digest_cpu(size, speeds):
    """What MD5 and SHA-256 of `size` bytes cost one core in this run, with the one read of the
    file that feeds them both: a tool that does not verify reads nothing back."""
    return size / speeds["md5"] + size / speeds["sha256"] + size / speeds["read_back"]


def cpu_outside_digests(run, speeds):
    if run.cpu_last_byte is None:
        return run.cpu_total
    return max(0.0, run.cpu_total - digest_cpu(run.size, speeds))


def tail_bound(run, md5_speed):
    """(bound in seconds, bytes an in-order digest could not have covered by the last byte)."""
    digested, prev_t, prev_prefix = 0.0, None, 0
    for t, prefix in run.prefix:
        if prev_t is not None:
            digested = min(digested + md5_speed * (t - prev_t), prev_prefix)
        prev_t, prev_prefix = t, prefix
    left = run.size - digested
    return left / md5_speed + TAIL_SLACK, left


def print_table(rows, speeds, ideal):
    print(f"  {'':<44}{'last byte':>10}{'finished':>10}{'MiB/s':>8}{'90% speed':>10}"
          f"{'CPU s/GiB':>10}{'w/o dig.':>9}{'wire':>7}{'reqs':>6}{'peak RSS':>10}  file")
    for r in rows:
        gib = r.size / GiB
        full = ideal or (r.size / r.last_byte if r.last_byte > 0 else 0)
        ttfs = max(measure.time_to_first_byte(r.samples),
                   measure.time_to_full_speed(r.samples, full)) if r.samples else float("nan")
        print(f"  {r.label:<44}{r.last_byte:9.2f}s{r.finished:9.2f}s"
              f"{r.size / MiB / max(r.last_byte, 1e-9):8.1f}{seconds(ttfs):>10}"
              f"{r.cpu_total / gib:10.2f}{cpu_outside_digests(r, speeds) / gib:9.2f}"
              f"{r.wire / r.size:6.3f}x{r.requests:6d}{r.peak_rss_mib:8.1f}MiB  "
              f"{'ok' if r.ok else 'WRONG'}")
        r.notes["time_to_full_speed"] = ttfs
    for r in rows:
        if r.cpu_last_byte is None or not r.prefix:
            continue
        bound, left = tail_bound(r, speeds["md5"])
        r.notes.update(tail_bound=bound, undigested_at_last_byte=left)
        print(f"    {r.label}: last byte to completed {r.tail:.2f} s (bound {bound:.2f} s: "
              f"{left / MiB:.0f} MiB left for an in-order MD5); CPU to the last byte "
              f"{r.cpu_last_byte / (r.size / GiB):.2f} s/GiB, after it "
              f"{r.cpu_total - r.cpu_last_byte:.2f} s; splits {r.notes.get('splits', 0)}; "
              f"{r.notes.get('connections')} connections")


def seconds(value):
    return "-" if math.isnan(value) else f"{value:.2f}s"


def check(name, value, limit, met, fmt="{:.2f}"):
    if value is None:
        print(f"    {name}: not measured")
        return
    print(f"    {name}: {fmt.format(value)} (target {limit}) — "
          f"{'target met' if met else 'missed'}")


def rate(run):
    return run.size / run.last_byte


def print_transfer_targets(s, roles, speeds):
    aria, curl, zephyn = roles["aria2c"], roles["curl"], roles["zephyn"]
    print("  targets:")
    need = {"a": 1.0, "b": 1.5, "c": 1.0, "d": 1.0}.get(s.key)
    if need:
        ratio = rate(zephyn) / rate(aria)
        check("last byte, engine / aria2c throughput", ratio, f">= {need:.1f}x", ratio >= need,
              "{:.2f}x")
    if s.key == "a":
        share = rate(zephyn) / s.ideal
        check("last byte, engine / (connections x cap)", share * 100, ">= 97 %", share >= 0.97,
              "{:.2f} %")
    if s.key == "a":
        mine, theirs = zephyn.notes["time_to_full_speed"], aria.notes["time_to_full_speed"]
        check("time to 90 % of full speed, engine vs aria2c", mine, f"<= {theirs:.2f} s",
              mine <= theirs, "{:.2f} s")
    if s.path == "free":
        print(f"    (engine / curl throughput to the last byte: {rate(zephyn) / rate(curl):.2f}x)")
    if "share" in roles:
        alone = rate(roles["share"])
        line = f"    (one connection alone over this path: {alone / MiB:.2f} MiB/s"
        if s.ideal:
            line += f", {alone * s.connections / s.ideal * 100:.1f} % of the cap"
        print(line + f"; the engine reached {rate(zephyn) / (alone * s.connections) * 100:.1f} %"
              f" of connections x that)")
    bound = zephyn.notes.get("tail_bound")
    check("last byte to completed", zephyn.tail if bound else None, f"<= {bound or 0:.2f} s",
          bound and zephyn.tail <= bound, "{:.2f} s")
    print_cpu_target(zephyn, curl, speeds)
    wire = zephyn.wire / zephyn.size
    check("bytes on the wire / file size", wire, "<= 1.02x", wire <= 1.02, "{:.3f}x")
    if s.key == "e":
        if "reference" in roles:
            cost = zephyn.finished / roles["reference"].finished - 1
            check("time to completed on disk vs the reference build", cost * 100, "<= +5 %",
                  cost <= 0.05, "{:+.1f} %")
        else:
            check("time to completed on disk vs a build without the flush", None, "", False)
            print("      (give --reference-zephyn to compare two builds; the same build twice "
                  "shows the noise)")


def print_cpu_target(zephyn, curl, speeds):
    mine = cpu_outside_digests(zephyn, speeds) / (zephyn.size / GiB)
    theirs = curl.cpu_total / (curl.size / GiB)
    ratio = mine / theirs if theirs > 0 else float("inf")
    check("CPU per GiB outside the digests, engine / curl", ratio, "<= 1.3x", ratio <= 1.3,
          f"{{:.2f}}x ({mine:.2f} vs {theirs:.2f} s/GiB)")


def print_memory_targets(rows, scale):
    print("  targets:" + ("" if scale == 1 else f" (sizes scaled by {scale:g})"))
    for r in rows:
        check(f"peak RSS, {r.label}", r.peak_rss_mib, f"<= {RSS_TARGET_MIB} MiB",
              r.peak_rss_mib <= RSS_TARGET_MIB, "{:.1f} MiB")
    many = rows[1]
    print(f"    (50 added at once; the engine accepted {many.notes.get('concurrent_setting')} "
          f"concurrent tasks and ran at most {many.notes.get('most_running')}, "
          f"{many.notes.get('connections')} connections each)")


def print_limit_targets(rows, speeds):
    curl, paced, zephyn = rows
    cores = zephyn.cpu_total / zephyn.finished
    print(f"  engine: {cores:.2f} cores busy on average over {zephyn.finished:.1f} s, "
          f"{zephyn.size / zephyn.last_byte / 1e6:.1f} MB/s in all "
          f"(limit {GLOBAL_LIMIT / 1e6:g} MB/s), {zephyn.notes.get('connections')} connections "
          f"per task, at most {zephyn.notes.get('most_running')} running")
    mine = cpu_outside_digests(zephyn, speeds) / (zephyn.size / GiB)
    print(f"  (16 curls paced to the same total: {paced.cpu_total / (paced.size / GiB):.2f} s/GiB; "
          f"the engine outside the digests {mine:.2f} s/GiB over 16 connections per download)")
    print("  targets:")
    print_cpu_target(zephyn, curl, speeds)
    wire = zephyn.wire / zephyn.size
    check("bytes on the wire / file size", wire, "<= 1.02x", wire <= 1.02, "{:.3f}x")


# ---------------------------------------------------------------------------------------------

def parse_args():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--zephyn", default=os.path.join(HERE, "..", "..", "build", "zephyn"))
    ap.add_argument("--scenarios", default="abcdefg")
    ap.add_argument("--scale", type=float, default=1.0, help="multiply every file size")
    ap.add_argument("--quick", action="store_true", help="--scale 0.25 --repeat 1")
    ap.add_argument("--repeat", type=int, default=1, help="runs per tool; the median is shown")
    ap.add_argument("--connections", type=int, default=16)
    ap.add_argument("--reference-zephyn", help="a second engine build to compare in e")
    ap.add_argument("--disk-dir", help="a folder on a real disk for e (default under /var/tmp)")
    ap.add_argument("--lossy", choices=("auto", "netem", "relay"), default="auto",
                    help="how d makes its lossy link (auto: netem when the kernel has it)")
    ap.add_argument("--json", help="also write every figure to this file")
    args = ap.parse_args()
    if args.quick:
        args.scale, args.repeat = 0.25, 1
    args.zephyn = os.path.abspath(args.zephyn)
    if args.reference_zephyn:
        args.reference_zephyn = os.path.abspath(args.reference_zephyn)
    return args


def lossy_link(choice, nginx, served, relay_log):
    """The path of scenario d, first the object that gives its addresses and bytes on the wire,
    then whatever else must be stopped afterwards."""
    if choice == "netem" or choice == "auto" and netem_link.available():
        link = netem_link.NetemLink(LOSSY_DELAY_MS, LOSSY_LOSS)
        try:
            server = Nginx(served, host=netem_link.SERVER_ADDRESS, launcher=link.launcher)
        except RuntimeError:
            link.stop()
            raise
        print("note: the lossy link is netem on a veth pair; bytes on the wire are nginx's")
        return [server, link]
    print("note: no netem here (tc cannot attach it): the lossy link is lossy_relay.py's model of "
          "a TCP flow, not real packet loss; bytes on the wire are those the relay delivered")
    return [RelayProcess(nginx.port, LOSSY_DELAY_MS, LOSSY_LOSS, relay_log)]


def main():
    args = parse_args()
    for tool in ("nginx", "aria2c", "curl"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing (scripts/install-deps.sh bench)")
    if not os.path.exists(args.zephyn):
        sys.exit(f"no engine at {args.zephyn}")
    tmp, tmp_note = tmpfs_folder()
    speeds = measure.digest_speeds()
    speeds["read_back"] = measure.read_back_speed(tmp)
    print(f"one core: MD5 {speeds['md5'] / MiB:.0f} MiB/s, SHA-256 {speeds['sha256'] / MiB:.0f} "
          f"MiB/s, SHA-1 {speeds['sha1'] / MiB:.0f} MiB/s, reading a file back "
          f"{speeds['read_back'] / MiB:.0f} MiB/s; {os.cpu_count()} cores; engine {args.zephyn}",
          flush=True)
    disk, disk_note = disk_folder(args.disk_dir) if "e" in args.scenarios else (None, None)
    for note in (tmp_note, disk_note):
        if note:
            print(f"note: {note}")
    scenarios = transfer_scenarios(args.scale, args.connections)
    files = ServedFiles(os.path.join(tmp, "served"))
    slow_from = None
    if "c" in args.scenarios:
        slow_from = scenarios["c"].size * 3 // 4 - SLOW_TAIL_MARGIN
    nginx = Nginx(files.folder, caps=(CAP_A, CAP_E), slow_from=slow_from,
                  slow_rate=SLOW_TAIL_RATE)
    lossy = []
    try:
        if "d" in args.scenarios:
            lossy = lossy_link(args.lossy, nginx, files.folder, os.path.join(tmp, "relay.log"))
        bench = Bench(args, files, nginx, lossy[0] if lossy else None, speeds, tmp, disk)
        results = {}
        for key in args.scenarios:
            results[key] = run_scenario(bench, key, scenarios, speeds, args)
    finally:
        for part in reversed(lossy):
            part.stop()
        nginx.stop()
        shutil.rmtree(tmp, ignore_errors=True)
        if disk and not args.disk_dir:
            shutil.rmtree(disk, ignore_errors=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"digest_speeds": speeds, "scale": args.scale, "scenarios": results}, f,
                      indent=2, default=str)


def run_scenario(bench, key, scenarios, speeds, args):
    if key in scenarios:
        s = scenarios[key]
        print(f"\n({key}) {s.title.format(mib=s.size // MiB)}", flush=True)
        bench.files.name(s.size)
        rows, roles = bench.run_transfer(s)
        print_table(rows, speeds, s.ideal)
        print_transfer_targets(s, roles, speeds)
    elif key == "f":
        print("\n(f) the engine's peak memory, uncapped, to tmpfs", flush=True)
        rows = bench.run_memory()
        print_table(rows, speeds, 0)
        print_memory_targets(rows, args.scale)
    elif key == "g":
        print(f"\n(g) 16 downloads under a global limit of {GLOBAL_LIMIT / 1e6:g} MB/s", flush=True)
        rows = bench.run_global_limit()
        print_table(rows, speeds, 0)
        print_limit_targets(rows, speeds)
    else:
        print(f"\nunknown scenario {key!r}")
        return {}
    sys.stdout.flush()
    return {r.label: {k: v for k, v in asdict(r).items() if k not in ("samples", "prefix")}
            for r in rows}


if __name__ == "__main__":
    main()
