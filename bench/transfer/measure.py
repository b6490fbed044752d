"""What the transfer benchmark reads from the system: a process's CPU, writes and memory from
/proc, the file system type of a folder, and one core's digest speeds."""
import hashlib
import os
import time

MiB = 1 << 20
GiB = 1 << 30


def cpu_seconds(pid):
    """User plus system CPU of every thread of the process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def written_bytes(pid):
    """Bytes the process has passed to write() and pwrite(): its progress into the file, alike for
    every tool (the kernel does not count socket receives here)."""
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    return 0


def _status_mib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) / 1024
    return 0.0


def peak_rss_mib(pid):
    return _status_mib(pid, "VmHWM:")


def rss_mib(pid):
    return _status_mib(pid, "VmRSS:")


def fs_type(path):
    """The file system type of the mount that holds `path` (longest mount point that prefixes it)."""
    path = os.path.realpath(path)
    best, kind = "", "unknown"
    with open("/proc/mounts") as f:
        for line in f:
            parts = line.split()
            mount = parts[1].replace("\\040", " ")
            inside = path == mount or path.startswith(mount.rstrip("/") + "/")
            if inside and len(mount) >= len(best):
                best, kind = mount, parts[2]
    return kind


def digest_speeds(sample_mib=64, rounds=4):
    """One core's speed of each digest in bytes per second (hashlib uses OpenSSL, as the engine
    does), measured over data in memory so that the disk plays no part."""
    data = os.urandom(sample_mib * MiB)
    speeds = {}
    for name in ("md5", "sha256", "sha1"):
        h = hashlib.new(name)
        began = time.process_time()
        for _ in range(rounds):
            h.update(data)
        speeds[name] = sample_mib * MiB * rounds / (time.process_time() - began)
    return speeds


def read_back_speed(folder, sample_mib=64, rounds=4, block=128 * 1024):
    """One core's speed in bytes per second of reading a file just written in `folder` back in
    blocks, as a digest pass over a download does, from the page cache."""
    path = os.path.join(folder, "read-back-sample.bin")
    with open(path, "wb") as f:
        f.write(os.urandom(sample_mib * MiB))
    view = memoryview(bytearray(block))
    try:
        fd = os.open(path, os.O_RDONLY)
        try:
            began = time.process_time()
            for _ in range(rounds):
                offset = 0
                while (n := os.preadv(fd, [view], offset)) > 0:
                    offset += n
            return sample_mib * MiB * rounds / (time.process_time() - began)
        finally:
            os.close(fd)
    finally:
        os.unlink(path)


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(4 * MiB):
            h.update(chunk)
    return h.hexdigest()


def time_to_full_speed(samples, full_rate, window=0.3):
    """Seconds from the request until the rate over the following `window` seconds first reaches
    90 % of full_rate; samples are (time, bytes). nginx sends capped replies in bursts, so shorter
    windows mislead."""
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


def time_to_first_byte(samples):
    for t, b in samples:
        if b > 0:
            return t - samples[0][0]
    return float("nan")
