// The list's tools in a real browser: sorting, multi-select and bulk actions, the failed filter,
// engine texts in the page's language, the failed task's drawer, toasts, dropped links, the window
// title and desktop notifications, the speed graphs and the state-file banner. Where the order of
// tasks or their figures must be exact, the page gets its snapshots from the test instead of the
// live stream.
import { after, before, beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { translateEngineMessage } from '../../../ui/engine-messages.js';
import './engine-catalogue.mjs';
import { formatSpeed } from '../../../ui/format.js';
import {
  launchBrowser, mockedPage as openMockedPage, openPage, patternBytes, screenshot, snapshotOf, startEngine,
  startFileServer, waitFor, waitForTask,
} from './harness.mjs';

let engine;
let files;
let browser;
let baseSnapshot;

const small = patternBytes(200 * 1024, 11);

before(async () => {
  files = await startFileServer({
    '/small.zip': { body: small },
    '/other.zip': { body: small },
    '/steady.bin': { body: patternBytes(1024 * 1024, 12), pace: 40 },
    '/crawl.iso': { body: patternBytes(3 * 1024 * 1024, 13), pace: 150 },
  });
  engine = await startEngine();
  browser = await launchBrowser();
  baseSnapshot = { ...(await snapshotOf(engine)), tasks: [] };
});

after(async () => {
  if (browser) await browser.close();
  if (engine) await engine.dispose();
  if (files) await files.close();
});

beforeEach(async () => {
  for (const t of (await snapshotOf(engine)).tasks) await engine.api('/api/tasks/action', { id: t.id, action: 'delete', deleteFiles: true });
});

async function addTask(url, extra = {}) {
  const reply = await engine.api('/api/tasks', { url, maxConnections: 2, ...extra });
  assert.equal(reply.status, 201, JSON.stringify(reply.data));
  return reply.data;
}

const mockedPage = (options) => openMockedPage(browser, engine, options);

const inject = (page, tasks, extra = {}) => page.evaluate(async (snap) => {
  (await import('/app.js')).renderGlobalState(snap);
}, { ...baseSnapshot, tasks, ...extra });

const record = (id, fields = {}) => ({
  id, url: `http://example.invalid/${id}`, finalUrl: '', fileName: `${id}.bin`, category: 'general', totalSize: 1000,
  downloaded: 0, progress: 0, speedBps: 0, peakSpeedBps: 0, avgSpeedBps: 0, etaSeconds: -1, status: 'paused',
  acceptRanges: true, maxConnections: 4, activeWorkers: 0, dynamicSplits: 0, speedHistory: [], segments: [], logs: [],
  ...fields,
});

const shownIds = (page) => page.$$eval('#tasks-list .task-card', (nodes) => nodes.map((n) => n.dataset.id));
const selectedIds = (page) => page.$$eval('#tasks-list .task-card[aria-selected="true"]', (nodes) => nodes.map((n) => n.dataset.id));
const card = (page, id) => page.locator(`.task-card[data-id="${id}"]`);

const sortable = [
  record('t5', { fileName: 'zeta-10.iso', totalSize: 4000, progress: 20, speedBps: 100, status: 'running' }),
  record('t4', { fileName: 'Alpha.zip', totalSize: 9000, progress: 75, speedBps: 0 }),
  record('t3', { fileName: 'zeta-9.iso', totalSize: -1, progress: 5, speedBps: 900, status: 'running' }),
  record('t2', { fileName: 'beta.pdf', totalSize: 500, progress: 100, status: 'completed' }),
];

test('sorting orders the cards without rebuilding them, follows new snapshots and is kept across reloads', async () => {
  const page = await mockedPage();
  await inject(page, sortable);
  assert.deepEqual(await shownIds(page), ['t5', 't4', 't3', 't2']);
  assert.equal(await page.inputValue('#sort-order'), 'added');
  await page.$$eval('.task-card', (nodes) => nodes.forEach((n) => { n.__mark = n.dataset.id; }));

  const orders = [
    ['name', ['t4', 't2', 't3', 't5']],
    ['size', ['t4', 't5', 't2', 't3']],
    ['progress', ['t2', 't4', 't5', 't3']],
    ['speed', ['t3', 't5', 't4', 't2']],
    ['added', ['t5', 't4', 't3', 't2']],
  ];
  for (const [order, want] of orders) {
    await page.selectOption('#sort-order', order);
    assert.deepEqual(await shownIds(page), want, order);
  }
  assert.ok(await page.$$eval('.task-card', (nodes) => nodes.every((n) => n.__mark === n.dataset.id)), 'cards were moved, not rebuilt');

  // Speeds change between snapshots; the focused card keeps the focus while it moves.
  await page.selectOption('#sort-order', 'speed');
  await card(page, 't2').focus();
  await inject(page, [record('t6', { speedBps: 500, status: 'running' }), ...sortable.map((t) => (t.id === 't2' ? { ...t, speedBps: 2000, status: 'running' } : t))]);
  assert.deepEqual(await shownIds(page), ['t2', 't3', 't6', 't5', 't4']);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.id), 't2');

  await page.reload();
  await inject(page, sortable);
  assert.equal(await page.inputValue('#sort-order'), 'speed');
  assert.deepEqual(await shownIds(page), ['t3', 't5', 't4', 't2']);
  await page.selectOption('#sort-order', 'added');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('Ctrl+click, Shift+click and Ctrl+A select by task, and the selection outlives changing snapshots', async () => {
  const page = await mockedPage();
  const five = ['a', 'b', 'c', 'd', 'e'].map((id) => record(id, { status: id === 'd' ? 'error' : 'paused', errorMessage: id === 'd' ? 'HTTP 500' : '' }));
  await inject(page, five);

  await card(page, 'b').locator('.task-name').click({ modifiers: ['Control'] });
  assert.deepEqual(await selectedIds(page), ['b']);
  assert.equal(await page.isVisible('#bulk-bar'), false, 'one card keeps its own buttons');
  assert.equal(await page.isVisible('#inspector-drawer'), false, 'picking does not open the drawer');
  await card(page, 'd').locator('.task-name').click({ modifiers: ['Control'] });
  assert.deepEqual(await selectedIds(page), ['b', 'd']);
  assert.equal(await page.textContent('#bulk-count'), '2개 선택됨');
  await card(page, 'b').locator('.task-name').click({ modifiers: ['Control'] });
  assert.deepEqual(await selectedIds(page), ['d']);

  // A plain click selects one card and opens its drawer; Shift extends from it.
  await card(page, 'b').locator('.task-name').click();
  assert.deepEqual(await selectedIds(page), ['b']);
  assert.equal(await page.isVisible('#inspector-drawer'), true);
  await card(page, 'd').locator('.task-name').click({ modifiers: ['Shift'] });
  assert.deepEqual(await selectedIds(page), ['b', 'c', 'd']);
  assert.equal(await page.textContent('#bulk-count'), '3개 선택됨');
  await screenshot(page, 'list-multiselect');

  // The engine removes "c" and adds "f": the selection keeps what still exists.
  await inject(page, [record('f'), ...five.filter((t) => t.id !== 'c')]);
  assert.deepEqual(await selectedIds(page), ['b', 'd']);
  assert.equal(await page.textContent('#bulk-count'), '2개 선택됨');

  // Ctrl+A selects what is shown; a filter narrows what the bar acts on.
  await card(page, 'a').focus();
  await page.keyboard.press('Control+a');
  assert.deepEqual(await selectedIds(page), ['f', 'a', 'b', 'd', 'e']);
  await page.click('[data-filter="failed"]');
  assert.deepEqual(await shownIds(page), ['d']);
  assert.equal(await page.isVisible('#bulk-bar'), false);
  await page.click('[data-filter="all"]');
  assert.equal(await page.textContent('#bulk-count'), '5개 선택됨');
  // In a field Ctrl+A stays the field's own.
  await page.fill('#search-input', 'e');
  await page.click('[data-filter="all"]');
  await page.focus('#search-input');
  await page.keyboard.press('Control+a');
  assert.equal(await page.$eval('#search-input', (n) => n.selectionEnd - n.selectionStart), 1);
  assert.equal(await page.textContent('#bulk-count'), '5개 선택됨');
  await page.fill('#search-input', '');

  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#bulk-bar'), false);
  assert.deepEqual(await selectedIds(page), ['b'], 'the drawer\'s task stays marked');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the bulk bar pauses, resumes and removes the selected downloads, keeping their files', async () => {
  // The three crawling and the two quick ones run at once, whatever the machine's cores suggest.
  const settings = (await engine.api('/api/settings')).data;
  await engine.api('/api/settings', { ...settings, maxConcurrentTasks: 5 });
  const runners = [];
  for (let i = 0; i < 3; i++) runners.push(await addTask(`${files.origin}/crawl.iso`, { fileName: `crawl-${i}.iso`, maxConnections: 1 }));
  for (const r of runners) await waitForTask(engine, (t) => t.id === r.id && t.status === 'running', `running ${r.fileName}`);
  const page = await openPage(browser, engine);
  await waitFor(async () => (await page.locator('.task-card').count()) === 3, { what: 'cards' });
  await card(page, runners[0].id).focus();
  await page.keyboard.press('Control+a');
  await waitFor(() => page.isVisible('#bulk-bar'), { what: 'bulk bar' });
  assert.equal(await page.textContent('#bulk-count'), '3개 선택됨');

  await page.click('[data-bulk="pause"]');
  await waitFor(async () => (await snapshotOf(engine)).tasks.every((t) => t.status === 'paused'), { what: 'all paused' });
  await page.click('[data-bulk="resume"]');
  await waitFor(async () => (await snapshotOf(engine)).tasks.every((t) => ['running', 'queued', 'probing'].includes(t.status)), { what: 'all resumed' });

  const done = [await addTask(`${files.origin}/small.zip`), await addTask(`${files.origin}/other.zip`)];
  const finished = [];
  for (const d of done) finished.push(await waitForTask(engine, (t) => t.id === d.id && t.status === 'completed', `done ${d.fileName}`));
  await waitFor(async () => (await page.locator('.task-card').count()) === 5, { what: 'five cards' });
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#bulk-bar'), false);
  await card(page, done[0].id).locator('.task-name').click({ modifiers: ['Control'] });
  await card(page, done[1].id).locator('.task-name').click({ modifiers: ['Control'] });
  assert.equal(await page.textContent('#bulk-count'), '2개 선택됨');
  await page.click('[data-bulk="remove"]');
  await waitFor(async () => (await snapshotOf(engine)).tasks.length === 3, { what: 'two removed' });
  for (const f of finished) assert.ok(existsSync(f.targetPath), `kept ${f.targetPath}`);
  assert.equal(await page.isVisible('#bulk-bar'), false);
  assert.deepEqual(page.errors, []);
  await page.context().close();
  await engine.api('/api/settings', settings);
});

test('a failed download: its filter and count, its error in the page\'s language, and a drawer with address, path and the whole error', async () => {
  const failed = await addTask(`${files.origin}/missing.bin`, { fileName: 'missing.bin' });
  const ok = await addTask(`${files.origin}/small.zip`);
  const broken = await waitForTask(engine, (t) => t.id === failed.id && t.status === 'error', 'failed task');
  await waitForTask(engine, (t) => t.id === ok.id && t.status === 'completed', 'good task');
  const page = await openPage(browser, engine);
  await waitFor(async () => (await page.textContent('#count-failed')) === '1', { what: 'failed count' });
  await page.click('[data-filter="failed"]');
  assert.equal(await page.getAttribute('[data-filter="failed"]', 'aria-pressed'), 'true');
  assert.equal(await page.getAttribute('[data-filter="all"]', 'aria-pressed'), 'false');
  await waitFor(async () => JSON.stringify(await shownIds(page)) === JSON.stringify([failed.id]), { what: 'only the failed task' });

  for (const lang of ['en', 'ja', 'ko']) {
    await page.selectOption('#header-lang-select', lang);
    const want = translateEngineMessage(broken.errorMessage, lang);
    if (lang !== 'ko') assert.notEqual(want, broken.errorMessage, 'the engine\'s error is a known text');
    await waitFor(async () => (await card(page, failed.id).locator('.task-speed').textContent()) === want, { what: `card error in ${lang}` });
  }
  await page.selectOption('#header-lang-select', 'en');
  await card(page, failed.id).locator('.task-name').click();
  await waitFor(() => page.isVisible('#insp-error-row'), { what: 'error row' });
  assert.equal(await page.textContent('#insp-url'), `${files.origin}/missing.bin`);
  assert.equal(await page.textContent('#insp-save-path'), broken.targetPath);
  assert.equal(await page.textContent('#insp-error'), translateEngineMessage(broken.errorMessage, 'en'));
  assert.equal(await page.getAttribute('#insp-error', 'title'), broken.errorMessage);
  for (const id of ['#insp-url', '#insp-save-path', '#insp-error']) {
    assert.equal(await page.$eval(id, (n) => getComputedStyle(n).userSelect), 'text', id);
  }
  const logs = await page.$$eval('#insp-logs .log-msg', (nodes) => nodes.map((n) => n.textContent));
  for (const entry of broken.logs) {
    const shown = translateEngineMessage(entry.message, 'en');
    assert.ok(logs.includes(shown), shown);
  }
  assert.ok(logs.some((l) => l.startsWith('[Error] ')), logs.join('\n'));
  // Icon buttons are named in the page's language; their fixed Korean tooltips stay.
  assert.equal(await page.getAttribute('#btn-pause-all', 'aria-label'), 'Pause All');
  assert.equal(await page.getAttribute('#btn-pause-all', 'title'), '모두 일시정지');
  assert.equal(await card(page, failed.id).locator('[data-act="copy"]').getAttribute('aria-label'), 'Copy Download Link');
  await screenshot(page, 'failed-drawer-en');

  await page.selectOption('#header-lang-select', 'ja');
  await waitFor(async () => (await page.textContent('#insp-error')) === translateEngineMessage(broken.errorMessage, 'ja'), { what: 'drawer in Japanese' });
  assert.equal(await page.getAttribute('#btn-pause-all', 'aria-label'), 'すべて一時停止');
  await page.selectOption('#header-lang-select', 'ko');
  await waitFor(async () => (await snapshotOf(engine)).settings.language === 'ko', { what: 'Korean again' });
  await page.context().close();
});

test('at most three toasts show at once, the newest ones', async () => {
  const page = await mockedPage();
  await page.evaluate(() => { for (let i = 1; i <= 5; i++) window.showToast(`toast ${i}`); });
  assert.deepEqual(await page.$$eval('#toast-container .toast', (nodes) => nodes.map((n) => n.textContent)), ['toast 3', 'toast 4', 'toast 5']);
  await page.context().close();
});

test('a link dropped on the page goes into the composer and is probed', async () => {
  const page = await openPage(browser, engine);
  const url = `${files.origin}/small.zip`;
  await page.evaluate((address) => {
    const target = document.querySelector('.list-pane');
    const dt = new DataTransfer();
    dt.setData('text/uri-list', `# from a link\n${address}`);
    dt.setData('text/plain', address);
    for (const type of ['dragenter', 'dragover']) target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
    window.__overlay = !document.getElementById('drop-overlay').classList.contains('hidden');
    target.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
  }, url);
  assert.equal(await page.evaluate(() => window.__overlay), true, 'the page shows where to drop');
  assert.equal(await page.isVisible('#drop-overlay'), false);
  assert.equal(await page.inputValue('#url-input'), url);
  await waitFor(() => page.isVisible('#probe-preview-bar'), { what: 'probe after the drop' });
  assert.equal(await page.textContent('#probe-filename'), 'small.zip');

  // Text with an address in it works the same; a drop into another field is that field's.
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.setData('text/plain', 'see https://example.invalid/x.iso here');
    document.getElementById('search-input').dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
    document.querySelector('.composer').dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
  });
  assert.equal(await page.inputValue('#url-input'), 'https://example.invalid/x.iso');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

// Records the notifications the page raises, and lets the test say whether the page has focus.
async function notifyingPage(grant) {
  const context = await browser.newContext({ viewport: { width: 1360, height: 860 } });
  if (grant) await context.grantPermissions(['notifications'], { origin: engine.origin });
  await context.addInitScript(() => {
    window.__notes = [];
    window.__focused = false;
    document.hasFocus = () => window.__focused;
    const Real = window.Notification;
    function Recording(title, options) {
      window.__notes.push({ title, body: options && options.body });
      return new Real(title, options);
    }
    Object.defineProperty(Recording, 'permission', { get: () => Real.permission });
    Recording.requestPermission = (...args) => Real.requestPermission(...args);
    window.Notification = Recording;
  });
  const page = await context.newPage();
  await page.goto(engine.origin);
  return page;
}

test('the title shows the running progress, and a finished download notifies when allowed and unfocused', async () => {
  const page = await notifyingPage(true);
  const quiet = await notifyingPage(false);
  await waitFor(async () => (await page.title()) === 'Zephyn', { what: 'plain title' });
  await page.click('#btn-settings-modal');
  assert.equal(await page.textContent('#notify-status'), '허용됨');
  await page.keyboard.press('Escape');

  const task = await addTask(`${files.origin}/steady.bin`, { maxConnections: 1 });
  await waitFor(async () => /^\d{1,2}% · Zephyn$/.test(await page.title()), { what: 'progress in the title' });
  await waitForTask(engine, (t) => t.id === task.id && t.status === 'completed', 'finished');
  await waitFor(async () => (await page.title()) === 'Zephyn', { what: 'plain title again' });
  await waitFor(async () => (await page.evaluate(() => window.__notes.length)) === 1, { what: 'one notification' });
  assert.deepEqual(await page.evaluate(() => window.__notes), [{ title: '다운로드 완료', body: 'steady.bin' }]);
  assert.deepEqual(await quiet.evaluate(() => window.__notes), [], 'not allowed: no notification');

  // A page in front gets the toast and chime only.
  await page.evaluate(() => { window.__focused = true; });
  const second = await addTask(`${files.origin}/small.zip`);
  await waitForTask(engine, (t) => t.id === second.id && t.status === 'completed', 'second finished');
  await waitFor(async () => (await page.locator(`.task-card[data-id="${second.id}"] .pill-completed`).count()) === 1, { what: 'second card done' });
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => window.__notes.length), 1);
  await page.context().close();
  await quiet.context().close();
});

