// The content script in a real page of Debian's Chromium, with a fake background worker behind
// chrome.runtime.sendMessage and the engine's address answered by Playwright routes.
import { after, before, beforeEach, afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';

import { extensionDir } from './fake_browser.js';
import { launchBrowser, startServer } from './browser_support.js';

const ENGINE = 'http://127.0.0.1:17890';
const CONTENT_SCRIPT = path.join(extensionDir, 'content.js');
const BUTTON = '#zephyn-floating-hover-btn';
const LABEL = '#zephyn-hover-label';

const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>links</title></head>
<body style="margin:0; height: 2000px">
  <p><a id="zip" href="/files/pack.zip">zip</a></p>
  <p><a id="nested" href="/files/Setup.EXE?from=list#top"><span id="inner">nested</span></a></p>
  <p><a id="html" href="/about.html">html</a></p>
  <p><a id="named" href="/view.html" download=" report.txt ">named</a></p>
  <p><a id="engine" href="http://127.0.0.1:17890/api/sandbox-stream/test.zip">engine</a></p>
  <p><a id="script" href="javascript:void(0)">script</a></p>
  <p><a id="pdf" href="/docs/Manual.PDF?x=1#p2">pdf</a></p>
  <p><a id="cancelled" href="/files/other.zip">cancelled</a></p>
  <p><a id="query-only" href="/get?file=a.zip">query only</a></p>
  <video id="plain" src="/media/clip.mp4" style="position:absolute; top:300px; left:50px; width:200px; height:100px"></video>
  <video id="corner" src="/media/corner.mp4" style="position:absolute; top:10px; left:calc(100vw - 120px); width:100px; height:60px"></video>
  <video id="blob" src="blob:http://127.0.0.1/6f1c" style="position:absolute; top:450px; left:50px; width:200px; height:100px"></video>
  <video id="sourced" style="position:absolute; top:600px; left:50px; width:200px; height:100px"><source src="/media/sourced.webm" type="video/webm"></video>
  <script>
    window.__clicks = [];
    // An earlier handler of the page that cancels one of its links.
    window.addEventListener('click', (e) => { if (e.target.id === 'cancelled') e.preventDefault(); }, true);
    // The page's own last look at each click; then keep the test on this page.
    window.addEventListener('click', (e) => { __clicks.push({ id: e.target.id, prevented: e.defaultPrevented }); e.preventDefault(); });
  </script>
</body></html>`;

// The background worker as the content script sees it. `__relayReply` is what it answers;
// 'none' stands for a worker that is gone.
function fakeRuntime() {
  window.__relayed = [];
  window.__relayReply = { ok: true, intercepted: true, dialogOpened: true };
  window.chrome = {
    runtime: {
      lastError: undefined,
      sendMessage(message, callback) {
        window.__relayed.push(message);
        Promise.resolve().then(() => {
          if (window.__relayReply === 'none') {
            window.chrome.runtime.lastError = { message: 'Receiving end does not exist.' };
            callback(undefined);
            window.chrome.runtime.lastError = undefined;
          } else {
            callback(window.__relayReply);
          }
        });
      },
    },
  };
}

let browser;
let server;
let page;

before(async () => {
  browser = await launchBrowser();
  server = await startServer({
    '/page.html': (req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(PAGE);
    },
  });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// The page's clock stands still between the test's steps: an installed clock that kept running
// would fire a 300 ms timer early whenever a busy machine is slow between two steps.
const CLOCK_START = new Date('2026-01-01T00:00:00Z').getTime();

beforeEach(async () => {
  page = await browser.newPage();
  await page.clock.install({ time: CLOCK_START });
  await page.addInitScript(fakeRuntime);
  await page.goto(`${server.origin}/page.html`);
  await page.addScriptTag({ path: CONTENT_SCRIPT });
  await page.clock.pauseAt(CLOCK_START + 3600_000);
});

afterEach(async () => {
  await page.close();
});

const relayed = () => page.evaluate(() => window.__relayed);
const buttonShown = () => page.evaluate((sel) => {
  const b = document.querySelector(sel);
  return Boolean(b) && getComputedStyle(b).display !== 'none';
}, BUTTON);

describe('link clicks', () => {
  const cases = [
    { name: 'a link to a file', target: '#zip', url: '/files/pack.zip', fileName: '' },
    { name: 'inside a link, upper-case ending with query and fragment', target: '#inner', url: '/files/Setup.EXE?from=list#top', fileName: '' },
    { name: 'a download attribute whatever the ending', target: '#named', url: '/view.html', fileName: 'report.txt' },
    { name: 'a document the browser shows itself', target: '#pdf', url: '/docs/Manual.PDF?x=1#p2', fileName: '' },
    { name: 'a page', target: '#html' },
    { name: 'the engine itself', target: '#engine' },
    { name: 'a script address', target: '#script' },
    { name: 'an ending only in the query', target: '#query-only' },
    { name: 'a click an earlier handler cancelled', target: '#cancelled' },
    { name: 'with Control', target: '#zip', options: { modifiers: ['Control'] } },
    { name: 'with Meta', target: '#zip', options: { modifiers: ['Meta'] } },
    { name: 'with Shift', target: '#zip', options: { modifiers: ['Shift'] } },
    { name: 'with Alt', target: '#zip', options: { modifiers: ['Alt'] } },
    { name: 'with the middle button', target: '#zip', options: { button: 'middle' } },
  ];
  for (const c of cases) {
    test(`${c.name}: ${c.url ? 'relayed' : 'not relayed'}`, async () => {
      await page.click(c.target, c.options);
      const messages = await relayed();
      if (!c.url) {
        assert.deepEqual(messages, []);
        return;
      }
      assert.deepEqual(messages, [{
        type: 'ZEPHYN_INTERCEPT_LINK',
        url: server.origin + c.url,
        fileName: c.fileName,
        referer: `${server.origin}/page.html`,
        userAgent: await page.evaluate(() => navigator.userAgent),
        source: '다운로드 링크 클릭',
      }]);
      // The click goes on to the page and the browser.
      const clicks = await page.evaluate(() => window.__clicks);
      assert.deepEqual(clicks.map((k) => k.prevented), [false]);
    });
  }

  test('a second injection adds no second set of listeners', async () => {
    await page.addScriptTag({ path: CONTENT_SCRIPT });
    await page.click('#zip');
    assert.equal((await relayed()).length, 1);
  });

  test('a worker that is gone leaves the click to the browser', async () => {
    await page.evaluate(() => (window.__relayReply = 'none'));
    await page.click('#zip');
    assert.equal((await relayed()).length, 1);
    assert.deepEqual(await page.evaluate(() => window.__clicks), [{ id: 'zip', prevented: false }]);
  });
});

describe('media button', () => {
  test('offered over a video with a web address, placed above it', async () => {
    await page.hover('#plain');
    assert.ok(await buttonShown());
    const box = await page.evaluate((sel) => {
      const b = document.querySelector(sel);
      return { top: b.style.top, left: b.style.left, display: b.style.display, parent: b.parentElement.tagName, label: b.textContent };
    }, BUTTON);
    assert.deepEqual(box, { top: '264px', left: '50px', display: 'inline-flex', parent: 'HTML', label: 'Zephyn 미디어 다운로드' });
  });

  test('kept inside the window near its edges', async () => {
    await page.hover('#corner');
    const width = await page.evaluate(() => window.innerWidth);
    const box = await page.evaluate((sel) => ({ top: document.querySelector(sel).style.top, left: document.querySelector(sel).style.left }), BUTTON);
    assert.deepEqual(box, { top: '8px', left: `${width - 190}px` });
  });

  test('not offered for a blob address', async () => {
    await page.hover('#blob');
    assert.equal(await buttonShown(), false);
  });

  test('the first source child when the video has no address of its own', async () => {
    await page.hover('#sourced');
    await page.click(BUTTON);
    assert.equal((await relayed())[0].url, `${server.origin}/media/sourced.webm`);
  });

  test('hidden 600 ms after the pointer leaves the video', async () => {
    await page.hover('#plain');
    await page.mouse.move(600, 900);
    await page.clock.runFor(590);
    assert.ok(await buttonShown());
    await page.clock.runFor(20);
    assert.equal(await buttonShown(), false);
  });

  test('kept while the pointer moves from the video onto it, hidden 300 ms after it leaves', async () => {
    await page.hover('#plain');
    await page.hover(BUTTON);
    await page.clock.runFor(2000);
    assert.ok(await buttonShown());
    const border = await page.evaluate((sel) => document.querySelector(sel).style.borderColor, BUTTON);
    assert.equal(border, 'rgb(64, 156, 255)');
    await page.mouse.move(600, 900);
    await page.clock.runFor(290);
    assert.ok(await buttonShown());
    await page.clock.runFor(20);
    assert.equal(await buttonShown(), false);
  });

  const relayedLabels = [
    { name: 'a window', reply: { ok: true, intercepted: true, dialogOpened: true }, label: '다운로드 창 열림' },
    { name: 'a task added without a window', reply: { ok: true, intercepted: true, dialogOpened: false }, label: '다운로드 추가됨' },
  ];
  for (const c of relayedLabels) {
    test(`the label says the worker's hand-over ended in ${c.name}`, async () => {
      await page.evaluate((reply) => (window.__relayReply = reply), c.reply);
      await page.hover('#plain');
      await page.click(BUTTON);
      await page.waitForFunction(([sel, text]) => document.querySelector(sel).textContent === text, [LABEL, c.label]);
      await page.clock.runFor(900);
      assert.equal(await buttonShown(), false);
    });
  }

  test('a click is relayed with force and kept from the page', async () => {
    await page.hover('#plain');
    await page.click(BUTTON);
    await page.waitForFunction((sel) => document.querySelector(sel).textContent === '다운로드 창 열림', LABEL);
    assert.deepEqual(await relayed(), [{
      type: 'ZEPHYN_INTERCEPT_LINK',
      url: `${server.origin}/media/clip.mp4`,
      referer: `${server.origin}/page.html`,
      userAgent: await page.evaluate(() => navigator.userAgent),
      source: '미디어 호버 버튼',
      force: true,
    }]);
    assert.deepEqual(await page.evaluate(() => window.__clicks), []);
    await page.clock.runFor(900);
    assert.equal(await buttonShown(), false);
  });

  // Without the worker the page asks the engine itself.
  // `relayReply` is the worker's answer ('none': no worker); `at` where the page then asks.
  const OTHER_PORT = 'http://127.0.0.1:41234';
  const DIALOG = '{"dialogOpened":true,"ok":true}';
  const TASK = '{"id":"0123456789abcdef","status":"queued"}';
  const directCases = [
    { name: 'no worker, engine opens its window', relayReply: 'none', at: ENGINE, status: 200, body: DIALOG, label: '다운로드 창 열림', shownAfter: false },
    { name: 'no worker, engine adds the task', relayReply: 'none', at: ENGINE, status: 201, body: TASK, label: '다운로드 추가됨', shownAfter: false },
    { name: 'no worker, engine refuses it', relayReply: 'none', at: ENGINE, status: 500, body: '{}', label: '엔진 연결 필요', shownAfter: true },
    { name: 'worker failed, engine on the port it noted', relayReply: { ok: false, intercepted: false, endpoint: OTHER_PORT }, at: OTHER_PORT, status: 200, body: DIALOG, label: '다운로드 창 열림', shownAfter: false },
    { name: 'worker names no loopback address', relayReply: { ok: false, intercepted: false, endpoint: 'https://elsewhere.example' }, at: ENGINE, status: 200, body: DIALOG, label: '다운로드 창 열림', shownAfter: false },
  ];
  for (const c of directCases) {
    test(c.name, async () => {
      const bodies = [];
      await page.route(`${c.at}/api/browser/intercept`, async (route) => {
        if (route.request().method() === 'OPTIONS') {
          await route.fulfill({ status: 204, headers: corsHeaders() });
          return;
        }
        bodies.push(route.request().postDataJSON());
        await route.fulfill({ status: c.status, headers: corsHeaders(), contentType: 'application/json', body: c.body });
      });
      await page.evaluate((reply) => (window.__relayReply = reply), c.relayReply);
      await page.hover('#plain');
      await page.click(BUTTON);
      await page.waitForFunction(([sel, text]) => document.querySelector(sel).textContent === text, [LABEL, c.label]);
      assert.deepEqual(bodies, [{
        url: `${server.origin}/media/clip.mp4`,
        referer: `${server.origin}/page.html`,
        userAgent: await page.evaluate(() => navigator.userAgent),
        source: '미디어 호버 버튼',
      }]);
      await page.clock.runFor(2000);
      assert.equal(await buttonShown(), c.shownAfter);
    });
  }

  test('no worker and no engine: the URL scheme takes the address', async () => {
    await page.route(`${ENGINE}/**`, (route) => route.abort('connectionrefused'));
    await page.evaluate(() => (window.__relayReply = { ok: false, intercepted: false }));
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Page.enable');
    const navigation = new Promise((resolve) => cdp.on('Page.frameRequestedNavigation', (e) => resolve(e.url)));
    await page.hover('#plain');
    await page.click(BUTTON);
    assert.equal(await navigation, `zephyn://download?url=${encodeURIComponent(`${server.origin}/media/clip.mp4`)}`);
    assert.equal(await buttonShown(), false);
  });
});

function corsHeaders() {
  return {
    'Access-Control-Allow-Origin': '*',
    'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
    'Access-Control-Allow-Headers': 'Content-Type',
  };
}
