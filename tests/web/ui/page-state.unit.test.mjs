// The page's state: what its subscribers are told, the rules it keeps between the selection, the
// drawer and the tasks, and that no other module of the page writes it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { PageState } from '../../../ui/state.js';

const UI_DIR = fileURLToPath(new URL('../../../ui/', import.meta.url));

const task = (id, fields = {}) => ({ id, fileName: `${id}.bin`, status: 'paused', ...fields });
const full = (tasks) => ({ type: 'full', totalSpeedBps: 0, settings: { language: 'ko' }, tasks });
const ids = (tasks) => tasks.map((t) => t.id).join(',');

function started(tasks = [task('a'), task('b'), task('c')]) {
  const state = new PageState(() => null);
  state.takeStreamMessage(full(tasks));
  return state;
}

function listen(state, events) {
  const heard = [];
  for (const event of events) state.subscribe(event, () => heard.push(event));
  return heard;
}

test('subscribers hear of what a stream message changed, not of heartbeats or messages out of step', () => {
  const state = new PageState(() => null);
  const heard = listen(state, ['snapshot', 'selection', 'drawer']);
  assert.equal(state.takeStreamMessage({ type: 'changes', tasks: [task('a')] }).kind, 'out-of-step');
  state.takeStreamMessage({ type: 'heartbeat' });
  state.takeStreamMessage({ type: 'unknown' });
  assert.deepEqual(heard, []);
  state.takeStreamMessage(full([task('a')]));
  state.takeStreamMessage({ type: 'changes', tasks: [task('a', { status: 'running' })] });
  assert.deepEqual(heard, ['snapshot', 'snapshot']);
  assert.equal(state.findTask('a').status, 'running');
  assert.throws(() => state.subscribe('snapshots', () => {}), /no event "snapshots"/);
});

test('a task that goes leaves the selection and closes its drawer before the snapshot is drawn', () => {
  const state = started();
  state.toggleSelection('a');
  state.toggleInSelection('b');
  state.setFilter('completed');
  assert.deepEqual([...state.selection.ids], ['a', 'b'], 'tasks only hidden by the filter stay selected');

  const drawerAtDrawing = [];
  state.subscribe('snapshot', () => drawerAtDrawing.push(state.selectedTaskId));
  const heard = listen(state, ['drawer', 'snapshot']);
  state.takeStreamMessage({ type: 'changes', tasks: [], removed: ['a'] });
  assert.deepEqual([...state.selection.ids], ['b']);
  assert.equal(state.selectedTaskId, null);
  assert.deepEqual(heard, ['drawer', 'snapshot']);
  assert.deepEqual(drawerAtDrawing, [null]);
});

test('the shown tasks follow every snapshot, filter, search, order and language', () => {
  const state = started([task('b', { fileName: 'Beta-10.iso' }), task('a', { fileName: 'alpha.zip', status: 'completed' })]);
  assert.equal(ids(state.shownTasks), 'b,a', "the engine's order");
  state.setSortOrder('name');
  assert.equal(ids(state.shownTasks), 'a,b');
  state.setFilter('completed');
  assert.equal(ids(state.shownTasks), 'a');
  state.takeStreamMessage({ type: 'changes', tasks: [task('b', { fileName: 'Beta-10.iso', status: 'completed' })] });
  assert.equal(ids(state.shownTasks), 'a,b');
  state.setSearch('  BETA ');
  assert.equal(state.searchQuery, 'BETA');
  assert.equal(ids(state.shownTasks), 'b');
  state.setSearch('');
  state.adoptSnapshot({ settings: {}, tasks: [task('z', { status: 'completed' })] });
  assert.equal(ids(state.shownTasks), 'z');
  state.setSortOrder('nonsense');
  assert.equal(state.sortOrder, 'added');
});

test('closing the drawer ends a selection made only by opening it; dropping several keeps its task', () => {
  const state = started();
  state.toggleSelection('a');
  assert.equal(state.selectedTaskId, 'a');
  state.closeDrawer();
  assert.deepEqual([...state.selection.ids], []);

  state.toggleSelection('b');
  state.selectAllShown();
  assert.equal(state.clearMultiSelection(), true);
  assert.deepEqual([...state.selection.ids], ['b']);
  assert.equal(state.selectedTaskId, 'b');
  assert.equal(state.clearMultiSelection(), false, 'one task is no selection of several');

  state.toggleInSelection('b');
  assert.equal(state.selectedTaskId, null, 'a task that leaves the selection takes its drawer along');
  state.toggleDrawer('c');
  state.toggleDrawer('c');
  assert.equal(state.selectedTaskId, null, 'a second request for the same task closes the drawer');
});

test('downloads finished before the page opened never count as new completions; a later one counts once', () => {
  const state = new PageState(() => null);
  assert.deepEqual(state.takeCompletions([task('old', { status: 'completed' }), task('run', { status: 'running' })]), []);
  assert.deepEqual(ids(state.takeCompletions([task('old', { status: 'completed' }), task('run', { status: 'completed' })])), 'run');
  assert.deepEqual(state.takeCompletions([task('run', { status: 'completed' })]), []);
});

test('the stored preferences start the page; unknown ones fall back', () => {
  const stored = (values) => (key) => values[key] ?? null;
  const chosen = new PageState(stored({ zephyn_theme: 'white', zephyn_lang: 'ja', zephyn_sort: 'size' }));
  assert.deepEqual([chosen.theme, chosen.language, chosen.sortOrder], ['white', 'ja', 'size']);
  const odd = new PageState(stored({ zephyn_theme: 'pink', zephyn_sort: 'colour' }));
  assert.deepEqual([odd.theme, odd.language, odd.sortOrder], ['black', 'ko', 'added']);
});

// The patterns look for writes through the shared handle (`state.x = …`, `state.x.y.add(…)`) and
// for the helpers that change a selection or the task store: only state.js may use them.
const WRITE_THROUGH_HANDLE = [
  /\bstate\.[\w$.]+(?:\[[^\]]*\])?\s*(?:[-+*/%]?=(?!=)|\+\+|--)/,
  /\bstate\.[\w$]+\.[\w$.]*?(?:add|delete|clear|set|push|pop|shift|unshift|splice|sort|reverse)\(/,
];
const SELECTION_READERS = new Set(['isSelected', 'selectedShown']);

function importedNames(source, module) {
  const names = [];
  const pattern = new RegExp(`import\\s*\\{([^}]*)\\}\\s*from\\s*'\\./${module.replace('.', '\\.')}'`, 'g');
  for (const match of source.matchAll(pattern)) names.push(...match[1].split(',').map((n) => n.trim()).filter(Boolean));
  return names;
}

test('only state.js writes the page state', () => {
  const faults = [];
  for (const file of readdirSync(UI_DIR).filter((f) => f.endsWith('.js') && f !== 'state.js')) {
    const source = readFileSync(path.join(UI_DIR, file), 'utf8');
    source.split('\n').forEach((line, i) => {
      const code = line.replace(/\/\/.*$/, '');
      if (WRITE_THROUGH_HANDLE.some((pattern) => pattern.test(code))) faults.push(`${file}:${i + 1}: ${line.trim()}`);
    });
    for (const name of importedNames(source, 'selection.js')) {
      if (!SELECTION_READERS.has(name)) faults.push(`${file} imports ${name} from selection.js`);
    }
    for (const name of importedNames(source, 'task-store.js')) faults.push(`${file} imports ${name} from task-store.js`);
  }
  assert.deepEqual(faults, []);
});
