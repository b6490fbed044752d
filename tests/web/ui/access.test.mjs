// The page in small windows, by keyboard and for screen readers, against the built engine:
// layouts from 420 to 1280 px in both themes, dialogs that hold the focus, labelled fields,
// keyboard control of the cards, the batch dialog's progress, and a lost engine.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { translateEngineMessage } from '../../../ui/engine-messages.js';
import './engine-catalogue.mjs';
import {
  launchBrowser, openPage, patternBytes, recordToasts, recordedToasts, screenshot, snapshotOf, startEngine,
  startFileServer, waitFor, waitForTask,
} from './harness.mjs';

let engine;
let files;
let browser;
const tasks = {};

const LONG_NAME = 'a-rather-long-file-name-that-needs-room-in-narrow-windows-2024-final.zip';
const BATCH_FILES = Array.from({ length: 12 }, (_, i) => `/batch/part-${String(i + 1).padStart(2, '0')}.bin`);

before(async () => {
  const served = {
    [`/${LONG_NAME}`]: { body: patternBytes(300 * 1024, 21) },
    // Runs for well over a minute: it must still be running when the keyboard pauses it.
    '/crawl.iso': { body: patternBytes(8 * 1024 * 1024, 22), pace: 200 },
  };
  // Each answer waits, so adding a batch takes long enough to watch.
  for (const p of BATCH_FILES) served[p] = { body: patternBytes(4096, 23), delay: 120 };
  files = await startFileServer(served);
  engine = await startEngine();
  browser = await launchBrowser();
  const add = async (key, url, extra = {}) => {
    const reply = await engine.api('/api/tasks', { url, maxConnections: 2, ...extra });
    assert.equal(reply.status, 201);
    tasks[key] = reply.data;
  };
  await add('done', `${files.origin}/${LONG_NAME}`);
  await add('failed', `${files.origin}/missing.bin`, { fileName: 'missing.bin' });
  await waitForTask(engine, (t) => t.id === tasks.done.id && t.status === 'completed', 'finished task');
  await waitForTask(engine, (t) => t.id === tasks.failed.id && t.status === 'error', 'failed task');
  await add('running', `${files.origin}/crawl.iso`, { maxConnections: 1 });
  await waitForTask(engine, (t) => t.id === tasks.running.id && t.status === 'running', 'running task');
});

after(async () => {
  if (browser) await browser.close();
  if (engine) await engine.dispose();
  if (files) await files.close();
});

async function setTheme(theme) {
  const settings = (await snapshotOf(engine)).settings;
  await engine.api('/api/settings', { ...settings, theme });
}

const overlaps = (a, b) => a && b && a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

// What a narrow window must keep: no sideways scrolling, names of at least 80 px, figures that
// neither hide under buttons nor get cut.
async function checkNarrowLayout(page, width, label) {
  const sideways = await page.evaluate(() => [document.documentElement, document.body, ...document.querySelectorAll('.main, .toolbar, .composer, .list-pane, .tasks-list')]
    .filter((n) => n.scrollWidth > n.clientWidth + 1).map((n) => n.className || n.tagName));
  assert.deepEqual(sideways, [], `${label}: nothing scrolls sideways`);
  const cards = page.locator('.task-card');
  const count = await cards.count();
  assert.equal(count, 3, label);
  for (let i = 0; i < count; i++) {
    const c = cards.nth(i);
    const name = await c.locator('.task-name').boundingBox();
    const whole = await c.locator('.task-name').evaluate((n) => n.scrollWidth <= n.clientWidth);
    assert.ok(name.width >= 80 || whole, `${label}: name ${name.width} px wide`);
    assert.ok(name.x + name.width <= width, `${label}: name inside the window`);
    const bytes = await c.locator('.task-bytes').boundingBox();
    const speed = await c.locator('.task-speed').boundingBox();
    for (const btn of await c.locator('.task-actions button').all()) {
      if (!(await btn.isVisible())) continue;
      const box = await btn.boundingBox();
      assert.ok(!overlaps(box, bytes) && !overlaps(box, speed), `${label}: a button covers the figures`);
      assert.ok(box.x + box.width <= width, `${label}: button inside the window`);
    }
    const cut = await c.locator('.task-bytes, .task-speed').evaluateAll((nodes) => nodes.filter((n) => n.scrollWidth > n.clientWidth + 1).map((n) => n.textContent));
    assert.deepEqual(cut, [], `${label}: figures are not cut off`);
  }
  // Only the main button and the overflow button stay on a card.
  const visibleButtons = await page.locator(`.task-card[data-id="${tasks.done.id}"] .task-actions button:visible`).evaluateAll((nodes) => nodes.map((n) => n.dataset.act));
  assert.deepEqual(visibleButtons, ['open', 'more'], label);
}

