#!/usr/bin/env node
// The browser part of the stream benchmark: Debian's Chromium, driven by playwright-core, opens
// the engine's page and measures
//   - the time from navigation start to the first task card drawn (a MutationObserver notes the
//     first ".task-card", then the next animation frame);
//   - the main thread's busy share while nothing changes: Chrome's own TaskDuration
//     (CDP Performance.getMetrics) over the window, and the long tasks (> 50 ms) in it;
//   - the bytes the page's event stream received per second (CDP Network events of the
//     EventSource request), and which stream address the page opened;
//   - the engine's CPU over the same window (from /proc, by the pid given);
//   - the gaps between animation frames while the list scrolls from top to bottom;
//   - optionally the same busy share while downloads run (--downloads: addresses to add).
// It prints one JSON object on standard output.
//
// Usage: node bench/stream/page_bench.mjs --origin http://127.0.0.1:PORT --engine-pid PID
//        [--idle-seconds 10] [--scroll-seconds 5] [--downloads URL,URL,...]
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const PLAYWRIGHT = process.env.PLAYWRIGHT_CORE
  || path.resolve(here, '../../tests/web/node_modules/playwright-core/index.mjs');
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const SETTLE_MS = 3000;
const FIRST_CARD_TIMEOUT_MS = 180000;
const LONG_GAP_MS = 100;

function parseArgs(argv) {
  const args = { idleSeconds: 10, scrollSeconds: 5, downloads: [] };
  for (let i = 0; i < argv.length; i += 2) {
    const [key, value] = [argv[i], argv[i + 1]];
    if (key === '--origin') args.origin = value;
    else if (key === '--engine-pid') args.enginePid = Number(value);
    else if (key === '--idle-seconds') args.idleSeconds = Number(value);
    else if (key === '--scroll-seconds') args.scrollSeconds = Number(value);
    else if (key === '--downloads') args.downloads = value ? value.split(',') : [];
    else throw new Error(`unknown option ${key}`);
  }
  if (!args.origin) throw new Error('--origin is required');
  return args;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(')').pop().trim().split(/\s+/);
  return (Number(fields[11]) + Number(fields[12])) / 100;  // USER_HZ is 100 on Linux
}

// Runs in the page before its own scripts.
function pageProbes() {
  window.__bench = { firstCardAt: null, longTasks: [] };
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__bench.longTasks.push([e.startTime, e.duration]);
  }).observe({ type: 'longtask', buffered: true });
  const watcher = new MutationObserver(() => {
    if (!document.querySelector('.task-card')) return;
    watcher.disconnect();
    requestAnimationFrame(() => { window.__bench.firstCardAt = performance.now(); });
  });
  watcher.observe(document, { childList: true, subtree: true });
}

// Counts what the page's event streams receive, through a CDP session of its own.
async function watchStreams(cdp) {
  const streams = new Map();
  const totals = { data: 0, messages: 0, messageBytes: 0 };
  await cdp.send('Network.enable');
  cdp.on('Network.requestWillBeSent', (e) => {
    if (e.type === 'EventSource') streams.set(e.requestId, e.request.url);
  });
  cdp.on('Network.dataReceived', (e) => {
    if (streams.has(e.requestId)) totals.data += e.dataLength;
  });
  cdp.on('Network.eventSourceMessageReceived', (e) => {
    if (!streams.has(e.requestId)) return;
    totals.messages += 1;
    totals.messageBytes += Buffer.byteLength(e.data || '');
  });
  return { streams, totals };
}

async function taskSeconds(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  const value = (name) => (metrics.find((m) => m.name === name) || { value: 0 }).value;
  return { task: value('TaskDuration'), script: value('ScriptDuration'), at: value('Timestamp') };
}

// The main thread's busy share, stream bytes and engine CPU over one window.
async function measureWindow(page, cdp, watch, enginePid, seconds) {
  const m0 = await taskSeconds(cdp);
  const p0 = await page.evaluate(() => performance.now());
  const bytes0 = Math.max(watch.totals.data, watch.totals.messageBytes);
  const messages0 = watch.totals.messages;
  const cpu0 = enginePid ? cpuSeconds(enginePid) : 0;
  await sleep(seconds * 1000);
  const m1 = await taskSeconds(cdp);
  const p1 = await page.evaluate(() => performance.now());
  const cpu1 = enginePid ? cpuSeconds(enginePid) : 0;
  const wall = m1.at - m0.at;
  const longTasks = await page.evaluate(([a, b]) => window.__bench.longTasks
    .filter(([start]) => start >= a && start < b), [p0, p1]);
  return {
    seconds: wall,
    busy: (m1.task - m0.task) / wall,
    scriptBusy: (m1.script - m0.script) / wall,
    longTasks: longTasks.length,
    longTaskMs: longTasks.reduce((sum, [, d]) => sum + d, 0),
    streamBytesPerSecond: (Math.max(watch.totals.data, watch.totals.messageBytes) - bytes0) / wall,
    messagesPerSecond: (watch.totals.messages - messages0) / wall,
    engineCpu: enginePid ? (cpu1 - cpu0) / wall : null,
  };
}

