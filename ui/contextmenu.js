// The page's own context menu; its items depend on where the click lands.
import { $, el, hide, icon, show } from './dom.js';
import { tStr } from './i18n.js';
import { state } from './state.js';

const TEXT_INPUT_TYPES = new Set(['text', 'url', 'search', 'number', '']);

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
    const items = [{ icon: 'ic-copy', text: 'menu.paste', run: () => pasteInto(field) }];
    if (field.id === 'url-input') {
      items.push({
        icon: 'ic-download',
        text: 'menu.pasteDownload',
        run: async () => {
          const text = (await readClipboard()).trim();
          if (!text) return;
          field.value = text;
          actions.startDownload(text);
        },
      });
    }
    items.push({ icon: 'ic-link', text: 'menu.copy', run: () => copyFrom(field) });
    items.push({ icon: 'ic-check', text: 'menu.selectAll', run: () => { field.focus(); field.select(); } });
    return items;
  }

  const card = target && target.closest ? target.closest('.task-card') : null;
  const task = card ? state.findTask(card.dataset.id) : null;
  if (task) {
    const id = task.id;
    const items = [];
    if (task.status === 'completed') {
      items.push({ icon: 'ic-external', text: 'menu.openFile', run: () => actions.taskAction(id, 'open') });
      items.push({ icon: 'ic-folder', text: 'menu.reveal', run: () => actions.taskAction(id, 'reveal') });
    } else if (task.status === 'running' || task.status === 'probing') {
      items.push({ icon: 'ic-pause', text: 'menu.pause', run: () => actions.taskAction(id, 'pause') });
    } else {
      items.push({ icon: 'ic-play', text: 'menu.resume', run: () => actions.taskAction(id, 'resume') });
    }
    items.push({ icon: 'ic-link', text: 'menu.copyLink', run: () => actions.copyTaskUrl(id) });
    items.push({ icon: 'ic-activity', text: 'menu.details', run: () => actions.openInspectorFor(id) });
    items.push('divider');
    items.push({ icon: 'ic-trash', text: 'menu.remove', run: () => actions.taskAction(id, 'delete', false) });
    items.push({ icon: 'ic-trash', text: 'menu.deleteWithFile', danger: true, run: () => actions.taskAction(id, 'delete', true) });
    return items;
  }

  return [
    { icon: 'ic-plus', text: 'menu.newDialog', run: actions.launchHoverWidget },
    { icon: 'ic-play', text: 'menu.resumeAll', run: () => actions.taskAction('', 'resume-all') },
    { icon: 'ic-pause', text: 'menu.pauseAll', run: () => actions.taskAction('', 'pause-all') },
    { icon: 'ic-check', text: 'menu.clearCompleted', run: () => actions.taskAction('', 'clear-completed') },
    'divider',
    { icon: 'ic-folder', text: 'menu.openDownloads', run: () => actions.taskAction('', 'open-default-dir') },
    { icon: 'ic-settings', text: 'menu.settings', run: () => $('btn-settings-modal').click() },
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
    btn.appendChild(el('span', null, tStr(item.text)));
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
