// The page's one state record. Everything shown comes from the engine's snapshots; the page
// itself keeps only its display preferences.
import { createSelection } from './selection.js';
import { normalizeSortOrder } from './sorting.js';
import { createTaskStore } from './task-store.js';

function readStorage(key) {
  try {
    return globalThis.localStorage ? globalThis.localStorage.getItem(key) : null;
  } catch {
    return null;
  }
}

export function writeStorage(key, value) {
  try {
    if (globalThis.localStorage) globalThis.localStorage.setItem(key, value);
  } catch {
    // A full or disabled storage only costs the first paint; the engine's settings restore it.
  }
}

export const THEME_KEY = 'zephyn_theme';
export const LANG_KEY = 'zephyn_lang';
export const SORT_KEY = 'zephyn_sort';
export const DEFAULT_THREADS = 16;

export const state = {
  snapshot: null,
  activeFilter: 'all',
  searchQuery: '',
  selectedTaskId: null,
  knownCompletedIds: new Set(),
  initialLoadDone: false,
  sniffedLinks: [],
  sniffFilter: 'all',
  theme: readStorage(THEME_KEY) === 'white' ? 'white' : 'black',
  language: readStorage(LANG_KEY) || 'ko',
  recommendedThreads: DEFAULT_THREADS,
  hardwareInitialized: false,
  // Later additions: the list's order, its multi-selection (by task id), the tasks drawn last in
  // their shown order, and whether the live stream is up.
  sortOrder: normalizeSortOrder(readStorage(SORT_KEY)),
  selection: createSelection(),
  shownTasks: [],
  engineReachable: true,
  // The tasks by id, kept from the stream's messages; `snapshot` is its current state.
  store: createTaskStore(),
};

export function heldSettings() {
  return (state.snapshot && state.snapshot.settings) || null;
}

export function findTask(id) {
  return (state.snapshot && state.store.byId.get(id)) || null;
}
