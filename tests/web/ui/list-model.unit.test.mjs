// The list's data side, without a document: sorting, the multi-selection while snapshots change
// the tasks underneath, what a bulk action and the page scan act on, the window title, dropped
// addresses and batch lines.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sortTasks, normalizeSortOrder } from '../../../ui/sorting.js';
import {
  clearSelection, createSelection, pruneSelection, selectAll, selectedShown, selectOnly, selectRange, toggleSelected,
} from '../../../ui/selection.js';
import { bulkTargets } from '../../../ui/bulk.js';
import { linksToAdd } from '../../../ui/sniffer.js';
import { overallProgress, titleFor } from '../../../ui/notify.js';
import { droppedAddress } from '../../../ui/dnd.js';
import { uniqueBatchLines } from '../../../ui/batch.js';
import { filterTasks } from '../../../ui/filter.js';

const task = (id, fields = {}) => ({ id, fileName: `${id}.bin`, status: 'paused', totalSize: 100, downloaded: 0, progress: 0, speedBps: 0, ...fields });
const ids = (list) => list.map((t) => t.id).join(',');

// Engine order: newest first.
const tasks = [
  task('e', { fileName: 'file10.zip', totalSize: 500, progress: 10, speedBps: 300, status: 'running' }),
  task('d', { fileName: 'File2.zip', totalSize: -1, progress: 80, speedBps: 0 }),
  task('c', { fileName: 'alpha.iso', totalSize: 500, progress: 10, speedBps: 900, status: 'running' }),
  task('b', { fileName: 'beta.pdf', totalSize: 0, progress: 100, status: 'completed' }),
  task('a', { fileName: 'Alpha.iso', totalSize: 2000, progress: 50, speedBps: 300, status: 'running' }),
];

test('sort orders: added keeps the engine order, names ascend, sizes, progress and speeds descend', () => {
  const cases = [
    ['added', 'e,d,c,b,a'],
    // Case and accents aside, numbers inside names count as numbers; ties keep the engine order.
    ['name', 'c,a,b,d,e'],
    // Sizes nobody told (-1) and not yet probed (0) go last.
    ['size', 'a,e,c,d,b'],
    ['progress', 'b,d,a,e,c'],
    ['speed', 'c,e,a,d,b'],
    ['nonsense', 'e,d,c,b,a'],
  ];
  for (const [order, want] of cases) assert.equal(ids(sortTasks(tasks, order, 'en')), want, order);
  assert.equal(normalizeSortOrder('speed'), 'speed');
  assert.equal(normalizeSortOrder(null), 'added');
  // The input is never reordered in place.
  assert.equal(ids(tasks), 'e,d,c,b,a');
});

test('a sort follows the tasks as they change between snapshots', () => {
  const first = sortTasks(tasks, 'speed');
  assert.equal(ids(first), 'c,e,a,d,b');
  const next = tasks.map((t) => (t.id === 'a' ? { ...t, speedBps: 5000 } : t.id === 'c' ? { ...t, speedBps: 0, status: 'paused' } : t));
  next.unshift(task('f', { speedBps: 400, status: 'running' }));
  assert.equal(ids(sortTasks(next, 'speed')), 'a,f,e,d,c,b');
});

test('selection: toggle, only, range from the anchor in the shown order, all shown', () => {
  const sel = createSelection();
  const shown = ['e', 'd', 'c', 'b', 'a'];
  toggleSelected(sel, 'd');
  toggleSelected(sel, 'b');
  assert.deepEqual([...sel.ids].sort(), ['b', 'd']);
  toggleSelected(sel, 'd');
  assert.deepEqual([...sel.ids], ['b']);

  selectOnly(sel, 'd');
  selectRange(sel, shown, 'a');
  assert.deepEqual([...sel.ids].sort(), ['a', 'b', 'c', 'd']);
  // The anchor stays: a second Shift+click measures from the same card.
  selectRange(sel, shown, 'e');
  assert.deepEqual([...sel.ids].sort(), ['d', 'e']);

  selectAll(sel, shown);
  assert.equal(sel.ids.size, 5);
  clearSelection(sel);
  assert.equal(sel.ids.size, 0);
  // Without an anchor a range is the clicked card alone, and it becomes the anchor.
  selectRange(sel, shown, 'c');
  assert.deepEqual([...sel.ids], ['c']);
  selectRange(sel, shown, 'a');
  assert.deepEqual([...sel.ids].sort(), ['a', 'b', 'c']);
});