test('narrow windows from 420 to 800 px keep names, figures, settings and the speed limit reachable', async () => {
  for (const theme of ['black', 'white']) {
    await setTheme(theme);
    for (const width of [420, 600, 800]) {
      const label = `${theme} ${width}`;
      const page = await openPage(browser, engine, { width, height: 820 });
      await waitFor(async () => (await page.getAttribute('html', 'data-theme')) === theme, { what: `${label} theme` });
      await waitFor(async () => (await page.locator('.task-card').count()) === 3, { what: `${label} cards` });
      await checkNarrowLayout(page, width, label);
      await screenshot(page, `narrow-${theme}-${width}`);

      // The card's other actions are in its menu.
      await page.locator(`.task-card[data-id="${tasks.done.id}"] [data-act="more"]`).click();
      const items = await page.$$eval('#app-context-menu .menu-item', (nodes) => nodes.map((n) => n.textContent));
      assert.ok(items.includes('저장 폴더 열기') && items.includes('목록에서 제거 (파일 유지)'), items.join());
      assert.equal(await page.evaluate(() => document.activeElement.classList.contains('menu-item')), true, 'the menu takes the focus');
      await page.keyboard.press('Escape');
      assert.equal(await page.evaluate(() => document.activeElement.dataset.act), 'more', 'and gives it back');

      // Settings through the toolbar's menu.
      assert.equal(await page.isVisible('#btn-settings-modal'), false);
      await page.click('#btn-toolbar-more');
      assert.equal(await page.getAttribute('#btn-toolbar-more', 'aria-expanded'), 'true');
      if (width === 420) await screenshot(page, `narrow-${theme}-${width}-toolbar`);
      await page.click('#btn-settings-modal');
      assert.equal(await page.isVisible('#modal-settings'), true);
      const dialog = await page.locator('#modal-settings .modal-card').boundingBox();
      assert.ok(dialog.x >= 0 && dialog.x + dialog.width <= width, `${label}: dialog inside the window`);
      if (width === 420) await screenshot(page, `narrow-${theme}-${width}-settings`);
      await page.keyboard.press('Escape');
      assert.equal(await page.isVisible('#modal-settings'), false);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'btn-toolbar-more');

      // The speed limit in the sidebar, which slides in.
      assert.equal(await page.isVisible('#quick-speed-limit'), false);
      await page.click('#btn-sidebar-toggle');
      await waitFor(() => page.isVisible('#quick-speed-limit'), { what: `${label} sidebar` });
      await page.locator('#quick-speed-limit').scrollIntoViewIfNeeded();
      const select = await page.locator('#quick-speed-limit').boundingBox();
      assert.ok(select.x >= 0 && select.x + select.width <= width, `${label}: speed limit inside the window`);
      if (width === 420) await screenshot(page, `narrow-${theme}-${width}-sidebar`);
      await page.selectOption('#quick-speed-limit', '10485760');
      await waitFor(async () => (await snapshotOf(engine)).settings.globalSpeedLimitBps === 10485760, { what: 'limit saved' });
      await page.selectOption('#quick-speed-limit', '0');
      await waitFor(async () => (await snapshotOf(engine)).settings.globalSpeedLimitBps === 0, { what: 'limit lifted' });
      // Choosing a filter closes the panel.
      await page.click('[data-filter="failed"]');
      await waitFor(async () => !(await page.isVisible('#quick-speed-limit')), { what: `${label} sidebar closed` });
      assert.equal(await page.textContent('#list-filter-label'), '실패 · 1');
      await page.click('#btn-sidebar-toggle');
      await page.click('[data-filter="all"]');

      // The drawer takes the whole width.
      await page.locator(`.task-card[data-id="${tasks.failed.id}"] .task-name`).click();
      await waitFor(() => page.isVisible('#inspector-drawer'), { what: `${label} drawer` });
      // Measured once its slide-in has ended.
      await waitFor(async () => {
        const drawer = await page.locator('#inspector-drawer').boundingBox();
        return Math.abs(drawer.width - width) <= 1 && Math.abs(drawer.x) <= 0.5;
      }, { timeout: 2000, what: `${label}: drawer as wide as the window` });
      if (width === 420) await screenshot(page, `narrow-${theme}-${width}-drawer`);
      assert.deepEqual(page.errors, [], label);
      await page.context().close();
    }
  }
  await setTheme('black');
});

