// The page's copy of the engine's state, kept from the messages of the live stream. A "full"
// message (or a plain snapshot, as the engine's older stream sends) replaces everything; a
// "changes" message carries the global members whole, the tasks that changed (each replaces the
// page's entry for its id), the ids of removed tasks and, when the order changed, every id in
// display order; a "heartbeat" only says the engine is there. The page's one copy lives in
// state.js, which applies each message through these functions.

export function createTaskStore() {
  return { snapshot: null, byId: new Map() };
}

const MESSAGE_KEYS = new Set(['type', 'tasks', 'removed', 'order']);

function globalsOf(msg) {
  const out = {};
  for (const [key, value] of Object.entries(msg)) if (!MESSAGE_KEYS.has(key)) out[key] = value;
  return out;
}

const isTask = (t) => Boolean(t) && typeof t === 'object' && typeof t.id === 'string' && t.id !== '';
const listOf = (value) => (Array.isArray(value) ? value : []);

function applyFull(store, msg) {
  const byId = new Map();
  const tasks = [];
  for (const task of listOf(msg.tasks)) {
    if (!isTask(task) || byId.has(task.id)) continue;
    byId.set(task.id, task);
    tasks.push(task);
  }
  store.byId = byId;
  store.snapshot = { ...globalsOf(msg), tasks };
  return { kind: 'full', changed: tasks, removed: [] };
}

// The display order after a message without "order": tasks keep their places, new ones go to
// the front in the order the message lists them (the engine adds at the front).
function keptOrder(previous, byId, added) {
  const tasks = added.slice();
  for (const old of previous) {
    const task = byId.get(old.id);
    if (task) tasks.push(task);
  }
  return tasks;
}

// "order" is the complete list: a task it leaves out is gone.
function orderedTasks(order, byId) {
  const tasks = [];
  const kept = new Map();
  for (const id of order) {
    const task = byId.get(id);
    if (!task || kept.has(id)) continue;
    kept.set(id, task);
    tasks.push(task);
  }
  return { tasks, byId: kept };
}

function applyChanges(store, msg) {
  const byId = store.byId;
  const changed = [];
  const added = [];
  for (const task of listOf(msg.tasks)) {
    if (!isTask(task)) continue;
    if (!byId.has(task.id)) added.push(task);
    byId.set(task.id, task);
    changed.push(task);
  }
  const removed = [];
  for (const id of listOf(msg.removed)) {
    if (byId.delete(id)) removed.push(id);
  }
  let tasks;
  if (Array.isArray(msg.order)) {
    const ordered = orderedTasks(msg.order, byId);
    for (const id of byId.keys()) if (!ordered.byId.has(id)) removed.push(id);
    store.byId = ordered.byId;
    tasks = ordered.tasks;
  } else {
    tasks = keptOrder(store.snapshot.tasks, byId, added.filter((t) => byId.get(t.id) === t));
  }
  store.snapshot = { ...globalsOf(msg), tasks };
  return { kind: 'changes', changed: changed.filter((t) => store.byId.get(t.id) === t), removed };
}

// Returns what the message did ({ kind, changed, removed }); kind "out-of-step" for changes
// before any full message (the stream should start again); null for a message that is no
// object or of a type the page does not know.
export function applyStreamMessage(store, msg) {
  if (!msg || typeof msg !== 'object' || Array.isArray(msg)) return null;
  if (msg.type === 'heartbeat') return { kind: 'heartbeat', changed: [], removed: [] };
  if (msg.type === undefined || msg.type === 'full') return applyFull(store, msg);
  if (msg.type === 'changes') return store.snapshot ? applyChanges(store, msg) : { kind: 'out-of-step', changed: [], removed: [] };
  return null;
}

// Takes a snapshot that did not come from the stream (a test's, the engine's older form drawn
// again): the caller's object stays the held one, since settings saves write into it.
export function adoptSnapshot(store, snapshot) {
  if (store.snapshot === snapshot) return;
  if (!Array.isArray(snapshot.tasks)) snapshot.tasks = [];
  const byId = new Map();
  for (const task of snapshot.tasks) if (isTask(task) && !byId.has(task.id)) byId.set(task.id, task);
  store.byId = byId;
  store.snapshot = snapshot;
}