// Scrolls the list's scroll container from top to bottom in `seconds`, one step per frame.
async function scrollThrough(page, seconds) {
  return page.evaluate((ms) => new Promise((resolve) => {
    const card = document.querySelector('.task-card');
    let box = card ? card.parentElement : null;
    while (box && !(box.scrollHeight > box.clientHeight + 1
      && /(auto|scroll)/.test(getComputedStyle(box).overflowY))) box = box.parentElement;
    box = box || document.scrollingElement;
    const distance = box.scrollHeight - box.clientHeight;
    const gaps = [];
    let last = null;
    let start = null;
    function frame(t) {
      if (last !== null) gaps.push(t - last);
      if (start === null) start = t;
      last = t;
      const f = Math.min(1, (t - start) / ms);
      box.scrollTop = f * distance;
      if (f < 1) requestAnimationFrame(frame);
      else resolve({ distance, gaps });
    }
    requestAnimationFrame(frame);
  }), seconds * 1000);
}

function gapSummary({ distance, gaps }) {
  const sorted = [...gaps].sort((a, b) => a - b);
  const at = (q) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : 0);
  return {
    distancePx: distance,
    frames: gaps.length,
    maxGapMs: sorted.length ? sorted[sorted.length - 1] : 0,
    p95GapMs: at(0.95),
    medianGapMs: at(0.5),
    gapsOver100Ms: gaps.filter((g) => g > LONG_GAP_MS).length,
  };
}

async function api(origin, p, body) {
  const res = await fetch(origin + p, body === undefined ? {} : {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  if (!res.ok) throw new Error(`${p}: HTTP ${res.status}`);
  return res.json();
}

// Adds the downloads (paced by the server, so they keep running), measures, then pauses all.
async function measureRunning(args, page, cdp, watch) {
  const settings = await api(args.origin, '/api/settings');
  await api(args.origin, '/api/settings', { ...settings, maxConcurrentTasks: args.downloads.length });
  for (const url of args.downloads) {
    await api(args.origin, '/api/tasks', { url, maxConnections: 2 });
  }
  await sleep(SETTLE_MS);
  const window = await measureWindow(page, cdp, watch, args.enginePid, args.idleSeconds);
  await api(args.origin, '/api/tasks/action', { action: 'pause-all' });
  return { downloads: args.downloads.length, ...window };
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const { chromium } = await import(pathToFileURL(PLAYWRIGHT).href);
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  try {
    const context = await browser.newContext({ viewport: { width: 1360, height: 860 } });
    await context.addInitScript(pageProbes);
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (err) => errors.push(err.message));
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    const watch = await watchStreams(cdp);
    await page.goto(args.origin + '/', { waitUntil: 'commit' });
    await page.waitForFunction(() => window.__bench && window.__bench.firstCardAt !== null,
      null, { timeout: FIRST_CARD_TIMEOUT_MS, polling: 50 });
    const firstCardMs = await page.evaluate(() => window.__bench.firstCardAt);
    const cards = await page.evaluate(() => document.querySelectorAll('.task-card').length);
    await sleep(SETTLE_MS);
    const idle = await measureWindow(page, cdp, watch, args.enginePid, args.idleSeconds);
    const scroll = gapSummary(await scrollThrough(page, args.scrollSeconds));
    const running = args.downloads.length ? await measureRunning(args, page, cdp, watch) : null;
    console.log(JSON.stringify({
      streams: [...new Set(watch.streams.values())].map((u) => new URL(u).pathname + new URL(u).search),
      firstCardMs, cardsInDocument: cards, idle, scroll, running, pageErrors: errors,
    }));
  } finally {
    await browser.close();
  }
}

main().catch((err) => {
  console.error(err && err.stack ? err.stack : String(err));
  process.exit(1);
});