test('wide windows keep the whole toolbar and the sidebar', async () => {
  for (const theme of ['black', 'white']) {
    await setTheme(theme);
    for (const width of [1024, 1280]) {
      const page = await openPage(browser, engine, { width, height: 820 });
      await waitFor(async () => (await page.getAttribute('html', 'data-theme')) === theme, { what: 'theme' });
      await waitFor(async () => (await page.locator('.task-card').count()) === 3, { what: 'cards' });
      for (const id of ['#btn-settings-modal', '#btn-batch-modal', '#quick-speed-limit', '#global-speed-canvas', '[data-filter="failed"]']) {
        assert.equal(await page.isVisible(id), true, `${theme} ${width} ${id}`);
      }
      assert.equal(await page.isVisible('#btn-toolbar-more'), false);
      assert.equal(await page.isVisible('#btn-sidebar-toggle'), false);
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true);
      await screenshot(page, `wide-${theme}-${width}`);
      await page.context().close();
    }
  }
  await setTheme('black');
});

const DIALOGS = [
  ['btn-browser-modal', 'modal-browser'],
  ['btn-benchmark-modal', 'modal-benchmark'],
  ['btn-sniffer-modal', 'modal-sniffer'],
  ['btn-batch-modal', 'modal-batch'],
  ['btn-settings-modal', 'modal-settings'],
];

test('dialogs are modal, named by their titles, take and hold the focus, and give it back on Escape', async () => {
  const page = await openPage(browser, engine);
  await waitFor(async () => (await page.locator('.task-card').count()) === 3, { what: 'cards' });
  for (const [opener, id] of DIALOGS) {
    await page.focus(`#${opener}`);
    await page.keyboard.press('Enter');
    await waitFor(() => page.isVisible(`#${id}`), { what: id });
    const title = await page.textContent(`#${id} h3`);
    assert.equal(await page.getAttribute(`#${id}`, 'aria-modal'), 'true');
    assert.equal(await page.getByRole('dialog', { name: title }).getAttribute('id'), id);
    const inside = () => page.evaluate((d) => document.getElementById(d).contains(document.activeElement), id);
    assert.equal(await inside(), true, `${id} takes the focus`);
    assert.equal(await page.evaluate(() => document.querySelector('.app').inert), true, `${id}: the page behind is inert`);
    const stops = await page.$$eval(`#${id} button, #${id} input, #${id} select, #${id} textarea, #${id} a[href]`, (nodes) => nodes.filter((n) => n.getClientRects().length).length);
    for (let i = 0; i < stops + 2; i++) {
      await page.keyboard.press('Tab');
      assert.equal(await inside(), true, `${id}: Tab ${i + 1} stays inside`);
    }
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press('Shift+Tab');
      assert.equal(await inside(), true, `${id}: Shift+Tab stays inside`);
    }
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible(`#${id}`), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), opener, `${id} gives the focus back`);
    assert.equal(await page.evaluate(() => document.querySelector('.app').inert), false);
  }
  await page.context().close();
});

