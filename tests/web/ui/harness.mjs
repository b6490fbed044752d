// Shared fixtures of the browser tests: the engine in a sandboxed home with fake desktop tools,
// a loopback file server with byte ranges, and Debian's Chromium driven by Playwright.
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ENGINE_BINARY = process.env.ZEPHYN_BINARY || path.resolve(here, '../../../build/zephyn');
export const ARTIFACTS = process.env.ZEPHYN_UI_ARTIFACTS || path.resolve(here, '../../../test-artifacts/ui');
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

export async function waitFor(check, { timeout = 10000, interval = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last instanceof Error ? `: ${last.message}` : ''}`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Desktop tools that record what they were asked and touch nothing real. Answers come from
// files in the sandbox: "clipboard.txt" for the clipboard, "chooser.txt" for the folder chooser.
const FAKE_TOOLS = {
  'xclip': '[ -f "$FAKE_DIR/clipboard.txt" ] || exit 1\nexec /bin/cat "$FAKE_DIR/clipboard.txt"',
  'zenity': 'echo "zenity $*" >> "$FAKE_DIR/calls.log"\n[ -f "$FAKE_DIR/chooser.txt" ] || exit 1\nexec /bin/cat "$FAKE_DIR/chooser.txt"',
  'xdg-open': 'echo "xdg-open $*" >> "$FAKE_DIR/calls.log"',
  // Remembers the handler set for a type and answers the query for it, as the desktop does.
  'xdg-mime': [
    'echo "xdg-mime $*" >> "$FAKE_DIR/calls.log"',
    '[ "$1" = default ] && echo "$2" > "$FAKE_DIR/mime-${3#*/}"',
    '[ "$1" = query ] && [ -f "$FAKE_DIR/mime-${3#*/}" ] && exec /bin/cat "$FAKE_DIR/mime-${3#*/}"',
    'exit 0',
  ].join('\n'),
  'gdbus': 'echo "gdbus $*" >> "$FAKE_DIR/calls.log"',
  'dbus-send': 'echo "dbus-send $*" >> "$FAKE_DIR/calls.log"',
};
const FAKE_BROWSERS = ['google-chrome', 'google-chrome-stable', 'chromium', 'chromium-browser', 'microsoft-edge', 'microsoft-edge-stable', 'brave-browser', 'brave'];

function writeFakeTools(binDir, fakeDir) {
  mkdirSync(binDir, { recursive: true });
  const tools = { ...FAKE_TOOLS };
  for (const name of FAKE_BROWSERS) tools[name] = 'echo "browser $*" >> "$FAKE_DIR/calls.log"';
  for (const [name, body] of Object.entries(tools)) {
    const file = path.join(binDir, name);
    writeFileSync(file, `#!/bin/sh\nFAKE_DIR='${fakeDir}'\n${body}\n`);
    chmodSync(file, 0o755);
  }
}

