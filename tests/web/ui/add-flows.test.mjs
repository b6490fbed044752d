// The add-download flows, settings, integration, speed test and details drawer in a real browser
// against the built engine.
import { after, before, beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import {
  launchBrowser, mockedPage, openPage, patternBytes, recordToasts, recordedToasts, screenshot, sha256, snapshotOf,
  startEngine, startFileServer, waitFor, waitForTask,
} from './harness.mjs';

let engine;
let files;
let browser;

const asset = patternBytes(1024 * 1024, 7);
const small = patternBytes(64 * 1024, 8);

const scanPage = `<!doctype html><html><body>
<a href="/dl/alpha.zip">Alpha</a> <a href="/dl/setup.exe">Setup</a>
<a href="/dl/manual.pdf">Manual</a> <a href="/dl/clip.mp4">Clip</a> <a href="/about.html">About</a>
</body></html>`;

before(async () => {
  const served = {
    '/asset.bin': { body: asset, seen: [] },
    '/page.html': { html: scanPage },
    '/clip-one.zip': { body: small },
    '/clip-two.zip': { body: small },
  };
  for (const n of ['01', '02', '03', '04', '05']) served[`/file${n}.bin`] = { body: small };
  for (const n of ['alpha.zip', 'setup.exe', 'manual.pdf', 'clip.mp4']) served[`/dl/${n}`] = { body: small };
  files = await startFileServer(served);
  engine = await startEngine();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (engine) await engine.dispose();
  if (files) await files.close();
});

beforeEach(async () => {
  const snap = (await engine.api('/api/state')).data;
  for (const t of snap.tasks) await engine.api('/api/tasks/action', { id: t.id, action: 'delete', deleteFiles: true });
});

const tasks = async () => (await engine.api('/api/state')).data.tasks;

async function setSlider(page, value) {
  await page.$eval('#adv-connections', (node, v) => {
    node.value = String(v);
    node.dispatchEvent(new Event('input', { bubbles: true }));
  }, value);
}

test('a pasted address is probed; options apply to the download and the hash is checked', async () => {
  const page = await openPage(browser, engine);
  await recordToasts(page);
  const url = `${files.origin}/asset.bin`;
  await page.fill('#url-input', url);
  await page.dispatchEvent('#url-input', 'paste');
  await waitFor(() => page.isVisible('#probe-preview-bar'), { what: 'probe preview' });
  assert.equal(await page.textContent('#probe-filename'), 'asset.bin');
  assert.equal(await page.textContent('#probe-size'), '1.00 MB');
  assert.equal(await page.textContent('#probe-range'), '멀티 세그먼트 지원');
  assert.equal(await page.getAttribute('#adv-filename', 'placeholder'), 'asset.bin');

  await page.click('#btn-toggle-advanced');
  assert.equal(await page.textContent('#adv-chevron'), '▴');
  await page.fill('#adv-filename', 'renamed.bin');
  await setSlider(page, 6);
  assert.equal(await page.textContent('#adv-conn-val'), '6');
  assert.match(await page.textContent('#adv-conn-rec-tag'), /^추천: \d+ 스레드$/);
  await page.fill('#adv-hash', sha256(asset));
  await page.fill('#adv-referer', 'https://referrer.example/page');
  await page.fill('#adv-cookie', 'session=abc');
  await screenshot(page, 'composer-options');
  const seenBefore = files.files['/asset.bin'].seen.length;
  await page.click('#btn-add-download');

  const task = await waitForTask(engine, (t) => t.fileName === 'renamed.bin' && t.status === 'completed', 'composer download');
  assert.equal(task.maxConnections, 6);
  assert.equal(task.checksum.verified, true);
  assert.equal(sha256(readFileSync(task.targetPath)), sha256(asset));
  const seen = files.files['/asset.bin'].seen.slice(seenBefore);
  assert.ok(seen.length > 0 && seen.every((h) => h.referer === 'https://referrer.example/page' && h.cookie === 'session=abc'));
  assert.equal(await page.inputValue('#url-input'), '');
  assert.equal(await page.inputValue('#adv-filename'), '');
  assert.equal(await page.inputValue('#adv-referer'), 'https://referrer.example/page');
  assert.equal(await page.isVisible('#probe-preview-bar'), false);
  assert.ok((await recordedToasts(page)).includes('renamed.bin (6 스레드)'));
  await page.context().close();
});

test('an empty address asks for one, and Enter downloads without probing', async () => {
  const page = await openPage(browser, engine);
  await recordToasts(page);
  await page.click('#btn-add-download');
  await waitFor(async () => (await recordedToasts(page)).includes('다운로드할 URL을 입력해주세요.'), { what: 'toast' });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'url-input');
  await page.fill('#url-input', `${files.origin}/file01.bin`);
  await page.press('#url-input', 'Enter');
  await waitForTask(engine, (t) => t.url.endsWith('/file01.bin'), 'task from Enter');
  assert.equal(await page.isVisible('#probe-preview-bar'), false);
  await page.context().close();
});

