// The page's side of the change stream, with the stream played by the test (Playwright answers
// the page's event-stream requests): full, changes, removed, order and heartbeat messages; a
// reconnect that starts again from a full message; changes out of step; the plain stream of an
// engine without the change stream; a silent engine; and the drawer's requests for the open
// task's logs, segments and speed history.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { isStreamRequest, launchBrowser, mockedPage, snapshotOf, startEngine, waitFor } from './harness.mjs';

let engine;
let browser;
let globals;

before(async () => {
  engine = await startEngine();
  browser = await launchBrowser();
  const snap = await snapshotOf(engine);
  delete snap.tasks;
  globals = { ...snap, settings: { ...snap.settings, soundEffects: true } };
});

after(async () => {
  if (browser) await browser.close();
  if (engine) await engine.dispose();
});

const task = (id, fields = {}) => ({
  id, url: `http://example.invalid/${id}`, finalUrl: '', fileName: `${id}.bin`, category: 'general', totalSize: 1000,
  downloaded: 0, progress: 0, speedBps: 0, peakSpeedBps: 0, avgSpeedBps: 0, etaSeconds: -1, status: 'paused',
  acceptRanges: true, maxConnections: 4, activeWorkers: 0, dynamicSplits: 0, segments: [], ...fields,
});
const events = (...messages) => messages.map((m) => `data: ${JSON.stringify(m)}\n\n`).join('');
const full = (tasks, extra = {}) => ({ type: 'full', ...globals, ...extra, tasks });
const changes = (tasks, removed = [], order) => ({ type: 'changes', ...globals, tasks, removed, ...(order ? { order } : {}) });
const eventStream = (route, body) => route.fulfill({ status: 200, headers: { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' }, body });

const shownIds = (page) => page.$$eval('#tasks-list .task-card', (nodes) => nodes.map((n) => n.dataset.id));
const lostShown = (page) => page.isVisible('#engine-lost-banner');

// A page whose stream requests go to `answer(route, n, url)`, n counting from 1. Every toast,
// chime and time the page marks the engine lost are recorded from the start.
async function playedPage(answer) {
  const context = await browser.newContext();
  await context.addInitScript(() => {
    window.__toasts = [];
    window.__lost = 0;
    window.__chimes = 0;
    const Real = window.AudioContext;
    window.AudioContext = function CountingAudioContext(...args) {
      window.__chimes++;
      return new Real(...args);
    };
    document.addEventListener('DOMContentLoaded', () => {
      new MutationObserver((records) => {
        for (const r of records) for (const n of r.addedNodes) window.__toasts.push(n.textContent);
      }).observe(document.getElementById('toast-container'), { childList: true });
      new MutationObserver(() => { if (document.documentElement.classList.contains('engine-lost')) window.__lost++; })
        .observe(document.documentElement, { attributes: true, attributeFilter: ['class'] });
    });
  });
  const requests = [];
  await context.route(isStreamRequest, (route) => {
    const url = new URL(route.request().url());
    requests.push(`${url.pathname}${url.search}`);
    return answer(route, requests.length, url);
  });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(err.message));
  await page.goto(engine.origin);
  return { page, requests };
}

test('full, changes, removed, order and heartbeat messages; a reconnect starts again from a full message', async () => {
  let release;
  const second = new Promise((r) => { release = r; });
  const { page, requests } = await playedPage(async (route, n) => {
    if (n === 1) {
      return eventStream(route, events(
        full([task('a'), task('b', { status: 'completed', progress: 100, downloaded: 1000 }), task('c')]),
        changes([task('a', { status: 'running', downloaded: 500, progress: 50, speedBps: 2048 }), task('n')], ['c'], ['n', 'a', 'b']),
        { type: 'heartbeat' },
        changes([task('b', { status: 'completed', progress: 100, downloaded: 1000, fileName: 'b-final.bin' })], []),
        changes([task('x')], []),
      ));
    }
    if (n === 2) {
      await second;
      return eventStream(route, events(full([task('z', { category: 'videos' })]), { type: 'heartbeat' }));
    }
    return undefined;  // later connections stay pending
  });
  // Without an order, a new task goes to the front.
  await waitFor(async () => (await shownIds(page)).join() === 'x,n,a,b', { what: 'the first connection applied' });
  assert.match(await page.textContent('.task-card[data-id="a"] .task-bytes'), /50\.0%/);
  assert.equal(await page.textContent('.task-card[data-id="b"] .task-name'), 'b-final.bin');
  assert.equal(await page.textContent('#count-all'), '4');
  assert.equal(await page.textContent('#count-active'), '1');
  assert.equal(await page.textContent('#count-completed'), '1');
  assert.equal(await page.title(), '50% · Zephyn');

  // The first connection ended; the second one's full message replaces every task.
  release();
  await waitFor(async () => (await shownIds(page)).join() === 'z', { what: 'the full message of the reconnect' });
  assert.equal(await page.textContent('#count-all'), '1');
  assert.equal(await page.textContent('#count-videos'), '1');
  assert.deepEqual(requests.slice(0, 2), ['/api/stream?view=changes', '/api/stream?view=changes']);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a task that completes in a changes message chimes and toasts once; a bad message is skipped', async () => {
  let release;
  const gate = new Promise((r) => { release = r; });
  const { page } = await playedPage(async (route, n) => {
    if (n > 1) return undefined;
    await gate;
    return eventStream(route, events(
      full([task('d', { status: 'completed' }), task('r', { status: 'running' })]),
      changes([task('r', { status: 'verifying' })]),
    ) + 'data: {broken\n\n' + events(
      changes([task('r', { status: 'completed', fileName: 'ready.iso' })]),
      changes([task('r', { status: 'completed', fileName: 'ready.iso', speedBps: 0 })]),
    ));
  });
  await page.waitForLoadState('domcontentloaded');
  release();
  await waitFor(async () => (await page.textContent('.task-card[data-id="r"] .task-name')) === 'ready.iso', { what: 'completion applied' });
  const toasts = await page.evaluate(() => window.__toasts);
  assert.deepEqual(toasts.filter((t) => t.includes('다운로드 완료')), ['다운로드 완료: ready.iso']);
  assert.equal(await page.evaluate(() => window.__chimes), 1);
  await page.context().close();
});

test('changes before any full message start the stream again', async () => {
  const { page, requests } = await playedPage((route, n) => {
    if (n === 1) return eventStream(route, events(changes([task('early')])));
    if (n === 2) return eventStream(route, events(full([task('f')])));
    return undefined;
  });
  await waitFor(async () => (await shownIds(page)).join() === 'f', { what: 'the full message after the restart' });
  assert.ok(!(await shownIds(page)).includes('early'));
  assert.equal(requests[1], '/api/stream?view=changes');
  await page.context().close();
});

test('an engine without the change stream: the page reads its plain snapshot stream and never says it is lost', async () => {
  let release;
  const gate = new Promise((r) => { release = r; });
  const { page, requests } = await playedPage(async (route, n, url) => {
    if (url.search === '?view=changes') return route.fulfill({ status: 404, contentType: 'application/json', body: '{"error":"not found"}' });
    if (n > 3) return undefined;
    await gate;
    return eventStream(route, events({ ...globals, tasks: [task('p', { logs: [{ time: '10:00:00', level: 'info', message: '[재개] 다운로드 이어받기 요청됨' }] })] }));
  });
  // Asked for the change stream, found none, went to the plain one: the engine was there all along.
  await waitFor(() => requests.includes('/api/stream'), { what: 'the plain stream asked for' });
  assert.equal(requests[0], '/api/stream?view=changes');
  assert.equal(await page.evaluate(() => window.__lost), 0);
  release();
  await waitFor(async () => (await shownIds(page)).join() === 'p', { what: 'a card from the plain stream' });
  // The plain stream carries the logs itself: the drawer shows them without asking for them.
  await page.click('.task-card[data-id="p"] .task-name');
  await waitFor(async () => (await page.textContent('#insp-logs')).includes('[재개]'), { what: 'logs from the plain stream' });
  await page.context().close();
});

test('an engine that sends nothing, not even a heartbeat, for a few seconds counts as lost', async () => {
  const started = Date.now();
  const { page } = await playedPage(() => undefined);
  await waitFor(() => lostShown(page), { timeout: 10000, what: 'the lost-engine banner' });
  assert.ok(Date.now() - started >= 3000, `shown after ${Date.now() - started} ms`);
  assert.equal(await page.isDisabled('#btn-add-download'), true);
  await page.context().close();
});

test('the drawer asks for its task\'s details: on opening, every 500 ms while active, once more after', async () => {
  const page = await mockedPage(browser, engine);
  const asked = [];
  const logs = (n) => Array.from({ length: n }, (_, i) => ({ time: `10:00:${String(i).padStart(2, '0')}`, level: 'info', message: `line ${i}` }));
  const segments = Array.from({ length: 16 }, (_, i) => ({ id: i, start: i * 100, current: i * 100 + 100, end: i * 100 + 99, speedBps: 0, status: 'completed', retries: 0, generation: 0 }));
  await page.context().route((url) => url.pathname === '/api/tasks/item', (route) => {
    const id = new URL(route.request().url()).searchParams.get('id');
    asked.push(id);
    const reply = { ...task(id), logs: logs(asked.length), speedHistory: [1000, 2000, 3000], segments };
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reply) });
  });
  const feed = (msg) => page.evaluate(async (m) => (await import('/app.js')).applyStreamData(m), msg);
  const running = task('run', { status: 'running', segments: [{ id: 0, start: 0, current: 10, end: 999, speedBps: 5, status: 'streaming', retries: 0, generation: 0 }] });
  const { segments: __, ...done } = task('done', { status: 'completed', progress: 100, downloaded: 1000 });
  await feed(full([running, done]));

  await page.click('.task-card[data-id="run"] .task-name');
  await waitFor(() => asked.length >= 3, { what: 'repeated requests while the task runs' });
  assert.ok(asked.every((id) => id === 'run'));
  await waitFor(async () => (await page.textContent('#insp-logs')).includes('line 1'), { what: 'logs from the item request' });
  // The running task's own segments come with the stream; the item's are not shown over them.
  assert.equal(await page.$$eval('#insp-byte-map .map-block', (n) => n.length), 1);
  // A changes entry without logs does not empty the drawer's log.
  await feed(changes([{ ...running, downloaded: 600, progress: 60 }]));
  assert.match(await page.textContent('#insp-bytes-progress'), /60\.0%/);
  assert.ok((await page.textContent('#insp-logs')).includes('line'));

  // It stops: one more request, then none.
  const { segments: _, ...stopped } = { ...running, status: 'completed', progress: 100, downloaded: 1000 };
  const before = asked.length;
  await feed(changes([stopped]));
  await waitFor(() => asked.length >= before + 1, { what: 'the request after the task stopped' });
  const settled = asked.length;
  await new Promise((r) => setTimeout(r, 1300));  // more than two polling periods pass
  assert.equal(asked.length, settled, 'no requests for a task that is not active');
  // The finished task's segments come only from the item request: all 16 show.
  await waitFor(async () => (await page.$$eval('#insp-byte-map .map-block', (n) => n.length)) === 16, { what: 'segments from the item request' });

  // Another task: asked once on opening, not again while it is finished.
  await page.click('.task-card[data-id="done"] .task-name');
  await waitFor(() => asked[asked.length - 1] === 'done', { what: 'the request for the newly opened task' });
  await waitFor(async () => (await page.$$eval('#insp-segments-list .seg-card', (n) => n.length)) === 16, { what: 'its segment cards' });
  assert.equal(asked.filter((id) => id === 'done').length, 1);
  // Closing the drawer ends the requests.
  await page.click('#btn-close-inspector');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