// One engine in a home of its own; `restart` keeps the home and the port. `prepare(engine)` runs
// before the first launch (to lay down a state file).
export async function startEngine({ prepare } = {}) {
  const root = mkdtempSync(path.join(os.tmpdir(), 'zephyn-ui-'));
  const home = path.join(root, 'home');
  const fake = path.join(root, 'fake');
  const bin = path.join(root, 'bin');
  mkdirSync(home, { recursive: true });
  mkdirSync(fake, { recursive: true });
  writeFakeTools(bin, fake);
  const env = {
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_RUNTIME_DIR: path.join(root, 'run'),
    TMPDIR: path.join(root, 'tmp'),
    PATH: bin,
    LANG: 'C.UTF-8',
  };
  mkdirSync(env.TMPDIR, { recursive: true });
  const port = await freePort();
  const engine = {
    root, home, fake, port, origin: `http://127.0.0.1:${port}`, proc: null, output: '',
    configDir: path.join(env.XDG_CONFIG_HOME, 'Zephyn'),
    downloads: path.join(home, 'Downloads', 'Zephyn'),
    setClipboard: (text) => writeFileSync(path.join(fake, 'clipboard.txt'), text),
    setChooserAnswer: (folder) => writeFileSync(path.join(fake, 'chooser.txt'), `${folder}\n`),
    calls: () => (existsSync(path.join(fake, 'calls.log')) ? readFileSync(path.join(fake, 'calls.log'), 'utf8') : ''),
    api: (p, body) => apiCall(engine.origin, p, body),
    async launch() {
      if (!existsSync(ENGINE_BINARY)) throw new Error(`engine not built at ${ENGINE_BINARY}`);
      const proc = spawn(ENGINE_BINARY, ['--headless', '--port', String(port)], { env, stdio: ['ignore', 'pipe', 'pipe'] });
      engine.proc = proc;
      proc.stdout.on('data', (d) => { engine.output += d; });
      proc.stderr.on('data', (d) => { engine.output += d; });
      await waitFor(async () => (await apiCall(engine.origin, '/api/state')).ok, { timeout: 15000, what: `engine on ${port}\n${engine.output}` });
    },
    async stop() {
      const proc = engine.proc;
      if (!proc || proc.exitCode !== null) return;
      const exited = new Promise((r) => proc.once('exit', r));
      proc.kill('SIGTERM');
      const timer = setTimeout(() => proc.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    },
    async restart() {
      await engine.stop();
      await engine.launch();
    },
    async dispose() {
      await engine.stop();
      rmSync(root, { recursive: true, force: true });
    },
  };
  if (prepare) await prepare(engine);
  await engine.launch();
  return engine;
}

export async function apiCall(origin, p, body) {
  try {
    const res = await fetch(origin + p, body === undefined ? {} : {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    let data = null;
    try { data = await res.json(); } catch { data = null; }
    return { ok: res.ok, status: res.status, data };
  } catch (err) {
    return { ok: false, status: 0, data: null, error: err };
  }
}

export function patternBytes(size, seed = 0) {
  const buf = Buffer.alloc(size);
  let x = (seed * 2654435761 + 12345) >>> 0;
  for (let i = 0; i < size; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    buf[i] = x >>> 24;
  }
  return buf;
}

export const sha256 = (buf) => createHash('sha256').update(buf).digest('hex');

// A loopback file server with single byte ranges. `files` maps a path to { body, pace, delay }
// where pace is the pause in ms after each 16 KiB of a reply (0: as fast as possible) and delay
// the pause before the reply's head, or to { html }; an entry with a `seen` list collects the
// request headers of every request for it.
export async function startFileServer(files) {
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    const entry = files[url.pathname];
    if (!entry) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    if (entry.seen) entry.seen.push(req.headers);
    if (entry.delay) await new Promise((r) => setTimeout(r, entry.delay));
    if (entry.html !== undefined) {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(entry.html);
      return;
    }
    const body = entry.body;
    let start = 0;
    let end = body.length - 1;
    const headers = { 'Accept-Ranges': 'bytes', 'Content-Type': 'application/octet-stream', 'ETag': `"${body.length}"` };
    const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range || '');
    let status = 200;
    if (range) {
      if (range[1] !== '') start = Number(range[1]);
      if (range[2] !== '') end = Math.min(end, Number(range[2]));
      if (range[1] === '' && range[2] !== '') {
        start = Math.max(0, body.length - Number(range[2]));
        end = body.length - 1;
      }
      if (start > end || start >= body.length) {
        res.writeHead(416, { 'Content-Range': `bytes */${body.length}` });
        res.end();
        return;
      }
      status = 206;
      headers['Content-Range'] = `bytes ${start}-${end}/${body.length}`;
    }
    headers['Content-Length'] = String(end - start + 1);
    res.writeHead(status, headers);
    if (req.method === 'HEAD') {
      res.end();
      return;
    }
    const step = 16384;
    let closed = false;
    res.on('close', () => { closed = true; });
    for (let pos = start; pos <= end && !closed; pos += step) {
      const chunk = body.subarray(pos, Math.min(end + 1, pos + step));
      if (!res.write(chunk)) await new Promise((r) => res.once('drain', r));
      if (entry.pace) await new Promise((r) => setTimeout(r, entry.pace));
    }
    res.end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    files,
    close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
}

export async function openPage(browser, engine, { path: pagePath = '/', width = 1360, height = 860, countChimes = false } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: engine.origin });
  if (countChimes) {
    // Each chime makes one audio context; the page's held settings tell whether sound is off.
    await context.addInitScript(() => {
      window.__chimes = 0;
      const Real = window.AudioContext;
      window.AudioContext = function CountingAudioContext(...args) {
        window.__chimes++;
        return new Real(...args);
      };
      window.__zephynSoundOff = async () => {
        const { state } = await import('/state.js');
        return Boolean(state.snapshot && state.snapshot.settings && state.snapshot.settings.soundEffects === false);
      };
    });
  }
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(err.message));
  await page.goto(engine.origin + pagePath);
  return page;
}

// Requests for either form of the live stream.
export const isStreamRequest = (url) => url.pathname === '/api/stream';

// A page that shows only what the test gives it: its live stream is held, and the page stops
// listening, so that neither the engine's messages nor the silence of the held stream reach it.
export async function mockedPage(browser, engine, { width = 1360, height = 860 } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  await context.route(isStreamRequest, () => {});
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(err.message));
  await page.goto(engine.origin);
  await page.evaluate(async () => (await import('/app.js')).stopTelemetryStream());
  return page;
}

export async function screenshot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  // Finished animations: a dialog caught while it fades in shows the page through it.
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`), animations: 'disabled' });
}

export async function snapshotOf(engine) {
  return (await engine.api('/api/state')).data;
}

export async function waitForTask(engine, predicate, what) {
  return waitFor(async () => {
    const snap = await snapshotOf(engine);
    return snap && (snap.tasks || []).find(predicate);
  }, { timeout: 20000, what });
}

// Texts of the toasts showing now.
export async function toastTexts(page) {
  return page.$$eval('#toast-container .toast', (nodes) => nodes.map((n) => n.textContent));
}

// Records every toast the page shows from now on, so that short-lived ones are counted too.
export async function recordToasts(page) {
  await page.evaluate(() => {
    window.__toasts = [];
    const container = document.getElementById('toast-container');
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) window.__toasts.push(n.textContent);
    }).observe(container, { childList: true });
  });
}

export const recordedToasts = (page) => page.evaluate(() => window.__toasts.slice());
