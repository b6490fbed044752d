// The windowed list in a real browser, fed by the test through the page's stream entry point:
// a few dozen cards stand for thousands of tasks, and the counts, the selection and its bulk
// bar, the open drawer, the focused card, arrow keys and the place on screen stay right while
// tasks change, come and go out of view; the same in a narrow window, where cards are taller.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { lightTasks, taskId } from './big-state.mjs';
import { countTasks } from '../../../ui/filter.js';
import { launchBrowser, mockedPage, screenshot, snapshotOf, startEngine } from './harness.mjs';

const COUNT = 2000;
// Enough for a window of 860 px with its margins; far fewer than the tasks.
const MAX_CARDS = 60;

let engine;
let browser;
let globals;

before(async () => {
  engine = await startEngine();
  browser = await launchBrowser();
  const snap = await snapshotOf(engine);
  delete snap.tasks;
  globals = snap;
});

after(async () => {
  if (browser) await browser.close();
  if (engine) await engine.dispose();
});

const feed = (page, msg) => page.evaluate(async (m) => (await import('/app.js')).applyStreamData(m), msg);
const full = (tasks) => ({ type: 'full', ...globals, tasks });
const changes = (tasks, removed = [], order) => ({ type: 'changes', ...globals, tasks, removed, ...(order ? { order } : {}) });

const drawnIds = (page) => page.$$eval('#tasks-list .task-card', (nodes) => nodes.map((n) => n.dataset.id));
const text = (page, sel) => page.textContent(sel);
const pane = (page) => page.locator('.list-pane');

// The cards whose boxes meet the pane's view, in order, with where they stand in it.
const visible = (page) => page.evaluate(() => {
  const box = document.querySelector('.list-pane').getBoundingClientRect();
  return [...document.querySelectorAll('#tasks-list .task-card')]
    .map((n) => ({ id: n.dataset.id, top: n.getBoundingClientRect().top - box.top, bottom: n.getBoundingClientRect().bottom - box.top }))
    .filter((c) => c.bottom > 0 && c.top < box.height);
});

const scrollTo = async (page, y) => {
  await pane(page).evaluate((n, top) => { n.scrollTop = top; }, y);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
};

async function checkCounts(page, tasks) {
  const want = countTasks(tasks);
  for (const key of ['all', 'completed', 'paused', 'failed', 'videos', 'documents']) {
    assert.equal(await text(page, `#count-${key}`), String(want[key]), `count-${key}`);
  }
}

