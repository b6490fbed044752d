// Which tasks the sidebar filter and the search box let through, and the sidebar's counts.

export const ACTIVE_STATUSES = new Set(['running', 'probing', 'verifying']);
const WAITING_STATUSES = new Set(['paused', 'queued', 'error']);
export const COUNTED_CATEGORIES = ['compressed', 'programs', 'videos', 'music', 'documents'];

export function matchesFilter(task, filter) {
  switch (filter) {
    case 'all':
      return true;
    case 'active':
      return ACTIVE_STATUSES.has(task.status);
    case 'completed':
      return task.status === 'completed';
    case 'paused':
      return WAITING_STATUSES.has(task.status);
    case 'failed':
      return task.status === 'error';
    default: {
      const category = filter.startsWith('cat:') ? filter.slice(4) : filter;
      return task.category === category;
    }
  }
}

export function matchesQuery(task, query) {
  if (!query) return true;
  const needle = query.toLowerCase();
  const sha = (task.checksum && task.checksum.sha256) || '';
  return [task.fileName, task.url, sha].some((text) => (text || '').toLowerCase().includes(needle));
}

export function filterTasks(tasks, filter, query) {
  return tasks.filter((t) => matchesFilter(t, filter) && matchesQuery(t, query));
}

// Counts over all tasks, before filtering; "paused" counts everything neither active nor done,
// failed tasks included.
export function countTasks(tasks) {
  const counts = { all: tasks.length, active: 0, completed: 0, paused: 0, failed: 0 };
  for (const c of COUNTED_CATEGORIES) counts[c] = 0;
  for (const t of tasks) {
    if (ACTIVE_STATUSES.has(t.status)) counts.active++;
    else if (t.status === 'completed') counts.completed++;
    else counts.paused++;
    if (t.status === 'error') counts.failed++;
    if (t.category in counts && COUNTED_CATEGORIES.includes(t.category)) counts[t.category]++;
  }
  return counts;
}
