// Acting on many downloads at once: the bar that pauses, resumes or removes the tasks selected
// with Ctrl/Cmd, Shift and Ctrl/Cmd+A (state.js keeps the selection). Everything works on the
// shown tasks as data (state.shownTasks), whichever cards the document holds.
import { $, hide, setTextIfChanged, show } from './dom.js';
import { tFormat } from './i18n.js';
import { selectedShown } from './selection.js';
import { state } from './state.js';

// The bar shows once more than one shown task is selected; a single one has its card's buttons.
const BAR_MINIMUM = 2;
// Requests in flight at once, so a large selection does not queue hundreds at the engine.
const PARALLEL_REQUESTS = 4;

// The engine ignores a pause or resume that does not fit a task's status, so only finished
// tasks are left out: the page's view of a status may be a snapshot behind the user's last click.
const BULK_TARGETS = {
  pause: (t) => t.status !== 'completed',
  resume: (t) => t.status !== 'completed',
  remove: () => true,
};

// The selected shown tasks that an action applies to.
export function bulkTargets(action, sel, shownTasks) {
  const applies = BULK_TARGETS[action];
  return applies ? selectedShown(sel, shownTasks).filter(applies) : [];
}

async function runLimited(items, work) {
  let next = 0;
  const lane = async () => {
    while (next < items.length) await work(items[next++]);
  };
  await Promise.all(Array.from({ length: Math.min(PARALLEL_REQUESTS, items.length) }, lane));
}

export function renderBulkBar() {
  const count = selectedShown(state.selection, state.shownTasks).length;
  if (count >= BAR_MINIMUM) {
    setTextIfChanged($('bulk-count'), tFormat('bulk.selected', { n: count }));
    show($('bulk-bar'));
  } else {
    hide($('bulk-bar'));
  }
}

export function bindBulk({ taskAction }) {
  for (const btn of document.querySelectorAll('[data-bulk]')) {
    btn.addEventListener('click', async () => {
      const action = btn.getAttribute('data-bulk');
      const targets = bulkTargets(action, state.selection, state.shownTasks);
      if (action === 'remove') state.clearSelection();
      await runLimited(targets, (t) => (action === 'remove' ? taskAction(t.id, 'delete', false) : taskAction(t.id, action)));
    });
  }
  $('btn-bulk-clear').addEventListener('click', () => state.clearSelection());
}
