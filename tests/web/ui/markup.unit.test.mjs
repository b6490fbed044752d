// Consistency of the page's markup, text table and scripts: a key or id that one side names and
// the other lacks shows as a missing text or a dead control only at run time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { I18N } from '../../../ui/i18n.js';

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

test('every text key in the markup exists and starts with its Korean text', () => {
  const keyed = [...html.matchAll(/data-i18n="([^"]+)"[^>]*>([^<]*)</g)];
  assert.ok(keyed.length > 100);
  for (const [, key, text] of keyed) {
    assert.ok(key in I18N.ko, key);
    assert.equal(text, I18N.ko[key], key);
  }
  for (const [, key] of html.matchAll(/data-i18n-placeholder="([^"]+)"/g)) assert.ok(key in I18N.ko, key);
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