test('every field has a name, filter buttons say which is on, and icon buttons are named', async () => {
  const page = await openPage(browser, engine);
  await waitFor(async () => (await page.locator('.task-card').count()) === 3, { what: 'cards' });
  const unnamed = await page.evaluate(() => {
    const nameOf = (n) => {
      const ids = (n.getAttribute('aria-labelledby') || '').split(/\s+/).filter(Boolean);
      const labelled = ids.map((id) => (document.getElementById(id) || {}).textContent || '').join(' ').trim();
      const labels = [...(n.labels || [])].map((l) => l.textContent.trim()).join(' ');
      return labelled || (n.getAttribute('aria-label') || '').trim() || labels;
    };
    return [...document.querySelectorAll('input, select, textarea')].filter((n) => n.type !== 'hidden' && !nameOf(n)).map((n) => n.id || n.outerHTML.slice(0, 80));
  });
  assert.deepEqual(unnamed, []);
  const named = async (role, name) => page.getByRole(role, { name, exact: true }).getAttribute('id');
  assert.equal(await named('textbox', '다운로드 주소'), 'url-input');
  assert.equal(await named('searchbox', '검색'), 'search-input');
  assert.equal(await named('combobox', '정렬'), 'sort-order');
  await page.click('#btn-toggle-advanced');
  assert.equal(await named('slider', '병렬 스레드'), 'adv-connections');
  assert.equal(await named('textbox', '저장 위치'), 'adv-savedir');
  await page.click('#btn-toggle-advanced');

  const buttonsWithoutName = await page.evaluate(() => [...document.querySelectorAll('button')]
    .filter((b) => !b.textContent.trim() && !b.getAttribute('aria-label') && !b.title).map((b) => b.id || b.className));
  assert.deepEqual(buttonsWithoutName, []);

  const pressed = () => page.$$eval('[data-filter]', (nodes) => nodes.filter((n) => n.getAttribute('aria-pressed') === 'true').map((n) => n.dataset.filter));
  assert.deepEqual(await pressed(), ['all']);
  await page.click('[data-filter="cat:compressed"]');
  assert.deepEqual(await pressed(), ['cat:compressed']);
  await page.click('[data-filter="all"]');
  await page.context().close();
});

test('cards take the focus: Space pauses and resumes, Enter opens the details, arrows move, Escape closes', async () => {
  const page = await openPage(browser, engine);
  const running = page.locator(`.task-card[data-id="${tasks.running.id}"]`);
  await waitFor(() => running.isVisible(), { what: 'running card' });
  assert.equal(await running.getAttribute('role'), 'row');
  assert.equal(await page.getAttribute('#tasks-list', 'role'), 'grid');
  await running.focus();
  await page.keyboard.press('Space');
  await waitForTask(engine, (t) => t.id === tasks.running.id && t.status === 'paused', 'paused by Space');
  await waitFor(async () => (await running.locator('.task-status').textContent()) === '일시정지', { what: 'paused card' });
  assert.equal(await page.evaluate((id) => document.activeElement.dataset.id, tasks.running.id), tasks.running.id, 'focus stays on the card');
  await page.keyboard.press('Space');
  await waitForTask(engine, (t) => t.id === tasks.running.id && ['queued', 'probing', 'running'].includes(t.status), 'resumed by Space');

  await page.keyboard.press('Enter');
  await waitFor(() => page.isVisible('#inspector-drawer'), { what: 'drawer by Enter' });
  assert.equal(await page.textContent('#insp-filename'), 'crawl.iso');
  assert.equal(await running.getAttribute('aria-selected'), 'true');
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#inspector-drawer'), false);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.id), tasks.running.id);

  const order = await page.$$eval('.task-card', (nodes) => nodes.map((n) => n.dataset.id));
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.id), order[1]);
  await page.keyboard.press('End');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.id), order[order.length - 1]);
  // Space on a finished task does nothing, and keys on a card's own buttons stay theirs.
  await page.locator(`.task-card[data-id="${tasks.done.id}"]`).focus();
  await page.keyboard.press('Space');
  await page.waitForTimeout(300);
  assert.equal((await snapshotOf(engine)).tasks.find((t) => t.id === tasks.done.id).status, 'completed');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('Add All is disabled while the batch goes in, shows its progress and adds each address once', async () => {
  const page = await openPage(browser, engine);
  await recordToasts(page);
  await page.click('#btn-batch-modal');
  const lines = BATCH_FILES.map((p) => `${files.origin}${p}`);
  await page.fill('#batch-urls-input', [...lines, lines[0], `  ${lines[3]}  `, lines[5]].join('\n'));
  await page.click('#btn-submit-batch');
  await waitFor(() => page.isVisible('#batch-progress-row'), { what: 'progress' });
  assert.equal(await page.isDisabled('#btn-submit-batch'), true);
  assert.match(await page.textContent('#batch-progress-text'), /^추가하는 중\.\.\. \d+ \/ 12$/);
  await screenshot(page, 'batch-progress');
  // Presses while it runs do nothing.
  await page.evaluate(() => {
    const btn = document.getElementById('btn-submit-batch');
    btn.click();
    btn.dispatchEvent(new MouseEvent('click', { bubbles: true }));
  });
  await waitFor(async () => (await recordedToasts(page)).includes('Added 12 tasks.'), { timeout: 20000, what: 'batch toast' });
  assert.equal(await page.isVisible('#modal-batch'), false);
  assert.equal(await page.isDisabled('#btn-submit-batch'), false);
  const added = (await snapshotOf(engine)).tasks.filter((t) => t.url.includes('/batch/')).map((t) => t.url).sort();
  assert.deepEqual(added, lines.slice().sort());
  await page.context().close();
});

