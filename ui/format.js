// Sizes, speeds and remaining times, shared by every part of the page.
import { tStr } from './i18n.js';

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];
const MIB = 1048576;

export function formatBytes(n, lang) {
  if (n === undefined || n === null || Number.isNaN(n) || n < 0) {
    return tStr('format.unknown', '', lang);
  }
  if (n === 0) return '0 B';
  let unit = Math.max(0, Math.min(BYTE_UNITS.length - 1, Math.floor(Math.log(n) / Math.log(1024))));
  // Guards the floor against a logarithm that lands just below a whole power.
  if (unit < BYTE_UNITS.length - 1 && 1024 ** (unit + 1) <= n) unit++;
  const value = n / 1024 ** unit;
  return `${value.toFixed(unit === 0 ? 0 : 2)} ${BYTE_UNITS[unit]}`;
}

export function formatSpeed(bps) {
  if (!bps || bps <= 0) return '0.00 MB/s';
  if (bps < MIB) return `${(bps / 1024).toFixed(1)} KB/s`;
  return `${(bps / MIB).toFixed(2)} MB/s`;
}

const pad2 = (v) => String(v).padStart(2, '0');

export function formatETA(seconds, lang) {
  if (seconds === undefined || seconds === null || Number.isNaN(seconds) || seconds < 0) return '--:--';
  if (seconds === 0) return tStr('format.done', '', lang);
  if (seconds > 86400) return '> 1d';
  const total = Math.floor(seconds);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}h ${pad2(m)}m` : `${pad2(m)}:${pad2(s)}`;
}

export function threadUnit(lang) {
  return tStr('format.threads', '', lang);
}

// "downloaded / total (p%)", as on a task card and in the details drawer.
export function formatProgressBytes(task, lang) {
  const progress = Number(task.progress) || 0;
  return `${formatBytes(task.downloaded, lang)} / ${formatBytes(task.totalSize, lang)} (${progress.toFixed(1)}%)`;
}

// The done share of a segment's span in percent; an open-ended range shows full once its task
// is complete and half while it runs.
export function segmentFillPercent(seg, taskStatus) {
  const span = Math.max(1, seg.end - seg.start + 1);
  const done = Math.min(span, Math.max(0, seg.current - seg.start));
  if (seg.end < 0) return taskStatus === 'completed' ? 100 : 50;
  return Math.min(100, (done / span) * 100);
}