test('the sidebar graph and the drawer chart label their axes', async () => {
  const page = await mockedPage();
  const history = Array.from({ length: 48 }, (_, i) => i * 40000);
  const speeds = Array.from({ length: 60 }, (_, i) => (i % 10) * 50000);
  await inject(page, [record('g', { status: 'running', speedBps: 450000, speedHistory: speeds })], { globalSpeedHistory: history, totalSpeedBps: history[47] });
  assert.equal(await page.textContent('#global-chart-top'), formatSpeed(history[47] * 1.15));
  assert.equal(await page.textContent('#global-chart-start'), '24초 전');
  assert.equal(await page.textContent('#global-chart-now'), '지금');
  assert.match(await page.getAttribute('#global-speed-canvas', 'aria-label'), /^최근 24초 속도 그래프, 현재 1\.79 MB\/s, 최고 1\.79 MB\/s$/);
  const drawn = await page.$eval('#global-speed-canvas', (c) => {
    const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let painted = 0;
    for (let i = 3; i < data.length; i += 4) if (data[i] > 0) painted++;
    return painted;
  });
  assert.ok(drawn > 100, `painted ${drawn} pixels`);

  await card(page, 'g').locator('.task-name').click();
  assert.equal(await page.textContent('#insp-chart-top'), formatSpeed(450000 * 1.15));
  assert.equal(await page.textContent('#insp-chart-start'), '15초 전');
  assert.equal(await page.textContent('#insp-chart-now'), '지금');
  await page.selectOption('#header-lang-select', 'en');
  assert.equal(await page.textContent('#insp-chart-start'), '15s ago');
  assert.equal(await page.textContent('#global-chart-now'), 'now');
  await screenshot(page, 'charts-en');
  await page.context().close();
  // The language choice reached the engine; put it back.
  await waitFor(async () => (await snapshotOf(engine)).settings.language === 'en', { what: 'saved' });
  await engine.api('/api/settings', { ...(await snapshotOf(engine)).settings, language: 'ko' });
});

test('a state-file problem shows in an alert banner while the snapshot carries it', async () => {
  const page = await mockedPage();
  await inject(page, []);
  assert.equal(await page.isVisible('#state-error-banner'), false);
  const unknown = '상태 파일을 저장할 수 없습니다: No space left on device';
  await inject(page, [], { stateError: unknown });
  assert.equal(await page.isVisible('#state-error-banner'), true);
  assert.equal(await page.getAttribute('#state-error-banner', 'role'), 'alert');
  assert.equal(await page.textContent('#state-error-text'), unknown);
  await page.evaluate(async () => (await import('/prefs.js')).applyLanguageToDOM('en'));
  await inject(page, [], { stateError: '디스크 파일 생성 실패: Permission denied', settings: { ...baseSnapshot.settings, language: 'en' } });
  assert.equal(await page.textContent('#state-error-text'), 'Could not create the file on disk: Permission denied');
  await screenshot(page, 'state-error-banner');
  await inject(page, [], { settings: { ...baseSnapshot.settings, language: 'en' } });
  assert.equal(await page.isVisible('#state-error-banner'), false);
  await page.context().close();
});
