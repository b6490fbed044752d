// The downloads list: one card per shown task in view, keyed by task id, updated in place.
import { releaseOfflineMarks } from './connection.js';
import { $, el, setAttrIfChanged, setStyleIfChanged, toggleClass } from './dom.js';
import { slotAt, slotOffsets, slotsBetween, windowPieces } from './list-window.js';
import { createCard, isMarkedSelected, updateCard } from './task-card.js';

export { categoryIconId, isMarkedSelected, ribbonSegments, statusBadgeInfo } from './task-card.js';

// Card records by task id, for the cards in the document; each remembers what it last built so
// unchanged parts stay put.
const cards = new Map();

// The list draws only the cards in view and a margin around them; spacers stand for the rest.
// Each card's height is measured once it is drawn (cards differ: a wrapped error in a narrow
// window), and cards not drawn yet count with the mean of those last measured.
const CARD_GAP_PX = 6;
const FIRST_ESTIMATE_PX = 84;
const MARGIN_PX = 700;
// Before the pane has a size (a hidden page), this much counts as the view.
const FALLBACK_VIEW_PX = 1000;
// Measured heights can uncover slots that were counted with the estimate; drawing again this
// often settles it.
const MAX_PASSES = 3;

// The shown tasks in their order, and what the last data drawing showed (new ones fade in).
let shown = [];
let indexById = new Map();
let previousIds = new Map();
let drawnOnce = false;

const slotHeights = new Map();
let estimate = FIRST_ESTIMATE_PX;
let offsets = new Float64Array(1);
let offsetsStale = true;
const spacers = [];

const listNode = () => $('tasks-list');
// The scroll container; it also holds the list's header and the empty state above the list.
const paneNode = () => $('tasks-list').parentElement;

const slotHeight = (i) => slotHeights.get(shown[i].id) ?? estimate;

function currentOffsets() {
  if (offsetsStale) {
    offsets = slotOffsets(shown.length, slotHeight);
    offsetsStale = false;
  }
  return offsets;
}

function spacerNode(n) {
  if (!spacers[n]) {
    spacers[n] = el('div', 'list-spacer');
    spacers[n].setAttribute('aria-hidden', 'true');
  }
  return spacers[n];
}

// The card that holds the focus (itself or one of its buttons) stays drawn wherever it is.
function focusedIndex() {
  const active = document.activeElement;
  const card = active && active.closest ? active.closest('#tasks-list .task-card') : null;
  return card ? indexById.get(card.dataset.id) ?? -1 : -1;
}

// Where the list began in the pane at the last drawing.
let drawnListTop = 0;

// The view in the list's own coordinates; `listTop` is where the list begins in the pane.
function viewOf(pane, listTop) {
  return { top: pane.scrollTop - listTop, height: pane.clientHeight || FALLBACK_VIEW_PX };
}

// The slot at the top of the view and how far the view starts into it: a drawing keeps that slot
// where it is on screen when slots above it come, go or change height. At the very top there is
// none, so that new tasks show.
function anchorOf(pane, listTop) {
  if (!shown.length || pane.scrollTop <= 0) return null;
  const offs = currentOffsets();
  const { top } = viewOf(pane, listTop);
  const i = slotAt(offs, top);
  return i < shown.length ? { id: shown[i].id, into: top - offs[i] } : null;
}

function anchoredTop(anchor) {
  const i = anchor ? indexById.get(anchor.id) : undefined;
  return i === undefined ? null : currentOffsets()[i] + anchor.into;
}

// Cards that left the view are used again for the ones that come into it: while the list
// scrolls, only their texts, classes and widths change. A card used again shows its new task at
// once: its ribbon does not slide over from the former task's figures.
const MAX_SPARE_CARDS = 80;
const spare = [];
const settling = [];

function cardFor(task) {
  const card = spare.pop();
  if (!card) return createCard(task);
  card.root.dataset.id = task.id;
  card.root.classList.remove('card-new');
  card.root.classList.add('card-reused');
  settling.push(card.root);
  releaseOfflineMarks(card.root);
  return card;
}

// Called once the drawn cards' styles were computed (measuring them does that).
function settleReused() {
  for (const root of settling) root.classList.remove('card-reused');
  settling.length = 0;
}

