// Entry of the page: start-up, the live stream, the order in which a snapshot is drawn, which
// view redraws on which change of the page's state (state.js), and the bindings of the controls.
import { api } from './api.js';
import { bindBatch } from './batch.js';
import { bindBenchmark } from './bench.js';
import { bindBulk, renderBulkBar } from './bulk.js';
import {
  bindComposer, launchHoverWidget, putAddressAndProbe, readAddressParameter, renderClipboardBanner, startDownloadFromInput, updateSliderRecTag,
} from './composer.js';
import { refreshOfflineControls, showConnection } from './connection.js';
import { hideContextMenu, initCustomContextMenu, isContextMenuShown, openMenuFrom } from './contextmenu.js';
import { bindDialogs, closeAllDialogs, openDialogs } from './dialogs.js';
import { bindLinkDrop } from './dnd.js';
import { $, hide, setTextIfChanged, show, toggleClass } from './dom.js';
import { bindDrawer, openInspectorFor, renderInspectorFromSnapshot, showInspector } from './drawer.js';
import { playCompletionChime, showToast } from './feedback.js';
import { engineText, tFormat, tStr } from './i18n.js';
import { bindIntegration, renderIntegrationStatus } from './integration.js';
import { bindWindowKeys, onCardKey } from './keyboard.js';
import { bindLayout, closeFoldouts } from './layout.js';
import { bindTaskList, forgetCardButtons, markSelectedCard, renderTasksListZeroFlicker, revealTask } from './list.js';
import { bindNotifications, notifyCompletion, renderNotificationStatus, renderTitle } from './notify.js';
import {
  applyLanguageToDOM, applyThemeToDOM, chooseLanguage, chooseTheme, paintLanguage, paintTheme, persistPartialSettings, settingsSavePending,
} from './prefs.js';
import { bindSettings, renderHardware } from './settings.js';
import { bindSniffer, refreshSniffCount, showSniffedLinks } from './sniffer.js';
import { renderSidebar, speedLimitToast } from './sidebar.js';
import { SORT_KEY, state, writeStorage } from './state.js';
import { createLiveStream } from './stream.js';
import { bindTaskDetails } from './task-details.js';

export async function taskAction(id, action, deleteFiles = false) {
  if (!state.engineReachable) return;
  try {
    const reply = await api.taskAction(id, action, deleteFiles);
    if (reply.ok && action === 'delete' && deleteFiles) {
      showToast(tStr('task.deletedWithFile'));
    }
  } catch {
    // The next snapshot shows the true state.
  }
}

export function copyTaskUrl(id) {
  const task = state.findTask(id);
  const link = task && (task.finalUrl || task.url);
  if (!link) return;
  navigator.clipboard.writeText(link).then(() => {
    showToast(tStr('task.linkCopied'));
  }, () => {});
}

function detectCompletions(tasks) {
  for (const task of state.takeCompletions(tasks)) {
    playCompletionChime();
    notifyCompletion(task);
    showToast(tFormat('task.completed', { name: task.fileName }));
  }
}

const countKey = (filter) => (filter.startsWith('cat:') ? filter.slice(4) : filter);

// The header above the list: the active filter (the sidebar is folded away in narrow windows),
// the bulk bar and the sort order.
function renderListHeader(tasks, counts) {
  toggleClass($('list-toolbar'), 'hidden', !tasks.length);
  const active = document.querySelector('[data-filter].active .nav-label');
  const count = counts[countKey(state.activeFilter)];
  setTextIfChanged($('list-filter-label'), `${active ? active.textContent : ''}${count === undefined ? '' : ` · ${count}`}`);
  renderBulkBar();
}

function renderTaskArea(tasks, counts) {
  const shown = state.shownTasks;
  if (!shown.length) show($('empty-state'));
  else hide($('empty-state'));
  // The header first: the list keeps its place on screen, measured below the header.
  renderListHeader(tasks, counts);
  renderTasksListZeroFlicker(shown);
}

function renderStateError(snapshot) {
  const text = typeof snapshot.stateError === 'string' ? snapshot.stateError : '';
  if (text) {
    setTextIfChanged($('state-error-text'), engineText(text));
    show($('state-error-banner'));
  } else {
    hide($('state-error-banner'));
  }
}

