// Fixtures of the connector's browser tests: Debian's Chromium through Playwright, a loopback
// page server, a fake engine on the connector's port and the real engine in a sandboxed home.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

import { extensionDir } from './fake_browser.js';

export const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
export const ENGINE_PORT = 17890;
export const ENGINE_BINARY =
  process.env.ZEPHYN_BINARY || path.resolve(extensionDir, '../build/zephyn');
const QUIET_ARGS = [
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

export async function waitFor(check, { timeout = 10000, interval = 25, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: QUIET_ARGS });
}

// A fresh profile with the unpacked connector from `dir` loaded; resolves once its worker runs.
export async function launchWithExtension(dir) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zephyn-ext-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    acceptDownloads: true,
    args: [
      '--headless=new',
      `--disable-extensions-except=${dir}`,
      `--load-extension=${dir}`,
      ...QUIET_ARGS,
    ],
  });
  const worker = context.serviceWorkers()[0] || (await context.waitForEvent('serviceworker'));
  return {
    context,
    worker,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Serves `routes` (path -> (req, res) handler) on a system-chosen loopback port.
export async function startServer(routes, port = 0) {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      requests.push({ method: req.method, path: url.pathname, headers: req.headers, body });
      const route = routes[url.pathname];
      if (route) route(req, res, body);
      else {
        res.writeHead(404, { 'Content-Type': 'text/plain' });
        res.end('not found');
      }
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    requests,
    close: () => new Promise((r) => {
      server.closeAllConnections();
      server.close(r);
    }),
  };
}

export async function portIsFree(port) {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.once('error', () => resolve(false));
    probe.listen(port, '127.0.0.1', () => probe.close(() => resolve(true)));
  });
}

export function serveFile(file, contentType) {
  return (req, res) => {
    res.writeHead(200, { 'Content-Type': contentType });
    res.end(fs.readFileSync(file));
  };
}

// Desktop tools that only record their arguments, so that an engine opening a window or a
// folder touches nothing real.
const FAKE_TOOLS = [
  'xdg-open', 'xdg-mime', 'xclip', 'xsel', 'wl-paste', 'zenity', 'kdialog', 'gdbus', 'dbus-send',
  'google-chrome', 'google-chrome-stable', 'chromium', 'chromium-browser', 'microsoft-edge',
  'microsoft-edge-stable', 'brave-browser', 'brave', 'open', 'osascript',
];

// The engine binary on the connector's port in a home of its own. `calls()` returns what the
// fake desktop tools were asked to do. With `fallback`, the port is taken by something else and
// the engine runs on the one the system gives it.
export async function startEngine({ fallback = false } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'zephyn-ext-engine-'));
  const home = path.join(root, 'home');
  const bin = path.join(root, 'bin');
  const log = path.join(root, 'calls.log');
  for (const dir of [home, bin, path.join(root, 'tmp')]) fs.mkdirSync(dir, { recursive: true });
  for (const tool of FAKE_TOOLS) {
    const file = path.join(bin, tool);
    fs.writeFileSync(file, `#!/bin/sh\necho "${tool} $*" >> '${log}'\n`);
    fs.chmodSync(file, 0o755);
  }
  const env = {
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local/share'),
    TMPDIR: path.join(root, 'tmp'),
    PATH: bin,
    LANG: 'C.UTF-8',
  };
  const proc = spawn(ENGINE_BINARY, ['--headless', '--port', String(ENGINE_PORT)], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  proc.stdout.on('data', (d) => (output += d));
  proc.stderr.on('data', (d) => (output += d));
  const exited = new Promise((r) => proc.once('exit', r));
  const engine = {
    root,
    home,
    origin: '',
    port: 0,
    output: () => output,
    calls: () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : ''),
    async api(p) {
      const res = await fetch(engine.origin + p);
      return res.json();
    },
    async dispose() {
      if (proc.exitCode === null) {
        proc.kill('SIGTERM');
        const timer = setTimeout(() => proc.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(timer);
      }
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
  try {
    const started = () => /running at http:\/\/127\.0\.0\.1:(\d+)\n/.exec(output);
    await waitFor(() => started() || proc.exitCode !== null, { timeout: 15000, what: 'the engine to start' });
    engine.port = Number(started()?.[1]);
    engine.origin = `http://127.0.0.1:${engine.port}`;
    if (!engine.port || (engine.port === ENGINE_PORT) === fallback) {
      throw new Error(`engine did not take the port expected:\n${output}`);
    }
  } catch (error) {
    await engine.dispose();
    throw error;
  }
  return engine;
}
