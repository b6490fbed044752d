// A small stand-in for the extension interfaces the connector's background worker uses, and a
// fake engine behind fetch. The real background.js runs against them in a vm context.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const extensionDir = path.resolve(here, '../../../extension');
export const ENGINE = 'http://127.0.0.1:17890';
export const EXTENSION_ORIGIN = 'chrome-extension://zephynfakeid';
export const USER_AGENT = 'FakeAgent/1.0';

class FakeEvent {
  constructor() {
    this.listeners = [];
  }
  addListener(fn) {
    this.listeners.push(fn);
  }
  // Resolves once every listener's returned promise (the worker's handlers are async) settles.
  dispatch(...args) {
    return Promise.all(this.listeners.map((fn) => fn(...args)));
  }
}

// The engine behind fetch: answers the ping and the hand-over, records every request.
export class FakeEngine {
  constructor() {
    this.origin = ENGINE; // where it answers: another port when it could not take the usual one
    this.usualPortStatus = null; // a status: another program on the usual port answers with it
    this.online = true;
    this.browserIntercept = true;
    this.pingStatus = 200;
    this.interceptStatus = 200;
    this.addsDirectly = false; // adds the task without a window: 201 with the task
    this.interceptGate = null; // a promise that delays the hand-over's answer
    this.requests = [];
    this.fetch = this.fetch.bind(this);
  }
  get handOvers() {
    return this.requests.filter((r) => r.path === '/api/browser/intercept').map((r) => r.body);
  }
  get pings() {
    return this.requests.filter((r) => r.path === '/api/browser/ping').length;
  }
  async fetch(url, init = {}) {
    const u = new URL(url);
    const request = {
      origin: u.origin,
      path: u.pathname,
      method: init.method || 'GET',
      contentType: init.headers && init.headers['Content-Type'],
      body: init.body ? JSON.parse(init.body) : undefined,
    };
    this.requests.push(request);
    if (u.origin === ENGINE && this.origin !== ENGINE && this.usualPortStatus) {
      return reply(this.usualPortStatus, { error: 'not this program' });
    }
    if (!this.online || u.origin !== this.origin) throw new TypeError('Failed to fetch');
    if (request.path === '/api/browser/ping') {
      return reply(this.pingStatus, { browserIntercept: this.browserIntercept, online: true, version: '2.1.0' });
    }
    if (request.path === '/api/browser/intercept') {
      if (this.interceptGate) await untilAborted(this.interceptGate, init.signal);
      if (!this.online) throw new TypeError('Failed to fetch');
      if (this.addsDirectly && this.interceptStatus === 200) {
        return reply(201, { id: '0123456789abcdef', url: request.body.url, status: 'queued' });
      }
      return reply(this.interceptStatus, { dialogOpened: true, ok: true, url: request.body.url });
    }
    return reply(404, { error: 'not found' });
  }
}

// Waits for `gate` unless the caller gives up first, as fetch does.
function untilAborted(gate, signal) {
  if (!signal) return gate;
  return new Promise((resolve, reject) => {
    const abort = () => reject(new DOMException('The operation was aborted.', 'AbortError'));
    if (signal.aborted) abort();
    signal.addEventListener('abort', abort, { once: true });
    gate.then(resolve, reject);
  });
}

function reply(status, body) {
  return { ok: status >= 200 && status < 300, status, json: async () => body };
}

// The browser's state and the calls the worker made, shared by both calling styles.
export class FakeBrowserState {
  constructor() {
    this.stored = {};
    this.session = {}; // the session area: it outlives a worker, not the browser
    this.files = {}; // the extension's own files beside the carried ones, by name
    // { domain, name, value, storeId ('0' when absent), partitionKey: { topLevelSite } }
    this.cookies = [];
    this.storageFails = false;
    this.sessionMissing = false; // Gecko before 115
    this.cookiesMissing = false;
    this.partitionsUnknown = false; // a browser that rejects partitionKey
    this.unreadableStores = new Set(); // store ids the cookie interface refuses
    this.pauseMissing = false;
    this.pauseRefused = false;
    this.resumeRefused = false;
    this.clock = null; // set by loadBackground
    this.calls = []; // [name, ...args]
    this.menus = [];
    this.nextDownloadId = 100;
    this.pending = [];
    this.events = {
      onInstalled: new FakeEvent(),
      onStartup: new FakeEvent(),
      onMessage: new FakeEvent(),
      onClicked: new FakeEvent(),
      onCreated: new FakeEvent(),
    };
  }
  // A fetch of the extension's own file: its text, or the failure of a missing one.
  async readFile(url) {
    const name = String(url).slice(EXTENSION_ORIGIN.length + 1);
    if (!(name in this.files)) throw new TypeError('Failed to fetch');
    const text = this.files[name];
    return { ok: true, status: 200, json: async () => JSON.parse(text), text: async () => text };
  }
  called(name) {
    return this.calls.filter((c) => c[0] === name).map((c) => c.slice(1));
  }
  // What the worker asked the browser to do with downloads, in order: 'pause', 'resume',
  // 'cancel', 'erase', and 'download' for a new one.
  downloadSteps() {
    const steps = ['pause', 'resume', 'cancel', 'erase', 'download'];
    return this.calls.filter((c) => steps.includes(c[0])).map((c) => c[0]);
  }
  // The browser stops the worker: its listeners go with it; storage stays.
  stopWorker() {
    for (const event of Object.values(this.events)) event.listeners = [];
  }
  // Waits for the downloads the worker itself started and the handling of their events.
  async settle() {
    while (this.pending.length) await this.pending.shift();
  }

