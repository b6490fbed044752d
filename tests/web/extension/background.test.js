// The connector's background worker, run in a vm context against fake extension interfaces and
// a fake engine.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import {
  ENGINE,
  FakeBrowserState,
  FakeClock,
  FakeEngine,
  NO_REPLY,
  USER_AGENT,
  loadBackground,
  sendMessage,
} from './fake_browser.js';

const plain = (value) => JSON.parse(JSON.stringify(value));
const KB = 1024;
const MB = 1024 * 1024;

function setup({ stored = {}, gecko = false } = {}) {
  const state = new FakeBrowserState();
  Object.assign(state.stored, stored);
  const engine = new FakeEngine();
  const clock = new FakeClock();
  const worker = loadBackground({ state, engine, clock, gecko });
  let nextId = 1;
  const download = async (fields) => {
    const item = { id: nextId++, filename: '', mime: '', totalBytes: 0, referrer: '', ...fields };
    await state.events.onCreated.dispatch(item);
    await state.settle();
    return item;
  };
  const relay = (fields, sender) =>
    sendMessage(state, { type: 'ZEPHYN_INTERCEPT_LINK', referer: 'https://pages.example/list', ...fields }, sender);
  return { state, engine, clock, worker, download, relay };
}

function deferred() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

describe('catching the browser downloads', () => {
  const cases = [
    { name: '.zip of 200 KB under a 1 MB minimum', stored: { minSizeMB: 1 }, item: { url: 'https://files.example/a.zip', totalBytes: 200 * KB, mime: 'text/plain' }, caught: true },
    { name: '200 KB without a matching ending or type under a 1 MB minimum', stored: { minSizeMB: 1 }, item: { url: 'https://files.example/report', totalBytes: 200 * KB, mime: 'application/zip' }, caught: false },
    { name: 'known size, nothing matches, no minimum', stored: { minSizeMB: 0 }, item: { url: 'https://files.example/get?id=3', totalBytes: 5000, mime: 'text/html' }, caught: true },
    { name: 'known size at the minimum', stored: { minSizeMB: 1 }, item: { url: 'https://files.example/get', totalBytes: MB, mime: 'text/html' }, caught: true },
    { name: 'known size with nothing stored', stored: {}, item: { url: 'https://files.example/get', totalBytes: 10, mime: '' }, caught: true },
    { name: 'unknown size, video/mp4', item: { url: 'https://media.example/stream', totalBytes: 0, mime: 'video/mp4' }, caught: true },
    { name: 'unknown size, text/html', item: { url: 'https://media.example/page', totalBytes: -1, mime: 'text/html' }, caught: false },
    { name: 'unknown size, media type with parameters', item: { url: 'https://files.example/get', mime: 'Application/Octet-Stream; charset=binary' }, caught: true },
    { name: 'upper-case ending with a query and a fragment', item: { url: 'https://files.example/FILE.ZIP?token=1#top' }, caught: true },
    { name: 'an ending only after the query is cut', item: { url: 'https://files.example/view?name=a.zip' }, caught: false },
    { name: 'ending only in the browser file name', item: { url: 'https://files.example/get?id=1', filename: '/home/u/Downloads/Setup.EXE' }, caught: true },
    { name: 'the final address decides', item: { url: 'https://files.example/go', finalUrl: 'https://cdn.example/pack.7z' }, caught: true },
    { name: 'the engine itself', item: { url: 'http://127.0.0.1:17890/api/sandbox-stream/test.bin', totalBytes: 500 * MB }, caught: false },
    { name: 'the engine by host name', item: { url: 'http://localhost:17890/x.zip', totalBytes: 5000 }, caught: false },
    { name: 'a blob address', item: { url: 'blob:https://files.example/6f1c', totalBytes: 5000, mime: 'application/zip' }, caught: false },
    { name: 'a data address', item: { url: 'data:application/zip;base64,UEsDBA==', totalBytes: 4 }, caught: false },
    { name: 'an ftp address', item: { url: 'ftp://files.example/a.zip', totalBytes: 5000 }, caught: false },
    { name: 'the switch off', stored: { autoIntercept: false }, item: { url: 'https://files.example/a.zip', totalBytes: 5000 }, caught: false },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { state, engine, download } = setup({ stored: c.stored });
      const item = await download(c.item);
      assert.equal(engine.handOvers.length, c.caught ? 1 : 0);
      assert.deepEqual(state.called('cancel'), c.caught ? [[item.id]] : []);
      assert.deepEqual(plain(state.called('erase')), c.caught ? [[{ id: item.id }]] : []);
    });
  }

  test('hands over the address with cookies, referrer, user agent, size and type', async () => {
    const { state, engine, download } = setup();
    state.cookies.push(
      { domain: 'files.example', name: 'session', value: 'abc' },
      { domain: 'files.example', name: 'lang', value: 'ko' },
      { domain: 'other.example', name: 'x', value: 'y' },
    );
    await download({
      url: 'https://files.example/get?id=9',
      finalUrl: 'https://files.example/big.iso',
      filename: 'C:\\Users\\u\\Downloads\\big.iso',
      referrer: 'https://files.example/list',
      totalBytes: 3 * MB,
      mime: 'application/x-iso9660-image',
    });
    const [handOver] = engine.requests.filter((r) => r.path === '/api/browser/intercept');
    assert.equal(handOver.method, 'POST');
    assert.equal(handOver.contentType, 'application/json');
    assert.deepEqual(Object.entries(handOver.body), [
      ['url', 'https://files.example/big.iso'],
      ['fileName', 'big.iso'],
      ['referer', 'https://files.example/list'],
      ['cookie', 'session=abc; lang=ko'],
      ['userAgent', USER_AGENT],
      ['totalSize', 3 * MB],
      ['mime', 'application/x-iso9660-image'],
      ['source', '브라우저 자동 연동'],
    ]);
    assert.ok(engine.requests.every((r) => r.origin === ENGINE));
  });

  test('empty fields when the browser knows little', async () => {
    const { engine, download } = setup();
    await download({ url: 'https://files.example/a.zip', totalBytes: -1 });
    assert.deepEqual(engine.handOvers[0], {
      url: 'https://files.example/a.zip', fileName: '', referer: '', cookie: '', userAgent: USER_AGENT,
      totalSize: 0, mime: '', source: '브라우저 자동 연동',
    });
  });
});

