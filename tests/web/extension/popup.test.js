// The toolbar popup in a real page of Debian's Chromium, with fake extension storage and tabs
// and the engine's address answered by Playwright routes.
import { after, before, afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';

import { extensionDir } from './fake_browser.js';
import { launchBrowser, serveFile, startServer } from './browser_support.js';

const ENGINE = 'http://127.0.0.1:17890';

let browser;
let server;
let page;

before(async () => {
  browser = await launchBrowser();
  server = await startServer({
    '/popup.html': serveFile(path.join(extensionDir, 'popup.html'), 'text/html; charset=utf-8'),
    '/popup.js': serveFile(path.join(extensionDir, 'popup.js'), 'text/javascript'),
  });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

afterEach(async () => {
  await page?.close();
});

// The extension interfaces the popup uses, Chromium style, recording what it stores and opens.
function fakeExtension(stored) {
  window.__stored = { ...stored };
  window.__writes = [];
  window.__tabs = [];
  window.__closed = false;
  window.close = () => (window.__closed = true);
  const later = (fn) => Promise.resolve().then(fn);
  window.chrome = {
    runtime: { lastError: undefined, getURL: (name) => `${location.origin}/${name}` },
    storage: {
      local: {
        get(keys, callback) {
          later(() => callback(Object.fromEntries(keys.filter((k) => k in window.__stored).map((k) => [k, window.__stored[k]]))));
        },
        set(values, callback) {
          window.__writes.push(values);
          Object.assign(window.__stored, values);
          later(() => callback && callback());
        },
      },
    },
    tabs: {
      create(props, callback) {
        window.__tabs.push(props);
        later(() => callback && callback({ id: 1 }));
      },
    },
  };
}

// Opens the popup with `stored` settings against an engine that answers `ping` (a status, or
// 'down'); `gate` holds the ping's answer back until it resolves.
// `engineAt` is where the engine answers; `note` the engine.json beside the popup's files.
async function openPopup({ stored = {}, ping = 200, intercept = 200, gate, engineAt = ENGINE, note } = {}) {
  page = await browser.newPage();
  const handOvers = [];
  await page.route(`${server.origin}/engine.json`, (route) =>
    note === undefined ? route.abort('failed') : route.fulfill({ status: 200, contentType: 'application/json', body: note }));
  if (engineAt !== ENGINE) await page.route(`${ENGINE}/**`, (route) => route.abort('connectionrefused'));
  await page.route(`${engineAt}/**`, async (route) => {
    const request = route.request();
    const url = new URL(request.url());
    if (url.pathname === '/api/browser/ping') {
      if (gate) await gate;
      if (ping === 'down') return route.abort('connectionrefused');
      return route.fulfill({ status: ping, headers: cors(), contentType: 'application/json', body: '{"online":true,"browserIntercept":true,"version":"2.1.0"}' });
    }
    if (request.method() === 'OPTIONS') return route.fulfill({ status: 204, headers: cors() });
    handOvers.push(request.postDataJSON());
    if (intercept === 'down') return route.abort('connectionrefused');
    return route.fulfill({ status: intercept, headers: cors(), contentType: 'application/json', body: '{}' });
  });
  await page.addInitScript(fakeExtension, stored);
  await page.goto(`${server.origin}/popup.html`);
  return handOvers;
}

const status = () => page.evaluate(() => {
  const pill = document.getElementById('conn-status');
  return { text: pill.textContent, offline: pill.classList.contains('offline') };
});
const waitForStatus = () => page.waitForFunction(() => document.getElementById('conn-status').textContent !== '확인 중...');

describe('popup', () => {
  const settingsCases = [
    { name: 'nothing stored', stored: {}, checked: true, privateChecked: false, value: '0', index: 0 },
    { name: 'switched off, 10 MB', stored: { autoIntercept: false, minSizeMB: 10 }, checked: false, privateChecked: false, value: '10', index: 2 },
    { name: 'a minimum the selector does not offer', stored: { autoIntercept: 'no', minSizeMB: 5 }, checked: true, privateChecked: false, value: '', index: -1 },
    { name: 'private windows taken', stored: { interceptPrivate: true }, checked: true, privateChecked: true, value: '0', index: 0 },
    { name: 'private windows with a value that is not true', stored: { interceptPrivate: 'yes' }, checked: true, privateChecked: false, value: '0', index: 0 },
  ];
  for (const c of settingsCases) {
    test(`shows the stored settings: ${c.name}`, async () => {
      await openPopup({ stored: c.stored });
      await waitForStatus();
      const shown = await page.evaluate(() => ({
        checked: document.getElementById('toggle-intercept').checked,
        privateChecked: document.getElementById('toggle-private').checked,
        value: document.getElementById('min-size').value,
        index: document.getElementById('min-size').selectedIndex,
      }));
      assert.deepEqual(shown, { checked: c.checked, privateChecked: c.privateChecked, value: c.value, index: c.index });
    });
  }

  test('stores the switches and the minimum as they change', async () => {
    await openPopup();
    await waitForStatus();
    await page.uncheck('#toggle-intercept');
    await page.selectOption('#min-size', '50');
    await page.check('#toggle-intercept');
    await page.check('#toggle-private');
    await page.uncheck('#toggle-private');
    assert.deepEqual(await page.evaluate(() => window.__writes), [
      { autoIntercept: false },
      { minSizeMB: 50 },
      { autoIntercept: true },
      { interceptPrivate: true },
      { interceptPrivate: false },
    ]);
  });

  const statusCases = [
    { ping: 200, text: '● 엔진 연결됨', offline: false },
    { ping: 503, text: '○ 오프라인', offline: true },
    { ping: 'down', text: '○ 오프라인', offline: true },
  ];
  for (const c of statusCases) {
    test(`engine status for a ping answered ${c.ping}`, async () => {
      await openPopup({ ping: c.ping });
      await waitForStatus();
      assert.deepEqual(await status(), { text: c.text, offline: c.offline });
    });
  }

  test('the buttons wait for the status request', async () => {
    let release;
    const gate = new Promise((r) => (release = r));
    const handOvers = await openPopup({ gate });
    await page.fill('#direct-url', 'https://files.example/a.zip');
    await page.click('#btn-send');
    await page.click('#btn-open-ui');
    assert.deepEqual(handOvers, []);
    assert.deepEqual(await page.evaluate(() => window.__tabs), []);
    release();
    await waitForStatus();
    await page.click('#btn-open-ui');
    assert.deepEqual(await page.evaluate(() => window.__tabs), [{ url: ENGINE }]);
  });

  test('hands a typed address over and closes', async () => {
    const handOvers = await openPopup();
    await waitForStatus();
    await page.click('#btn-send'); // empty: nothing is sent
    await page.fill('#direct-url', '  https://files.example/a.zip  ');
    await page.click('#btn-send');
    await page.waitForFunction(() => window.__closed);
    assert.deepEqual(handOvers, [{ url: 'https://files.example/a.zip', source: '확장프로그램 팝업' }]);
    assert.equal(await page.inputValue('#direct-url'), '');
  });

  for (const intercept of ['down', 500]) {
    test(`keeps the address when the engine is ${intercept === 'down' ? 'unreachable' : 'refusing it'}`, async () => {
      const handOvers = await openPopup({ intercept });
      await waitForStatus();
      await page.fill('#direct-url', 'https://files.example/a.zip');
      const answered = page.waitForEvent(intercept === 'down' ? 'requestfailed' : 'requestfinished',
        (r) => r.url().endsWith('/api/browser/intercept') && r.method() === 'POST');
      await page.click('#btn-send');
      await answered;
      await page.evaluate(() => new Promise((r) => setTimeout(r, 0))); // the popup's turn to react
      assert.equal(handOvers.length, 1);
      assert.equal(await page.inputValue('#direct-url'), 'https://files.example/a.zip');
      assert.equal(await page.evaluate(() => window.__closed), false);
    });
  }
  test('finds an engine on the port it wrote and talks to it there', async () => {
    const engineAt = 'http://127.0.0.1:41234';
    const handOvers = await openPopup({ engineAt, note: '{\n  "port": 41234\n}' });
    await waitForStatus();
    assert.deepEqual(await status(), { text: '● 엔진 연결됨', offline: false });
    await page.click('#btn-open-ui');
    assert.deepEqual(await page.evaluate(() => window.__tabs), [{ url: engineAt }]);
    const sent = page.waitForEvent('requestfinished', (r) => r.url() === `${engineAt}/api/browser/intercept` && r.method() === 'POST');
    await page.fill('#direct-url', 'https://files.example/a.zip');
    await page.click('#btn-send');
    await sent;
    assert.deepEqual(handOvers, [{ url: 'https://files.example/a.zip', source: '확장프로그램 팝업' }]);
  });

  test('without a note an engine on another port stays offline', async () => {
    await openPopup({ engineAt: 'http://127.0.0.1:41234' });
    await waitForStatus();
    assert.deepEqual(await status(), { text: '○ 오프라인', offline: true });
  });
});

function cors() {
  return {
    'Access-Control-Allow-Origin': '*',
    'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
    'Access-Control-Allow-Headers': 'Content-Type',
  };
}
