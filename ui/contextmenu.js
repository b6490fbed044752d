// The page's own context menu; its items depend on where the click lands.
import { $, el, hide, icon, show } from './dom.js';
import { pick } from './i18n.js';
import { state } from './state.js';

const TEXT_INPUT_TYPES = new Set(['text', 'url', 'search', 'number', '']);

const ITEMS = {
  paste: { ko: '붙여넣기', en: 'Paste', ja: '貼り付け' },
  pasteDownload: { ko: '붙여넣고 바로 다운로드', en: 'Paste & Download Now', ja: '貼り付けてすぐダウンロード' },
  copy: { ko: '복사', en: 'Copy', ja: 'コピー' },
  selectAll: { ko: '전체 선택', en: 'Select All', ja: 'すべて選択' },
  openFile: { ko: '파일 열기', en: 'Open File', ja: 'ファイルを開く' },
  reveal: { ko: '저장 폴더 열기', en: 'Show in Folder', ja: '保存フォルダを開く' },
  pause: { ko: '일시정지', en: 'Pause Download', ja: '一時停止' },
  resume: { ko: '이어받기', en: 'Resume Download', ja: '再開' },
  copyLink: { ko: '다운로드 링크 복사', en: 'Copy Download Link', ja: 'ダウンロードリンクをコピー' },
  details: { ko: '상세 정보 보기', en: 'View Task Details', ja: '詳細情報を表示' },
  remove: { ko: '목록에서 제거 (파일 유지)', en: 'Remove from List (Keep File)', ja: 'リストから削除 (ファイル保持)' },
  deleteWithFile: { ko: '파일까지 바로 삭제', en: 'Delete Task & File', ja: 'ファイルごと完全に削除' },
  newDialog: { ko: '새 다운로드 추가 창 열기', en: 'New Download Dialog', ja: '新規ダウンロード追加' },
  resumeAll: { ko: '전체 이어받기', en: 'Resume All Downloads', ja: 'すべて再開' },
  pauseAll: { ko: '전체 일시정지', en: 'Pause All Downloads', ja: 'すべて一時停止' },
  clearCompleted: { ko: '완료 항목 정리', en: 'Clear Completed Tasks', ja: '完了項目を整理' },
  openDownloads: { ko: '기본 다운로드 폴더 열기', en: 'Open Downloads Folder', ja: '保存先フォルダを開く' },
  settings: { ko: '환경설정', en: 'Settings', ja: '環境設定' },
};

export function isTextField(node) {
  if (!node) return false;
  if (node.tagName === 'TEXTAREA') return true;
  return node.tagName === 'INPUT' && TEXT_INPUT_TYPES.has((node.getAttribute('type') || '').toLowerCase());
}

async function readClipboard() {
  try {
    return (await navigator.clipboard.readText()) || '';
  } catch {
    return '';
  }
}

async function pasteInto(field) {
  const text = await readClipboard();
  if (!text) return;
  const start = field.selectionStart ?? field.value.length;
  const end = field.selectionEnd ?? start;
  try {
    field.setRangeText(text, start, end, 'end');
  } catch {
    // Number fields have no selection; the text replaces the value.
    field.value = text;
  }
  field.dispatchEvent(new Event('input', { bubbles: true }));
  field.focus();
}

function copyFrom(field) {
  let text = field.value;
  try {
    if (field.selectionStart !== field.selectionEnd) text = field.value.slice(field.selectionStart, field.selectionEnd);
  } catch {
    // Fields without a selection copy their whole value.
  }
  navigator.clipboard.writeText(text).catch(() => {});
}