describe('an engine that does not take downloads', () => {
  const cases = [
    { name: 'not running', prepare: (e) => (e.online = false) },
    { name: 'answering the ping with an error', prepare: (e) => (e.pingStatus = 503) },
    { name: 'with its switch off', prepare: (e) => (e.browserIntercept = false) },
  ];
  for (const c of cases) {
    test(`${c.name}: the download stays with the browser`, async () => {
      const { state, engine, download } = setup();
      c.prepare(engine);
      await download({ url: 'https://files.example/a.zip', totalBytes: 5000 });
      assert.deepEqual(state.called('cancel'), []);
      assert.equal(engine.handOvers.length, 0);
    });
  }

  test('refusing the hand-over after the ping: the download goes back to the browser once', { timeout: 5000 }, async () => {
    const { state, engine, download } = setup();
    engine.interceptStatus = 500;
    await download({ url: 'https://files.example/a.zip', totalBytes: 5000 });
    assert.equal(engine.handOvers.length, 1);
    assert.deepEqual(plain(state.called('download')), [[{ url: 'https://files.example/a.zip' }]]);
    // The restarted download is not caught again.
    assert.equal(state.called('cancel').length, 1);
    assert.equal(engine.handOvers.length, 1);

    // The address is not marked as handed over, so the next attempt goes through.
    engine.interceptStatus = 200;
    await download({ url: 'https://files.example/a.zip', totalBytes: 5000 });
    assert.equal(engine.handOvers.length, 2);
    assert.equal(state.called('cancel').length, 2);
  });
});

describe('one hand-over per address within three seconds', () => {
  test('a relayed click and the download it starts', async () => {
    const { state, engine, clock, download, relay } = setup();
    const url = 'https://files.example/a.zip';
    assert.deepEqual(plain(await relay({ url })), { ok: true, intercepted: true });
    clock.advance(2500);
    await download({ url, totalBytes: 5000 });
    assert.equal(engine.handOvers.length, 1);
    assert.equal(engine.handOvers[0].source, '브라우저 링크 클릭');
    assert.equal(state.called('cancel').length, 1, 'the browser download is still cancelled');
  });

  test('the download first, then the relayed click', async () => {
    const { engine, download, relay } = setup();
    const url = 'https://files.example/a.zip';
    await download({ url, totalBytes: 5000 });
    assert.deepEqual(plain(await relay({ url })), { ok: true, intercepted: true });
    assert.equal(engine.handOvers.length, 1);
  });

  test('the window is not renewed by a duplicate', async () => {
    const { engine, clock, relay } = setup();
    const url = 'https://files.example/a.zip';
    await relay({ url });
    clock.advance(2000);
    await relay({ url });
    assert.equal(engine.handOvers.length, 1);
    clock.advance(1500); // 3.5 s after the first hand-over
    await relay({ url });
    assert.equal(engine.handOvers.length, 2);
    clock.advance(3001);
    await relay({ url });
    assert.equal(engine.handOvers.length, 3);
  });

  test('other addresses are not duplicates', async () => {
    const { engine, relay } = setup();
    await relay({ url: 'https://files.example/a.zip' });
    await relay({ url: 'https://files.example/b.zip' });
    assert.equal(engine.handOvers.length, 2);
  });

  test('a download that meets a hand-over in flight learns its outcome', { timeout: 5000 }, async () => {
    const { state, engine, download, relay } = setup();
    const url = 'https://files.example/a.zip';
    const gate = deferred();
    engine.interceptGate = gate.promise;
    engine.interceptStatus = 502;
    const relayed = relay({ url });
    const caught = download({ url, totalBytes: 5000 });
    // Both paths have reached the engine's answer before it arrives.
    await new Promise((r) => setImmediate(r));
    gate.resolve();
    assert.deepEqual(plain(await relayed), { ok: false, intercepted: false });
    await caught;
    await state.settle();
    assert.equal(engine.handOvers.length, 1);
    assert.deepEqual(plain(state.called('download')), [[{ url }]], 'the cancelled download is given back');
  });
});

