// Consistency of the page's markup, text table and scripts: a key or id that one side names and
// the other lacks shows as a missing text or a dead control only at run time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { I18N } from '../../../ui/i18n.js';
import { I18N_EXTRA } from '../../../ui/i18n-extra.js';

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../ui');
const html = readFileSync(path.join(uiDir, 'index.html'), 'utf8');
const scripts = readdirSync(uiDir).filter((f) => f.endsWith('.js')).map((f) => readFileSync(path.join(uiDir, f), 'utf8'));

test('the three text tables hold the same 130 keys, none empty', () => {
  const ko = Object.keys(I18N.ko).sort();
  assert.equal(ko.length, 130);
  for (const lang of ['en', 'ja']) {
    assert.deepEqual(Object.keys(I18N[lang]).sort(), ko, lang);
    for (const key of ko) assert.ok(I18N[lang][key], `${lang} ${key}`);
  }
});

test('the added texts hold the same keys in all three languages, none empty and none in the main table', () => {
  const ko = Object.keys(I18N_EXTRA.ko).sort();
  for (const lang of ['en', 'ja']) {
    assert.deepEqual(Object.keys(I18N_EXTRA[lang]).sort(), ko, lang);
    for (const key of ko) assert.ok(I18N_EXTRA[lang][key], `${lang} ${key}`);
  }
  for (const key of ko) assert.ok(!(key in I18N.ko), key);
});

const koreanText = (key) => I18N.ko[key] ?? I18N_EXTRA.ko[key];

test('every text key in the markup exists and starts with its Korean text', () => {
  const keyed = [...html.matchAll(/data-i18n="([^"]+)"[^>]*>([^<]*)</g)];
  assert.ok(keyed.length > 100);
  for (const [, key, text] of keyed) {
    assert.ok(koreanText(key) !== undefined, key);
    assert.equal(text, koreanText(key), key);
  }
  for (const attr of ['data-i18n-placeholder', 'data-i18n-aria']) {
    for (const [, key] of html.matchAll(new RegExp(`${attr}="([^"]+)"`, 'g'))) assert.ok(koreanText(key) !== undefined, key);
  }
});

test('every element id the scripts look up exists in the markup', () => {
  const ids = new Set([...html.matchAll(/\sid="([^"]+)"/g)].map((m) => m[1]));
  const looked = new Set();
  for (const source of scripts) {
    for (const [, id] of source.matchAll(/\$\('([a-z0-9-]+)'\)/g)) looked.add(id);
  }
  assert.ok(looked.size > 60);
  for (const id of looked) assert.ok(ids.has(id), id);
  for (const key of ['all', 'active', 'completed', 'paused', 'compressed', 'programs', 'videos', 'music', 'documents']) {
    assert.ok(ids.has(`count-${key}`), key);
  }
});

test('every icon the page uses is in the sprite', () => {
  const symbols = new Set([...html.matchAll(/<symbol id="([^"]+)"/g)].map((m) => m[1]));
  const used = new Set([...html.matchAll(/href="#(ic-[a-z-]+)"/g)].map((m) => m[1]));
  for (const source of scripts) for (const [, id] of source.matchAll(/'(ic-[a-z-]+)'/g)) used.add(id);
  for (const id of used) assert.ok(symbols.has(id), id);
});