// Puts the pieces into the list in order, moving only what is out of place. Returns the cards
// drawn with their ids.
function placePieces(list, pieces, updateAll) {
  const wanted = new Set();
  for (const p of pieces) if (p.index !== undefined) wanted.add(shown[p.index].id);
  for (const [id, card] of cards) {
    if (!wanted.has(id)) {
      card.root.remove();
      cards.delete(id);
      if (spare.length < MAX_SPARE_CARDS) spare.push(card);
    }
  }
  const focused = document.activeElement;
  const drawn = [];
  let next = list.firstElementChild;
  let used = 0;
  for (const p of pieces) {
    let node;
    if (p.index === undefined) {
      node = spacerNode(used++);
      setStyleIfChanged(node, 'height', `${p.spacer.toFixed(1)}px`);
    } else {
      const task = shown[p.index];
      let card = cards.get(task.id);
      const fresh = !card;
      if (fresh) {
        card = cardFor(task);
        // A task that arrives fades in; a card drawn because the list scrolled does not.
        if (drawnOnce && !previousIds.has(task.id)) card.root.classList.add('card-new');
        cards.set(task.id, card);
      }
      if (fresh || updateAll) updateCard(card, task);
      setAttrIfChanged(card.root, 'aria-rowindex', p.index + 1);
      drawn.push({ card, id: task.id });
      node = card.root;
    }
    if (node === next) next = next.nextElementSibling;
    else list.insertBefore(node, next);
  }
  for (let n = used; n < spacers.length; n++) spacers[n].remove();
  // Moving a node drops its focus; the keyboard user stays where they were.
  if (focused && focused !== document.activeElement && focused.isConnected && list.contains(focused)) {
    focused.focus({ preventScroll: true });
  }
  return drawn;
}

// Reads the drawn cards' heights; returns whether any slot changed.
function measure(drawn) {
  let changed = false;
  let sum = 0;
  let counted = 0;
  for (const { card, id } of drawn) {
    const height = card.root.getBoundingClientRect().height;
    if (height <= 0) continue;
    const slot = height + CARD_GAP_PX;
    sum += slot;
    counted++;
    if (Math.abs((slotHeights.get(id) ?? -1) - slot) > 0.5) {
      slotHeights.set(id, slot);
      changed = true;
    }
  }
  if (counted && Math.abs(sum / counted - estimate) > 0.5) {
    estimate = sum / counted;
    changed = true;
  }
  if (changed) offsetsStale = true;
  return changed;
}

function draw(updateAll, anchor) {
  const list = listNode();
  const pane = paneNode();
  const focus = focusedIndex();
  // The list's place in the pane does not depend on its cards: read once.
  const listTop = list.offsetTop;
  drawnListTop = listTop;
  const view = viewOf(pane, listTop);
  let drawnRange = null;
  for (let pass = 0; pass < MAX_PASSES; pass++) {
    // The scroll position may not be reachable before the spacers grow: draw where it goes.
    const top = anchoredTop(anchor) ?? view.top;
    const range = slotsBetween(currentOffsets(), top - MARGIN_PX, top + view.height + MARGIN_PX);
    if (drawnRange && range.start >= drawnRange.start && range.end <= drawnRange.end) break;
    const drawn = placePieces(list, windowPieces(currentOffsets(), range, focus), updateAll && pass === 0);
    drawnRange = range;
    const resized = measure(drawn);
    if (resized) placePieces(list, windowPieces(currentOffsets(), range, focus), false);
    const want = anchoredTop(anchor);
    if (want !== null) {
      const scroll = Math.max(0, listTop + want);
      if (Math.abs(pane.scrollTop - scroll) >= 1) pane.scrollTop = scroll;
    }
    if (!resized) break;
  }
  settleReused();
  setAttrIfChanged(list, 'aria-rowcount', shown.length);
}

