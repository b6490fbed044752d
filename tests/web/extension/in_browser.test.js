// The unpacked connector loaded into Debian's Chromium: downloads a page starts reach the engine
// on the connector's port, first a recording fake of it (one that takes them, one that refuses
// them), then the engine itself, which also writes the folder the browser loads.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { extensionDir } from './fake_browser.js';
import {
  ENGINE_BINARY,
  ENGINE_PORT,
  launchWithExtension,
  portIsFree,
  startEngine,
  startServer,
  waitFor,
} from './browser_support.js';

const FILE_BYTES = Buffer.alloc(64 * 1024, 7);

// A site that sets a session cookie and offers a file by link and one by script. Below /held/
// the same files send their first half at once and, after `hold()`, the rest only at `release()`,
// so that the browser's download is still running while the connector decides.
async function startSite() {
  const headers = (name, type) => ({
    'Content-Type': type,
    'Content-Length': String(FILE_BYTES.length),
    'Content-Disposition': `attachment; filename="${name}"`,
  });
  const attachment = (name, type) => (req, res) => {
    res.writeHead(200, headers(name, type));
    res.end(FILE_BYTES);
  };
  let release = () => {};
  let released = Promise.resolve();
  const held = (name, type) => async (req, res) => {
    const gate = released;
    res.writeHead(200, headers(name, type));
    res.write(FILE_BYTES.subarray(0, FILE_BYTES.length / 2));
    await gate;
    res.end(FILE_BYTES.subarray(FILE_BYTES.length / 2));
  };
  const server = await startServer({
    '/page.html': (req, res) => {
      res.writeHead(200, {
        'Content-Type': 'text/html; charset=utf-8',
        'Set-Cookie': 'session=abc123; Path=/',
      });
      res.end(`<!doctype html><meta charset="utf-8"><title>files</title>
        <a id="link" href="/files/pack.zip">pack.zip</a>
        <button id="script" onclick="location.href='/get?id=7'">get</button>
        <a id="held-link" href="/held/pack.zip">held pack.zip</a>
        <button id="held-script" onclick="location.href='/held/get?id=8'">held get</button>`);
    },
    '/files/pack.zip': attachment('pack.zip', 'application/zip'),
    '/get': attachment('data.bin', 'application/octet-stream'),
    '/held/pack.zip': held('pack.zip', 'application/zip'),
    '/held/get': held('data.bin', 'application/octet-stream'),
  });
  return Object.assign(server, {
    // The held files that are asked for from now on wait for the next release.
    hold() {
      released = new Promise((r) => (release = r));
    },
    release: () => release(),
  });
}

async function requirePort() {
  assert.ok(await portIsFree(ENGINE_PORT), `port ${ENGINE_PORT}, which the connector calls, is in use`);
}

// Records the downloads the browser creates and what becomes of them, as the worker sees them.
async function watchDownloads(worker) {
  await worker.evaluate(() => {
    self.__created = [];
    self.__changes = [];
    chrome.downloads.onCreated.addListener((item) => self.__created.push(item.url));
    chrome.downloads.onChanged.addListener((delta) => {
      if (delta.paused) self.__changes.push({ id: delta.id, paused: delta.paused.current });
      if (delta.state) self.__changes.push({ id: delta.id, state: delta.state.current });
    });
  });
  return {
    created: () => worker.evaluate(() => self.__created),
    states: (url) => worker.evaluate(async (u) => (await chrome.downloads.search({ url: u })).map((d) => d.state), url),
    items: (url) => worker.evaluate((u) => chrome.downloads.search({ url: u }), url),
    changes: (id) => worker.evaluate((i) => self.__changes.filter((c) => c.id === i), id),
  };
}

async function openSite(context, site) {
  const page = await context.newPage();
  await page.goto(`${site.origin}/page.html`);
  // The content script runs at document idle.
  await waitFor(() => page.evaluate(() => document.readyState === 'complete'));
  return page;
}

// An engine that answers the connector's ping and every hand-over with `status` and `body`.
function startFakeEngine(status, body) {
  return startServer({
    '/api/browser/ping': (req, res) => {
      res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8' });
      res.end('{"browserIntercept":true,"online":true,"version":"2.1.0"}\n');
    },
    '/api/browser/intercept': (req, res) => {
      res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' });
      res.end(body);
    },
  }, ENGINE_PORT);
}

// A file site, the fake engine and Chromium with the real extension, its downloads watched.
async function startConnector(status, body) {
  await requirePort();
  const site = await startSite();
  const engine = await startFakeEngine(status, body);
  const browser = await launchWithExtension(extensionDir);
  const downloads = await watchDownloads(browser.worker);
  return { site, engine, browser, downloads };
}

