// The details drawer: one task in depth, redrawn from every snapshot while it is open.
import { renderLabelledChart } from './chart.js';
import { $, el, hide, setAttrIfChanged, setStyleIfChanged, setTextIfChanged, show, swapClass, toggleClass } from './dom.js';
import { showToast } from './feedback.js';
import { formatBytes, formatETA, formatProgressBytes, formatSpeed, segmentFillPercent } from './format.js';
import { engineText, tFormat, tStr } from './i18n.js';
import { state } from './state.js';
import { followDrawerTask, withDetails } from './task-details.js';

const LOG_LINES_SHOWN = 25;
// The task's ticker samples its speed four times a second.
const TASK_SAMPLE_SECONDS = 0.25;
const CHART_LINE = '#0A84FF';
const CHART_FILL = 'rgba(10, 132, 255, 0.22)';
const TONES = ['tone-green', 'tone-purple', 'tone-primary'];
const BLOCK_STYLES = ['completed', 'split'];
const BADGE_STYLES = ['badge-green', 'badge-red', 'badge-accent', 'badge-muted'];

let segmentKey = '';
let logKey = '';
let blocks = [];
let segCards = [];

function segmentsOf(task) {
  return Array.isArray(task.segments) ? task.segments : [];
}

function buildStructure(segs) {
  const map = $('insp-byte-map');
  const list = $('insp-segments-list');
  blocks = segs.map(() => el('div', 'map-block'));
  map.replaceChildren(...blocks);
  segCards = segs.map(() => {
    const card = el('div', 'seg-card');
    const head = el('div', 'seg-head');
    const title = el('span', 'seg-title tabular');
    const speed = el('span', 'seg-speed tabular');
    head.append(title, speed);
    const bar = el('div', 'seg-bar');
    const fill = el('div', 'seg-bar-fill');
    bar.appendChild(fill);
    const foot = el('div', 'seg-foot tabular');
    const done = el('span');
    const pct = el('span');
    foot.append(done, pct);
    card.append(head, bar, foot);
    return { card, title, speed, fill, done, pct };
  });
  list.replaceChildren(...segCards.map((c) => c.card));
}

function updateByteMap(task, segs) {
  const total = task.totalSize > 0 ? task.totalSize : 1;
  segs.forEach((seg, i) => {
    const block = blocks[i];
    let left = 0;
    let width;
    if (seg.end < 0) {
      width = Number(task.progress) || 0;
    } else {
      left = (seg.start / total) * 100;
      width = Math.max(0.4, (Math.max(0, seg.current - seg.start) / total) * 100);
    }
    setStyleIfChanged(block, 'left', `${left.toFixed(2)}%`);
    setStyleIfChanged(block, 'width', `${width.toFixed(2)}%`);
    swapClass(block, BLOCK_STYLES, seg.status === 'completed' ? 'completed' : seg.generation > 0 ? 'split' : '');
  });
}

function updateSegmentCards(task, segs) {
  segs.forEach((seg, i) => {
    const c = segCards[i];
    const completed = seg.status === 'completed';
    setTextIfChanged(c.title, `#${seg.id}${seg.generation > 0 ? ` G${seg.generation}` : ''}`);
    setTextIfChanged(c.speed, completed ? tStr('insp.segDone') : formatSpeed(seg.speedBps));
    const pct = segmentFillPercent(seg, task.status);
    setStyleIfChanged(c.fill, 'width', `${pct.toFixed(1)}%`);
    const tone = completed ? 'tone-green' : seg.generation > 0 ? 'tone-purple' : 'tone-primary';
    swapClass(c.speed, TONES, tone);
    swapClass(c.fill, TONES, tone);
    const span = Math.max(1, seg.end - seg.start + 1);
    const doneBytes = seg.end < 0 ? Math.max(0, seg.current - seg.start) : Math.min(span, Math.max(0, seg.current - seg.start));
    setTextIfChanged(c.done, formatBytes(doneBytes));
    setTextIfChanged(c.pct, `${Math.round(pct)}%`);
  });
}

function updateChecksums(task) {
  const sha = $('insp-sha256');
  const md5 = $('insp-md5');
  const badge = $('insp-hash-badge');
  const sum = task.checksum;
  let badgeText;
  let badgeStyle;
  if (sum) {
    setTextIfChanged(sha, sum.sha256 || '-');
    setTextIfChanged(md5, sum.md5 || '-');
    if (sum.verified === true) {
      badgeText = tStr('insp.hashVerified');
      badgeStyle = 'badge-green';
    } else if (sum.verified === false) {
      badgeText = tStr('insp.hashMismatch');
      badgeStyle = 'badge-red';
    } else {
      badgeText = tStr('insp.hashComputed');
      badgeStyle = 'badge-accent';
    }
  } else {
    setTextIfChanged(sha, task.status === 'verifying'
      ? tStr('insp.hashVerifying')
      : tStr('insp.hashAfterDone'));
    setTextIfChanged(md5, '-');
    badgeText = tStr('insp.hashPending');
    badgeStyle = 'badge-muted';
  }
  setTextIfChanged(badge, badgeText);
  swapClass(badge, BADGE_STYLES, badgeStyle);
}