test('selection survives snapshots: removed tasks drop out, a range takes the order of the moment', () => {
  const sel = createSelection();
  selectAll(sel, ['e', 'd', 'c']);
  selectOnly(sel, 'c');
  toggleSelected(sel, 'a');
  // The engine removed "a" and added "f" at the front.
  pruneSelection(sel, ['f', 'e', 'd', 'c', 'b']);
  assert.deepEqual([...sel.ids], ['c']);
  assert.equal(sel.anchor, null);

  // Sorted by speed the shown order differs from the engine's; the range follows what is shown.
  selectOnly(sel, 'c');
  const bySpeed = sortTasks(tasks, 'speed').map((t) => t.id);
  selectRange(sel, bySpeed, 'a');
  assert.deepEqual([...sel.ids].sort(), ['a', 'c', 'e']);
});

test('a selection hidden by a filter stays, and bulk actions reach only the shown and fitting ones', () => {
  const sel = createSelection();
  selectAll(sel, tasks.map((t) => t.id));
  const running = filterTasks(tasks, 'active', '');
  assert.equal(ids(selectedShown(sel, running)), 'e,c,a');
  const withQueued = [...tasks, task('q', { status: 'queued' }), task('x', { status: 'error' })];
  selectAll(sel, withQueued.map((t) => t.id));
  // Finished tasks are left out; the engine ignores the rest where they do not fit.
  assert.equal(ids(bulkTargets('pause', sel, withQueued)), 'e,d,c,a,q,x');
  assert.equal(ids(bulkTargets('resume', sel, withQueued)), 'e,d,c,a,q,x');
  assert.equal(ids(bulkTargets('remove', sel, withQueued)), 'e,d,c,b,a,q,x');
  assert.equal(ids(bulkTargets('explode', sel, withQueued)), '');
  // Searching narrows what the bar acts on without forgetting the rest.
  const searched = filterTasks(withQueued, 'all', 'alpha');
  assert.equal(ids(bulkTargets('remove', sel, searched)), 'c,a');
  assert.equal(sel.ids.size, 7);
});

test('the page scan adds the checked links that the chip shows, each address once', () => {
  const links = [
    { url: 'http://h/a.zip', category: 'compressed', checked: true },
    { url: 'http://h/b.mp4', category: 'videos', checked: true },
    { url: 'http://h/c.mp4', category: 'videos', checked: false },
    { url: 'http://h/b.mp4', category: 'videos', checked: true },
  ];
  assert.deepEqual(linksToAdd(links, 'videos'), ['http://h/b.mp4']);
  assert.deepEqual(linksToAdd(links, 'all'), ['http://h/a.zip', 'http://h/b.mp4']);
  assert.deepEqual(linksToAdd(links, 'documents'), []);
});

test('the window title carries the running downloads\' whole percentage', () => {
  const cases = [
    [[], 'Zephyn', null],
    [[task('a', { status: 'completed', totalSize: 100, downloaded: 100 })], 'Zephyn', null],
    [[task('a', { status: 'running', totalSize: 1000, downloaded: 425 })], '42% · Zephyn', 42],
    // Sizes are weighted by bytes; unknown sizes and paused tasks do not count.
    [[task('a', { status: 'running', totalSize: 300, downloaded: 300 }), task('b', { status: 'probing', totalSize: 700, downloaded: 0 }),
      task('c', { status: 'running', totalSize: -1, downloaded: 999 }), task('d', { status: 'paused', totalSize: 100, downloaded: 0 })], '30% · Zephyn', 30],
    [[task('a', { status: 'running', totalSize: -1, downloaded: 5 })], 'Zephyn', null],
    // Never 100 % before the last byte.
    [[task('a', { status: 'verifying', totalSize: 1000, downloaded: 999 })], '99% · Zephyn', 99],
  ];
  for (const [list, title, progress] of cases) {
    assert.equal(titleFor(list), title);
    assert.equal(overallProgress(list), progress);
  }
});

test('a dropped link or text gives its first web address', () => {
  const cases = [
    ['http://h/a.zip\r\n', '', 'http://h/a.zip'],
    ['# comment\nhttps://h/b.iso', 'ignored', 'https://h/b.iso'],
    ['', 'get it at https://h/c.tar.gz now', 'https://h/c.tar.gz'],
    ['', 'javascript:alert(1)', ''],
    ['file:///etc/passwd', 'no address', ''],
    [undefined, undefined, ''],
  ];
  for (const [uriList, text, want] of cases) assert.equal(droppedAddress(uriList, text), want);
});

test('batch lines are trimmed, blank ones dropped and each address sent once', () => {
  assert.deepEqual(uniqueBatchLines(' a \r\nb\n\na\n b '), ['a', 'b']);
});
