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

// `browser` prepares the fake browser before the worker starts (interfaces it lacks, say).
function setup({ stored = {}, gecko = false, browser } = {}) {
  const state = new FakeBrowserState();
  Object.assign(state.stored, stored);
  browser?.(state);
  const engine = new FakeEngine();
  const clock = new FakeClock();
  let worker = loadBackground({ state, engine, clock, gecko });
  // The browser stops the worker and starts a new one, with the same storage, for the next event.
  const restart = () => {
    state.stopWorker();
    worker = loadBackground({ state, engine, clock, gecko });
    return worker;
  };
  let nextId = 1;
  const download = async (fields) => {
    const item = {
      id: nextId++, filename: '', mime: '', totalBytes: 0, referrer: '',
      state: 'in_progress', startTime: new Date(clock.now).toISOString(), ...fields,
    };
    await state.events.onCreated.dispatch(item);
    await state.settle();
    return item;
  };
  const relay = (fields, sender) =>
    sendMessage(state, { type: 'ZEPHYN_INTERCEPT_LINK', referer: 'https://pages.example/list', ...fields }, sender);
  return { state, engine, clock, worker, download, relay, restart };
}

// Lets the worker's pending promise callbacks and the fake browser's turns run.
const turns = async (n = 20) => {
  for (let i = 0; i < n; i++) await new Promise((r) => setImmediate(r));
};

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
      assert.deepEqual(state.downloadSteps(), []);
      assert.equal(engine.handOvers.length, 0);
    });
  }
});

describe('the browser download while the engine decides', () => {
  const url = 'https://files.example/a.zip';

  // Each way a hand-over can fail after the ping; `slow` holds the answer past the time-out.
  const failures = [
    { name: 'refused with 500', prepare: (e) => (e.interceptStatus = 500) },
    { name: 'refused with 400', prepare: (e) => (e.interceptStatus = 400) },
    // A gate that is only a thenable: the engine ends as the hand-over reaches it.
    { name: 'the engine ends between the ping and the hand-over', prepare: (e) => (e.interceptGate = { then: (go) => go((e.online = false)) }) },
    { name: 'no answer within five seconds', slow: true },
  ];
  for (const c of failures) {
    test(`${c.name}: the paused download is resumed, never cancelled or fetched again`, async () => {
      const { state, engine, clock, download } = setup();
      c.prepare?.(engine);
      const gate = deferred();
      if (c.slow) engine.interceptGate = gate.promise;
      const caught = download({ url, totalBytes: 5000 });
      if (c.slow) {
        await turns();
        assert.equal(engine.handOvers.length, 1);
        clock.advance(4999);
        await turns();
        assert.deepEqual(state.downloadSteps(), ['pause'], 'still waiting for the engine');
        clock.advance(1);
      }
      const item = await caught;
      assert.equal(engine.handOvers.length, 1);
      assert.deepEqual(state.downloadSteps(), ['pause', 'resume']);
      assert.deepEqual(state.called('resume'), [[item.id]]);
      // An answer after the time-out changes nothing.
      gate.resolve();
      await turns();
      assert.deepEqual(state.downloadSteps(), ['pause', 'resume']);
      assert.equal(clock.pendingTimers, 0);
    });
  }

  for (const addsDirectly of [false, true]) {
    test(`taken ${addsDirectly ? 'without a window' : 'with a window'}: cancelled and erased only after the engine said yes`, async () => {
      const { state, engine, download } = setup();
      engine.addsDirectly = addsDirectly;
      const gate = deferred();
      engine.interceptGate = gate.promise;
      const caught = download({ url, totalBytes: 5000 });
      await turns();
      assert.equal(engine.handOvers.length, 1);
      assert.deepEqual(state.downloadSteps(), ['pause']);
      gate.resolve();
      const item = await caught;
      assert.deepEqual(state.downloadSteps(), ['pause', 'cancel', 'erase']);
      assert.deepEqual(plain(state.called('erase')), [[{ id: item.id }]]);
    });
  }

  test('a download that can no longer be resumed is left where it is', async () => {
    const { state, engine, download } = setup({ browser: (s) => (s.resumeRefused = true) });
    engine.interceptStatus = 503;
    await download({ url, totalBytes: 5000 });
    assert.deepEqual(state.downloadSteps(), ['pause']);
  });

  const unpausable = [
    { name: 'a browser without pause', browser: (s) => (s.pauseMissing = true) },
    { name: 'a pause the browser refuses', browser: (s) => (s.pauseRefused = true) },
  ];
  for (const c of unpausable) {
    test(`${c.name}: cancelled first, and given back once when the engine refuses`, async () => {
      const { state, engine, download } = setup({ browser: c.browser });
      engine.interceptStatus = 500;
      await download({ url, totalBytes: 5000 });
      assert.equal(engine.handOvers.length, 1);
      assert.deepEqual(plain(state.called('download')), [[{ url }]]);
      // The restarted download is not caught again.
      assert.deepEqual(state.downloadSteps(), ['cancel', 'erase', 'download']);
      assert.equal(engine.handOvers.length, 1);

      // The address is not marked as handed over, so the next attempt goes through.
      engine.interceptStatus = 200;
      await download({ url, totalBytes: 5000 });
      assert.equal(engine.handOvers.length, 2);
      assert.deepEqual(state.downloadSteps(), ['cancel', 'erase', 'download', 'cancel', 'erase']);
    });
  }
});

