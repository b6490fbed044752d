"""State files for the stream benchmark, written straight into a sandboxed configuration folder
("$XDG_CONFIG_HOME/Zephyn/zephyn_state.json") in the engine's stored form, before it starts.

Two shapes:
  live(count):    mostly completed tasks, every 25th paused or in error, 8 segments, 80 log
                  entries each, no checksum;
  history(count): finished downloads only, each with 80 log entries, 16 segments and a checksum
                  record, as a long-kept history looks.
"""
import hashlib
import json
import os
import random

MiB = 1 << 20
LOG_MESSAGES = [
    "[대기열등록] 다운로드 큐에 등록됨 ({name})",
    "[연결] 서버 응답 확인: 206 Partial Content, 크기 {size} 바이트",
    "[분할] 세그먼트 #{seg} 작업을 둘로 나눠 새 연결에 넘겼습니다",
    "[재시도] 세그먼트 #{seg} 연결이 끊겨 다시 시도합니다 (1/5)",
    "[완료] 다운로드 완료! 저장 위치: /Users/bench/Downloads/Zephyn/{name}",
]
LEVELS = ["info", "info", "split", "warn", "success"]
LOG_ENTRIES = 80
CATEGORIES = ["documents", "programs", "videos", "images", "music", "compressed", "general"]
EXTENSIONS = {"documents": "pdf", "programs": "dmg", "videos": "mp4", "images": "png",
              "music": "mp3", "compressed": "zip", "general": "bin"}


def segments_of(size, count, finished):
    step = size // count
    out = []
    for seg in range(count):
        start = seg * step
        end = size - 1 if seg == count - 1 else start + step - 1
        current = end + 1 if finished else start + step // 2
        out.append({"id": seg, "start": start, "current": current, "end": end, "speedBps": 0,
                    "status": "completed" if finished else "paused", "retries": 0,
                    "generation": seg % 3})
    return out


def logs_of(name, size, segments):
    logs = []
    for i in range(LOG_ENTRIES):
        k = i % len(LOG_MESSAGES)
        logs.append({"time": f"12:{i // 60:02d}:{i % 60:02d}.{i:03d}", "level": LEVELS[k],
                     "message": LOG_MESSAGES[k].format(name=name, size=size, seg=i % segments)})
    return logs


def record(index, downloads, name, category, status, size, segments):
    target = os.path.join(downloads, name)
    finished = status == "completed"
    return {
        "id": f"{index:016x}", "url": f"http://files.example/{name}", "finalUrl": "",
        "fileName": name, "saveDir": downloads, "targetPath": target,
        "partPath": target + ".korvan.part", "category": category, "totalSize": size,
        "downloaded": size if finished else size // 2, "acceptRanges": True,
        "maxConnections": segments, "headers": None, "expectedHash": "", "checksum": None,
        "contentType": "application/octet-stream", "server": "nginx", "etag": "",
        "status": status, "errorMessage": "서버 연결 실패" if status == "error" else "",
        "createdAt": 1700000000 + index, "completedAt": 1700000100 + index if finished else 0,
        "dynamicSplits": 3, "peakSpeedBps": 10485760,
        "segments": segments_of(size, segments, finished),
        "logs": logs_of(name, size, segments),
    }


def live_task(index, downloads):
    name = f"bench_file_{index:04d}.bin"
    size = random.randint(1, 2048) * MiB
    status = "completed" if index % 25 else ("paused" if index % 50 else "error")
    return record(index, downloads, name, "general", status, size, 8)


def history_task(index, downloads):
    category = CATEGORIES[index % len(CATEGORIES)]
    name = f"history_{index:05d}.{EXTENSIONS[category]}"
    size = random.randint(1, 4096) * MiB + random.randint(0, MiB - 1)
    task = record(index, downloads, name, category, "completed", size, 16)
    seed = name.encode()
    task["checksum"] = {"sha256": hashlib.sha256(seed).hexdigest(),
                        "md5": hashlib.md5(seed).hexdigest()}
    if index % 10 == 0:  # some were checked against a hash the user gave
        task["expectedHash"] = task["checksum"]["sha256"]
        task["checksum"]["verified"] = True
    return task


def write_state(home, count, shape):
    """Writes the state file; returns (its path, its size in bytes)."""
    random.seed(7)
    downloads = os.path.join(home, "Downloads", "Zephyn")
    os.makedirs(downloads, exist_ok=True)
    config = os.path.join(home, ".config", "Zephyn")
    os.makedirs(config, exist_ok=True)
    make = history_task if shape == "history" else live_task
    state = {
        "settings": {"defaultSaveDir": downloads, "defaultConnections": 8, "maxConcurrentTasks": 4,
                     "globalSpeedLimitBps": 0, "autoCategorize": True, "clipboardMonitor": False,
                     "browserIntercept": True, "soundEffects": False, "runOnStartup": False,
                     "theme": "black", "language": "ko"},
        "tasks": [make(i, downloads) for i in range(count)],
    }
    path = os.path.join(config, "zephyn_state.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(state, f, ensure_ascii=False, indent=2)
    os.chmod(path, 0o600)
    return path, os.path.getsize(path)