describe('relayed link clicks', () => {
  const cases = [
    { name: 'switch off', stored: { autoIntercept: false }, force: false, intercepted: false, posted: 0 },
    { name: 'switch off, forced', stored: { autoIntercept: false }, force: true, intercepted: true, posted: 1 },
    { name: 'engine switch off', engine: (e) => (e.browserIntercept = false), force: false, intercepted: false, posted: 0 },
    { name: 'engine switch off, forced', engine: (e) => (e.browserIntercept = false), force: true, intercepted: true, posted: 1 },
    { name: 'engine not running, forced', engine: (e) => (e.online = false), force: true, intercepted: false, posted: 0 },
    { name: 'engine answering the ping with an error', engine: (e) => (e.pingStatus = 500), force: true, intercepted: false, posted: 0 },
    { name: 'engine refusing the hand-over', engine: (e) => (e.interceptStatus = 400), force: false, intercepted: false, posted: 1 },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { engine, relay } = setup({ stored: c.stored });
      c.engine?.(engine);
      const reply = plain(await relay({ url: 'https://files.example/v.mp4', force: c.force }));
      assert.equal(reply.intercepted, c.intercepted);
      assert.equal(engine.handOvers.length, c.posted);
    });
  }

  test('message fields first, then the sender tab and the worker own values', async () => {
    const { state, engine, relay } = setup();
    state.cookies.push({ domain: 'files.example', name: 'sid', value: '42' });
    await relay({ url: 'https://files.example/a.pdf', fileName: 'report.pdf', referer: 'https://pages.example/r', userAgent: 'PageAgent', source: '다운로드 링크 클릭' });
    await relay({ url: 'https://files.example/b.pdf', referer: undefined }, { tab: { id: 3, url: 'https://pages.example/tab' } });
    await relay({ url: 'https://files.example/c.pdf', referer: undefined }, {});
    assert.deepEqual(engine.handOvers, [
      { url: 'https://files.example/a.pdf', fileName: 'report.pdf', referer: 'https://pages.example/r', cookie: 'sid=42', userAgent: 'PageAgent', source: '다운로드 링크 클릭' },
      { url: 'https://files.example/b.pdf', fileName: '', referer: 'https://pages.example/tab', cookie: 'sid=42', userAgent: USER_AGENT, source: '브라우저 링크 클릭' },
      { url: 'https://files.example/c.pdf', fileName: '', referer: '', cookie: 'sid=42', userAgent: USER_AGENT, source: '브라우저 링크 클릭' },
    ]);
  });

  test('other messages are not answered', async () => {
    const { engine, state } = setup();
    assert.equal(await sendMessage(state, { type: 'SOMETHING_ELSE', url: 'https://x.example/a.zip' }), NO_REPLY);
    assert.equal(await sendMessage(state, null), NO_REPLY);
    assert.equal(engine.requests.length, 0);
  });
});

