// The sidebar: filter counts, global speed and connections, the disk gauge, the speed limit.
import { $, setStyleIfChanged, setTextIfChanged } from './dom.js';
import { countTasks, COUNTED_CATEGORIES } from './filter.js';
import { formatBytes, formatSpeed, threadUnit } from './format.js';
import { pick, tStr } from './i18n.js';
import { state } from './state.js';

const COUNT_KEYS = ['all', 'active', 'completed', 'paused', ...COUNTED_CATEGORIES];

export function renderSidebar(snapshot) {
  const counts = countTasks(snapshot.tasks || []);
  for (const key of COUNT_KEYS) setTextIfChanged($(`count-${key}`), counts[key]);

  setTextIfChanged($('global-speed-text'), formatSpeed(snapshot.totalSpeedBps));
  setTextIfChanged($('global-workers-badge'), `${snapshot.activeWorkersCount || 0} ${threadUnit(state.language)}`);

  const disk = snapshot.diskSpace;
  if (disk && disk.totalBytes > 0) {
    const drive = disk.drive || 'C:';
    setTextIfChanged($('disk-drive-label'), `${pick({ en: 'Disk (', ja: 'ディスク (', ko: '디스크 (' })}${drive})`);
    const used = Math.min(100, Math.max(4, 100 - (disk.freeBytes / disk.totalBytes) * 100));
    setStyleIfChanged($('disk-bar-fill'), 'width', `${used.toFixed(1)}%`);
    const free = pick({ en: 'Free', ja: '空き', ko: '여유' });
    setTextIfChanged($('disk-free-text'), `${free} ${formatBytes(disk.freeBytes)} / ${formatBytes(disk.totalBytes)}`);
  }
}

export function speedLimitToast(limit) {
  return limit === 0 ? tStr('telemetry.unlimited') : formatSpeed(limit);
}
