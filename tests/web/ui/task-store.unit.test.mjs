// The page's copy of the tasks, kept from the change stream's messages: full, changes (replaced
// tasks, removed ids, order), heartbeats, the engine's plain snapshots, and messages out of step.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { adoptSnapshot, applyStreamMessage, createTaskStore } from '../../../ui/task-store.js';

const task = (id, fields = {}) => ({ id, fileName: `${id}.bin`, status: 'paused', downloaded: 0, ...fields });
const ids = (store) => store.snapshot.tasks.map((t) => t.id).join(',');
const globals = { totalSpeedBps: 0, activeWorkersCount: 0, settings: { language: 'ko' } };

function started(tasks = [task('c'), task('b'), task('a')]) {
  const store = createTaskStore();
  applyStreamMessage(store, { type: 'full', ...globals, tasks });
  return store;
}

test('a full message replaces everything, and a plain snapshot (no type) counts as one', () => {
  const store = started();
  assert.equal(ids(store), 'c,b,a');
  assert.equal(store.snapshot.type, undefined, 'the message type is not a snapshot member');
  assert.deepEqual(store.snapshot.settings, { language: 'ko' });

  const result = applyStreamMessage(store, { ...globals, totalSpeedBps: 9, tasks: [task('x'), task('x'), { id: '' }, null, task('b')] });
  assert.equal(result.kind, 'full');
  assert.equal(ids(store), 'x,b', 'entries without an id and repeated ids are left out');
  assert.equal(store.snapshot.totalSpeedBps, 9);
  assert.deepEqual([...store.byId.keys()], ['x', 'b']);
});

test('changes replace the tasks they carry, drop removed ones and follow the order when given', () => {
  const cases = [
    {
      name: 'a replaced task keeps its place; untouched ones are the same objects',
      msg: { tasks: [task('b', { downloaded: 50 })], removed: [] },
      want: 'c,b,a', changed: 'b', removed: '',
    },
    {
      name: 'removed ids go',
      msg: { tasks: [], removed: ['a', 'nope'] },
      want: 'c,b', changed: '', removed: 'a',
    },
    {
      name: 'without an order, a new task goes to the front',
      msg: { tasks: [task('d')], removed: [] },
      want: 'd,c,b,a', changed: 'd', removed: '',
    },
    {
      name: 'the order is followed, new tasks included',
      msg: { tasks: [task('d')], removed: ['b'], order: ['c', 'd', 'a'] },
      want: 'c,d,a', changed: 'd', removed: 'b',
    },
    {
      name: 'a task the order leaves out is gone',
      msg: { tasks: [], removed: [], order: ['a', 'c', 'zzz', 'a'] },
      want: 'a,c', changed: '', removed: 'b',
    },
    {
      name: 'a task added and removed in one message never shows',
      msg: { tasks: [task('d')], removed: ['d'] },
      want: 'c,b,a', changed: '', removed: 'd',
    },
  ];
  for (const c of cases) {
    const store = started();
    const before = new Map(store.byId);
    const result = applyStreamMessage(store, { type: 'changes', ...globals, ...c.msg });
    assert.equal(result.kind, 'changes', c.name);
    assert.equal(ids(store), c.want, c.name);
    assert.equal(result.changed.map((t) => t.id).join(','), c.changed, c.name);
    assert.equal(result.removed.join(','), c.removed, c.name);
    assert.deepEqual([...store.byId.keys()].sort(), c.want.split(',').filter(Boolean).sort(), `${c.name}: index`);
    for (const t of store.snapshot.tasks) {
      const carried = (c.msg.tasks || []).some((m) => m.id === t.id);
      assert.equal(t === before.get(t.id), !carried, `${c.name}: ${t.id} replaced only when carried`);
    }
  }
});

test('a changed entry replaces the whole entry, and the globals come whole with every change', () => {
  const store = started([task('a', { logs: [{ message: 'old' }], segments: [1, 2] })]);
  applyStreamMessage(store, { type: 'changes', totalSpeedBps: 5, tasks: [task('a', { status: 'completed' })], removed: [] });
  const a = store.byId.get('a');
  assert.equal(a.status, 'completed');
  assert.equal('logs' in a, false, 'what the entry does not carry is not kept in the stream copy');
  assert.equal(store.snapshot.totalSpeedBps, 5);
  assert.equal('settings' in store.snapshot, false, 'globals are replaced, not merged');
  assert.equal('stateError' in store.snapshot, false);

  applyStreamMessage(store, { type: 'changes', stateError: 'x', tasks: [], removed: [] });
  assert.equal(store.snapshot.stateError, 'x');
  applyStreamMessage(store, { type: 'changes', tasks: [], removed: [] });
  assert.equal('stateError' in store.snapshot, false, 'a notice that is gone from the globals goes');
});

test('heartbeats change nothing; changes before any full message are out of step; junk is ignored', () => {
  const store = started();
  const held = store.snapshot;
  assert.equal(applyStreamMessage(store, { type: 'heartbeat' }).kind, 'heartbeat');
  assert.equal(store.snapshot, held);

  const fresh = createTaskStore();
  assert.equal(applyStreamMessage(fresh, { type: 'changes', tasks: [task('a')], removed: [] }).kind, 'out-of-step');
  assert.equal(fresh.snapshot, null);
  // After a reconnect the stream starts again with a full message, which resets everything.
  applyStreamMessage(fresh, { type: 'full', ...globals, tasks: [task('z')] });
  assert.equal(ids(fresh), 'z');

  for (const junk of [null, 5, 'text', [], { type: 'gossip' }]) {
    assert.equal(applyStreamMessage(store, junk), null, JSON.stringify(junk));
  }
  assert.equal(store.snapshot, held);
});

test('a snapshot given from outside becomes the held one, with its tasks indexed', () => {
  const store = started();
  const mine = { ...globals, tasks: [task('q'), task('r')] };
  adoptSnapshot(store, mine);
  assert.equal(store.snapshot, mine);
  assert.deepEqual([...store.byId.keys()], ['q', 'r']);
  applyStreamMessage(store, { type: 'changes', tasks: [task('r', { status: 'running' })], removed: ['q'] });
  assert.equal(ids(store), 'r');
  const bare = { ...globals };
  adoptSnapshot(store, bare);
  assert.deepEqual(bare.tasks, []);
  assert.equal(store.byId.size, 0);
});