describe('context menu', () => {
  const ENTRIES = [
    { id: 'zephyn-download-link', title: 'Zephyn으로 고속 다운로드', contexts: ['link', 'video', 'audio', 'image'] },
    { id: 'zephyn-sniff-page', title: '이 페이지의 모든 파일 Zephyn으로 스캔', contexts: ['page'] },
  ];

  for (const reason of ['install', 'update']) {
    test(`${reason} resets the settings and builds the entries`, async () => {
      const { state } = setup({ stored: { autoIntercept: false, minSizeMB: 50 } });
      state.menus.push({ id: 'zephyn-download-link' }); // left over from the previous version
      await state.events.onInstalled.dispatch({ reason });
      assert.deepEqual(plain(state.stored), { autoIntercept: true, minSizeMB: 0 });
      assert.deepEqual(plain(state.menus), ENTRIES);
    });
  }

  test('a browser update keeps the settings; every start rebuilds the entries', async () => {
    const { state } = setup({ stored: { autoIntercept: false, minSizeMB: 50 } });
    await state.events.onInstalled.dispatch({ reason: 'chrome_update' });
    assert.deepEqual(plain(state.stored), { autoIntercept: false, minSizeMB: 50 });
    await state.events.onStartup.dispatch();
    assert.deepEqual(plain(state.menus), ENTRIES);
    assert.equal(state.called('menus.removeAll').length, 2);
  });

  test('install with failing storage still builds the entries', async () => {
    const { state } = setup();
    state.storageFails = true;
    await state.events.onInstalled.dispatch({ reason: 'install' });
    assert.equal(state.menus.length, 2);
  });

  test('the link entry hands over without asking the engine first', async () => {
    const { state, engine } = setup({ stored: { autoIntercept: false } });
    engine.browserIntercept = false;
    state.cookies.push({ domain: 'cdn.example', name: 'k', value: 'v' });
    const tab = { id: 1, url: 'https://pages.example/tab' };
    const click = (info, t = tab) => state.events.onClicked.dispatch({ menuItemId: 'zephyn-download-link', ...info }, t);
    await click({ linkUrl: 'https://cdn.example/a.bin', srcUrl: 'https://cdn.example/img.png', pageUrl: 'https://pages.example/p' });
    await click({ srcUrl: 'https://cdn.example/clip.webm' });
    await click({}, undefined);
    await click({ linkUrl: 'https://cdn.example/a.bin' }); // no duplicate check on this path
    assert.equal(engine.pings, 0);
    assert.deepEqual(engine.handOvers, [
      { url: 'https://cdn.example/a.bin', referer: 'https://pages.example/p', cookie: 'k=v', userAgent: USER_AGENT, source: '우클릭 컨텍스트 메뉴' },
      { url: 'https://cdn.example/clip.webm', referer: 'https://pages.example/tab', cookie: 'k=v', userAgent: USER_AGENT, source: '우클릭 컨텍스트 메뉴' },
      { url: 'https://cdn.example/a.bin', referer: 'https://pages.example/tab', cookie: 'k=v', userAgent: USER_AGENT, source: '우클릭 컨텍스트 메뉴' },
    ]);
  });

  test('the page entry hands the page over, or opens the URL scheme when the engine fails', async () => {
    const { state, engine } = setup();
    const page = 'https://pages.example/list?q=a b&x=1';
    await state.events.onClicked.dispatch({ menuItemId: 'zephyn-sniff-page', pageUrl: page }, { id: 1 });
    assert.deepEqual(engine.handOvers, [{ url: page, referer: page, source: '페이지 링크 스캔' }]);
    assert.deepEqual(state.called('tabs.create'), []);

    engine.online = false;
    await state.events.onClicked.dispatch({ menuItemId: 'zephyn-sniff-page', pageUrl: page }, { id: 1 });
    assert.deepEqual(plain(state.called('tabs.create')), [
      [{ url: 'zephyn://download?url=https%3A%2F%2Fpages.example%2Flist%3Fq%3Da%20b%26x%3D1' }],
    ]);
  });
});