// Draws the held snapshot, step by step in this order.
function drawSnapshot() {
  const snapshot = state.snapshot;
  if (!snapshot) return;
  const settings = snapshot.settings;
  if (settings && !settingsSavePending()) {
    if ((settings.theme === 'black' || settings.theme === 'white') && settings.theme !== state.theme) {
      applyThemeToDOM(settings.theme);
    }
    if (['ko', 'en', 'ja'].includes(settings.language) && settings.language !== state.language) {
      // The language application draws this snapshot again, in full, in the new language.
      applyLanguageToDOM(settings.language);
      return;
    }
  }
  renderHardware(snapshot);
  renderIntegrationStatus(snapshot);
  const tasks = Array.isArray(snapshot.tasks) ? snapshot.tasks : [];
  detectCompletions(tasks);
  const counts = renderSidebar(snapshot);
  renderClipboardBanner(snapshot);
  renderStateError(snapshot);
  renderTaskArea(tasks, counts);
  renderInspectorFromSnapshot();
  renderTitle(tasks);
  renderNotificationStatus();
  refreshOfflineControls();
}

// Every card rebuilds its buttons in the new language.
function redrawInNewLanguage() {
  if (!state.snapshot) return;
  forgetCardButtons();
  drawSnapshot();
}

function markActiveFilter() {
  for (const btn of document.querySelectorAll('[data-filter]')) {
    const active = btn.getAttribute('data-filter') === state.activeFilter;
    btn.classList.toggle('active', active);
    btn.setAttribute('aria-pressed', String(active));
  }
}

// Which view redraws on which change of the page's state.
function subscribeViews() {
  state.subscribe('snapshot', drawSnapshot);
  // The buttons first: the list's header repeats the active filter's label.
  state.subscribe('view', markActiveFilter);
  state.subscribe('view', drawSnapshot);
  state.subscribe('selection', markSelectedCard);
  state.subscribe('selection', renderBulkBar);
  state.subscribe('drawer', showInspector);
  state.subscribe('theme', paintTheme);
  // The texts first: the cards and the list's header are drawn again in them.
  state.subscribe('language', paintLanguage);
  state.subscribe('language', redrawInNewLanguage);
  state.subscribe('connection', showConnection);
  state.subscribe('recommendation', updateSliderRecTag);
  state.subscribe('links', showSniffedLinks);
  state.subscribe('link-checks', refreshSniffCount);
}

// Takes a snapshot from elsewhere (tests) and draws it as one from the stream.
export function renderGlobalState(snapshot) {
  state.adoptSnapshot(snapshot);
}

// Applies one message of the live stream; false when the stream is out of step and must start
// again. Also the way tests give the page messages of their own.
export function applyStreamData(data) {
  const result = state.takeStreamMessage(data);
  return !result || result.kind !== 'out-of-step';
}

const liveStream = createLiveStream({
  message: applyStreamData,
  heard: () => state.setEngineReachable(true),
  lost: () => state.setEngineReachable(false),
});

export function connectTelemetryStream() {
  liveStream.start();
}

// For tests that give the page their own messages.
export function stopTelemetryStream() {
  liveStream.stop();
}

function bindFilters() {
  markActiveFilter();
  for (const btn of document.querySelectorAll('[data-filter]')) {
    btn.addEventListener('click', () => state.setFilter(btn.getAttribute('data-filter')));
  }
  $('search-input').addEventListener('input', () => state.setSearch($('search-input').value));
  $('sort-order').value = state.sortOrder;
  $('sort-order').addEventListener('change', () => {
    state.setSortOrder($('sort-order').value);
    writeStorage(SORT_KEY, state.sortOrder);
  });
}

