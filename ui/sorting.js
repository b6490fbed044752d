// The order of the downloads list. Sorting works on the task array, so it does not matter which
// cards exist in the document.

export const SORT_ORDERS = ['added', 'name', 'size', 'progress', 'speed'];
export const DEFAULT_SORT = 'added';

export function normalizeSortOrder(order) {
  return SORT_ORDERS.includes(order) ? order : DEFAULT_SORT;
}

const collators = new Map();
function collatorFor(lang) {
  let c = collators.get(lang);
  if (!c) {
    c = new Intl.Collator(lang, { numeric: true, sensitivity: 'base' });
    collators.set(lang, c);
  }
  return c;
}

const number = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// Largest first; a size nobody told (-1) or not yet probed (0) goes last.
const DESCENDING = {
  size: (t) => (number(t.totalSize) > 0 ? number(t.totalSize) : -1),
  progress: (t) => number(t.progress),
  speed: (t) => number(t.speedBps),
};

// A new array in the chosen order. "added" is the engine's order (newest first); the others
// break ties by that order, so equal tasks keep their places between snapshots.
export function sortTasks(tasks, order, lang = 'ko') {
  const chosen = normalizeSortOrder(order);
  if (chosen === 'added') return tasks.slice();
  const indexed = tasks.map((task, index) => ({ task, index }));
  let compare;
  if (chosen === 'name') {
    const collator = collatorFor(lang);
    compare = (a, b) => collator.compare(a.task.fileName || '', b.task.fileName || '') || a.index - b.index;
  } else {
    const key = DESCENDING[chosen];
    compare = (a, b) => key(b.task) - key(a.task) || a.index - b.index;
  }
  indexed.sort(compare);
  return indexed.map((entry) => entry.task);
}