  // Each operation returns its value or throws; the adapters below turn that into callbacks
  // with lastError (Chromium) or promises (Gecko).
  ops() {
    const s = this;
    return {
      'storage.local.get'(keys) {
        if (s.storageFails) throw new Error('storage unavailable');
        const list = Array.isArray(keys) ? keys : [keys];
        return Object.fromEntries(list.filter((k) => k in s.stored).map((k) => [k, s.stored[k]]));
      },
      'storage.local.set'(values) {
        if (s.storageFails) throw new Error('storage unavailable');
        s.calls.push(['storage.set', values]);
        Object.assign(s.stored, values);
      },
      'storage.session.get'(keys) {
        if (keys === null || keys === undefined) return structuredClone(s.session);
        const list = Array.isArray(keys) ? keys : [keys];
        return structuredClone(Object.fromEntries(list.filter((k) => k in s.session).map((k) => [k, s.session[k]])));
      },
      'storage.session.set'(values) {
        Object.assign(s.session, structuredClone(values));
      },
      'storage.session.remove'(keys) {
        for (const key of Array.isArray(keys) ? keys : [keys]) delete s.session[key];
      },
      // Like the browsers: no partitionKey, unpartitioned cookies only; one without a site,
      // every partition; one with a site, that partition only.
      'cookies.getAll'(details) {
        s.calls.push(['cookies.getAll', details]);
        if (details.partitionKey && s.partitionsUnknown) throw new Error("Unexpected property: 'partitionKey'");
        const host = new URL(details.url).hostname;
        const store = details.storeId ?? '0';
        if (s.unreadableStores.has(store)) throw new Error(`No cookie store found with id ${store}.`);
        const wanted = details.partitionKey;
        return s.cookies
          .filter((c) => c.domain === host && (c.storeId ?? '0') === store)
          .filter((c) => {
            if (!wanted) return !c.partitionKey;
            if (!wanted.topLevelSite) return true;
            return c.partitionKey?.topLevelSite === wanted.topLevelSite;
          })
          .map(({ name, value, partitionKey }) => (partitionKey ? { name, value, partitionKey } : { name, value }));
      },
      'downloads.pause'(id) {
        if (s.pauseRefused) throw new Error('Download must be in progress');
        s.calls.push(['pause', id]);
      },
      'downloads.resume'(id) {
        if (s.resumeRefused) throw new Error('Download must be in progress');
        s.calls.push(['resume', id]);
      },
      'downloads.cancel'(id) {
        s.calls.push(['cancel', id]);
      },
      'downloads.erase'(query) {
        s.calls.push(['erase', query]);
        return [query.id];
      },
      'downloads.download'(options) {
        // A worker that keeps restarting the same download would otherwise never settle.
        if (s.called('download').length >= 10) throw new Error('too many downloads');
        const id = s.nextDownloadId++;
        s.calls.push(['download', options]);
        // The browser reports the new download on a later turn of its event loop.
        const item = {
          id, url: options.url, finalUrl: options.url, filename: '', mime: '', totalBytes: 0, referrer: '',
          state: 'in_progress', startTime: new Date(s.clock ? s.clock.now : Date.now()).toISOString(),
        };
        s.pending.push(new Promise((resolve) => setImmediate(resolve)).then(() => s.events.onCreated.dispatch(item)));
        return id;
      },
      'contextMenus.removeAll'() {
        s.calls.push(['menus.removeAll']);
        s.menus = [];
      },
      'contextMenus.create'(props) {
        s.calls.push(['menus.create', props]);
        if (s.menus.some((m) => m.id === props.id)) throw new Error(`duplicate id ${props.id}`);
        s.menus.push(props);
        return props.id;
      },
      'tabs.create'(props) {
        s.calls.push(['tabs.create', props]);
        return { id: 1, ...props };
      },
    };
  }
}

function setPath(root, dotted, value) {
  const parts = dotted.split('.');
  let node = root;
  for (const part of parts.slice(0, -1)) node = node[part] ??= {};
  node[parts.at(-1)] = value;
}

// The interfaces a test has taken away from the browser.
function missing(state, name) {
  return (
    (name === 'cookies.getAll' && state.cookiesMissing) ||
    (name.startsWith('storage.session.') && state.sessionMissing) ||
    (name === 'downloads.pause' && state.pauseMissing)
  );
}