// Draws the given tasks in the given order, only those in view. A card that is already in its
// place is not touched, so an unchanged order moves nothing.
export function renderTasksListZeroFlicker(tasks) {
  const anchor = anchorOf(paneNode(), drawnListTop);
  previousIds = indexById;
  shown = tasks;
  indexById = new Map();
  tasks.forEach((t, i) => indexById.set(t.id, i));
  offsetsStale = true;
  if (slotHeights.size > 2 * tasks.length + 200) {
    for (const id of slotHeights.keys()) if (!indexById.has(id)) slotHeights.delete(id);
  }
  draw(true, anchor);
  previousIds = indexById;
  drawnOnce = true;
}

// Scrolling draws the cards that come into view; the others were drawn with the last data.
// Scroll events come once a frame, before it is drawn.
let afterScrollDraw = () => {};

function drawScrolled() {
  draw(false, null);
  afterScrollDraw();
}

// Heights depend on the width (texts wrap in narrow windows): a new width measures again, and
// the slot at the top of the view stays there.
function watchPane(pane) {
  pane.addEventListener('scroll', drawScrolled, { passive: true });
  if (typeof ResizeObserver !== 'function') return;
  let width = -1;
  let queued = null;
  new ResizeObserver(() => {
    if (queued) return;
    // The layout may have moved the list already; the scroll position still belongs to the last one.
    queued = { anchor: anchorOf(pane, drawnListTop) };
    if (pane.clientWidth !== width) {
      width = pane.clientWidth;
      slotHeights.clear();
      offsetsStale = true;
    }
    requestAnimationFrame(() => {
      const { anchor } = queued;
      queued = null;
      draw(false, anchor);
      afterScrollDraw();
    });
  }).observe(pane);
}

export function cardElement(id) {
  const card = cards.get(id);
  return card ? card.root : null;
}

// Brings a shown task's card into view and draws it; returns it (null for a task not shown).
export function revealTask(id) {
  const i = indexById.get(id);
  if (i === undefined) return null;
  const pane = paneNode();
  const list = listNode();
  const top = list.offsetTop + currentOffsets()[i];
  const bottom = top + slotHeight(i) - CARD_GAP_PX;
  if (top < pane.scrollTop) pane.scrollTop = top;
  else if (bottom > pane.scrollTop + pane.clientHeight) pane.scrollTop = Math.max(0, bottom - pane.clientHeight);
  draw(false, null);
  afterScrollDraw();
  return cardElement(id);
}

// After a language change every card rebuilds its buttons, and texts of another length may wrap
// differently.
export function forgetCardButtons() {
  for (const card of cards.values()) card.buttonsKey = '';
  slotHeights.clear();
  offsetsStale = true;
}

export function markSelectedCard() {
  for (const [id, card] of cards) {
    const selected = isMarkedSelected(id);
    toggleClass(card.root, 'selected', selected);
    setAttrIfChanged(card.root, 'aria-selected', selected ? 'true' : 'false');
  }
}

// Buttons act on their card's task. A plain click elsewhere on a card toggles its selection and
// drawer; with Ctrl/Cmd it adds or drops the card, with Shift it selects a range. Keys pressed on
// a focused card (not on its buttons) go to `onKey`; `afterDraw` runs after the cards that a
// scroll brought into view were drawn.
export function bindTaskList({ onAction, onSelect, onToggle, onRange, onKey, afterDraw }) {
  const list = $('tasks-list');
  if (afterDraw) afterScrollDraw = afterDraw;
  watchPane(paneNode());
  list.addEventListener('mousedown', (ev) => {
    const picking = ev.shiftKey || ev.ctrlKey || ev.metaKey;
    // A picking click must not start a text selection across the cards.
    if (picking && ev.target.closest('.task-card') && !ev.target.closest('button')) ev.preventDefault();
  });
  list.addEventListener('click', (ev) => {
    const card = ev.target.closest('.task-card');
    if (!card) return;
    const btn = ev.target.closest('button[data-act]');
    if (btn) onAction(card.dataset.id, btn.dataset.act, btn);
    else if (ev.shiftKey) onRange(card.dataset.id);
    else if (ev.ctrlKey || ev.metaKey) onToggle(card.dataset.id);
    else onSelect(card.dataset.id);
  });
  list.addEventListener('keydown', (ev) => {
    const card = ev.target.closest('.task-card');
    if (card && ev.target === card) onKey(ev, card.dataset.id, card);
  });
}
