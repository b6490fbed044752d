// Large task lists for the windowed list: records in the page's snapshot form for tests that
// feed the page themselves, and a stored state file of a long history (finished downloads with
// 80 log entries, 16 segments and a checksum record each) for looking at the page by hand.
import { createHash } from 'node:crypto';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

export const CATEGORIES = ['documents', 'programs', 'videos', 'images', 'music', 'compressed', 'general'];
const EXTENSIONS = { documents: 'pdf', programs: 'dmg', videos: 'mp4', images: 'png', music: 'mp3', compressed: 'zip', general: 'bin' };
const MiB = 1 << 20;
const LOG_ENTRIES = 80;
const STORED_SEGMENTS = 16;

export const taskId = (i) => i.toString(16).padStart(16, '0');
export const historyName = (i) => {
  const category = CATEGORIES[i % CATEGORIES.length];
  return `history_${String(i).padStart(5, '0')}.${EXTENSIONS[category]}`;
};

// A small deterministic sequence, so that every run sees the same list.
function sizes(seed) {
  let x = seed >>> 0;
  return () => {
    x = (x * 1103515245 + 12345) >>> 0;
    return ((x >>> 8) % 4096 + 1) * MiB;
  };
}

// The light form the change stream carries (no logs, no speed history, no segments once done).
// Every 50th task waits paused and every 97th failed, so the filters have something to do.
export function lightTasks(count, { seed = 7 } = {}) {
  const size = sizes(seed);
  return Array.from({ length: count }, (_, i) => {
    const category = CATEGORIES[i % CATEGORIES.length];
    const total = size();
    const status = i % 97 === 3 ? 'error' : i % 50 === 1 ? 'paused' : 'completed';
    const done = status === 'completed';
    const fileName = historyName(i);
    const task = {
      id: taskId(i), url: `http://files.example/${fileName}`, finalUrl: '', fileName, category,
      totalSize: total, downloaded: done ? total : total / 2, progress: done ? 100 : 50,
      speedBps: 0, peakSpeedBps: 10485760, avgSpeedBps: 5242880, etaSeconds: done ? 0 : -1, status,
      errorMessage: status === 'error' ? '서버 연결 실패: connection refused' : '',
      acceptRanges: true, maxConnections: 16, activeWorkers: 0, dynamicSplits: 3,
      checksum: done ? { sha256: createHash('sha256').update(fileName).digest('hex'), md5: createHash('md5').update(fileName).digest('hex') } : null,
    };
    if (!done) task.segments = [{ id: 0, start: 0, current: total / 2, end: total - 1, speedBps: 0, status: 'paused', retries: 0, generation: 0 }];
    return task;
  });
}

function storedSegments(total) {
  const step = Math.floor(total / STORED_SEGMENTS);
  return Array.from({ length: STORED_SEGMENTS }, (_, s) => {
    const start = s * step;
    const end = s === STORED_SEGMENTS - 1 ? total - 1 : start + step - 1;
    return { id: s, start, current: end + 1, end, speedBps: 0, status: 'completed', retries: 0, generation: s % 3 };
  });
}

function storedLogs(name) {
  return Array.from({ length: LOG_ENTRIES }, (_, i) => ({
    time: `12:${String(Math.floor(i / 60)).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}.${String(i).padStart(3, '0')}`,
    level: i % 5 === 4 ? 'success' : 'info',
    message: i % 5 === 4 ? `[완료] 다운로드 완료! 저장 위치: /home/bench/Downloads/Zephyn/${name}` : `[대기열등록] 다운로드 큐에 등록됨 (${name})`,
  }));
}

// Writes the engine's state file of `count` finished downloads into its configuration folder.
export function writeHistoryState(configDir, downloads, count) {
  const size = sizes(7);
  const tasks = Array.from({ length: count }, (_, i) => {
    const category = CATEGORIES[i % CATEGORIES.length];
    const fileName = historyName(i);
    const total = size();
    const target = path.join(downloads, fileName);
    return {
      id: taskId(i), url: `http://files.example/${fileName}`, finalUrl: '', fileName, saveDir: downloads,
      targetPath: target, partPath: `${target}.korvan.part`, category, totalSize: total, downloaded: total,
      acceptRanges: true, maxConnections: STORED_SEGMENTS, headers: null, expectedHash: '',
      checksum: { sha256: createHash('sha256').update(fileName).digest('hex'), md5: createHash('md5').update(fileName).digest('hex') },
      contentType: 'application/octet-stream', server: 'nginx', etag: '', status: 'completed', errorMessage: '',
      createdAt: 1700000000 + i, completedAt: 1700000100 + i, dynamicSplits: 3, peakSpeedBps: 10485760,
      segments: storedSegments(total), logs: storedLogs(fileName),
    };
  });
  const state = {
    settings: {
      defaultSaveDir: downloads, defaultConnections: 8, maxConcurrentTasks: 4, globalSpeedLimitBps: 0,
      autoCategorize: true, clipboardMonitor: false, browserIntercept: true, soundEffects: false,
      runOnStartup: false, theme: 'black', language: 'ko',
    },
    tasks,
  };
  mkdirSync(configDir, { recursive: true });
  mkdirSync(downloads, { recursive: true });
  const file = path.join(configDir, 'zephyn_state.json');
  writeFileSync(file, JSON.stringify(state, null, 2));
  chmodSync(file, 0o600);
  return file;
}