// Builds the item list for a target; `actions` supplies what the items do.
export function menuItemsFor(target, actions) {
  const field = target && target.closest ? target.closest('input, textarea') : null;
  if (isTextField(field)) {
    const items = [{ icon: 'ic-copy', text: ITEMS.paste, run: () => pasteInto(field) }];
    if (field.id === 'url-input') {
      items.push({
        icon: 'ic-download',
        text: ITEMS.pasteDownload,
        run: async () => {
          const text = (await readClipboard()).trim();
          if (!text) return;
          field.value = text;
          actions.startDownload(text);
        },
      });
    }
    items.push({ icon: 'ic-link', text: ITEMS.copy, run: () => copyFrom(field) });
    items.push({ icon: 'ic-check', text: ITEMS.selectAll, run: () => { field.focus(); field.select(); } });
    return items;
  }

  const card = target && target.closest ? target.closest('.task-card') : null;
  const task = card ? state.findTask(card.dataset.id) : null;
  if (task) {
    const id = task.id;
    const items = [];
    if (task.status === 'completed') {
      items.push({ icon: 'ic-external', text: ITEMS.openFile, run: () => actions.taskAction(id, 'open') });
      items.push({ icon: 'ic-folder', text: ITEMS.reveal, run: () => actions.taskAction(id, 'reveal') });
    } else if (task.status === 'running' || task.status === 'probing') {
      items.push({ icon: 'ic-pause', text: ITEMS.pause, run: () => actions.taskAction(id, 'pause') });
    } else {
      items.push({ icon: 'ic-play', text: ITEMS.resume, run: () => actions.taskAction(id, 'resume') });
    }
    items.push({ icon: 'ic-link', text: ITEMS.copyLink, run: () => actions.copyTaskUrl(id) });
    items.push({ icon: 'ic-activity', text: ITEMS.details, run: () => actions.openInspectorFor(id) });
    items.push('divider');
    items.push({ icon: 'ic-trash', text: ITEMS.remove, run: () => actions.taskAction(id, 'delete', false) });
    items.push({ icon: 'ic-trash', text: ITEMS.deleteWithFile, danger: true, run: () => actions.taskAction(id, 'delete', true) });
    return items;
  }

  return [
    { icon: 'ic-plus', text: ITEMS.newDialog, run: actions.launchHoverWidget },
    { icon: 'ic-play', text: ITEMS.resumeAll, run: () => actions.taskAction('', 'resume-all') },
    { icon: 'ic-pause', text: ITEMS.pauseAll, run: () => actions.taskAction('', 'pause-all') },
    { icon: 'ic-check', text: ITEMS.clearCompleted, run: () => actions.taskAction('', 'clear-completed') },
    'divider',
    { icon: 'ic-folder', text: ITEMS.openDownloads, run: () => actions.taskAction('', 'open-default-dir') },
    { icon: 'ic-settings', text: ITEMS.settings, run: () => $('btn-settings-modal').click() },
  ];
}

let menuActions = null;
let returnFocusTo = null;

export function isContextMenuShown() {
  return !$('app-context-menu').classList.contains('hidden');
}

export function hideContextMenu() {
  const wasShown = isContextMenuShown();
  hide($('app-context-menu'));
  const back = returnFocusTo;
  returnFocusTo = null;
  if (wasShown && back && back.isConnected) back.focus({ preventScroll: true });
}

function fillMenu(menu, items) {
  menu.replaceChildren(...items.map((item) => {
    if (item === 'divider') return el('div', 'menu-divider');
    const btn = el('button', `menu-item${item.danger ? ' danger' : ''}`);
    btn.type = 'button';
    btn.setAttribute('role', 'menuitem');
    btn.appendChild(icon(item.icon));
    btn.appendChild(el('span', null, pick(item.text)));
    btn.addEventListener('click', (ev) => {
      ev.stopPropagation();
      hideContextMenu();
      item.run();
    });
    return btn;
  }));
}

function placeMenu(menu, x, y) {
  menu.style.left = `${Math.max(8, Math.min(x, window.innerWidth - menu.offsetWidth - 10))}px`;
  menu.style.top = `${Math.max(8, Math.min(y, window.innerHeight - menu.offsetHeight - 10))}px`;
}

// Opens the menu of `target` under a button (a card's overflow button): the first item takes the
// focus, and closing the menu gives it back to the button.
export function openMenuFrom(button, target = button) {
  if (!menuActions) return;
  const menu = $('app-context-menu');
  fillMenu(menu, menuItemsFor(target, menuActions));
  show(menu);
  const box = button.getBoundingClientRect();
  placeMenu(menu, box.right - menu.offsetWidth, box.bottom + 4);
  returnFocusTo = button;
  const first = menu.querySelector('.menu-item');
  if (first) first.focus();
}

// Arrow keys walk the items; Tab leaves the menu closed.
function onMenuKey(ev) {
  const items = [...$('app-context-menu').querySelectorAll('.menu-item')];
  const at = items.indexOf(document.activeElement);
  if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
    ev.preventDefault();
    const step = ev.key === 'ArrowDown' ? 1 : -1;
    const next = items[(at + step + items.length) % items.length];
    if (next) next.focus();
  } else if (ev.key === 'Tab') {
    hideContextMenu();
  }
}

export function initCustomContextMenu(actions) {
  menuActions = actions;
  const menu = $('app-context-menu');
  document.addEventListener('contextmenu', (ev) => {
    ev.preventDefault();
    if (menu.contains(ev.target)) return;
    returnFocusTo = null;
    fillMenu(menu, menuItemsFor(ev.target, actions));
    show(menu);
    placeMenu(menu, ev.clientX, ev.clientY);
  });
  menu.addEventListener('keydown', onMenuKey);
  document.addEventListener('click', (ev) => {
    // The button that opens the menu from a card must not close it again on the same click.
    if (!menu.contains(ev.target) && !ev.target.closest('[data-act="more"]')) hideContextMenu();
  });
  window.addEventListener('blur', hideContextMenu);
  window.addEventListener('resize', hideContextMenu);
  document.addEventListener('scroll', hideContextMenu, true);
}
