// Narrow windows: the sidebar slides in over the page from a toolbar button, and the toolbar's
// right half folds into a menu behind another. Wide windows show both as before.
import { $ } from './dom.js';

export const NARROW_QUERY = '(max-width: 860px)';

const root = () => document.documentElement;
export const isNarrow = () => window.matchMedia(NARROW_QUERY).matches;

function setSidebarOpen(open) {
  root().classList.toggle('sidebar-open', open);
  $('btn-sidebar-toggle').setAttribute('aria-expanded', String(open));
}

function setToolbarOpen(open) {
  root().classList.toggle('toolbar-open', open);
  $('btn-toolbar-more').setAttribute('aria-expanded', String(open));
  if (open) {
    const first = $('toolbar-actions').querySelector('button:not(:disabled), select:not(:disabled)');
    if (first) first.focus();
  }
}

// Closes whatever is unfolded; true when something was.
export function closeFoldouts() {
  const open = root().classList.contains('sidebar-open') || root().classList.contains('toolbar-open');
  if (root().classList.contains('toolbar-open')) {
    setToolbarOpen(false);
    $('btn-toolbar-more').focus();
  }
  if (root().classList.contains('sidebar-open')) {
    setSidebarOpen(false);
    $('btn-sidebar-toggle').focus();
  }
  return open;
}

export function bindLayout() {
  $('btn-sidebar-toggle').addEventListener('click', () => {
    setToolbarOpen(false);
    setSidebarOpen(!root().classList.contains('sidebar-open'));
  });
  $('btn-toolbar-more').addEventListener('click', () => {
    setSidebarOpen(false);
    setToolbarOpen(!root().classList.contains('toolbar-open'));
  });
  document.addEventListener('click', (ev) => {
    const t = ev.target;
    if (root().classList.contains('sidebar-open')) {
      // A chosen filter is the end of the visit; a click beside the panel closes it too.
      const inPanel = t.closest('#app-sidebar');
      if ((!inPanel && !t.closest('#btn-sidebar-toggle')) || t.closest('[data-filter]')) setSidebarOpen(false);
    }
    if (root().classList.contains('toolbar-open')) {
      const onToggle = t.closest('#btn-toolbar-more');
      const onButton = t.closest('#toolbar-actions button');
      if (!onToggle && (onButton || !t.closest('#toolbar-actions'))) {
        setToolbarOpen(false);
        // The chosen button folds away with the menu; unless it opened a dialog, focus goes back.
        if ($('toolbar-actions').contains(document.activeElement)) $('btn-toolbar-more').focus();
      }
    }
  });
  window.matchMedia(NARROW_QUERY).addEventListener('change', (ev) => {
    if (!ev.matches) {
      setSidebarOpen(false);
      setToolbarOpen(false);
    }
  });
}