function bindToolbar() {
  $('btn-resume-all').addEventListener('click', () => taskAction('', 'resume-all'));
  $('btn-pause-all').addEventListener('click', () => taskAction('', 'pause-all'));
  $('btn-clear-completed').addEventListener('click', () => taskAction('', 'clear-completed'));
  $('btn-open-save-dir').addEventListener('click', () => taskAction('', 'open-default-dir'));
  $('btn-theme-cycle').addEventListener('click', () => {
    const next = state.theme === 'white' ? 'black' : 'white';
    chooseTheme(next);
    persistPartialSettings({});
    showToast(tStr(next === 'white' ? 'theme.white' : 'theme.black'));
  });
  $('header-lang-select').addEventListener('change', () => {
    chooseLanguage($('header-lang-select').value);
    persistPartialSettings({});
  });
  $('quick-speed-limit').addEventListener('change', () => {
    const limit = parseInt($('quick-speed-limit').value, 10) || 0;
    persistPartialSettings({ globalSpeedLimitBps: limit });
    showToast(speedLimitToast(limit));
  });
}

function onTaskButton(id, act, button) {
  switch (act) {
    case 'copy':
      copyTaskUrl(id);
      break;
    case 'details':
      openInspectorFor(id);
      break;
    case 'delete-files':
      taskAction(id, 'delete', true);
      break;
    case 'more':
      openMenuFrom(button);
      break;
    default:
      taskAction(id, act, false);
  }
}

// Space on a focused card: pause what runs, resume what waits or failed.
function toggleRun(id) {
  const task = state.findTask(id);
  if (!task) return;
  if (task.status === 'running' || task.status === 'probing') taskAction(id, 'pause');
  else if (['paused', 'error', 'queued'].includes(task.status)) taskAction(id, 'resume');
}

// Moves the keyboard focus along the shown order: by `step` from `id`, or to an end of the list.
function focusTask(id, step) {
  const shown = state.shownTasks;
  if (!shown.length) return false;
  let index;
  if (step === 'first') index = 0;
  else if (step === 'last') index = shown.length - 1;
  else index = shown.findIndex((t) => t.id === id) + step;
  const target = shown[index] && revealTask(shown[index].id);
  if (!target) return false;
  target.focus();
  return true;
}

// Escape closes the innermost thing that is open: menus and dialogs, the folded panels, a
// selection of several tasks, the drawer (focus goes back to its card).
function onEscape() {
  const menu = isContextMenuShown();
  const dialogs = openDialogs().length > 0;
  hideContextMenu();
  closeAllDialogs();
  if (menu || dialogs || closeFoldouts() || state.clearMultiSelection()) return;
  const id = state.selectedTaskId;
  if (id) {
    state.closeDrawer();
    const card = revealTask(id);
    if (card) card.focus();
  }
}

function bindKeyboard() {
  bindWindowKeys({
    focusSearch: () => {
      $('search-input').focus();
      $('search-input').select();
    },
    selectAll: () => {
      if (openDialogs().length) return false;
      state.selectAllShown();
      return true;
    },
    escape: onEscape,
  });
}

function bindAll() {
  bindDialogs();
  bindLayout();
  bindFilters();
  bindToolbar();
  bindTaskList({
    onAction: onTaskButton,
    onSelect: (id) => state.toggleSelection(id),
    onToggle: (id) => state.toggleInSelection(id),
    onRange: (id) => state.selectRangeTo(id),
    onKey: (ev, id) => onCardKey(ev, id, { toggleRun, details: openInspectorFor, focusTask }),
    afterDraw: refreshOfflineControls,
  });
  bindBulk({ taskAction });
  bindDrawer();
  bindTaskDetails({ arrived: renderInspectorFromSnapshot, reachable: () => state.engineReachable });
  bindComposer();
  bindBatch();
  bindSniffer();
  bindSettings();
  bindNotifications();
  bindIntegration();
  bindBenchmark();
  initCustomContextMenu({
    taskAction,
    copyTaskUrl,
    openInspectorFor,
    launchHoverWidget,
    startDownload: (url) => startDownloadFromInput(url),
  });
  bindLinkDrop(putAddressAndProbe);
  bindKeyboard();
  readAddressParameter();
}

// Reachable from markup built at run time and from the bookmarklet button.
Object.assign(window, { showToast, taskAction, copyTaskUrl, openInspectorFor });

function start() {
  subscribeViews();
  applyThemeToDOM(state.theme);
  applyLanguageToDOM(state.language);
  bindAll();
  connectTelemetryStream();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