function namespaceWithEvents(state) {
  const ns = {
    runtime: {
      lastError: undefined,
      getURL: (name) => `${EXTENSION_ORIGIN}/${name}`,
      onInstalled: state.events.onInstalled,
      onStartup: state.events.onStartup,
      onMessage: state.events.onMessage,
    },
    contextMenus: { onClicked: state.events.onClicked },
    downloads: { onCreated: state.events.onCreated },
  };
  return ns;
}

// Chromium's "chrome": callbacks, failures in runtime.lastError while the callback runs.
export function chromeStyle(state) {
  const ns = namespaceWithEvents(state);
  for (const [name, op] of Object.entries(state.ops())) {
    if (missing(state, name)) continue;
    setPath(ns, name, (...args) => {
      const callback = typeof args.at(-1) === 'function' ? args.pop() : null;
      let value;
      let error;
      try {
        value = op(...args);
      } catch (e) {
        error = e;
      }
      if (!callback) return error ? Promise.reject(error) : Promise.resolve(value);
      queueMicrotask(() => {
        ns.runtime.lastError = error ? { message: error.message } : undefined;
        try {
          callback(error ? undefined : value);
        } finally {
          ns.runtime.lastError = undefined;
        }
      });
      return undefined;
    });
  }
  return ns;
}

// Gecko's "browser": promises only; a trailing callback is refused before anything happens.
export function geckoStyle(state) {
  const ns = namespaceWithEvents(state);
  for (const [name, op] of Object.entries(state.ops())) {
    if (missing(state, name)) continue;
    setPath(ns, name, (...args) => {
      if (typeof args.at(-1) === 'function' && name !== 'contextMenus.create') {
        throw new TypeError(`Incorrect argument types for ${name}`);
      }
      if (name === 'contextMenus.create') {
        const callback = typeof args.at(-1) === 'function' ? args.pop() : null;
        try {
          const id = op(...args);
          if (callback) queueMicrotask(callback);
          return id;
        } catch (e) {
          ns.runtime.lastError = { message: e.message };
          if (callback) callback();
          ns.runtime.lastError = undefined;
          return undefined;
        }
      }
      try {
        return Promise.resolve(op(...args));
      } catch (e) {
        return Promise.reject(e);
      }
    });
  }
  return ns;
}

// The worker's clock and its timers: a timer fires only when the test moves the clock past it.
export class FakeClock {
  constructor(start = 1_700_000_000_000) {
    this.now = start;
    this.timers = new Map();
    this.nextTimer = 1;
  }
  advance(ms) {
    this.now += ms;
    for (const [id, timer] of [...this.timers].sort((a, b) => a[1].at - b[1].at)) {
      if (timer.at > this.now) continue;
      this.timers.delete(id);
      timer.fn();
    }
  }
  setTimeout(fn, ms = 0) {
    const id = this.nextTimer++;
    this.timers.set(id, { at: this.now + ms, fn });
    return id;
  }
  clearTimeout(id) {
    this.timers.delete(id);
  }
  get pendingTimers() {
    return this.timers.size;
  }
}

// Runs the real background.js against the fakes; returns the worker's global scope.
export function loadBackground({ state, engine, clock, gecko = false }) {
  const RealDate = Date;
  class ClockDate extends RealDate {
    static now() {
      return clock.now;
    }
  }
  const globals = {
    fetch: (url, init) => (String(url).startsWith(`${EXTENSION_ORIGIN}/`) ? state.readFile(url) : engine.fetch(url, init)),
    navigator: { userAgent: USER_AGENT },
    Date: ClockDate,
    console,
    URL,
    AbortController,
    setTimeout: (fn, ms) => clock.setTimeout(fn, ms),
    clearTimeout: (id) => clock.clearTimeout(id),
    queueMicrotask,
  };
  state.clock = clock;
  if (gecko) {
    globals.browser = geckoStyle(state);
    globals.chrome = {}; // Gecko also has "chrome"; the worker must prefer "browser"
  } else {
    globals.chrome = chromeStyle(state);
  }
  const context = vm.createContext(globals);
  const source = fs.readFileSync(path.join(extensionDir, 'background.js'), 'utf8');
  vm.runInContext(source, context, { filename: 'background.js' });
  return context;
}

// Sends a runtime message as a content script would; resolves with the reply, or with
// NO_REPLY when the worker does not answer.
export const NO_REPLY = Symbol('no reply');
export function sendMessage(state, message, sender = { tab: { id: 7, url: 'https://pages.example/list' } }) {
  return new Promise((resolve) => {
    let answered = false;
    const results = state.events.onMessage.listeners.map((fn) =>
      fn(message, sender, (response) => {
        answered = true;
        resolve(response);
      }),
    );
    if (!results.includes(true)) queueMicrotask(() => answered || resolve(NO_REPLY));
  });
}
