// One task card: its parts, built once per task, and the update that writes only what differs.
import { el, icon, setAttrIfChanged, setIcon, setStyleIfChanged, setTextIfChanged, swapClass, toggleClass } from './dom.js';
import { formatETA, formatProgressBytes, formatSpeed, segmentFillPercent, threadUnit } from './format.js';
import { engineText, tFormat, tStr } from './i18n.js';
import { isSelected } from './selection.js';
import { state } from './state.js';

const MAX_RIBBON_SLICES = 32;

const STATUS_PILLS = {
  running: { text: 'status.running', cls: 'pill-running' },
  probing: { text: 'status.probing', cls: 'pill-running' },
  verifying: { text: 'status.verifying', cls: 'pill-split' },
  completed: { text: 'status.completed', cls: 'pill-completed' },
  paused: { text: 'status.paused', cls: 'pill-paused' },
  queued: { text: 'status.queued', cls: 'pill-paused' },
  error: { text: 'status.error', cls: 'pill-error' },
};
const PILL_CLASSES = ['pill-running', 'pill-split', 'pill-completed', 'pill-paused', 'pill-error'];
const SPEED_CLASSES = ['speed-accent', 'speed-secondary', 'speed-error', 'speed-muted'];
const FILL_CLASSES = ['done', 'split-gen'];

export function statusBadgeInfo(status, lang) {
  const info = STATUS_PILLS[status];
  if (!info) return { text: status, cls: 'pill-paused' };
  return { text: tStr(info.text, '', lang), cls: info.cls };
}

const CATEGORY_ICONS = {
  compressed: 'ic-archive',
  programs: 'ic-cpu',
  videos: 'ic-video',
  music: 'ic-music',
  documents: 'ic-file',
};

export function categoryIconId(category) {
  return CATEGORY_ICONS[category] || 'ic-download';
}

// Narrow windows show text buttons as bare icons, so each carries its name for screen readers.
function textButton(act, iconId, label, extraClass) {
  const btn = el('button', `btn ${extraClass || ''}`.trim());
  btn.type = 'button';
  btn.dataset.act = act;
  btn.setAttribute('aria-label', label);
  btn.appendChild(icon(iconId, 'icon icon-sm'));
  btn.appendChild(el('span', null, label));
  return btn;
}

function iconButton(act, iconId, tooltip) {
  const btn = el('button', 'icon-btn');
  btn.type = 'button';
  btn.dataset.act = act;
  btn.title = tooltip;
  btn.setAttribute('aria-label', tooltip);
  btn.appendChild(icon(iconId, 'icon icon-sm'));
  return btn;
}

// In narrow windows the card keeps its main button and folds the rest behind this one.
function moreButton() {
  const btn = el('button', 'icon-btn card-more');
  btn.type = 'button';
  btn.dataset.act = 'more';
  btn.setAttribute('aria-label', tStr('aria.more'));
  btn.setAttribute('aria-haspopup', 'menu');
  btn.appendChild(icon('ic-more', 'icon icon-sm'));
  return btn;
}

function buildButtons(status) {
  const out = [];
  if (status === 'running' || status === 'probing') {
    out.push(textButton('pause', 'ic-pause', tStr('card.pause'), 'card-main'));
  } else if (status === 'paused' || status === 'error' || status === 'queued') {
    out.push(textButton('resume', 'ic-play', tStr('card.resume'), 'btn-primary card-main'));
  } else if (status === 'completed') {
    const open = textButton('open', 'ic-external', tStr('card.open'), 'btn-primary card-main');
    out.push(open);
    out.push(iconButton('reveal', 'ic-folder', tStr('card.reveal')));
  }
  if (status !== 'verifying') {
    out.push(iconButton('copy', 'ic-link', tStr('card.copy')));
    out.push(iconButton('details', 'ic-activity', tStr('card.details')));
    out.push(iconButton('delete', 'ic-trash', tStr('card.remove')));
  }
  const del = textButton('delete-files', 'ic-trash', tStr('card.deleteFile'), 'btn-danger');
  del.title = tStr('card.deleteFileTip');
  del.setAttribute('aria-label', tStr('card.deleteFileTip'));
  out.push(del);
  out.push(moreButton());
  return out;
}

