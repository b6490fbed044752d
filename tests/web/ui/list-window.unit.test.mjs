// The windowed list's arithmetic: slot offsets, which slots a stretch shows, and the pieces
// (cards and spacers) the document holds, with a focused card far from the view.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { slotAt, slotOffsets, slotsBetween, windowPieces } from '../../../ui/list-window.js';

// Slots of 10, 20, 10, 40 and 10 px: they start at 0, 10, 30, 40 and 80; all end at 90.
const offsets = slotOffsets(5, (i) => [10, 20, 10, 40, 10][i]);

test('offsets add the slot heights up', () => {
  assert.deepEqual([...offsets], [0, 10, 30, 40, 80, 90]);
  assert.deepEqual([...slotOffsets(0, () => 1)], [0]);
});

test('the slot at a height and the slots a stretch meets', () => {
  const at = [[-5, 0], [0, 0], [9.9, 0], [10, 1], [29, 1], [30, 2], [85, 4], [90, 5], [500, 5]];
  for (const [y, want] of at) assert.equal(slotAt(offsets, y), want, `at ${y}`);

  const stretches = [
    [0, 10, 0, 1],
    [5, 31, 0, 3],
    [10, 30, 1, 2],
    [35, 45, 2, 4],
    [-100, 1000, 0, 5],
    [85, 200, 4, 5],
    [95, 200, 5, 5],
    [20, 20, 0, 0],
  ];
  for (const [top, bottom, start, end] of stretches) {
    assert.deepEqual(slotsBetween(offsets, top, bottom), { start, end }, `${top}..${bottom}`);
  }
  assert.deepEqual(slotsBetween(slotOffsets(0, () => 1), 0, 100), { start: 0, end: 0 });
});

const describe = (pieces) => pieces.map((p) => (p.index === undefined ? `s${p.spacer}` : `#${p.index}`)).join(' ');

test('pieces: spacers stand for the slots not drawn, and the focused card is drawn wherever it is', () => {
  const cases = [
    [{ start: 0, end: 5 }, -1, '#0 #1 #2 #3 #4'],
    [{ start: 1, end: 3 }, -1, 's10 #1 #2 s50'],
    [{ start: 3, end: 5 }, 0, '#0 s30 #3 #4'],
    [{ start: 0, end: 2 }, 4, '#0 #1 s50 #4'],
    [{ start: 1, end: 2 }, 3, 's10 #1 s10 #3 s10'],
    [{ start: 1, end: 3 }, 2, 's10 #1 #2 s50'],
    [{ start: 0, end: 0 }, -1, 's90'],
    [{ start: 0, end: 0 }, 2, 's30 #2 s50'],
    [{ start: 0, end: 2 }, 9, '#0 #1 s60'],
  ];
  for (const [range, focus, want] of cases) {
    assert.equal(describe(windowPieces(offsets, range, focus)), want, `${JSON.stringify(range)} focus ${focus}`);
  }
});
