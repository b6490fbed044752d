// Acting on many downloads at once: the selection made with Ctrl/Cmd, Shift and Ctrl/Cmd+A, and
// the bar that pauses, resumes or removes the selected ones. Everything works on the shown
// tasks as data (state.shownTasks), whichever cards the document holds.
import { $, hide, setTextIfChanged, show } from './dom.js';
import { tFormat } from './i18n.js';
import { markSelectedCard } from './list.js';
import { clearSelection, selectAll, selectedShown, selectRange } from './selection.js';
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

function refresh() {
  markSelectedCard();
  renderBulkBar();
}

export function selectRangeTo(id) {
  selectRange(state.selection, state.shownTasks.map((t) => t.id), id);
  refresh();
}

export function selectAllShown() {
  selectAll(state.selection, state.shownTasks.map((t) => t.id));
  refresh();
}

// Returns whether there was a selection of several tasks to drop.
export function clearMultiSelection() {
  if (state.selection.ids.size < BAR_MINIMUM) return false;
  clearSelection(state.selection);
  if (state.selectedTaskId) state.selection.ids.add(state.selectedTaskId);
  refresh();
  return true;
}

export function bindBulk({ taskAction }) {
  for (const btn of document.querySelectorAll('[data-bulk]')) {
    btn.addEventListener('click', async () => {
      const action = btn.getAttribute('data-bulk');
      const targets = bulkTargets(action, state.selection, state.shownTasks);
      if (action === 'remove') {
        clearSelection(state.selection);
        refresh();
      }
      await runLimited(targets, (t) => (action === 'remove' ? taskAction(t.id, 'delete', false) : taskAction(t.id, action)));
    });
  }
  $('btn-bulk-clear').addEventListener('click', () => {
    clearSelection(state.selection);
    refresh();
  });
}
