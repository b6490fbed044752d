// The main view in a real browser against the built engine: live stream, task cards, filters,
// search, task actions, context menu, language and theme, and reconnection.
import { after, before, beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import {
  isStreamRequest, launchBrowser, openPage, patternBytes, recordToasts, recordedToasts, screenshot, startEngine,
  startFileServer, waitFor, waitForTask,
} from './harness.mjs';

let engine;
let files;
let browser;

const small = patternBytes(300 * 1024, 1);
const slow = patternBytes(3 * 1024 * 1024, 2);

before(async () => {
  files = await startFileServer({
    '/small.zip': { body: small },
    '/other.zip': { body: small },
    '/video.mp4': { body: patternBytes(200 * 1024, 3) },
    '/steady.bin': { body: slow, pace: 40 },
    '/crawl.iso': { body: slow, pace: 150 },
    '/markup.bin': { body: small },
  });
  engine = await startEngine();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (engine) await engine.dispose();
  if (files) await files.close();
});

async function addTask(url, extra = {}) {
  const reply = await engine.api('/api/tasks', { url, maxConnections: 4, ...extra });
  assert.equal(reply.status, 201, JSON.stringify(reply.data));
  return reply.data;
}

async function clearTasks() {
  const snap = (await engine.api('/api/state')).data;
  for (const t of snap.tasks) await engine.api('/api/tasks/action', { id: t.id, action: 'delete', deleteFiles: true });
}

beforeEach(() => clearTasks());

const card = (page, id) => page.locator(`.task-card[data-id="${id}"]`);

test('the page connects, and only downloads finishing while it is open chime and toast, once', async () => {
  const done = await addTask(`${files.origin}/small.zip`);
  await waitForTask(engine, (t) => t.id === done.id && t.status === 'completed', 'first download');

  const page = await openPage(browser, engine, { countChimes: true });
  await recordToasts(page);
  await waitFor(() => card(page, done.id).isVisible(), { what: 'completed card' });
  assert.equal(await page.title(), 'Zephyn');
  assert.notEqual(await page.textContent('#hw-specs-text'), '하드웨어 확인 중');

  const running = await addTask(`${files.origin}/steady.bin`);
  const first = page.locator('.task-card').first();
  await waitFor(async () => (await first.getAttribute('data-id')) === running.id, { what: 'new task at the top' });
  await waitFor(async () => (await card(page, running.id).locator('.task-status').textContent()) === '다운로드 중', { what: 'running pill' });
  await waitFor(async () => (await card(page, running.id).locator('.slice').count()) > 1, { what: 'ribbon slices' });
  await screenshot(page, 'main-black-running');
  await waitFor(async () => (await card(page, running.id).locator('.task-status').textContent()) === '완료됨', { timeout: 20000, what: 'completion' });
  await waitFor(async () => (await card(page, running.id).locator('.slice-fill.done').count()) > 0, { what: 'green slices' });

  // Later snapshots keep the task completed; the toast must not repeat.
  await page.waitForTimeout(700);
  const toasts = (await recordedToasts(page)).filter((t) => t.startsWith('다운로드 완료: '));
  assert.deepEqual(toasts, ['다운로드 완료: steady.bin']);
  assert.equal(await page.evaluate(() => window.__chimes), 1);

  // Without sound effects the toast still shows, silently.
  const settings = (await engine.api('/api/settings')).data;
  await engine.api('/api/settings', { ...settings, soundEffects: false });
  await waitFor(() => page.evaluate(() => window.__zephynSoundOff()), { what: 'sound off in the page' });
  await addTask(`${files.origin}/other.zip`);
  await waitFor(async () => (await recordedToasts(page)).some((t) => t.startsWith('다운로드 완료: other')), { what: 'quiet toast' });
  assert.equal(await page.evaluate(() => window.__chimes), 1);
  await engine.api('/api/settings', { ...settings, soundEffects: true });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('filters, counts and search by name, address and SHA-256', async () => {
  const zip = await addTask(`${files.origin}/small.zip`);
  const mp4 = await addTask(`${files.origin}/video.mp4`);
  const done = await waitForTask(engine, (t) => t.id === zip.id && t.status === 'completed' && t.checksum, 'zip done');
  await waitForTask(engine, (t) => t.id === mp4.id && t.status === 'completed', 'mp4 done');
  const crawl = await addTask(`${files.origin}/crawl.iso`, { maxConnections: 1 });
  await waitForTask(engine, (t) => t.id === crawl.id && t.status === 'running', 'crawl running');
  await engine.api('/api/tasks/action', { id: crawl.id, action: 'pause' });

  const page = await openPage(browser, engine);
  await waitFor(async () => (await page.textContent('#count-all')) === '3', { what: 'count all' });
  const counts = await page.$$eval('[id^="count-"]', (nodes) => Object.fromEntries(nodes.map((n) => [n.id, n.textContent])));
  assert.deepEqual(counts, {
    'count-all': '3', 'count-active': '0', 'count-completed': '2', 'count-paused': '1', 'count-failed': '0',
    'count-compressed': '1', 'count-programs': '1', 'count-videos': '1', 'count-music': '0', 'count-documents': '0',
  });

  const shownIds = () => page.$$eval('.task-card', (nodes) => nodes.map((n) => n.dataset.id));
  const cases = [
    ['[data-filter="completed"]', [mp4.id, zip.id]],
    ['[data-filter="paused"]', [crawl.id]],
    ['[data-filter="cat:videos"]', [mp4.id]],
    ['[data-filter="cat:music"]', []],
    ['[data-filter="all"]', [crawl.id, mp4.id, zip.id]],
  ];
  for (const [selector, want] of cases) {
    await page.click(selector);
    await waitFor(async () => JSON.stringify(await shownIds()) === JSON.stringify(want), { what: selector });
    assert.equal(await page.isVisible('#empty-state'), want.length === 0, selector);
  }

  const searches = [['VIDEO', [mp4.id]], ['crawl.iso', [crawl.id]], [done.checksum.sha256.slice(10, 30).toUpperCase(), [zip.id]], ['nothing-like-it', []]];
  for (const [query, want] of searches) {
    await page.fill('#search-input', query);
    await waitFor(async () => JSON.stringify(await shownIds()) === JSON.stringify(want), { what: `search ${query}` });
  }
  await page.fill('#search-input', '');
  await page.context().close();
});

test('pause, resume and delete with and without the file', async () => {
  const page = await openPage(browser, engine);
  const crawl = await addTask(`${files.origin}/crawl.iso`, { maxConnections: 2 });
  const c = card(page, crawl.id);
  await waitFor(() => c.locator('button[data-act="pause"]').isVisible(), { what: 'pause button' });
  await c.locator('button[data-act="pause"]').click();
  await waitFor(async () => (await c.locator('.task-status').textContent()) === '일시정지', { what: 'paused' });
  await c.locator('button[data-act="resume"]').click();
  await waitFor(() => c.locator('button[data-act="pause"]').isVisible(), { what: 'running again' });

  const kept = await addTask(`${files.origin}/small.zip`);
  const keptDone = await waitForTask(engine, (t) => t.id === kept.id && t.status === 'completed', 'kept done');
  await card(page, kept.id).locator('button[data-act="delete"]').click();
  await waitFor(async () => (await card(page, kept.id).count()) === 0, { what: 'removed card' });
  assert.ok(existsSync(keptDone.targetPath), 'file kept');

  const gone = await addTask(`${files.origin}/other.zip`);
  const goneDone = await waitForTask(engine, (t) => t.id === gone.id && t.status === 'completed', 'gone done');
  await recordToasts(page);
  await card(page, gone.id).locator('button[data-act="delete-files"]').click();
  await waitFor(async () => (await card(page, gone.id).count()) === 0, { what: 'deleted card' });
  await waitFor(() => !existsSync(goneDone.targetPath), { what: 'file removed' });
  assert.ok((await recordedToasts(page)).includes('목록 및 다운로드된 파일이 함께 삭제되었습니다.'));

  await c.locator('button[data-act="delete-files"]').click();
  await waitFor(async () => (await c.count()) === 0, { what: 'running task deleted' });
  await page.context().close();
});

test('the context menu offers what fits the spot and runs it', async () => {
  const done = await addTask(`${files.origin}/small.zip`);
  await waitForTask(engine, (t) => t.id === done.id && t.status === 'completed', 'done');
  const page = await openPage(browser, engine);
  const menuItems = () => page.$$eval('#app-context-menu .menu-item', (nodes) => nodes.map((n) => n.textContent));

  await waitFor(() => card(page, done.id).isVisible(), { what: 'card' });
  await card(page, done.id).locator('.task-name').click({ button: 'right' });
  assert.deepEqual(await menuItems(), ['파일 열기', '저장 폴더 열기', '다운로드 링크 복사', '상세 정보 보기', '목록에서 제거 (파일 유지)', '파일까지 바로 삭제']);
  await screenshot(page, 'context-menu-card');
  await page.click('#app-context-menu .menu-item >> text=상세 정보 보기');
  await waitFor(() => page.isVisible('#inspector-drawer'), { what: 'drawer from the menu' });
  assert.equal(await page.isVisible('#app-context-menu'), false);

  await page.click('#url-input', { button: 'right' });
  assert.deepEqual(await menuItems(), ['붙여넣기', '붙여넣고 바로 다운로드', '복사', '전체 선택']);
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#app-context-menu'), false);

  // Paste goes through the field's own input handling: here the search filters the list.
  await page.evaluate(() => navigator.clipboard.writeText('no-such-task'));
  await page.click('#search-input', { button: 'right' });
  await page.click('#app-context-menu .menu-item >> text=붙여넣기');
  await waitFor(async () => (await page.inputValue('#search-input')) === 'no-such-task', { what: 'pasted text' });
  await waitFor(async () => (await page.locator('.task-card').count()) === 0, { what: 'search ran' });
  await page.fill('#search-input', '');

  await page.click('.empty-state, .list-pane', { button: 'right', position: { x: 40, y: 300 } });
  assert.deepEqual((await menuItems()).slice(-2), ['기본 다운로드 폴더 열기', '환경설정']);
  await page.click('#app-context-menu .menu-item >> text=환경설정');
  await waitFor(() => page.isVisible('#modal-settings'), { what: 'settings from the menu' });
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#modal-settings'), false);
  await page.context().close();
});

test('a file name with markup shows literally', async () => {
  // The engine's name sanitiser removes angle brackets; entities show whether the text is markup.
  const task = await addTask(`${files.origin}/markup.bin`, { fileName: '&lt;b&gt;bold&amp;.bin' });
  const page = await openPage(browser, engine);
  const name = card(page, task.id).locator('.task-name');
  await waitFor(() => name.isVisible(), { what: 'card' });
  assert.equal(await name.evaluate((n) => n.children.length), 0);
  assert.equal(await name.textContent(), task.fileName);
  assert.match(task.fileName, /&lt;b&gt;/);
  await page.context().close();
});

test('language and theme switch at once and the engine keeps them across a reload', async () => {
  const a = await addTask(`${files.origin}/small.zip`);
  const b = await addTask(`${files.origin}/crawl.iso`, { maxConnections: 1 });
  await waitForTask(engine, (t) => t.id === a.id && t.status === 'completed', 'a done');
  await engine.api('/api/tasks/action', { id: b.id, action: 'pause' });
  const page = await openPage(browser, engine);
  await waitFor(async () => (await page.locator('.task-card').count()) === 2, { what: 'cards' });
  await screenshot(page, 'main-black');

  await page.selectOption('#header-lang-select', 'en');
  await waitFor(async () => (await page.textContent('[data-filter="all"] .nav-label')) === 'All Items', { what: 'english table' });
  assert.equal(await page.getAttribute('html', 'lang'), 'en');
  assert.equal(await page.getAttribute('#url-input', 'placeholder'), 'Paste download URL here...');
  assert.equal(await card(page, a.id).locator('button[data-act="open"]').textContent(), 'Open');
  assert.equal(await card(page, b.id).locator('button[data-act="resume"]').textContent(), 'Resume');
  assert.equal(await card(page, b.id).locator('.task-status').textContent(), 'Paused');

  await page.click('#btn-theme-cycle');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'white');
  await waitFor(async () => {
    const s = (await engine.api('/api/settings')).data;
    return s.theme === 'white' && s.language === 'en';
  }, { what: 'engine kept the choices' });
  await screenshot(page, 'main-white');

  // Without the local copies the engine's settings alone bring both back.
  await page.evaluate(() => localStorage.clear());
  await page.reload();
  await waitFor(async () => (await page.getAttribute('html', 'data-theme')) === 'white', { what: 'theme after reload' });
  await waitFor(async () => (await page.textContent('[data-filter="all"] .nav-label')) === 'All Items', { what: 'language after reload' });

  await page.selectOption('#header-lang-select', 'ja');
  await waitFor(async () => (await card(page, b.id).locator('button[data-act="resume"]').textContent()) === '再開', { what: 'japanese buttons' });
  await page.selectOption('#header-lang-select', 'ko');
  await page.click('#btn-theme-cycle');
  await waitFor(async () => {
    const s = (await engine.api('/api/settings')).data;
    return s.theme === 'black' && s.language === 'ko';
  }, { what: 'defaults again' });
  await page.context().close();
});

test('quick language choices reach the engine in order, and snapshots taken meanwhile do not switch the page back', async () => {
  const context = await browser.newContext();
  // Each save takes a while, so snapshots taken before it landed keep arriving.
  await context.route((url) => url.pathname === '/api/settings', (route) => {
    if (route.request().method() !== 'POST') return route.continue();
    return new Promise((r) => setTimeout(r, 400)).then(() => route.continue());
  });
  const page = await context.newPage();
  await page.goto(engine.origin);
  await waitFor(async () => (await page.getAttribute('html', 'lang')) === 'ko', { what: 'first snapshot' });
  for (const lang of ['en', 'ja', 'ko', 'en']) await page.selectOption('#header-lang-select', lang);
  await page.evaluate(() => {
    window.__langs = [];
    new MutationObserver(() => window.__langs.push(document.documentElement.lang))
      .observe(document.documentElement, { attributes: true, attributeFilter: ['lang'] });
  });
  await waitFor(async () => (await engine.api('/api/settings')).data.language === 'en', { timeout: 8000, what: 'the last choice kept' });
  // Every save has landed (four of 400 ms); more snapshots come and keep the page where it is.
  await waitFor(() => page.evaluate(async () => !(await import('/prefs.js')).settingsSavePending()), { what: 'saves done' });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 600)));
  assert.equal((await engine.api('/api/settings')).data.language, 'en');
  assert.deepEqual(await page.evaluate(() => window.__langs), []);
  assert.equal(await page.getAttribute('html', 'lang'), 'en');
  await page.selectOption('#header-lang-select', 'ko');
  await waitFor(async () => (await engine.api('/api/settings')).data.language === 'ko', { what: 'back to Korean' });
  await context.close();
});

