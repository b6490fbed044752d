#!/usr/bin/env node
// Figures of the windowed list at a large size, printed, not asserted: how long the page takes
// to apply a full message and a message of changes, to filter, search, sort and switch the
// language, and the gaps between frames while the list scrolls from top to bottom.
//
//   ZEPHYN_BINARY=build-x/zephyn node tests/web/ui/tools/measure-list.mjs [--tasks 10000] [--engine]
//
// By default the page gets its messages from this script (the engine only serves the page);
// with --engine the engine starts on a stored history of that many tasks and the page reads its
// live stream.
import { writeHistoryState, lightTasks } from '../big-state.mjs';
import { launchBrowser, mockedPage, openPage, startEngine, waitFor } from '../harness.mjs';

const args = process.argv.slice(2);
const count = Number(args[args.indexOf('--tasks') + 1]) || 10000;
const fromEngine = args.includes('--engine');
const SCROLL_MS = 5000;

// Runs `action` in the page and waits for the frame that shows its result.
const timed = (page, action, arg) => page.evaluate(async ([source, value]) => {
  const run = new Function('value', source);
  const t0 = performance.now();
  run(value);
  const sync = performance.now() - t0;
  await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  return { sync, frame: performance.now() - t0 };
}, [action, arg]);

const fmt = ({ sync, frame }) => `${sync.toFixed(1)} ms (to the next frame ${frame.toFixed(1)} ms)`;

async function scrollGaps(page) {
  return page.evaluate((ms) => new Promise((resolve) => {
    const box = document.getElementById('tasks-list').parentElement;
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
      else resolve({ distance, gaps, cards: document.querySelectorAll('#tasks-list .task-card').length });
    }
    requestAnimationFrame(frame);
  }), SCROLL_MS);
}

async function main() {
  const engine = await startEngine(fromEngine ? {
    prepare: (e) => writeHistoryState(e.configDir, e.downloads, count),
  } : {});
  const browser = await launchBrowser();
  try {
    let page;
    if (fromEngine) {
      const t0 = Date.now();
      page = await openPage(browser, engine);
      await waitFor(() => page.$('.task-card'), { timeout: 120000, what: 'first card' });
      console.log(`first card after navigation: ${Date.now() - t0} ms`);
    } else {
      page = await mockedPage(browser, engine);
      await page.evaluate(async () => { window.__app = await import('/app.js'); });
      const base = (await engine.api('/api/state')).data;
      const tasks = lightTasks(count);
      const full = await timed(page, 'window.__app.applyStreamData(value)', { ...base, type: 'full', tasks });
      console.log(`full message of ${count} tasks: ${fmt(full)}`);
      const changed = tasks.slice(100, 116).map((t) => ({ ...t, status: 'running', speedBps: 1 << 20, segments: [] }));
      const changes = await timed(page, 'window.__app.applyStreamData(value)', { ...base, type: 'changes', tasks: changed, removed: [] });
      console.log(`changes message with 16 tasks: ${fmt(changes)}`);
      const heartbeat = await timed(page, 'window.__app.applyStreamData(value)', { type: 'heartbeat' });
      console.log(`heartbeat: ${fmt(heartbeat)}`);
    }
    await page.evaluate(async () => { window.__app = await import('/app.js'); });
    console.log(`cards in the document: ${await page.$$eval('#tasks-list .task-card', (n) => n.length)} of ${count}`);

    for (const filter of ['completed', 'paused', 'failed', 'cat:videos', 'all']) {
      console.log(`filter ${filter}: ${fmt(await timed(page, 'document.querySelector(`[data-filter="${value}"]`).click()', filter))}`);
    }
    const search = 'const s = document.getElementById("search-input"); s.value = value; s.dispatchEvent(new Event("input"));';
    for (const query of ['h', 'history_09', 'history_0999', 'nothing-matches', '']) {
      console.log(`search "${query}": ${fmt(await timed(page, search, query))}`);
    }
    const sort = 'const s = document.getElementById("sort-order"); s.value = value; s.dispatchEvent(new Event("change"));';
    for (const order of ['name', 'size', 'added']) console.log(`sort ${order}: ${fmt(await timed(page, sort, order))}`);
    const lang = 'const s = document.getElementById("header-lang-select"); s.value = value; s.dispatchEvent(new Event("change"));';
    for (const language of ['en', 'ja', 'ko']) console.log(`language ${language}: ${fmt(await timed(page, lang, language))}`);

    const scroll = await scrollGaps(page);
    const sorted = [...scroll.gaps].sort((a, b) => a - b);
    console.log(`scrolled ${scroll.distance} px in ${SCROLL_MS} ms: ${sorted.length} frames, median gap ${sorted[sorted.length >> 1].toFixed(1)} ms, `
      + `worst ${sorted[sorted.length - 1].toFixed(1)} ms, ${sorted.filter((g) => g > 100).length} over 100 ms; ${scroll.cards} cards at the end`);
    if (page.errors.length) console.log(`page errors: ${page.errors.join('; ')}`);
  } finally {
    await browser.close();
    await engine.dispose();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
