// Keys on the window: the browser's own shortcuts swallowed, search, select all, Escape; and keys
// on a focused task card.
import { isTextField } from './contextmenu.js';

const SWALLOWED_KEYS = new Set(['F12', 'F5']);

// `on` supplies: focusSearch, selectAll, escape.
export function bindWindowKeys(on) {
  window.addEventListener('keydown', (ev) => {
    const key = ev.key.length === 1 ? ev.key.toLowerCase() : ev.key;
    const mod = ev.ctrlKey || ev.metaKey;
    if (SWALLOWED_KEYS.has(key) || (mod && ev.shiftKey && ['i', 'j', 'c'].includes(key)) || (mod && !ev.shiftKey && ['u', 'p', 'r'].includes(key))) {
      ev.preventDefault();
      return;
    }
    if (mod && key === 'f') {
      ev.preventDefault();
      on.focusSearch();
      return;
    }
    // In a field, select all is the field's own.
    if (mod && !ev.shiftKey && key === 'a' && !isTextField(ev.target) && ev.target.tagName !== 'TEXTAREA') {
      if (on.selectAll()) ev.preventDefault();
      return;
    }
    if (key === 'Escape') on.escape(ev);
  });
}

const WALK = { ArrowDown: 1, ArrowUp: -1, Home: 'first', End: 'last' };

// `on` supplies: toggleRun(id), details(id), and focusTask(id, step), which walks the shown
// tasks as data, so it does not depend on which cards the document holds.
export function onCardKey(ev, id, on) {
  if (ev.key === ' ' || ev.key === 'Spacebar') {
    ev.preventDefault();
    on.toggleRun(id);
  } else if (ev.key === 'Enter') {
    ev.preventDefault();
    on.details(id);
  } else if (ev.key in WALK && on.focusTask(id, WALK[ev.key])) {
    ev.preventDefault();
  }
}
