// The engine speaks Korean in its logs, error messages and API errors; the page shows them in its
// own language. The engine's catalogue gives each of its texts an identifier and its Korean form,
// where {0:d} stands for a whole number, {0:s} for a value shown as it is and {0:m} for a value
// that may itself be an engine message (a nested cause, a size that reads "unknown"); the page's
// texts for the other languages are keyed by those identifiers. The build makes the catalogue from
// the engine's own, and the engine serves it beside this file. A text that matches no entry shows
// unchanged.
import { ENGINE as EN } from './texts/en.js';
import { ENGINE as JA } from './texts/ja.js';

export const ENGINE_TEXTS = { en: EN, ja: JA };

const PLACEHOLDER = /\{(\d+):([dsm])\}/g;
const CAPTURE = { d: '(-?\\d+)', s: '([\\s\\S]*?)', m: '([\\s\\S]*?)' };
const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
// Results are kept per language: the same few messages come back five times a second.
const CACHE_LIMIT = 2000;
const cache = new Map();

// One matcher per entry: the Korean text as an anchored expression, and for each capture group
// the index it fills in the translation and whether it is translated itself.
function compile(entry) {
  const slots = [];
  let source = '';
  let last = 0;
  for (const m of entry.ko.matchAll(PLACEHOLDER)) {
    source += escapeRegExp(entry.ko.slice(last, m.index)) + CAPTURE[m[2]];
    slots.push({ index: Number(m[1]), nested: m[2] === 'm' });
    last = m.index + m[0].length;
  }
  source += escapeRegExp(entry.ko.slice(last));
  return { entry, slots, pattern: new RegExp(`^${source}$`) };
}

const fixedTexts = new Map();
const patterns = [];

// Takes the engine's catalogue: a list of { id, ko }.
export function setEngineCatalogue(catalogue) {
  fixedTexts.clear();
  patterns.length = 0;
  cache.clear();
  for (const entry of catalogue) {
    if (entry.ko.includes('{0:')) patterns.push(compile(entry));
    else fixedTexts.set(entry.ko, entry);
  }
}

// Causes nest a few levels at most; the bound keeps a hostile text from recursing without end.
const MAX_DEPTH = 6;

function translate(text, lang, depth) {
  const fixed = fixedTexts.get(text);
  if (fixed) return ENGINE_TEXTS[lang]?.[fixed.id] || text;
  if (depth >= MAX_DEPTH) return text;
  for (const { entry, slots, pattern } of patterns) {
    const m = pattern.exec(text);
    if (!m) continue;
    const target = ENGINE_TEXTS[lang]?.[entry.id];
    if (!target) return text;
    const values = [];
    slots.forEach((slot, i) => {
      const value = m[i + 1];
      values[slot.index] = slot.nested ? translate(value, lang, depth + 1) : value;
    });
    return target.replace(/\{(\d+)\}/g, (_, n) => values[Number(n)] ?? '');
  }
  return text;
}


export function translateEngineMessage(text, lang) {
  if (typeof text !== 'string' || !text || lang === 'ko') return text;
  const key = `${lang}\u0000${text}`;
  let out = cache.get(key);
  if (out === undefined) {
    out = translate(text, lang, 0);
    if (cache.size >= CACHE_LIMIT) cache.clear();
    cache.set(key, out);
  }
  return out;
}

// In the page, the catalogue the engine serves; a test hands over the one the build made.
if (typeof window !== 'undefined') {
  setEngineCatalogue((await import('./engine-catalogue.js')).ENGINE_CATALOGUE);
}