describe('only downloads the user has just started', () => {
  const SECOND = 1000;
  const HOUR = 3600 * SECOND;
  // `startedBefore`: how long before the worker began listening the download started.
  const cases = [
    { name: 'started now', state: 'in_progress', startedBefore: -SECOND, caught: true },
    { name: 'started just before the worker ran', state: 'in_progress', startedBefore: 9 * SECOND, caught: true },
    { name: 'started well before the worker ran', state: 'in_progress', startedBefore: 11 * SECOND, caught: false },
    { name: 'restored from yesterday, running', state: 'in_progress', startedBefore: 20 * HOUR, caught: false },
    { name: 'restored from yesterday, interrupted', state: 'interrupted', startedBefore: 20 * HOUR, caught: false },
    { name: 'interrupted just now', state: 'interrupted', startedBefore: -SECOND, caught: false },
    { name: 'finished', state: 'complete', startedBefore: -SECOND, caught: false },
    { name: 'without a start time', state: 'in_progress', startTime: undefined, caught: false },
  ];
  for (const c of cases) {
    test(`${c.name}: ${c.caught ? 'caught' : 'left to the browser'}`, async () => {
      const { state, engine, clock, download } = setup();
      const listening = clock.now;
      clock.advance(30 * SECOND);
      const startTime = 'startTime' in c ? c.startTime : new Date(listening - c.startedBefore).toISOString();
      await download({ url: 'https://files.example/a.zip', totalBytes: 5000, state: c.state, startTime });
      assert.equal(engine.handOvers.length, c.caught ? 1 : 0);
      if (!c.caught) {
        assert.equal(engine.requests.length, 0, 'the engine is not even asked');
        assert.deepEqual(state.downloadSteps(), []);
      }
    });
  }

  test('a worker restarted for a new download still knows when listening began', async () => {
    const { engine, clock, download, restart } = setup();
    const listening = clock.now;
    await turns();
    clock.advance(HOUR);
    restart();
    // Created a minute before this worker ran, long after the first one began.
    await download({ url: 'https://files.example/a.zip', totalBytes: 5000, startTime: new Date(clock.now - 60 * SECOND).toISOString() });
    assert.equal(engine.handOvers.length, 1);
    // Yesterday's download is still yesterday's.
    await download({ url: 'https://files.example/b.zip', totalBytes: 5000, startTime: new Date(listening - 20 * HOUR).toISOString() });
    assert.equal(engine.handOvers.length, 1);
  });
});

describe('one hand-over per address within three seconds', () => {
  test('a relayed click and the download it starts', async () => {
    const { state, engine, clock, download, relay } = setup();
    const url = 'https://files.example/a.zip';
    assert.deepEqual(plain(await relay({ url })), { ok: true, intercepted: true, dialogOpened: true });
    clock.advance(2500);
    await download({ url, totalBytes: 5000 });
    assert.equal(engine.handOvers.length, 1);
    assert.equal(engine.handOvers[0].source, '브라우저 링크 클릭');
    assert.deepEqual(state.downloadSteps(), ['pause', 'cancel', 'erase'], 'the browser download is still cancelled');
  });

  test('the download first, then the relayed click', async () => {
    const { engine, download, relay } = setup();
    const url = 'https://files.example/a.zip';
    await download({ url, totalBytes: 5000 });
    assert.deepEqual(plain(await relay({ url })), { ok: true, intercepted: true, dialogOpened: true });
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
    await turns();
    assert.deepEqual(state.downloadSteps(), ['pause']);
    gate.resolve();
    assert.deepEqual(plain(await relayed), { ok: false, intercepted: false, endpoint: ENGINE });
    await caught;
    assert.equal(engine.handOvers.length, 1);
    assert.deepEqual(state.downloadSteps(), ['pause', 'resume'], 'the paused download goes on in the browser');
  });
});