test('the clipboard banner downloads or dismisses a copied address', async () => {
  const page = await openPage(browser, engine);
  const one = `${files.origin}/clip-one.zip`;
  engine.setClipboard(one);
  await waitFor(async () => (await page.isVisible('#clipboard-banner')) && (await page.textContent('#clipboard-detected-url')) === one, { what: 'banner' });
  await screenshot(page, 'clipboard-banner');
  await page.click('#btn-clip-download');
  await waitForTask(engine, (t) => t.url === one, 'task from the banner');
  await waitFor(async () => !(await page.isVisible('#clipboard-banner')), { what: 'banner gone after download' });

  const two = `${files.origin}/clip-two.zip`;
  engine.setClipboard(two);
  await waitFor(async () => (await page.textContent('#clipboard-detected-url')) === two && page.isVisible('#clipboard-banner'), { what: 'second banner' });
  await page.click('#btn-clip-dismiss');
  assert.equal(await page.isVisible('#clipboard-banner'), false);
  await waitFor(async () => !(await engine.api('/api/state')).data.detectedClipboard, { what: 'offer dismissed' });
  await page.waitForTimeout(600);
  assert.equal(await page.isVisible('#clipboard-banner'), false);
  assert.equal((await tasks()).some((t) => t.url === two), false);
  await page.context().close();
});

test('a batch with a numeric range creates one task per number', async () => {
  const page = await openPage(browser, engine);
  await recordToasts(page);
  await page.click('#btn-batch-modal');
  await page.fill('#batch-urls-input', `${files.origin}/file[01-05].bin\n\n`);
  await page.selectOption('#batch-connections', '8');
  await screenshot(page, 'dialog-batch');
  await page.click('#btn-submit-batch');
  await waitFor(async () => (await recordedToasts(page)).includes('Added 5 tasks.'), { what: 'batch toast' });
  assert.equal(await page.isVisible('#modal-batch'), false);
  assert.equal(await page.inputValue('#batch-urls-input'), '');
  const urls = (await tasks()).map((t) => t.url).sort();
  assert.deepEqual(urls, ['01', '02', '03', '04', '05'].map((n) => `${files.origin}/file${n}.bin`));
  assert.ok((await tasks()).every((t) => t.maxConnections === 8));
  await page.context().close();
});

test('a page scan lists its file links by category and downloads the checked ones the chip shows', async () => {
  const page = await openPage(browser, engine);
  await recordToasts(page);
  await page.click('#btn-sniffer-modal');
  await page.fill('#sniffer-url-input', `${files.origin}/page.html`);
  await page.click('#btn-run-sniffer');
  const names = () => page.$$eval('#sniffer-results .sniff-name', (nodes) => nodes.map((n) => n.textContent));
  await waitFor(async () => (await names()).length === 4, { what: 'scan results' });
  assert.deepEqual((await names()).sort(), ['alpha.zip', 'clip.mp4', 'manual.pdf', 'setup.exe']);
  assert.equal(await page.textContent('#sniffer-selected-count'), '4 / 4');
  await screenshot(page, 'dialog-sniffer');

  await page.click('[data-sfilter="compressed"]');
  assert.deepEqual(await names(), ['alpha.zip']);
  await page.click('#btn-sniff-deselect-all');
  assert.equal(await page.textContent('#sniffer-selected-count'), '0 / 1');
  await page.check('#sniffer-results .sniff-row input');
  assert.equal(await page.textContent('#sniffer-selected-count'), '1 / 1');
  await page.click('[data-sfilter="documents"]');
  await page.check('#sniffer-results .sniff-row input');
  await page.click('[data-sfilter="all"]');
  assert.equal(await page.textContent('#sniffer-selected-count'), '2 / 4');

  // Only what the chip shows is added: the checked archive stays out while documents show, and
  // a chip that shows nothing checked adds nothing.
  await page.click('[data-sfilter="videos"]');
  assert.equal(await page.textContent('#sniffer-selected-count'), '0 / 1');
  await page.click('#btn-sniff-download-selected');
  assert.equal(await page.isVisible('#modal-sniffer'), true);
  await page.click('[data-sfilter="documents"]');
  assert.equal(await page.textContent('#sniffer-selected-count'), '1 / 1');
  await page.click('#btn-sniff-download-selected');
  await waitFor(async () => (await recordedToasts(page)).includes('Added 1 files.'), { what: 'scan toast' });
  assert.equal(await page.isVisible('#modal-sniffer'), false);
  const urls = (await tasks()).map((t) => t.url).sort();
  assert.deepEqual(urls, [`${files.origin}/dl/manual.pdf`]);
  await page.context().close();
});

