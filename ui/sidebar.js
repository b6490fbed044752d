// The sidebar: filter counts, global speed and connections with their graph, the disk gauge, the
// speed limit.
import { renderLabelledChart } from './chart.js';
import { $, setStyleIfChanged, setTextIfChanged } from './dom.js';
import { countTasks, COUNTED_CATEGORIES } from './filter.js';
import { formatBytes, formatSpeed, threadUnit } from './format.js';
import { tFormat, tStr } from './i18n.js';
import { state } from './state.js';

const COUNT_KEYS = ['all', 'active', 'completed', 'paused', 'failed', ...COUNTED_CATEGORIES];
// The engine's background loop samples the summed speed twice a second.
const GLOBAL_SAMPLE_SECONDS = 0.5;
const CHART_LINE = '#0A84FF';
const CHART_FILL = 'rgba(10, 132, 255, 0.22)';

const chartParts = () => ({ canvas: $('global-speed-canvas'), top: $('global-chart-top'), start: $('global-chart-start'), now: $('global-chart-now') });

// Returns the counts, which the list's header reuses.
export function renderSidebar(snapshot) {
  const counts = countTasks(snapshot.tasks || []);
  for (const key of COUNT_KEYS) setTextIfChanged($(`count-${key}`), counts[key]);

  setTextIfChanged($('global-speed-text'), formatSpeed(snapshot.totalSpeedBps));
  setTextIfChanged($('global-workers-badge'), `${snapshot.activeWorkersCount || 0} ${threadUnit(state.language)}`);
  renderLabelledChart(chartParts(), snapshot.globalSpeedHistory, GLOBAL_SAMPLE_SECONDS, CHART_LINE, CHART_FILL);

  const disk = snapshot.diskSpace;
  if (disk && disk.totalBytes > 0) {
    const drive = disk.drive || 'C:';
    setTextIfChanged($('disk-drive-label'), tFormat('disk.label', { drive }));
    const used = Math.min(100, Math.max(4, 100 - (disk.freeBytes / disk.totalBytes) * 100));
    setStyleIfChanged($('disk-bar-fill'), 'width', `${used.toFixed(1)}%`);
    setTextIfChanged($('disk-free-text'), tFormat('disk.free', { free: formatBytes(disk.freeBytes), total: formatBytes(disk.totalBytes) }));
  }
  return counts;
}

export function speedLimitToast(limit) {
  return limit === 0 ? tStr('telemetry.unlimited') : formatSpeed(limit);
}
