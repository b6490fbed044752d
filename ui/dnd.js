// A link or a text holding an address, dropped anywhere on the page, goes into the composer and
// is probed, as a paste is.
import { $, hide, show } from './dom.js';

const ADDRESS = /\bhttps?:\/\/[^\s<>"']+/i;

// The first web address in the dropped data: a link list first (lines starting with "#" are
// comments there), then plain text.
export function droppedAddress(uriList, text) {
  for (const line of (uriList || '').split(/\r?\n/)) {
    const entry = line.trim();
    if (!entry || entry.startsWith('#')) continue;
    const m = ADDRESS.exec(entry);
    if (m) return m[0];
  }
  const m = ADDRESS.exec(text || '');
  return m ? m[0] : '';
}

const carriesText = (dt) => Boolean(dt) && [...dt.types].some((t) => t === 'text/uri-list' || t === 'text/plain');

// Fields other than the composer's address keep the browser's own drop (text goes in at the caret).
function isOtherField(node) {
  const field = node && node.closest ? node.closest('input, textarea') : null;
  return Boolean(field) && field.id !== 'url-input';
}

export function bindLinkDrop(onAddress) {
  let inside = 0;
  let draggingFromPage = false;
  const overlay = $('drop-overlay');
  const leave = () => {
    inside = 0;
    hide(overlay);
  };
  // Dragging the page's own elements (the bookmarklet) is not a drop of a new link.
  document.addEventListener('dragstart', () => { draggingFromPage = true; });
  document.addEventListener('dragend', () => { draggingFromPage = false; leave(); });
  document.addEventListener('dragenter', (ev) => {
    if (draggingFromPage || !carriesText(ev.dataTransfer) || isOtherField(ev.target)) return;
    inside++;
    show(overlay);
  });
  document.addEventListener('dragleave', () => {
    inside = Math.max(0, inside - 1);
    if (!inside) hide(overlay);
  });
  document.addEventListener('dragover', (ev) => {
    if (draggingFromPage || !carriesText(ev.dataTransfer) || isOtherField(ev.target)) return;
    ev.preventDefault();
    ev.dataTransfer.dropEffect = 'copy';
  });
  document.addEventListener('drop', (ev) => {
    leave();
    if (draggingFromPage || !carriesText(ev.dataTransfer) || isOtherField(ev.target)) return;
    ev.preventDefault();
    const address = droppedAddress(ev.dataTransfer.getData('text/uri-list'), ev.dataTransfer.getData('text/plain'));
    if (address) onAddress(address);
  });
}