// A card is a row of the list's grid: focusable, selectable, its content one cell.
export function createCard(task) {
  const root = el('div', 'task-card');
  root.dataset.id = task.id;
  root.tabIndex = 0;
  root.setAttribute('role', 'row');
  root.setAttribute('aria-selected', 'false');
  const top = el('div', 'task-top');
  top.setAttribute('role', 'gridcell');
  const iconWrap = el('div', 'task-icon');
  const iconSvg = icon('ic-download');
  iconWrap.appendChild(iconSvg);
  const main = el('div', 'task-main');
  const titleRow = el('div', 'task-title-row');
  const name = el('span', 'task-name');
  const pill = el('span', 'pill task-status');
  const split = el('span', 'pill pill-split hidden');
  titleRow.append(name, pill, split);
  const sub = el('div', 'task-sub');
  const bytes = el('span', 'task-bytes tabular');
  const speed = el('span', 'task-speed tabular');
  sub.append(bytes, speed);
  main.append(titleRow, sub);
  const actions = el('div', 'task-actions');
  top.append(iconWrap, main, actions);
  const ribbon = el('div', 'ribbon');
  ribbon.setAttribute('aria-hidden', 'true');
  root.append(top, ribbon);
  return { root, iconWrap, iconSvg, name, pill, split, bytes, speed, actions, ribbon, iconId: '', buttonsKey: '', slices: [] };
}

function speedLine(task) {
  const lang = state.language;
  const status = task.status;
  if (status === 'running' || status === 'probing') {
    const segs = Array.isArray(task.segments) && task.segments.length ? task.segments.length : task.maxConnections;
    const eta = tStr('card.eta');
    return {
      text: `${formatSpeed(task.speedBps)} · ${eta} ${formatETA(task.etaSeconds, lang)} · ${task.activeWorkers || 0}/${segs || 0} ${threadUnit(lang)}`,
      cls: 'speed-accent',
    };
  }
  if (status === 'completed') {
    const avg = tStr('card.avg');
    const peak = tStr('card.peak');
    return { text: `${avg} ${formatSpeed(task.avgSpeedBps)} · ${peak} ${formatSpeed(task.peakSpeedBps)}`, cls: 'speed-secondary' };
  }
  if (task.errorMessage) return { text: engineText(task.errorMessage, lang), cls: 'speed-error' };
  return { text: `${task.maxConnections || 0} ${threadUnit(lang)}`, cls: 'speed-muted' };
}

// The segments a ribbon shows: the first 32, or one standing for the whole file.
export function ribbonSegments(task) {
  const segs = Array.isArray(task.segments) ? task.segments : [];
  if (segs.length) return segs.slice(0, MAX_RIBBON_SLICES);
  return [{
    start: 0,
    current: task.downloaded || 0,
    end: task.totalSize === 0 ? 100 : task.totalSize,
    status: task.status,
    generation: 0,
  }];
}

function updateRibbon(card, task) {
  const segs = ribbonSegments(task);
  if (card.slices.length !== segs.length) {
    card.ribbon.replaceChildren();
    card.slices = segs.map(() => {
      const slice = el('div', 'slice');
      const fill = el('div', 'slice-fill');
      slice.appendChild(fill);
      card.ribbon.appendChild(slice);
      return { slice, fill, grow: 0 };
    });
  }
  segs.forEach((seg, i) => {
    const rec = card.slices[i];
    const { slice, fill } = rec;
    const span = Math.max(1, seg.end - seg.start + 1);
    // Large weights read back in exponent form, so the last one written is remembered instead.
    if (rec.grow !== span) {
      rec.grow = span;
      slice.style.flexGrow = String(span);
    }
    setStyleIfChanged(fill, 'width', `${segmentFillPercent(seg, task.status).toFixed(1)}%`);
    const style = seg.status === 'completed' ? 'done' : seg.generation > 0 ? 'split-gen' : '';
    swapClass(fill, FILL_CLASSES, style);
  });
}

export function isMarkedSelected(id) {
  return id === state.selectedTaskId || isSelected(state.selection, id);
}

export function updateCard(card, task) {
  const lang = state.language;
  const selected = isMarkedSelected(task.id);
  toggleClass(card.root, 'selected', selected);
  setAttrIfChanged(card.root, 'aria-selected', selected ? 'true' : 'false');

  const iconId = categoryIconId(task.category);
  if (card.iconId !== iconId) {
    card.iconId = iconId;
    setIcon(card.iconSvg, iconId);
    card.iconWrap.className = `task-icon cat-${task.category || 'general'}`;
  }

  setTextIfChanged(card.name, task.fileName);
  setAttrIfChanged(card.name, 'title', task.fileName || '');

  const badge = statusBadgeInfo(task.status, lang);
  setTextIfChanged(card.pill, badge.text);
  swapClass(card.pill, PILL_CLASSES, badge.cls);

  const splits = task.dynamicSplits || 0;
  toggleClass(card.split, 'hidden', splits <= 0);
  if (splits > 0) setTextIfChanged(card.split, tFormat('card.splits', { n: splits }));

  setTextIfChanged(card.bytes, formatProgressBytes(task, lang));
  const speed = speedLine(task);
  setTextIfChanged(card.speed, speed.text);
  swapClass(card.speed, SPEED_CLASSES, speed.cls);

  const key = `${task.status}:${lang}`;
  if (card.buttonsKey !== key) {
    card.buttonsKey = key;
    card.actions.replaceChildren(...buildButtons(task.status));
  }

  updateRibbon(card, task);
}