test('thousands of tasks: few cards drawn, counts, selection, bulk bar and drawer follow changes out of view', async () => {
  const page = await mockedPage(browser, engine);
  let tasks = lightTasks(COUNT);
  await feed(page, full(tasks));
  const drawn = await drawnIds(page);
  assert.ok(drawn.length > 5 && drawn.length <= MAX_CARDS, `${drawn.length} cards drawn`);
  assert.deepEqual(drawn, tasks.slice(0, drawn.length).map((t) => t.id));
  assert.equal(await page.getAttribute('#tasks-list', 'aria-rowcount'), String(COUNT));
  assert.equal(await page.getAttribute(`.task-card[data-id="${tasks[2].id}"]`, 'aria-rowindex'), '3');
  await checkCounts(page, tasks);

  // The drawer opens on the first task; Ctrl+A then selects every shown task.
  await page.click(`.task-card[data-id="${tasks[0].id}"] .task-name`);
  assert.equal(await text(page, '#insp-filename'), tasks[0].fileName);
  await page.focus(`.task-card[data-id="${tasks[1].id}"]`);
  await page.keyboard.press('Control+a');
  assert.equal(await text(page, '#bulk-count'), `${COUNT}개 선택됨`);

  // Far below the view: five tasks go, one fails, and the drawer's task finishes its name change.
  const gone = tasks.slice(1500, 1505).map((t) => t.id);
  const failing = { ...tasks[1800], status: 'error', errorMessage: 'HTTP 500' };
  const renamed = { ...tasks[0], fileName: 'renamed.bin' };
  tasks = tasks.filter((t) => !gone.includes(t.id)).map((t) => (t.id === failing.id ? failing : t.id === renamed.id ? renamed : t));
  await feed(page, changes([renamed, failing], gone));
  await checkCounts(page, tasks);
  assert.equal(await text(page, '#bulk-count'), `${COUNT - 5}개 선택됨`);
  assert.equal(await text(page, '#insp-filename'), 'renamed.bin');

  // New tasks at the front are not selected; the list shows them at the top.
  const fresh = [{ ...tasks[10], id: taskId(90001), fileName: 'new-1.zip' }, { ...tasks[10], id: taskId(90002), fileName: 'new-2.zip' }];
  tasks = [...fresh, ...tasks];
  await feed(page, changes(fresh, [], tasks.map((t) => t.id)));
  assert.deepEqual((await drawnIds(page)).slice(0, 3), tasks.slice(0, 3).map((t) => t.id));
  assert.equal(await text(page, '#bulk-count'), `${COUNT - 5}개 선택됨`);
  assert.equal(await text(page, '#count-all'), String(COUNT - 3));
  assert.equal(await page.getAttribute('#tasks-list', 'aria-rowcount'), String(COUNT - 3));

  // A filter narrows what the bar counts.
  await page.click('[data-filter="failed"]');
  const failed = tasks.filter((t) => t.status === 'error');
  const drawnFailed = await drawnIds(page);
  assert.deepEqual(drawnFailed, failed.slice(0, drawnFailed.length).map((t) => t.id));
  assert.equal(await page.getAttribute('#tasks-list', 'aria-rowcount'), String(failed.length));
  assert.equal(await text(page, '#bulk-count'), `${failed.length}개 선택됨`);
  await page.click('[data-filter="all"]');

  // The drawer's task, out of view, is removed: the drawer closes.
  await page.keyboard.press('Escape');
  await scrollTo(page, 40000);
  assert.ok(!(await drawnIds(page)).includes(renamed.id));
  await feed(page, changes([], [renamed.id]));
  assert.equal(await page.isVisible('#inspector-drawer'), false);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the view keeps its place when tasks come and go above it, and the focused card stays', async () => {
  const page = await mockedPage(browser, engine);
  let tasks = lightTasks(COUNT);
  await feed(page, full(tasks));
  await scrollTo(page, 30000);
  const before = (await visible(page))[1];
  const drawnBefore = await drawnIds(page);
  assert.ok(drawnBefore.length <= MAX_CARDS);
  assert.ok(!drawnBefore.includes(tasks[0].id), 'the top of the list is not drawn');

  // Three new tasks at the front and two removed near the top, all above the view.
  const fresh = [1, 2, 3].map((n) => ({ ...tasks[0], id: taskId(80000 + n), fileName: `front-${n}.bin` }));
  const removed = [tasks[3].id, tasks[4].id];
  tasks = [...fresh, ...tasks.filter((t) => !removed.includes(t.id))];
  await feed(page, changes(fresh, removed, tasks.map((t) => t.id)));
  const after1 = (await visible(page)).find((c) => c.id === before.id);
  assert.ok(after1, 'the card in view is still in view');
  assert.ok(Math.abs(after1.top - before.top) < 1.5, `it moved from ${before.top} to ${after1.top}`);
  const index = tasks.findIndex((t) => t.id === before.id);
  assert.equal(await page.getAttribute(`.task-card[data-id="${before.id}"]`, 'aria-rowindex'), String(index + 1));

  // The focused card stays in the document when the view moves far away, and arrows go on from it.
  await page.focus(`.task-card[data-id="${before.id}"]`);
  await scrollTo(page, 0);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.id), before.id);
  assert.ok((await drawnIds(page)).includes(tasks[0].id));
  // A change to the focused task, far out of view, reaches its card.
  await feed(page, changes([{ ...tasks[index], status: 'paused', fileName: 'focused-renamed.bin' }]));
  assert.equal(await page.textContent(`.task-card[data-id="${before.id}"] .task-name`), 'focused-renamed.bin');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.id), tasks[index + 1].id);
  assert.ok((await visible(page)).some((c) => c.id === tasks[index + 1].id), 'the next card was brought into view');

  // End and Home reach the ends of the whole list, drawing them.
  await page.keyboard.press('End');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.id), tasks[tasks.length - 1].id);
  assert.ok((await visible(page)).some((c) => c.id === tasks[tasks.length - 1].id));
  await page.keyboard.press('Home');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.id), tasks[0].id);
  assert.ok((await drawnIds(page)).length <= MAX_CARDS + 1);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a narrow window measures its taller cards: scrolling reaches the last card without gaps; a new width keeps the view', async () => {
  const page = await mockedPage(browser, engine, { width: 420, height: 760 });
  const tasks = lightTasks(600);
  await feed(page, full(tasks));
  const heights = await page.$$eval('#tasks-list .task-card', (nodes) => nodes.map((n) => n.getBoundingClientRect().height));
  assert.ok(Math.min(...heights) > 84, `narrow cards are taller: ${Math.min(...heights)} px`);
  // Scroll in steps to the end: each step shows cards next to each other, in order, with no
  // empty stretch in the view.
  const total = await pane(page).evaluate((n) => n.scrollHeight - n.clientHeight);
  for (let y = 0; y <= total; y += 2500) {
    await scrollTo(page, y);
    const seen = await visible(page);
    assert.ok(seen.length >= 2, `cards in view at ${y}`);
    for (let i = 1; i < seen.length; i++) assert.ok(seen[i].top - seen[i - 1].bottom < 12, `gap at ${y}`);
    const ids = seen.map((c) => tasks.findIndex((t) => t.id === c.id));
    ids.forEach((v, i) => assert.equal(v, ids[0] + i, `order at ${y}`));
  }
  await scrollTo(page, total + 1000);
  const last = await visible(page);
  assert.equal(last[last.length - 1].id, tasks[tasks.length - 1].id, 'the last card is reached');
  await screenshot(page, 'windowed-list-narrow-end');

  // A wider window: cards get shorter, and the card at the top of the view stays there.
  await scrollTo(page, Math.floor(total / 2));
  const top = (await visible(page))[0];
  await page.setViewportSize({ width: 1360, height: 760 });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
  const after = (await visible(page)).find((c) => c.id === top.id);
  assert.ok(after && Math.abs(after.top - top.top) < 2, `the top card moved from ${top.top} to ${after && after.top}`);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