describe('connector in Chromium with a fake engine', () => {
  let site;
  let engine;
  let browser;
  let downloads;

  before(async () => {
    ({ site, engine, browser, downloads } =
      await startConnector(200, '{"dialogOpened":true,"ok":true}\n'));
  });

  after(async () => {
    await browser?.close();
    await engine?.close();
    await site?.close();
  });

  const handOvers = () => engine.requests.filter((r) => r.path === '/api/browser/intercept');
  const pings = () => engine.requests.filter((r) => r.path === '/api/browser/ping');

  test('a download link is handed over once with referrer and cookies, from the extension', async () => {
    const page = await openSite(browser.context, site);
    const url = `${site.origin}/files/pack.zip`;
    await page.click('#link');
    // The relayed click and the browser's download both ask the engine; the download is then
    // cancelled and erased.
    await waitFor(async () => pings().length >= 2 && (await downloads.created()).includes(url) && (await downloads.states(url)).length === 0, { what: 'the browser download to be taken over' });
    assert.equal(handOvers().length, 1);
    const [handOver] = handOvers();
    const body = JSON.parse(handOver.body);
    assert.equal(body.url, url);
    assert.equal(body.referer, `${site.origin}/page.html`);
    assert.equal(body.cookie, 'session=abc123');
    assert.equal(body.userAgent, await page.evaluate(() => navigator.userAgent));
    assert.ok(['다운로드 링크 클릭', '브라우저 자동 연동'].includes(body.source), body.source);
    assert.equal(handOver.headers['content-type'], 'application/json');
    // The engine refuses some requests from web pages; the connector's come from the extension
    // (an Origin of its own, or none for a plain GET).
    for (const { path: p, headers } of engine.requests) {
      assert.ok(!headers.origin || headers.origin.startsWith('chrome-extension://'), `${p} came from ${headers.origin}`);
    }
    await page.close();
  });

  test('a download started by script is caught with its size and type', async () => {
    engine.requests.length = 0;
    const page = await openSite(browser.context, site);
    const url = `${site.origin}/get?id=7`;
    await page.click('#script');
    await waitFor(() => handOvers().length === 1, { what: 'the hand-over' });
    const body = JSON.parse(handOvers()[0].body);
    assert.deepEqual(
      { url: body.url, referer: body.referer, cookie: body.cookie, totalSize: body.totalSize, mime: body.mime, source: body.source },
      { url, referer: `${site.origin}/page.html`, cookie: 'session=abc123', totalSize: FILE_BYTES.length, mime: 'application/octet-stream', source: '브라우저 자동 연동' },
    );
    await waitFor(async () => (await downloads.states(url)).length === 0, { what: 'the browser download to be erased' });
    await page.close();
  });

  test('with the engine gone the browser keeps its download', async () => {
    await engine.close();
    engine.requests.length = 0;
    const page = await openSite(browser.context, site);
    const url = `${site.origin}/files/pack.zip`;
    await page.click('#link');
    await waitFor(async () => (await downloads.states(url)).includes('complete'), { what: 'the browser to finish the download' });
    assert.equal(engine.requests.length, 0);
    await page.close();
  });
});

describe('connector in Chromium with a fake engine that refuses every hand-over', () => {
  let site;
  let engine;
  let browser;
  let downloads;

  before(async () => {
    ({ site, engine, browser, downloads } = await startConnector(500, '{"error":"refused"}\n'));
  });

  after(async () => {
    site?.release();
    await browser?.close();
    await engine?.close();
    await site?.close();
  });

  const cases = [
    { name: 'a download link', click: '#held-link', path: '/held/pack.zip', address: '/held/pack.zip' },
    { name: 'a download started by script', click: '#held-script', path: '/held/get', address: '/held/get?id=8' },
  ];
  for (const c of cases) {
    test(`${c.name}: the browser finishes its own download with its one request`, async () => {
      engine.requests.length = 0;
      site.hold();
      const page = await openSite(browser.context, site);
      const url = site.origin + c.address;
      await page.click(c.click);
      const [item] = await waitFor(async () => {
        const found = await downloads.items(url);
        return found.length > 0 && found;
      }, { what: 'the browser download' });
      // Held while the engine was asked, then let go again, before its second half came.
      await waitFor(async () => {
        const paused = (await downloads.changes(item.id)).filter((x) => 'paused' in x).map((x) => x.paused);
        return paused.join() === 'true,false';
      }, { what: 'the download to be paused and resumed' });
      assert.ok(engine.requests.some((r) => r.path === '/api/browser/intercept'), 'the engine was asked');
      site.release();
      await waitFor(async () => (await downloads.states(url)).includes('complete'), { what: 'the browser to finish the download' });

      const [finished] = await downloads.items(url);
      assert.equal(finished.id, item.id);
      assert.equal(finished.bytesReceived, FILE_BYTES.length);
      assert.ok(!(await downloads.changes(item.id)).some((x) => x.state === 'interrupted'));
      assert.deepEqual((await downloads.created()).filter((u) => u === url), [url], 'no second browser download');
      assert.equal(site.requests.filter((r) => r.path === c.path).length, 1, 'one request to the file server');
      await page.close();
    });
  }
});

