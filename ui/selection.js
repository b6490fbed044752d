// The multi-selection of the downloads list, kept by task id. Ranges and "select all" take the
// order of the shown tasks as an array of ids, so the selection never depends on which cards
// exist in the document.

export function createSelection() {
  return { ids: new Set(), anchor: null };
}

export function isSelected(sel, id) {
  return sel.ids.has(id);
}

export function clearSelection(sel) {
  sel.ids.clear();
  sel.anchor = null;
}

export function selectOnly(sel, id) {
  sel.ids.clear();
  sel.ids.add(id);
  sel.anchor = id;
}

export function toggleSelected(sel, id) {
  if (sel.ids.has(id)) sel.ids.delete(id);
  else sel.ids.add(id);
  sel.anchor = id;
}

// The tasks from the anchor to `id` in the shown order; without an anchor among the shown tasks,
// only `id`. The anchor stays where it was, so a second range starts from the same card.
export function selectRange(sel, shownIds, id) {
  const to = shownIds.indexOf(id);
  if (to < 0) return;
  const from = sel.anchor === null ? -1 : shownIds.indexOf(sel.anchor);
  sel.ids.clear();
  if (from < 0) {
    sel.ids.add(id);
    sel.anchor = id;
    return;
  }
  const [lo, hi] = from <= to ? [from, to] : [to, from];
  for (let i = lo; i <= hi; i++) sel.ids.add(shownIds[i]);
}

export function selectAll(sel, shownIds) {
  sel.ids.clear();
  for (const id of shownIds) sel.ids.add(id);
  if (shownIds.length && !shownIds.includes(sel.anchor)) sel.anchor = shownIds[0];
}

// Forgets tasks that no longer exist; tasks only hidden by a filter stay selected. The existing
// ids come as a list or as anything that answers `has` (a set, a map by id).
export function pruneSelection(sel, existingIds) {
  const present = typeof existingIds.has === 'function' ? existingIds : new Set(existingIds);
  for (const id of sel.ids) if (!present.has(id)) sel.ids.delete(id);
  if (sel.anchor !== null && !present.has(sel.anchor)) sel.anchor = null;
}

// The selected tasks among the shown ones, in their shown order: what a bulk action acts on.
export function selectedShown(sel, shownTasks) {
  return sel.ids.size ? shownTasks.filter((t) => sel.ids.has(t.id)) : [];
}