// Last: it stops the engine, and it comes back with a state file it cannot read.
test('a lost engine shows an alert and disables the actions until the stream is back', async () => {
  const page = await openPage(browser, engine);
  const done = page.locator(`.task-card[data-id="${tasks.done.id}"]`);
  await waitFor(() => done.isVisible(), { what: 'cards' });
  assert.equal(await page.isVisible('#engine-lost-banner'), false);
  await engine.stop();
  await waitFor(() => page.isVisible('#engine-lost-banner'), { what: 'banner' });
  assert.equal(await page.getAttribute('#engine-lost-banner', 'role'), 'alert');
  assert.equal((await page.textContent('#engine-lost-banner')).trim(), '엔진에 연결할 수 없습니다. 다시 연결하는 중...');
  const disabled = ['#btn-pause-all', '#btn-add-download', '#btn-probe-url', '#quick-speed-limit', '#btn-settings-modal'];
  for (const id of disabled) assert.equal(await page.isDisabled(id), true, id);
  assert.equal(await done.locator('[data-act="open"]').isDisabled(), true);
  // What needs no engine keeps working.
  assert.equal(await page.isDisabled('#search-input'), false);
  assert.equal(await page.isDisabled('#sort-order'), false);
  await page.click('[data-filter="failed"]');
  assert.equal(await page.locator('.task-card').count(), 1);
  await page.click('[data-filter="all"]');
  // A language change rebuilds the card buttons; they come back disabled.
  await page.evaluate(async () => (await import('/prefs.js')).chooseLanguage('en'));
  assert.equal(await done.locator('[data-act="open"]').isDisabled(), true);
  assert.equal((await page.textContent('#engine-lost-banner')).trim(), 'The engine is not reachable. Reconnecting...');
  await page.evaluate(async () => (await import('/prefs.js')).chooseLanguage('ko'));
  await screenshot(page, 'engine-lost');

  // The engine comes back to a state file it cannot decode: it keeps the file aside and says so.
  writeFileSync(path.join(engine.home, '.config', 'Zephyn', 'zephyn_state.json'), '{"tasks": [ broken');
  await engine.launch();
  await waitFor(async () => !(await page.isVisible('#engine-lost-banner')), { timeout: 8000, what: 'banner gone' });
  for (const id of disabled) assert.equal(await page.isDisabled(id), false, id);
  await waitFor(() => page.isVisible('#state-error-banner'), { what: 'state banner' });
  const stateError = (await snapshotOf(engine)).stateError;
  assert.equal(await page.textContent('#state-error-text'), stateError);
  assert.notEqual(translateEngineMessage(stateError, 'en'), stateError, `a known text: ${stateError}`);
  await screenshot(page, 'state-error-real');
  // The next successful save clears it.
  await page.fill('#url-input', `${files.origin}/${LONG_NAME}`);
  await page.click('#btn-add-download');
  await waitFor(async () => !(await page.isVisible('#state-error-banner')), { timeout: 8000, what: 'state banner gone' });
  await page.locator('.task-card button[data-act]').first().waitFor();
  assert.equal(await page.locator('.task-card button[data-act]').first().isDisabled(), false);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