test('the settings dialog loads, saves and shows what the engine kept', async () => {
  const page = await openPage(browser, engine);
  await recordToasts(page);
  await waitFor(async () => (await page.textContent('#hw-specs-text')) !== '하드웨어 확인 중', { what: 'snapshot' });
  const before = (await engine.api('/api/settings')).data;
  const hardware = (await engine.api('/api/state')).data.hardware;
  await page.click('#btn-settings-modal');
  assert.equal(await page.inputValue('#set-savedir'), before.defaultSaveDir);
  assert.equal(await page.inputValue('#set-connections'), String(before.defaultConnections));
  assert.match(await page.textContent('#set-hw-summary'), new RegExp(`→ ${hardware.recommendedConnections} 스레드$`));
  await screenshot(page, 'dialog-settings');

  const chosen = path.join(engine.home, 'Chosen Folder');
  engine.setChooserAnswer(chosen);
  await page.click('#btn-set-pick-folder');
  await waitFor(async () => (await page.inputValue('#set-savedir')) === chosen, { what: 'chosen folder' });
  assert.equal((await engine.api('/api/settings')).data.defaultSaveDir, chosen);
  assert.equal(await page.getAttribute('#adv-savedir', 'placeholder'), chosen);

  await page.fill('#set-connections', '');
  await page.fill('#set-concurrent', '2');
  await page.selectOption('#set-speed-limit', '10485760');
  await page.click('#set-sound + .switch-track', { force: true });
  assert.equal(await page.isChecked('#set-sound'), false);
  await page.click('#btn-save-settings');
  await waitFor(async () => !(await page.isVisible('#modal-settings')), { what: 'dialog closed' });
  assert.ok((await recordedToasts(page)).includes('환경설정이 저장되었습니다.'));
  const kept = (await engine.api('/api/settings')).data;
  assert.equal(kept.defaultConnections, hardware.recommendedConnections);
  assert.equal(kept.maxConcurrentTasks, 2);
  assert.equal(kept.globalSpeedLimitBps, 10485760);
  assert.equal(kept.soundEffects, false);
  assert.equal(kept.defaultSaveDir, chosen);
  assert.equal(await page.inputValue('#quick-speed-limit'), '10485760');

  // Numbers the engine refuses leave its values in place, and the reopened dialog shows those.
  await page.click('#btn-settings-modal');
  await page.fill('#set-connections', '64');
  await page.click('#btn-save-settings');
  await waitFor(async () => !(await page.isVisible('#modal-settings')), { what: 'closed again' });
  await page.click('#btn-settings-modal');
  assert.equal(await page.inputValue('#set-connections'), String(hardware.recommendedConnections));
  assert.equal(await page.inputValue('#set-concurrent'), '2');
  assert.equal(await page.isChecked('#set-sound'), false);
  await page.selectOption('#set-speed-limit', '0');
  await page.click('#set-sound + .switch-track', { force: true });
  await page.click('#btn-save-settings');
  await waitFor(async () => (await engine.api('/api/settings')).data.globalSpeedLimitBps === 0, { what: 'limit lifted' });
  await page.context().close();
});