test('stream messages: bad ones are dropped, the next connection waits 1.5 s, the snapshot sets the language', async () => {
  const snap = (await engine.api('/api/state')).data;
  const task = {
    id: 'feedfacecafebeef', url: 'http://example.invalid/x.zip', finalUrl: '', fileName: 'x.zip', category: 'compressed',
    totalSize: 1000, downloaded: 250, progress: 25, speedBps: 0, peakSpeedBps: 0, avgSpeedBps: 0, etaSeconds: -1,
    status: 'paused', acceptRanges: true, maxConnections: 4, activeWorkers: 0, dynamicSplits: 0, speedHistory: [], segments: [], logs: [],
  };
  const plain = { ...snap, tasks: [task] };
  delete plain.settings;
  const english = { ...snap, tasks: [task], settings: { ...snap.settings, language: 'en' } };
  const context = await browser.newContext();
  await context.addInitScript(() => {
    localStorage.setItem('zephyn_lang', 'fr');
    localStorage.setItem('zephyn_theme', 'blue');
  });
  const connects = [];
  await context.route(isStreamRequest, (route) => {
    connects.push(Date.now());
    const body = connects.length === 1 ? `data: {not json\n\ndata: ${JSON.stringify(plain)}\n\n`
      : connects.length === 2 ? `data: ${JSON.stringify(english)}\n\n` : null;
    return body ? route.fulfill({ status: 200, headers: { 'Content-Type': 'text/event-stream' }, body }) : route.abort();
  });
  const page = await context.newPage();
  await page.goto(engine.origin);
  const resume = page.locator('.task-card button[data-act="resume"]');
  await waitFor(async () => (await resume.textContent()) === '이어받기', { what: 'snapshot after a bad message' });
  assert.equal(await page.getAttribute('html', 'lang'), 'ko');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'black');
  await waitFor(async () => (await resume.textContent()) === 'Resume', { what: 'language from the second connection' });
  assert.ok(connects[1] - connects[0] >= 1400, `reconnected after ${connects[1] - connects[0]} ms`);
  assert.equal(await page.getAttribute('html', 'lang'), 'en');
  await context.close();
});

test('the stream reconnects after the engine restarts', async () => {
  const page = await openPage(browser, engine);
  await waitFor(() => page.isVisible('#empty-state'), { what: 'first snapshot' });
  await engine.restart();
  const task = await addTask(`${files.origin}/small.zip`);
  await waitFor(() => card(page, task.id).isVisible(), { timeout: 8000, what: 'snapshot after restart' });
  await page.context().close();
});