// The language is part of the key: the lines are shown in the page's language.
function updateLogs(task) {
  const logs = Array.isArray(task.logs) ? task.logs : [];
  const shown = logs.slice(-LOG_LINES_SHOWN).reverse();
  const key = `${task.id}|${shown.length}|${shown.length ? shown[0].time : ''}|${state.language}`;
  if (key === logKey) return;
  logKey = key;
  $('insp-logs').replaceChildren(...shown.map((entry) => {
    const line = el('div', 'log-line tabular');
    line.appendChild(el('span', 'log-time', `[${entry.time}]`));
    const msg = el('span', `log-msg ${entry.level || 'info'}`, engineText(entry.message));
    if (msg.textContent !== entry.message) msg.title = entry.message || '';
    line.appendChild(msg);
    return line;
  }));
}

// Where the task comes from and goes, and for a failed task its whole error, all selectable.
function updateFacts(task) {
  const address = task.finalUrl && task.finalUrl !== task.url ? `${task.url} → ${task.finalUrl}` : task.url || '';
  setTextIfChanged($('insp-url'), address || '-');
  setTextIfChanged($('insp-save-path'), task.targetPath || task.saveDir || '-');
  const error = task.errorMessage || '';
  toggleClass($('insp-error-row'), 'hidden', !error);
  if (error) {
    const shown = engineText(error);
    setTextIfChanged($('insp-error'), shown);
    setAttrIfChanged($('insp-error'), 'title', shown === error ? '' : error);
  }
}

const chartParts = () => ({ canvas: $('insp-speed-canvas'), top: $('insp-chart-top'), start: $('insp-chart-start'), now: $('insp-chart-now') });

export function renderInspectorZeroFlicker(streamTask) {
  const task = withDetails(streamTask);
  const segs = segmentsOf(task);
  setTextIfChanged($('insp-filename'), task.fileName);
  setTextIfChanged($('insp-speed'), formatSpeed(task.speedBps));
  setTextIfChanged($('insp-eta'), formatETA(task.etaSeconds));
  setTextIfChanged($('insp-segments-count'), `${task.activeWorkers || 0} / ${segs.length || task.maxConnections || 0}`);
  setTextIfChanged($('insp-splits'), tFormat('insp.splitCount', { n: task.dynamicSplits || 0 }));

  setTextIfChanged($('insp-peak-avg'), `${formatSpeed(task.peakSpeedBps)} / ${formatSpeed(task.avgSpeedBps)}`);
  renderLabelledChart(chartParts(), task.speedHistory, TASK_SAMPLE_SECONDS, CHART_LINE, CHART_FILL);
  setTextIfChanged($('insp-bytes-progress'), formatProgressBytes(task));
  updateFacts(task);

  const key = `${task.id}|${segs.length}`;
  if (key !== segmentKey) {
    segmentKey = key;
    buildStructure(segs);
  }
  updateByteMap(task, segs);
  updateSegmentCards(task, segs);
  updateChecksums(task);

  const server = task.server || tStr(task.acceptRanges ? 'insp.serverRanged' : 'insp.serverSingle');
  setTextIfChanged($('insp-server-tag'), server);
  setAttrIfChanged($('insp-server-tag'), 'title', server);
  updateLogs(task);
}

// Reachable from the page's markup as well; a second request for the task shown closes the drawer.
export function openInspectorFor(id) {
  state.toggleDrawer(id);
}

// The drawer follows the state's drawer task: shown with it, hidden without.
export function showInspector() {
  const id = state.selectedTaskId;
  if (!id) {
    followDrawerTask(null, null);
    hide($('inspector-drawer'));
    return;
  }
  show($('inspector-drawer'));
  const task = state.findTask(id);
  followDrawerTask(id, task);
  if (task) renderInspectorZeroFlicker(task);
}

// Step of applying a snapshot: the selected task is looked up among all tasks, not the shown ones.
// (A drawer whose task is gone was closed when the snapshot was taken.)
export function renderInspectorFromSnapshot() {
  const id = state.selectedTaskId;
  const task = id && state.findTask(id);
  if (!task) return;
  followDrawerTask(id, task);
  renderInspectorZeroFlicker(task);
}

function copyHash(node) {
  const text = node.textContent || '';
  if (text.length < 32 || /\s/.test(text)) return;
  navigator.clipboard.writeText(text).then(() => showToast(tStr('insp.checksumCopied')), () => {});
}

export function bindDrawer() {
  $('btn-close-inspector').addEventListener('click', () => state.closeDrawer());
  $('insp-sha256').addEventListener('click', () => copyHash($('insp-sha256')));
  $('insp-md5').addEventListener('click', () => copyHash($('insp-md5')));
}