test('the integration dialog copies addresses, opens the connector folder and registers the scheme', async () => {
  const page = await openPage(browser, engine);
  await recordToasts(page);
  await page.click('#btn-browser-modal');
  await waitFor(async () => (await page.textContent('#ext-intercept-count')) === '연동 수신 0건', { what: 'intercept count' });
  await screenshot(page, 'dialog-integration');
  await page.click('[data-ext-url="edge://extensions"]');
  await waitFor(async () => (await page.evaluate(() => navigator.clipboard.readText())) === 'edge://extensions', { what: 'copied address' });
  await page.click('#btn-copy-bookmarklet');
  await waitFor(async () => (await page.evaluate(() => navigator.clipboard.readText())).startsWith('javascript:'), { what: 'bookmarklet copied' });
  const bookmarklet = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(await page.getAttribute('#bookmarklet-anchor', 'href'), bookmarklet);
  await page.click('#bookmarklet-anchor');
  assert.equal(page.url(), `${engine.origin}/`);
  // On another site, the bookmarklet hands that page to this engine, on whatever port it runs.
  const site = await page.context().newPage();
  await site.goto(`${files.origin}/page.html`);
  const opened = await site.evaluate((code) => {
    const seen = [];
    window.open = (...args) => { seen.push(args); return null; };
    // eslint-disable-next-line no-eval
    (0, eval)(decodeURIComponent(code));
    return seen;
  }, bookmarklet.slice('javascript:'.length));
  const pageUrl = encodeURIComponent(`${files.origin}/page.html`);
  assert.deepEqual(opened, [[`${engine.origin}/api/browser/add?url=${pageUrl}&referer=${pageUrl}`, 'zephyn_add', 'width=420,height=220']]);
  await site.close();

  await page.click('#btn-open-ext-folder');
  const extensionDir = (await engine.api('/api/state')).data.extensionDir;
  await waitFor(async () => (await recordedToasts(page)).includes(extensionDir), { what: 'folder toast' });
  await waitFor(() => engine.calls().includes(`xdg-open ${extensionDir}`), { what: 'folder opened' });

  await page.click('#btn-register-protocol');
  await waitFor(async () => (await recordedToasts(page)).includes('zephyn:// protocol registered.'), { what: 'scheme toast' });
  await waitFor(async () => (await page.textContent('#proto-status-text')) === '레지스트리 등록됨', { what: 'scheme status' });
  await page.context().close();
});

test('an address in the query opens the composer with its probe, and a new window can be asked for', async () => {
  const url = `${files.origin}/asset.bin`;
  const page = await openPage(browser, engine, { path: `/?url=${encodeURIComponent(url)}&new_url=ignored` });
  assert.equal(await page.inputValue('#url-input'), url);
  await waitFor(async () => (await page.textContent('#probe-filename')) === 'asset.bin', { what: 'probe from the query' });
  await screenshot(page, 'add-download-window');

  await recordToasts(page);
  await page.click('#btn-launch-hover-widget');
  await waitFor(async () => (await recordedToasts(page)).includes('새 다운로드 추가 창이 열렸습니다.'), { what: 'window toast' });
  await waitFor(() => engine.calls().includes(`--app=${engine.origin}/?url=${encodeURIComponent(url)}`), { what: 'window opened' });
  await page.context().close();

  const second = await openPage(browser, engine, { path: `/?new_url=${encodeURIComponent(url)}` });
  assert.equal(await second.inputValue('#url-input'), url);
  await second.context().close();
});

test('the speed test downloads from the engine and the drawer shows segments, splits, chart and log', async () => {
  const page = await openPage(browser, engine);
  await page.click('#btn-benchmark-modal');
  await screenshot(page, 'dialog-benchmark');
  await page.click('[data-bench="sandbox-64"]');
  assert.equal(await page.isVisible('#modal-benchmark'), false);
  const task = await waitForTask(engine, (t) => t.fileName === 'Zephyn_DynamicSplit_64MB.bin', 'speed test task');
  assert.equal(task.url, `${engine.origin}/api/sandbox-stream/Zephyn_DynamicSplit_64MB.bin?sizeMB=64`);

  await page.click(`.task-card[data-id="${task.id}"] .task-name`);
  await waitFor(() => page.isVisible('#inspector-drawer'), { what: 'drawer' });
  assert.equal(await page.textContent('#insp-filename'), 'Zephyn_DynamicSplit_64MB.bin');
  await waitFor(async () => (await page.locator('#insp-segments-list .seg-card').count()) > 1, { what: 'segment cards' });
  await waitForTask(engine, (t) => t.id === task.id && t.dynamicSplits > 0, 'a dynamic split');
  await waitFor(async () => (await page.locator('#insp-segments-list .seg-title', { hasText: ' G' }).count()) > 0, { what: 'split segment card' });
  const segs = await page.locator('#insp-segments-list .seg-card').count();
  assert.equal(await page.locator('#insp-byte-map .map-block').count(), segs);
  assert.notEqual(await page.textContent('#insp-splits'), '0회');
  // The drawer's log comes from its own poll of the task, up to half a second after the split.
  await waitFor(async () => (await page.locator('#insp-logs .log-msg.split').count()) > 0, { what: 'split log line' });
  const inked = await page.$eval('#insp-speed-canvas', (canvas) => {
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let n = 0;
    for (let i = 3; i < data.length; i += 4) if (data[i] > 0) n++;
    return n;
  });
  assert.ok(inked > 0, 'chart drawn');
  await screenshot(page, 'drawer-running');

  await waitFor(async () => (await page.textContent('#insp-hash-badge')) === '계산 완료', { timeout: 30000, what: 'digests' });
  assert.match(await page.textContent('#insp-sha256'), /^[0-9a-f]{64}$/);
  await recordToasts(page);
  await page.click('#insp-sha256');
  await waitFor(async () => (await recordedToasts(page)).includes('Copied checksum.'), { what: 'checksum copied' });
  await screenshot(page, 'drawer-completed');
  await page.click('#btn-close-inspector');
  assert.equal(await page.isVisible('#inspector-drawer'), false);

  // The drawer keeps a task that the search hides, and closes once the task is gone.
  await page.click(`.task-card[data-id="${task.id}"] button[data-act="details"]`);
  await page.fill('#search-input', 'no-such-name');
  await waitFor(async () => (await page.locator('.task-card').count()) === 0, { what: 'hidden by search' });
  await page.waitForTimeout(400);
  assert.equal(await page.isVisible('#inspector-drawer'), true);
  await engine.api('/api/tasks/action', { id: task.id, action: 'delete', deleteFiles: true });
  await waitFor(async () => !(await page.isVisible('#inspector-drawer')), { what: 'drawer closed for a deleted task' });
  await page.context().close();
});

