// Entry of the page: start-up, the live stream, the order in which a snapshot is applied, and
// the bindings of the controls.
import { api, STREAM_PATH } from './api.js';
import { bindBatch } from './batch.js';
import { bindBenchmark } from './bench.js';
import { bindComposer, launchHoverWidget, readAddressParameter, renderClipboardBanner, startDownloadFromInput } from './composer.js';
import { hideContextMenu, initCustomContextMenu } from './contextmenu.js';
import { bindDialogs, closeAllDialogs } from './dialogs.js';
import { $, hide, show } from './dom.js';
import { bindDrawer, openInspectorFor, renderInspectorFromSnapshot, toggleSelection } from './drawer.js';
import { playCompletionChime, showToast } from './feedback.js';
import { filterTasks } from './filter.js';
import { pick, tStr } from './i18n.js';
import { bindIntegration, renderIntegrationStatus } from './integration.js';
import { bindTaskList, renderTasksListZeroFlicker } from './list.js';
import { applyLanguageToDOM, applyThemeToDOM, chooseLanguage, chooseTheme, persistPartialSettings, setSnapshotRenderer } from './prefs.js';
import { bindSettings, renderHardware } from './settings.js';
import { bindSniffer } from './sniffer.js';
import { renderSidebar, speedLimitToast } from './sidebar.js';
import { findTask, state } from './state.js';

const RECONNECT_DELAY_MS = 1500;

export async function taskAction(id, action, deleteFiles = false) {
  try {
    const reply = await api.taskAction(id, action, deleteFiles);
    if (reply.ok && action === 'delete' && deleteFiles) {
      showToast(pick({
        en: 'Task and downloaded file deleted.',
        ja: 'ファイルとタスクを完全に削除しました。',
        ko: '목록 및 다운로드된 파일이 함께 삭제되었습니다.',
      }));
    }
  } catch {
    // The next snapshot shows the true state.
  }
}

export function copyTaskUrl(id) {
  const task = findTask(id);
  const link = task && (task.finalUrl || task.url);
  if (!link) return;
  navigator.clipboard.writeText(link).then(() => {
    showToast(pick({
      en: 'Download link copied to clipboard.',
      ja: 'ダウンロードリンクをコピーしました。',
      ko: '다운로드 링크가 클립보드에 복사되었습니다.',
    }));
  }, () => {});
}

function detectCompletions(tasks) {
  for (const task of tasks) {
    if (task.status !== 'completed') continue;
    if (state.initialLoadDone && !state.knownCompletedIds.has(task.id)) {
      state.knownCompletedIds.add(task.id);
      playCompletionChime();
      showToast(`${pick({ en: 'Download Complete: ', ja: 'ダウンロード完了: ', ko: '다운로드 완료: ' })}${task.fileName}`);
    } else {
      state.knownCompletedIds.add(task.id);
    }
  }
  state.initialLoadDone = true;
}

function renderTaskArea(tasks) {
  const shown = filterTasks(tasks, state.activeFilter, state.searchQuery);
  if (!shown.length) {
    show($('empty-state'));
    renderTasksListZeroFlicker([]);
  } else {
    hide($('empty-state'));
    renderTasksListZeroFlicker(shown);
  }
}

export function renderGlobalState(snapshot) {
  state.snapshot = snapshot;
  const settings = snapshot.settings;
  if (settings) {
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
  renderSidebar(snapshot);
  renderClipboardBanner(snapshot);
  renderTaskArea(tasks);
  renderInspectorFromSnapshot();
}

function rerender() {
  if (state.snapshot) renderGlobalState(state.snapshot);
}

let stream = null;

export function connectTelemetryStream() {
  stream = new EventSource(STREAM_PATH);
  stream.onmessage = (ev) => {
    let snapshot;
    try {
      snapshot = JSON.parse(ev.data);
    } catch {
      return;
    }
    if (snapshot && typeof snapshot === 'object') renderGlobalState(snapshot);
  };
  stream.onerror = () => {
    // The browser's own retry has its own timing; the page keeps to a fixed 1.5 s.
    if (stream) stream.close();
    stream = null;
    setTimeout(connectTelemetryStream, RECONNECT_DELAY_MS);
  };
}

function bindFilters() {
  const buttons = document.querySelectorAll('[data-filter]');
  for (const btn of buttons) {
    btn.addEventListener('click', () => {
      for (const other of buttons) other.classList.toggle('active', other === btn);
      state.activeFilter = btn.getAttribute('data-filter');
      rerender();
    });
  }
  $('search-input').addEventListener('input', () => {
    state.searchQuery = $('search-input').value.trim();
    rerender();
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

function onTaskButton(id, act) {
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
    default:
      taskAction(id, act, false);
  }
}

const SWALLOWED_KEYS = new Set(['F12', 'F5']);

function bindKeyboard() {
  window.addEventListener('keydown', (ev) => {
    const key = ev.key.length === 1 ? ev.key.toLowerCase() : ev.key;
    const mod = ev.ctrlKey || ev.metaKey;
    if (SWALLOWED_KEYS.has(key) || (mod && ev.shiftKey && ['i', 'j', 'c'].includes(key)) || (mod && !ev.shiftKey && ['u', 'p', 'r'].includes(key))) {
      ev.preventDefault();
      return;
    }
    if (mod && key === 'f') {
      ev.preventDefault();
      $('search-input').focus();
      $('search-input').select();
      return;
    }
    if (key === 'Escape') {
      closeAllDialogs();
      hideContextMenu();
    }
  });
}

function bindAll() {
  bindDialogs();
  bindFilters();
  bindToolbar();
  bindTaskList({ onAction: onTaskButton, onSelect: toggleSelection });
  bindDrawer();
  bindComposer();
  bindBatch();
  bindSniffer();
  bindSettings();
  bindIntegration();
  bindBenchmark();
  initCustomContextMenu({
    taskAction,
    copyTaskUrl,
    openInspectorFor,
    launchHoverWidget,
    startDownload: (url) => startDownloadFromInput(url),
  });
  bindKeyboard();
  readAddressParameter();
}

// Reachable from markup built at run time and from the bookmarklet button.
Object.assign(window, { showToast, taskAction, copyTaskUrl, openInspectorFor });

function start() {
  setSnapshotRenderer(renderGlobalState);
  applyThemeToDOM(state.theme);
  applyLanguageToDOM(state.language);
  bindAll();
  connectTelemetryStream();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