describe('connector in Chromium with the engine', () => {
  let site;
  let engine;
  let browser;
  let folder;

  before(async () => {
    assert.ok(fs.existsSync(ENGINE_BINARY), `engine not built at ${ENGINE_BINARY}`);
    await requirePort();
    site = await startSite();
    engine = await startEngine();
    folder = path.join(engine.home, '.config', 'Zephyn', 'browser-extension');
    await waitFor(() => fs.existsSync(path.join(folder, 'manifest.json')), { what: 'the connector folder' });
    browser = await launchWithExtension(folder);
  });

  after(async () => {
    await browser?.close();
    await engine?.dispose();
    await site?.close();
  });

  test('the engine writes the folder the browser loads', async () => {
    for (const name of ['background.js', 'content.js', 'manifest.json', 'popup.html', 'popup.js']) {
      assert.deepEqual(fs.readFileSync(path.join(folder, name)), fs.readFileSync(path.join(extensionDir, name)), name);
    }
    const manifest = await browser.worker.evaluate(() => chrome.runtime.getManifest());
    assert.equal(manifest.name, 'Zephyn Browser Connector');
    assert.deepEqual(JSON.parse(fs.readFileSync(path.join(folder, 'firefox', 'manifest.json'), 'utf8')).background, { scripts: ['background.js'] });
  });

  test('a download link opens the engine add-download window for its address', async () => {
    const before = (await engine.api('/api/state')).browserInterceptCount ?? 0;
    const page = await openSite(browser.context, site);
    const url = `${site.origin}/files/pack.zip`;
    await page.click('#link');
    await waitFor(() => engine.calls().includes(encodeURIComponent(url)), { what: `the add-download window\n${engine.calls()}` });
    const state = await engine.api('/api/state');
    assert.equal(state.browserInterceptCount, before + 1);
    const windows = engine.calls().split('\n').filter((line) => line.includes('?url='));
    assert.equal(windows.length, 1, engine.calls());
    assert.ok(windows[0].includes(`http://127.0.0.1:${ENGINE_PORT}/?url=${encodeURIComponent(url)}`), windows[0]);
    await page.close();
  });
});

describe('connector in Chromium with the engine on another port', () => {
  let site;
  let squatter;
  let engine;
  let browser;
  let folder;

  before(async () => {
    assert.ok(fs.existsSync(ENGINE_BINARY), `engine not built at ${ENGINE_BINARY}`);
    await requirePort();
    site = await startSite();
    squatter = await startServer({}, ENGINE_PORT); // another program: 404 for everything
    engine = await startEngine({ fallback: true });
    folder = path.join(engine.home, '.config', 'Zephyn', 'browser-extension');
    await waitFor(() => fs.existsSync(path.join(folder, 'engine.json')), { what: 'the address note' });
    browser = await launchWithExtension(folder);
  });

  after(async () => {
    await browser?.close();
    await engine?.dispose();
    await squatter?.close();
    await site?.close();
  });

  test('the engine notes its port beside the connector in both forms', () => {
    for (const dir of [folder, path.join(folder, 'firefox')]) {
      assert.deepEqual(JSON.parse(fs.readFileSync(path.join(dir, 'engine.json'), 'utf8')), { port: engine.port }, dir);
    }
  });

  test('a download link reaches the engine on its port after the usual one', async () => {
    const page = await openSite(browser.context, site);
    const url = `${site.origin}/files/pack.zip`;
    await page.click('#link');
    await waitFor(() => engine.calls().includes(encodeURIComponent(url)), { what: `the add-download window\n${engine.calls()}` });
    const windows = engine.calls().split('\n').filter((line) => line.includes('?url='));
    assert.equal(windows.length, 1, engine.calls());
    assert.ok(windows[0].includes(`${engine.origin}/?url=${encodeURIComponent(url)}`), windows[0]);
    assert.ok(squatter.requests.some((r) => r.path === '/api/browser/ping'), 'the usual port is asked first');
    assert.ok(!squatter.requests.some((r) => r.path === '/api/browser/intercept'));
    await page.close();
  });
});
