// The arithmetic of the windowed list: where each card's slot starts, which slots a stretch of
// the scroll area shows, and which runs of slots the document holds. Pure, so that it does not
// depend on which cards exist.

// offsets[i] is where slot i starts; offsets[n] is the height of all slots together.
export function slotOffsets(count, slotHeight) {
  const offsets = new Float64Array(count + 1);
  for (let i = 0; i < count; i++) offsets[i + 1] = offsets[i] + slotHeight(i);
  return offsets;
}

// The first slot that ends below y (count when none does).
export function slotAt(offsets, y) {
  let lo = 0;
  let hi = offsets.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] > y) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

// The slots that meet [top, bottom), as a half-open range of indices.
export function slotsBetween(offsets, top, bottom) {
  const count = offsets.length - 1;
  if (count <= 0 || bottom <= top) return { start: 0, end: 0 };
  const start = slotAt(offsets, top);
  let end = slotAt(offsets, bottom);
  if (end < count && offsets[end] < bottom) end++;
  return { start: Math.min(start, end), end };
}

// The document's pieces in order: runs of slots, with a spacer for each stretch in between.
// `extra` is a slot that must be there too (the focused card), wherever it lies.
export function windowPieces(offsets, range, extra = -1) {
  const count = offsets.length - 1;
  const runs = [];
  if (range.end > range.start) runs.push([range.start, range.end]);
  if (extra >= 0 && extra < count && (extra < range.start || extra >= range.end)) {
    runs.push([extra, extra + 1]);
    runs.sort((a, b) => a[0] - b[0]);
  }
  const pieces = [];
  let pos = 0;
  for (const [from, to] of runs) {
    if (from > pos) pieces.push({ spacer: offsets[from] - offsets[pos] });
    for (let i = from; i < to; i++) pieces.push({ index: i });
    pos = to;
  }
  if (pos < count) pieces.push({ spacer: offsets[count] - offsets[pos] });
  return pieces;
}
