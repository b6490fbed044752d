// The drawer's task in full. The change stream carries tasks without their logs and speed history
// (and finished ones without segments); the drawer asks "/api/tasks/item" for them: when it opens,
// every 500 ms while the task is active, and once more when it stops being active. A task whose
// stream entry already carries its logs (the engine's plain snapshot stream) needs no request.
import { api } from './api.js';
import { ACTIVE_STATUSES } from './filter.js';

const POLL_MS = 500;
const DETAIL_KEYS = ['logs', 'speedHistory', 'segments'];

let watchedId = null;
let details = null;
let timer = null;
let inFlight = false;
let again = false;
let wasActive = false;
let onArrived = () => {};
let canAsk = () => true;

// `arrived` redraws the drawer; `reachable` tells whether the engine can be asked now.
export function bindTaskDetails({ arrived, reachable }) {
  onArrived = arrived;
  canAsk = reachable;
}

function stopPolling() {
  clearInterval(timer);
  timer = null;
}

async function ask() {
  const id = watchedId;
  if (!id || !canAsk()) return;
  if (inFlight) {
    again = true;
    return;
  }
  inFlight = true;
  try {
    const reply = await api.taskItem(id);
    if (id === watchedId && reply.ok && reply.data && typeof reply.data === 'object') {
      const got = {};
      for (const key of DETAIL_KEYS) if (Array.isArray(reply.data[key])) got[key] = reply.data[key];
      details = got;
      onArrived();
    }
  } catch {
    // The stream notices a lost engine; the drawer keeps what it has.
  } finally {
    inFlight = false;
    if (again) {
      again = false;
      ask();
    }
  }
}

const carriesDetails = (task) => Array.isArray(task.logs);

// Follows the drawer: the task it shows (null when closed) as the stream has it now.
export function followDrawerTask(id, task) {
  if (id !== watchedId) {
    stopPolling();
    watchedId = id;
    details = null;
    wasActive = false;
    if (id && task && !carriesDetails(task)) ask();
  }
  if (!id || !task || carriesDetails(task)) {
    stopPolling();
    return;
  }
  const active = ACTIVE_STATUSES.has(task.status);
  if (active && !timer) timer = setInterval(ask, POLL_MS);
  if (!active) {
    stopPolling();
    if (wasActive) ask();
  }
  wasActive = active;
}

// The task as the drawer shows it: the stream's entry, with what the item request brought for
// the members the stream leaves out.
export function withDetails(task) {
  if (!details || !task || task.id !== watchedId) return task;
  const out = { ...task };
  for (const key of DETAIL_KEYS) if (!(key in task) && details[key]) out[key] = details[key];
  return out;
}
