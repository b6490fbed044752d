// The page's state and its one writer. The engine's part (the snapshot, kept from the live
// stream's messages) and the page's own part (the list's filter, search and order, the
// selection, the drawer's task, theme and language, whether the engine answers, the page scan's
// links) change only through the actions below; other modules read the getters. Each action
// announces what it changed, and views subscribe to those events and redraw from what they read.
//
// Events (app.js wires the views to them):
//   snapshot        the engine's state was taken: a stream message, or a snapshot handed in
//   view            the list's filter, search or order
//   selection       the multi-selection or the drawer's task (a card shows both)
//   drawer          the drawer's task: opened, closed or another one
//   theme, language a preference was applied; also unchanged, since that is how start-up paints it
//   connection      the engine was lost or answers again
//   recommendation  the recommended connection count
//   links           the page scan's links, their category chip, or all their checks at once
//   link-checks     one link's check
//
// Bookkeeping that no view draws from changes without an event: the completions already seen,
// whether the first hardware record has set the slider, and the held settings between snapshots.
import { filterTasks } from './filter.js';
import { clearSelection, createSelection, pruneSelection, selectAll, selectOnly, selectRange, toggleSelected } from './selection.js';
import { normalizeSortOrder, sortTasks } from './sorting.js';
import { adoptSnapshot, applyStreamMessage, createTaskStore } from './task-store.js';

export const THEME_KEY = 'zephyn_theme';
export const LANG_KEY = 'zephyn_lang';
export const SORT_KEY = 'zephyn_sort';
export const DEFAULT_THREADS = 16;

const STATE_EVENTS = ['snapshot', 'view', 'selection', 'drawer', 'theme', 'language', 'connection', 'recommendation', 'links', 'link-checks'];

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

const idsOf = (tasks) => tasks.map((t) => t.id);
// A selection of several tasks is one the bulk bar acts on.
const SEVERAL = 2;

export class PageState {
  #engine = createTaskStore();
  #views = new Map(STATE_EVENTS.map((event) => [event, new Set()]));

  #activeFilter = 'all';
  #searchQuery = '';
  #sortOrder;
  // Worked out when first read after a change of the tasks, filter, search, order or language.
  #shownTasks = null;

  #selection = createSelection();
  #selectedTaskId = null;

  #theme;
  #language;
  #engineReachable = true;
  #recommendedThreads = DEFAULT_THREADS;
  #hardwareInitialized = false;

  #knownCompletedIds = new Set();
  #initialLoadDone = false;

  #sniffedLinks = [];
  #sniffFilter = 'all';

  // `stored` reads the browser's local storage: the last theme, language and order.
  constructor(stored = readStorage) {
    this.#theme = stored(THEME_KEY) === 'white' ? 'white' : 'black';
    this.#language = stored(LANG_KEY) || 'ko';
    this.#sortOrder = normalizeSortOrder(stored(SORT_KEY));
  }

  // Returns the way to stop listening.
  subscribe(event, view) {
    const views = this.#views.get(event);
    if (!views) throw new Error(`the page's state has no event "${event}"`);
    views.add(view);
    return () => views.delete(view);
  }

  #announce(event) {
    for (const view of this.#views.get(event)) view();
  }

  // The engine's state.

  get snapshot() {
    return this.#engine.snapshot;
  }