describe('an engine on another port', () => {
  const FALLBACK = 'http://127.0.0.1:41234';
  const note = (port) => JSON.stringify({ port }, null, 2);

  // The engine took port 41234 and wrote it beside the connector's files.
  function onFallback({ file = note(41234), usualPortStatus = null } = {}) {
    const env = setup();
    env.engine.origin = FALLBACK;
    env.engine.usualPortStatus = usualPortStatus;
    if (file !== null) env.state.files['engine.json'] = file;
    return env;
  }
  const origins = (engine, path) => engine.requests.filter((r) => r.path === path).map((r) => r.origin);

  for (const usualPortStatus of [null, 404]) {
    const usual = usualPortStatus ? 'another program answers 404 on 17890' : 'nothing on 17890';
    test(`${usual}: a download is handed to the written port after 17890`, async () => {
      const { state, engine, download } = onFallback({ usualPortStatus });
      const item = await download({ url: 'https://files.example/a.zip', totalBytes: 5000 });
      assert.deepEqual(origins(engine, '/api/browser/ping'), [ENGINE, FALLBACK]);
      assert.deepEqual(origins(engine, '/api/browser/intercept'), [FALLBACK]);
      assert.deepEqual(state.called('cancel'), [[item.id]]);
      assert.equal(state.called('download').length, 0, 'nothing goes back to the browser');
    });
  }

  test('relayed clicks and both menu entries reach it too', async () => {
    const { state, engine, relay } = onFallback();
    assert.deepEqual(plain(await relay({ url: 'https://files.example/v.mp4' })), { ok: true, intercepted: true });
    await state.events.onClicked.dispatch({ menuItemId: 'zephyn-download-link', linkUrl: 'https://cdn.example/a.bin' }, { id: 1 });
    await state.events.onClicked.dispatch({ menuItemId: 'zephyn-sniff-page', pageUrl: 'https://pages.example/' }, { id: 1 });
    assert.deepEqual(origins(engine, '/api/browser/intercept'), [FALLBACK, FALLBACK, FALLBACK]);
    assert.deepEqual(state.called('tabs.create'), []);
  });

  test('the usual port still comes first when the engine is back on it', async () => {
    const { state, engine, download } = setup();
    state.files['engine.json'] = note(41234); // left from a run on the other port
    await download({ url: 'https://files.example/a.zip', totalBytes: 5000 });
    assert.deepEqual(origins(engine, '/api/browser/ping'), [ENGINE]);
    assert.deepEqual(origins(engine, '/api/browser/intercept'), [ENGINE]);
  });

  const unusable = [
    { name: 'no note', file: null },
    { name: 'not JSON', file: 'port=41234' },
    { name: 'a port in words', file: JSON.stringify({ port: '41234' }) },
    { name: 'port 0', file: note(0) },
    { name: 'beyond the port range', file: note(141234) },
    { name: 'a fraction', file: note(41234.5) },
  ];
  for (const c of unusable) {
    test(`${c.name}: the other port is never tried and the download stays with the browser`, async () => {
      const { state, engine, download } = onFallback({ file: c.file });
      await download({ url: 'https://files.example/a.zip', totalBytes: 5000 });
      assert.deepEqual(origins(engine, '/api/browser/ping'), [ENGINE]);
      assert.deepEqual(state.called('cancel'), []);
    });
  }

  test("the engine's own files on its port are left alone", async () => {
    const { state, engine, download, relay } = onFallback();
    await download({ url: `${FALLBACK}/api/sandbox-stream/test.bin?sizeMB=500`, totalBytes: 500 * MB });
    await download({ url: 'http://localhost:41234/x.zip', totalBytes: 5000 });
    assert.deepEqual(plain(await relay({ url: `${FALLBACK}/speed.zip` })), { ok: true, intercepted: false });
    assert.equal(engine.requests.length, 0);
    assert.deepEqual(state.called('cancel'), []);
    // A port that only begins like the engine's is another program's.
    await download({ url: 'http://127.0.0.1:4123/x.zip', totalBytes: 5000 });
    assert.equal(state.called('cancel').length, 1);
  });
});

describe('browser interfaces', () => {
  test('the Gecko promise namespace is used when present', async () => {
    const { state, engine, download, relay } = setup({ gecko: true, stored: { minSizeMB: 1 } });
    state.cookies.push({ domain: 'files.example', name: 'sid', value: '1' });
    await state.events.onInstalled.dispatch({ reason: 'install' });
    assert.equal(state.menus.length, 2);
    assert.deepEqual(plain(state.stored), { autoIntercept: true, minSizeMB: 0 });
    const item = await download({ url: 'https://files.example/a.zip', totalBytes: 5000 });
    assert.deepEqual(state.called('cancel'), [[item.id]]);
    assert.deepEqual(plain(await relay({ url: 'https://files.example/b.zip' })), { ok: true, intercepted: true });
    assert.deepEqual(engine.handOvers.map((h) => h.cookie), ['sid=1', 'sid=1']);
  });

  test('failing storage means the defaults; a missing cookie interface means no cookie', async () => {
    for (const gecko of [false, true]) {
      const state = new FakeBrowserState();
      state.stored.autoIntercept = false;
      state.storageFails = true;
      state.cookiesMissing = true;
      const engine = new FakeEngine();
      loadBackground({ state, engine, clock: new FakeClock(), gecko });
      await state.events.onCreated.dispatch({ id: 1, url: 'https://files.example/a.zip', totalBytes: 100 });
      assert.equal(engine.handOvers.length, 1, `gecko=${gecko}`);
      assert.equal(engine.handOvers[0].cookie, '');
    }
  });
});