// Last: it ends the shared engine.
test('an address the engine refuses as invalid shows the translated refusal and creates nothing', async () => {
  const page = await mockedPage(browser, engine);
  const REFUSAL = '유효한 URL을 입력해주세요.';
  const sent = [];
  const refuse = (route) => route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: REFUSAL }) });
  for (const endpoint of ['/api/probe', '/api/tasks', '/api/tasks/batch']) {
    await page.context().route((url) => url.pathname === endpoint, (route) => {
      const body = route.request().postDataJSON();
      sent.push([endpoint, body.url || body.urls[0]]);
      if (endpoint === '/api/tasks/batch' && body.urls[0].startsWith('http')) {
        return route.fulfill({ status: 201, contentType: 'application/json', body: '{"added":1}' });
      }
      return refuse(route);
    });
  }
  const snap = await snapshotOf(engine);
  const show = (language) => page.evaluate(async (m) => (await import('/app.js')).applyStreamData(m),
    { ...snap, type: 'full', tasks: [], settings: { ...snap.settings, language } });
  await show('en');
  await recordToasts(page);

  await page.fill('#url-input', 'not a url');
  await page.click('#btn-probe-url');
  await waitFor(async () => (await recordedToasts(page)).includes('Error: Please enter a valid URL.'), { what: 'probe refusal' });
  assert.equal(await page.isVisible('#probe-preview-bar'), false);
  await page.click('#btn-add-download');
  await waitFor(async () => (await recordedToasts(page)).includes('Please enter a valid URL.'), { what: 'creation refusal' });
  assert.equal(await page.inputValue('#url-input'), 'not a url', 'the address stays to be corrected');

  await page.click('#btn-batch-modal');
  await page.fill('#batch-urls-input', 'not a url\nhttp://files.example/good.bin');
  await page.click('#btn-submit-batch');
  await waitFor(async () => (await recordedToasts(page)).includes('Added 1 tasks.'), { what: 'batch toast' });
  assert.equal((await recordedToasts(page)).filter((t) => t === 'Please enter a valid URL.').length, 2);
  assert.equal(await page.inputValue('#batch-urls-input'), 'not a url', 'the refused line stays');
  await page.keyboard.press('Escape');

  await show('ja');
  await page.click('#btn-add-download');
  await waitFor(async () => (await recordedToasts(page)).includes('有効なURLを入力してください。'), { what: 'refusal in Japanese' });
  assert.deepEqual(sent.map(([endpoint]) => endpoint), ['/api/probe', '/api/tasks', '/api/tasks/batch', '/api/tasks/batch', '/api/tasks']);
  assert.equal(await page.$$eval('#tasks-list .task-card', (n) => n.length), 0);
  assert.equal(await page.isVisible('#empty-state'), true);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('quit from the settings dialog ends the engine', async () => {
  const page = await openPage(browser, engine);
  await page.click('#btn-settings-modal');
  const exited = new Promise((resolve) => engine.proc.once('exit', (code) => resolve(code)));
  await page.click('#btn-quit-app');
  assert.equal(await exited, 0);
  await page.context().close();
});
