// The change stream against the real engine: the page opens "/api/stream?view=changes", gets a
// full message, then a changes message with a task added meanwhile (and its card), then one
// small message a second while nothing changes.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startEngine, waitFor } from './harness.mjs';

let engine;
let browser;

before(async () => {
  engine = await startEngine();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (engine) await engine.dispose();
});

const addPaused = async (name) => {
  const res = await engine.api('/api/tasks', { url: `http://127.0.0.1:9/${name}`, fileName: name, autoStart: false });
  assert.equal(res.status, 201);
  return res.data.id;
};

test('the page reads the engine\'s change stream: full, then changes, then one small message a second', async () => {
  const first = await addPaused('first.bin');
  const context = await browser.newContext({ viewport: { width: 1360, height: 860 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  // What the page's event streams receive, seen through the browser's own network events from
  // before the page loads.
  const cdp = await context.newCDPSession(page);
  const streams = new Map();
  const messages = [];
  cdp.on('Network.requestWillBeSent', (e) => {
    const url = new URL(e.request.url);
    if (url.pathname === '/api/stream') streams.set(e.requestId, url.search);
  });
  cdp.on('Network.eventSourceMessageReceived', (e) => {
    if (streams.has(e.requestId)) messages.push(JSON.parse(e.data));
  });
  await cdp.send('Network.enable');
  await page.goto(engine.origin);

  const full = await waitFor(() => messages.find((m) => m.type === 'full'), { what: 'a full message' });
  assert.deepEqual([...streams.values()], ['?view=changes']);
  assert.deepEqual(full.tasks.map((t) => t.id), [first]);
  assert.equal(full.tasks[0].logs, undefined);
  assert.ok(Array.isArray(full.tasks[0].segments));
  assert.ok(full.settings && full.hardware && Array.isArray(full.globalSpeedHistory));

  const second = await addPaused('second.bin');
  const changes = await waitFor(() => messages.find((m) => m.type === 'changes' && m.tasks.some((t) => t.id === second)),
    { what: 'a changes message with the new task' });
  assert.deepEqual(changes.tasks.map((t) => t.id), [second]);
  assert.deepEqual(changes.removed, []);
  assert.deepEqual(changes.order, [second, first]);
  await waitFor(async () => (await page.$$eval('#tasks-list .task-card', (n) => n.length)) === 2, { what: 'both cards' });

  // Nothing changes now: one message a second keeps the page sure of the engine, a heartbeat
  // or, when only the volume's free space moved, the global members alone.
  const afterChanges = messages.length;
  await new Promise((r) => setTimeout(r, 2500));
  const quiet = messages.slice(afterChanges);
  assert.ok(quiet.length >= 2 && quiet.length <= 3, JSON.stringify(quiet.map((m) => m.type)));
  for (const m of quiet) {
    if (m.type === 'heartbeat') {
      assert.deepEqual(m, { type: 'heartbeat' });
    } else {
      assert.equal(m.type, 'changes');
      assert.deepEqual([m.tasks, m.removed, m.order], [[], [], undefined]);
    }
  }
  assert.deepEqual(errors, []);
  await context.close();
});
