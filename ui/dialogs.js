// Dialogs: a dimmed backdrop with a centred card, shown by removing "hidden". An open dialog is
// modal: the page behind it is inert, focus moves into the card and stays there, and closing
// gives focus back to the control that opened it.
import { $, hide, isShown, show } from './dom.js';

export const DIALOG_IDS = ['modal-browser', 'modal-benchmark', 'modal-sniffer', 'modal-batch', 'modal-settings'];

// Everything behind a dialog; the toasts stay outside so they are still read out.
const BACKGROUND_SELECTORS = ['.app', '#app-context-menu'];

const FOCUSABLE = 'button, a[href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

const openers = new Map();

function isFocusable(node) {
  return !node.disabled && !node.closest('.hidden') && node.getClientRects().length > 0;
}

function focusablesIn(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter(isFocusable);
}

export function openDialogs() {
  return DIALOG_IDS.filter((id) => isShown($(id)));
}

function setBackgroundInert(inert) {
  for (const selector of BACKGROUND_SELECTORS) {
    for (const node of document.querySelectorAll(selector)) node.inert = inert;
  }
}

// The first field or button of the card, not the close cross of its header.
function initialFocus(dialog) {
  const items = focusablesIn(dialog);
  return items.find((n) => !n.hasAttribute('data-close')) || items[0] || null;
}

export function openDialog(id, opener = document.activeElement) {
  const dialog = $(id);
  if (!dialog) return;
  if (!isShown(dialog)) openers.set(id, opener instanceof HTMLElement ? opener : null);
  show(dialog);
  setBackgroundInert(true);
  const target = initialFocus(dialog);
  if (target) target.focus();
}

// A control in a folded toolbar is not visible any more; its menu button stands for it.
function returnFocus(opener) {
  const fallback = $('btn-toolbar-more');
  if (opener && opener.isConnected && isFocusable(opener)) opener.focus();
  else if (fallback && isFocusable(fallback)) fallback.focus();
}

export function closeDialog(id) {
  const dialog = $(id);
  if (!dialog || !isShown(dialog)) return;
  hide(dialog);
  const opener = openers.get(id);
  openers.delete(id);
  if (!openDialogs().length) {
    setBackgroundInert(false);
    returnFocus(opener);
  }
}

export function closeAllDialogs() {
  for (const id of openDialogs()) closeDialog(id);
}

// Tab and Shift+Tab go round the open dialog's controls.
function trapTab(ev) {
  const [id] = openDialogs();
  if (!id) return;
  const items = focusablesIn($(id));
  if (!items.length) {
    ev.preventDefault();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  const inside = $(id).contains(document.activeElement);
  if (ev.shiftKey && (document.activeElement === first || !inside)) {
    ev.preventDefault();
    last.focus();
  } else if (!ev.shiftKey && (document.activeElement === last || !inside)) {
    ev.preventDefault();
    first.focus();
  }
}

export function bindDialogs() {
  document.addEventListener('click', (ev) => {
    const closer = ev.target.closest('[data-close]');
    if (closer) closeDialog(closer.getAttribute('data-close'));
  });
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'Tab') trapTab(ev);
  });
}