  findTask(id) {
    return (this.#engine.snapshot && this.#engine.byId.get(id)) || null;
  }

  heldSettings() {
    return (this.#engine.snapshot && this.#engine.snapshot.settings) || null;
  }

  // Takes one message of the live stream; returns what it did (see task-store.js).
  takeStreamMessage(msg) {
    const result = applyStreamMessage(this.#engine, msg);
    if (result && (result.kind === 'full' || result.kind === 'changes')) this.#tasksTaken();
    return result;
  }

  // A snapshot that did not come from the stream (a test's).
  adoptSnapshot(snapshot) {
    adoptSnapshot(this.#engine, snapshot);
    this.#tasksTaken();
  }

  // Tasks only hidden by a filter stay selected; a task that is gone leaves the selection and
  // closes its drawer before the snapshot is drawn.
  #tasksTaken() {
    this.#shownTasks = null;
    if (this.#selection.ids.size) pruneSelection(this.#selection, this.#engine.byId);
    if (this.#selectedTaskId && !this.#engine.byId.has(this.#selectedTaskId)) this.closeDrawer();
    this.#announce('snapshot');
  }

  // A choice made on the page goes into the held settings at once: drawing the held snapshot
  // again must not switch straight back to the value it carried.
  noteSetting(key, value) {
    const settings = this.heldSettings();
    if (settings) settings[key] = value;
  }

  // The record the engine kept after a save.
  replaceSettings(settings) {
    if (this.#engine.snapshot) this.#engine.snapshot.settings = settings;
  }

  // The tasks seen completed for the first time. Those of the first snapshot only become known:
  // downloads that finished before the page opened never chime.
  takeCompletions(tasks) {
    const fresh = [];
    for (const task of tasks) {
      if (task.status !== 'completed' || this.#knownCompletedIds.has(task.id)) continue;
      this.#knownCompletedIds.add(task.id);
      if (this.#initialLoadDone) fresh.push(task);
    }
    this.#initialLoadDone = true;
    return fresh;
  }

  // The list's view.

  get activeFilter() {
    return this.#activeFilter;
  }

  get searchQuery() {
    return this.#searchQuery;
  }

  get sortOrder() {
    return this.#sortOrder;
  }

  // The tasks the list shows, in its order; range selection, select-all and the keyboard walk
  // this, not the cards in the document.
  get shownTasks() {
    if (!this.#shownTasks) {
      const snapshot = this.#engine.snapshot;
      const tasks = snapshot && Array.isArray(snapshot.tasks) ? snapshot.tasks : [];
      this.#shownTasks = sortTasks(filterTasks(tasks, this.#activeFilter, this.#searchQuery), this.#sortOrder, this.#language);
    }
    return this.#shownTasks;
  }

  setFilter(filter) {
    this.#activeFilter = filter;
    this.#viewChanged();
  }

  setSearch(text) {
    this.#searchQuery = String(text).trim();
    this.#viewChanged();
  }

  setSortOrder(order) {
    this.#sortOrder = normalizeSortOrder(order);
    this.#viewChanged();
  }

  #viewChanged() {
    this.#shownTasks = null;
    this.#announce('view');
  }

  // The selection and the drawer. The selection is read with selection.js's readers.

  get selection() {
    return this.#selection;
  }

  get selectedTaskId() {
    return this.#selectedTaskId;
  }

  // A plain click: the task alone becomes the selection and opens its drawer; on the drawer's
  // own task, the selection and the drawer go.
  toggleSelection(id) {
    if (this.#selectedTaskId === id) {
      clearSelection(this.#selection);
      this.closeDrawer();
    } else {
      selectOnly(this.#selection, id);
      this.openDrawer(id);
    }
  }

  // Ctrl/Cmd+click: the task joins or leaves the selection; leaving it closes its drawer.
  toggleInSelection(id) {
    toggleSelected(this.#selection, id);
    if (this.#selectedTaskId === id && !this.#selection.ids.has(id)) this.closeDrawer();
    else this.#announce('selection');
  }

  selectRangeTo(id) {
    selectRange(this.#selection, idsOf(this.shownTasks), id);
    this.#announce('selection');
  }

  selectAllShown() {
    selectAll(this.#selection, idsOf(this.shownTasks));
    this.#announce('selection');
  }

  clearSelection() {
    clearSelection(this.#selection);
    this.#announce('selection');
  }

  // Drops a selection of several tasks, keeping the drawer's; returns whether there was one.
  clearMultiSelection() {
    if (this.#selection.ids.size < SEVERAL) return false;
    clearSelection(this.#selection);
    if (this.#selectedTaskId) this.#selection.ids.add(this.#selectedTaskId);
    this.#announce('selection');
    return true;
  }

  openDrawer(id) {
    this.#selectedTaskId = id;
    this.#announce('drawer');
    this.#announce('selection');
  }

  // A second request for the task already shown closes the drawer.
  toggleDrawer(id) {
    if (this.#selectedTaskId === id) this.closeDrawer();
    else this.openDrawer(id);
  }

  // A selection made only by opening the drawer ends with it.
  closeDrawer() {
    const id = this.#selectedTaskId;
    this.#selectedTaskId = null;
    const sel = this.#selection;
    if (id && sel.ids.size === 1 && sel.ids.has(id)) clearSelection(sel);
    this.#announce('drawer');
    this.#announce('selection');
  }

  // Preferences: prefs.js turns a choice into one of the known values.

  get theme() {
    return this.#theme;
  }

  get language() {
    return this.#language;
  }

  setTheme(theme) {
    this.#theme = theme;
    this.#announce('theme');
  }

  // Names sort by the language's collation.
  setLanguage(language) {
    this.#language = language;
    this.#shownTasks = null;
    this.#announce('language');
  }

  // The engine.

  get engineReachable() {
    return this.#engineReachable;
  }

  // Told on every message and every failure: announced only when it changes.
  setEngineReachable(reachable) {
    if (this.#engineReachable === reachable) return;
    this.#engineReachable = reachable;
    this.#announce('connection');
  }

  get recommendedThreads() {
    return this.#recommendedThreads;
  }

  get hardwareInitialized() {
    return this.#hardwareInitialized;
  }

  // Told with every snapshot's hardware record: announced only when it changes.
  setRecommendedThreads(count) {
    if (this.#recommendedThreads === count) return;
    this.#recommendedThreads = count;
    this.#announce('recommendation');
  }

  markHardwareInitialized() {
    this.#hardwareInitialized = true;
  }

  // The page scan.

  get sniffedLinks() {
    return this.#sniffedLinks;
  }

  get sniffFilter() {
    return this.#sniffFilter;
  }

  // A scan's links start checked.
  setSniffedLinks(links) {
    this.#sniffedLinks = links.map((link) => ({ ...link, checked: true }));
    this.#announce('links');
  }

  setSniffFilter(chip) {
    this.#sniffFilter = chip;
    this.#announce('links');
  }

  setAllLinksChecked(checked) {
    for (const link of this.#sniffedLinks) link.checked = checked;
    this.#announce('links');
  }

  // `link` is one of `sniffedLinks`.
  setLinkChecked(link, checked) {
    link.checked = checked;
    this.#announce('link-checks');
  }
}

export const state = new PageState();