describe('one hand-over per click across a restart of the worker', () => {
  const url = 'https://files.example/a.zip';

  test('the relayed click, a restart, then the download it started', async () => {
    const { state, engine, clock, download, relay, restart } = setup();
    await relay({ url });
    restart();
    clock.advance(1500);
    await download({ url, totalBytes: 5000 });
    assert.equal(engine.handOvers.length, 1);
    assert.deepEqual(state.downloadSteps(), ['pause', 'cancel', 'erase']);
  });

  for (const addsDirectly of [false, true]) {
    test(`the download, a restart, then the relayed click (${addsDirectly ? 'added directly' : 'window opened'})`, async () => {
      const { engine, download, relay, restart } = setup();
      engine.addsDirectly = addsDirectly;
      await download({ url, totalBytes: 5000 });
      restart();
      const reply = plain(await relay({ url }));
      assert.deepEqual(reply, { ok: true, intercepted: true, dialogOpened: !addsDirectly });
      assert.equal(engine.handOvers.length, 1);
    });
  }

  test('a refused hand-over is not remembered', async () => {
    const { state, engine, download, relay, restart } = setup();
    engine.interceptStatus = 500;
    await relay({ url });
    restart();
    engine.interceptStatus = 200;
    await download({ url, totalBytes: 5000 });
    assert.equal(engine.handOvers.length, 2);
    assert.deepEqual(state.downloadSteps(), ['pause', 'cancel', 'erase']);
  });

  test('after three seconds the remembered hand-over no longer counts, and old notes are dropped', async () => {
    const { state, engine, clock, relay, restart } = setup();
    await relay({ url });
    await relay({ url: 'https://files.example/b.zip' });
    restart();
    clock.advance(3001);
    await relay({ url });
    assert.equal(engine.handOvers.length, 3);
    const noted = Object.keys(state.session).filter((k) => k !== 'listeningSince');
    assert.equal(noted.length, 1, noted.join(', '));
  });

  test('without a session area the guard lasts as long as the worker', async () => {
    const { engine, download, relay, restart } = setup({ browser: (s) => (s.sessionMissing = true) });
    await relay({ url });
    await download({ url, totalBytes: 5000 });
    assert.equal(engine.handOvers.length, 1);
    restart();
    await download({ url, totalBytes: 5000 });
    assert.equal(engine.handOvers.length, 2);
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

  const FALLBACK = 'http://127.0.0.1:41234';
  const replies = [
    { name: 'window opened', reply: { ok: true, intercepted: true, dialogOpened: true } },
    { name: 'added without a window', engine: (e) => (e.addsDirectly = true), reply: { ok: true, intercepted: true, dialogOpened: false } },
    { name: 'no engine', engine: (e) => (e.online = false), reply: { ok: false, intercepted: false, endpoint: ENGINE } },
    { name: 'no engine, another port noted', note: 41234, engine: (e) => (e.online = false), reply: { ok: false, intercepted: false, endpoint: FALLBACK } },
    { name: 'refused on the noted port', note: 41234, engine: (e) => ((e.origin = FALLBACK), (e.interceptStatus = 500)), reply: { ok: false, intercepted: false, endpoint: FALLBACK } },
    { name: 'engine switch off', engine: (e) => (e.browserIntercept = false), reply: { ok: true, intercepted: false, endpoint: ENGINE } },
  ];
  for (const c of replies) {
    test(`the reply says what happened: ${c.name}`, async () => {
      const { state, engine, relay } = setup();
      if (c.note) state.files['engine.json'] = JSON.stringify({ port: c.note });
      c.engine?.(engine);
      assert.deepEqual(plain(await relay({ url: 'https://files.example/v.mp4' })), c.reply);
    });
  }

  test('other messages are not answered', async () => {
    const { engine, state } = setup();
    assert.equal(await sendMessage(state, { type: 'SOMETHING_ELSE', url: 'https://x.example/a.zip' }), NO_REPLY);
    assert.equal(await sendMessage(state, null), NO_REPLY);
    assert.equal(engine.requests.length, 0);
  });
});

describe('private windows and cookie stores', () => {
  const url = 'https://files.example/a.zip';
  // The same cookie in the regular store, Chromium's incognito store, Gecko's private store and
  // a Gecko container.
  const STORES = [
    { storeId: undefined, value: 'regular' },
    { storeId: '1', value: 'incognito' },
    { storeId: 'firefox-private', value: 'gecko-private' },
    { storeId: 'firefox-container-2', value: 'container' },
  ];
  function withStores(state) {
    for (const { storeId, value } of STORES) {
      state.cookies.push({ domain: 'files.example', name: 'sid', value, ...(storeId ? { storeId } : {}) });
    }
  }
  const regularStoreAsked = (state) => state.called('cookies.getAll').some(([d]) => d.storeId === undefined);

  const downloads = [
    { name: 'Chromium incognito, setting off', item: { incognito: true }, caught: false },
    { name: 'Chromium incognito, setting on', on: true, item: { incognito: true }, cookie: 'sid=incognito' },
    { name: 'Gecko private, setting off', gecko: true, item: { incognito: true, cookieStoreId: 'firefox-private' }, caught: false },
    { name: 'Gecko private, setting on', gecko: true, on: true, item: { incognito: true, cookieStoreId: 'firefox-private' }, cookie: 'sid=gecko-private' },
    { name: 'Gecko container', gecko: true, item: { incognito: false, cookieStoreId: 'firefox-container-2' }, cookie: 'sid=container' },
    { name: 'regular window', item: { incognito: false }, cookie: 'sid=regular' },
  ];
  for (const c of downloads) {
    test(`download from a ${c.name}: ${c.caught === false ? 'left to the browser' : c.cookie}`, async () => {
      const { state, engine, download } = setup({ gecko: c.gecko, stored: c.on ? { interceptPrivate: true } : {} });
      withStores(state);
      await download({ url, totalBytes: 5000, ...c.item });
      if (c.caught === false) {
        assert.equal(engine.requests.length, 0);
        assert.deepEqual(state.downloadSteps(), []);
        assert.deepEqual(state.called('cookies.getAll'), []);
        return;
      }
      assert.deepEqual(engine.handOvers.map((h) => h.cookie), [c.cookie]);
      if (c.item.incognito) assert.ok(!regularStoreAsked(state), 'the regular store is never read for it');
    });
  }

  for (const [name, browser] of [['has no pause', (s) => (s.pauseMissing = true)], ['refuses the pause', (s) => (s.pauseRefused = true)]]) {
    test(`a private download stays with a browser that ${name}: given back, it would start in a regular window`, async () => {
      const { state, engine, download } = setup({ stored: { interceptPrivate: true }, browser });
      await download({ url, totalBytes: 5000, incognito: true });
      assert.equal(engine.handOvers.length, 0);
      assert.deepEqual(state.downloadSteps(), []);
    });
  }

  test('an incognito store that cannot be read gives no cookie, not the regular ones', async () => {
    const { state, engine, download } = setup({ stored: { interceptPrivate: true } });
    withStores(state);
    state.unreadableStores.add('1');
    await download({ url, totalBytes: 5000, incognito: true });
    assert.deepEqual(engine.handOvers.map((h) => h.cookie), ['']);
    assert.ok(!regularStoreAsked(state));
  });

  const relays = [
    { name: 'setting off', tab: { incognito: true }, intercepted: false },
    { name: 'setting off, media button', tab: { incognito: true }, force: true, cookie: 'sid=incognito' },
    { name: 'setting on', on: true, tab: { incognito: true }, cookie: 'sid=incognito' },
    { name: 'Gecko private tab, setting on', gecko: true, on: true, tab: { incognito: true, cookieStoreId: 'firefox-private' }, cookie: 'sid=gecko-private' },
  ];
  for (const c of relays) {
    test(`relayed click from a private tab, ${c.name}`, async () => {
      const { state, engine, relay } = setup({ gecko: c.gecko, stored: c.on ? { interceptPrivate: true } : {} });
      withStores(state);
      const reply = plain(await relay({ url, force: c.force }, { tab: { id: 4, url: 'https://pages.example/list', ...c.tab } }));
      if (c.intercepted === false) {
        assert.equal(reply.intercepted, false);
        assert.equal(engine.requests.length, 0);
        return;
      }
      assert.equal(reply.intercepted, true);
      assert.deepEqual(engine.handOvers.map((h) => h.cookie), [c.cookie]);
      assert.ok(!regularStoreAsked(state));
    });
  }

  test('the link menu entry in a private tab reads that tab store', async () => {
    const { state, engine } = setup();
    withStores(state);
    await state.events.onClicked.dispatch({ menuItemId: 'zephyn-download-link', linkUrl: url }, { id: 2, url: 'https://pages.example/', incognito: true });
    assert.deepEqual(engine.handOvers.map((h) => h.cookie), ['sid=incognito']);
  });

  // Partitioned cookies of files.example under several top-level sites; the page that led to
  // the download is on pages.example.
  const partitioned = [
    { name: 'from the page site', referrer: 'https://pages.example/list', cookie: 'plain=1; here=1' },
    { name: 'from a page below that site', referrer: 'https://www.pages.example/list', cookie: 'plain=1; here=1' },
    { name: 'with no page known', referrer: '', cookie: 'plain=1' },
    { name: 'in a browser without partitions', referrer: 'https://pages.example/list', browser: (s) => (s.partitionsUnknown = true), cookie: 'plain=1' },
  ];
  for (const c of partitioned) {
    test(`partitioned cookies ${c.name}`, async () => {
      const { state, engine, download } = setup({ browser: c.browser });
      state.cookies.push(
        { domain: 'files.example', name: 'plain', value: '1' },
        { domain: 'files.example', name: 'here', value: '1', partitionKey: { topLevelSite: 'https://pages.example' } },
        { domain: 'files.example', name: 'elsewhere', value: '1', partitionKey: { topLevelSite: 'https://other.example' } },
        { domain: 'files.example', name: 'insecure', value: '1', partitionKey: { topLevelSite: 'http://pages.example' } },
      );
      await download({ url, totalBytes: 5000, referrer: c.referrer });
      assert.deepEqual(engine.handOvers.map((h) => h.cookie), [c.cookie]);
    });
  }

  test('a relayed click takes the partition of its tab, not of the frame that reported it', async () => {
    const { state, engine, relay } = setup();
    state.cookies.push(
      { domain: 'files.example', name: 'top', value: '1', partitionKey: { topLevelSite: 'https://pages.example' } },
      { domain: 'files.example', name: 'frame', value: '1', partitionKey: { topLevelSite: 'https://frame.example' } },
    );
    await relay({ url, referer: 'https://frame.example/embed' }, { tab: { id: 4, url: 'https://pages.example/list' } });
    assert.deepEqual(engine.handOvers.map((h) => h.cookie), ['top=1']);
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
      assert.deepEqual(plain(state.stored), { autoIntercept: true, minSizeMB: 0, interceptPrivate: false });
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
    assert.deepEqual(plain(await relay({ url: 'https://files.example/v.mp4' })), { ok: true, intercepted: true, dialogOpened: true });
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
    assert.deepEqual(plain(await relay({ url: `${FALLBACK}/speed.zip` })), { ok: true, intercepted: false, endpoint: FALLBACK });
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
    assert.deepEqual(plain(state.stored), { autoIntercept: true, minSizeMB: 0, interceptPrivate: false });
    const item = await download({ url: 'https://files.example/a.zip', totalBytes: 5000 });
    assert.deepEqual(state.called('cancel'), [[item.id]]);
    assert.deepEqual(state.downloadSteps(), ['pause', 'cancel', 'erase']);
    assert.deepEqual(plain(await relay({ url: 'https://files.example/b.zip' })), { ok: true, intercepted: true, dialogOpened: true });
    assert.deepEqual(engine.handOvers.map((h) => h.cookie), ['sid=1', 'sid=1']);
    engine.interceptStatus = 500;
    await download({ url: 'https://files.example/c.zip', totalBytes: 5000 });
    assert.deepEqual(state.downloadSteps(), ['pause', 'cancel', 'erase', 'pause', 'resume']);
  });

  test('failing storage means the defaults; a missing cookie interface means no cookie', async () => {
    for (const gecko of [false, true]) {
      const state = new FakeBrowserState();
      state.stored.autoIntercept = false;
      state.storageFails = true;
      state.cookiesMissing = true;
      const engine = new FakeEngine();
      const clock = new FakeClock();
      loadBackground({ state, engine, clock, gecko });
      const startTime = new Date(clock.now).toISOString();
      await state.events.onCreated.dispatch({ id: 1, url: 'https://files.example/a.zip', totalBytes: 100, state: 'in_progress', startTime });
      assert.equal(engine.handOvers.length, 1, `gecko=${gecko}`);
      assert.equal(engine.handOvers[0].cookie, '');
    }
  });
});
