// Dialogs: a dimmed backdrop with a centred card, shown by removing "hidden".
import { $, hide, show } from './dom.js';

export const DIALOG_IDS = ['modal-browser', 'modal-benchmark', 'modal-sniffer', 'modal-batch', 'modal-settings'];

export function openDialog(id) {
  show($(id));
}

export function closeDialog(id) {
  hide($(id));
}

export function closeAllDialogs() {
  for (const id of DIALOG_IDS) closeDialog(id);
}

export function bindDialogs() {
  document.addEventListener('click', (ev) => {
    const closer = ev.target.closest('[data-close]');
    if (closer) closeDialog(closer.getAttribute('data-close'));
  });
}
