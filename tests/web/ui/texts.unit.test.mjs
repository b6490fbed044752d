// The page's texts live in ui/texts/, one module per language. A key that one language lacks, a
// placeholder spelt differently in a translation or a text written straight into a module shows
// only at run time, as a stray key or a Korean word on an English page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { I18N, tFormat, tStr } from '../../../ui/i18n.js';
import { PAGE as EN } from '../../../ui/texts/en.js';
import { PAGE as JA } from '../../../ui/texts/ja.js';
import { PAGE as KO } from '../../../ui/texts/ko.js';

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../ui');
const textsDir = path.join(uiDir, 'texts');
const TABLES = { ko: KO, en: EN, ja: JA };
const LANGS = Object.keys(TABLES);

// Korean in every language on purpose: en.js and ja.js leave it out and the lookup falls back.
const KOREAN_IN_EVERY_LANGUAGE = new Set(['browser.bookmarkletDragHint']);
// In Korean the engine's own text fills the whole of it; the others build it from the page's values.
const ENGINE_TEXT_IN_KOREAN = new Set(['hw.reason']);

const KEY_SHAPE = /^[a-z]+\.[a-z][A-Za-z0-9]*$/;
const slotsOf = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort().join(',');

// Every script of the page outside ui/texts/, with its path inside ui/.
function pageModules(dir = uiDir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) return full === textsDir ? [] : pageModules(full);
    return entry.name.endsWith('.js') ? [{ name: path.relative(uiDir, full), source: readFileSync(full, 'utf8') }] : [];
  });
}

test('the lookup reads the three text modules', () => {
  for (const lang of LANGS) assert.equal(I18N[lang], TABLES[lang], lang);
});

test('every language holds the Korean keys and no others, none empty, with the same placeholders', () => {
  const koKeys = Object.keys(KO);
  assert.ok(koKeys.length > 200);
  for (const key of koKeys) {
    assert.match(key, KEY_SHAPE);
    assert.ok(typeof KO[key] === 'string' && KO[key], `ko ${key}`);
  }
  for (const lang of ['en', 'ja']) {
    const table = TABLES[lang];
    for (const key of Object.keys(table)) assert.ok(key in KO, `${lang} has ${key}, Korean does not`);
    for (const key of koKeys) {
      if (KOREAN_IN_EVERY_LANGUAGE.has(key)) {
        assert.ok(!(key in table), `${lang} ${key} is meant to show the Korean text`);
        continue;
      }
      assert.ok(typeof table[key] === 'string' && table[key], `${lang} ${key}`);
      const want = ENGINE_TEXT_IN_KOREAN.has(key) ? slotsOf(EN[key]) : slotsOf(KO[key]);
      assert.equal(slotsOf(table[key]), want, `${lang} ${key} placeholders`);
    }
  }
});

// A key written twice in one object keeps only its last text, silently.
test('no text module writes a key twice', () => {
  for (const file of readdirSync(textsDir).filter((f) => f.endsWith('.js'))) {
    const source = readFileSync(path.join(textsDir, file), 'utf8');
    for (const block of source.split(/^export const /m).slice(1)) {
      const seen = new Set();
      for (const [, key] of block.matchAll(/^\s*'([^']+)':/gm)) {
        assert.ok(!seen.has(key), `${file} ${block.slice(0, block.indexOf(' '))} ${key}`);
        seen.add(key);
      }
    }
  }
});

// The keys the page names: in the markup, as the first argument of tStr and tFormat, and any
// literal of a known area (tables of keys, keys chosen by a condition).
function usedKeys() {
  const html = readFileSync(path.join(uiDir, 'index.html'), 'utf8');
  const areas = new Set(Object.keys(KO).map((key) => key.split('.')[0]));
  const used = new Map();
  for (const [, key] of html.matchAll(/data-i18n(?:-placeholder|-aria)?="([^"]+)"/g)) used.set(key, 'index.html');
  for (const { name, source } of pageModules()) {
    for (const [, key] of source.matchAll(/\bt(?:Str|Format)\(\s*'([^']*)'/g)) used.set(key, name);
    for (const [, key] of source.matchAll(/'([a-z]+\.[a-z][A-Za-z0-9]*)'/g)) {
      if (areas.has(key.split('.')[0])) used.set(key, name);
    }
  }
  return used;
}

test('every key the page uses has a text in all three languages', () => {
  const used = usedKeys();
  assert.ok(used.size > 200, `only ${used.size} keys found`);
  for (const [key, where] of used) {
    assert.ok(KO[key], `${where}: ${key} has no Korean text`);
    for (const lang of ['en', 'ja']) {
      if (KOREAN_IN_EVERY_LANGUAGE.has(key)) assert.equal(tStr(key, '', lang), KO[key], `${where}: ${key} in ${lang}`);
      else assert.ok(TABLES[lang][key], `${where}: ${key} has no ${lang} text`);
    }
  }
});

test('no module outside ui/texts/ holds Hangul, Kana or Kanji', () => {
  // Comments count too: the page's comments are English, and a quoted text there is a copy that
  // goes stale.
  const cjk = /[\p{Script=Hangul}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Han}\u3000-\u303f\uff01-\uff60]/u;
  const modules = pageModules();
  assert.ok(modules.length > 30);
  const found = [];
  for (const { name, source } of modules) {
    source.split('\n').forEach((line, i) => {
      if (cjk.test(line)) found.push(`${name}:${i + 1}: ${line.trim()}`);
    });
  }
  assert.deepEqual(found, []);
});

test('filled texts: values are not read again as slots, and the Korean reason is the engine\'s', () => {
  assert.equal(tFormat('task.completed', { name: '{name} a.zip' }, 'en'), 'Download Complete: {name} a.zip');
  assert.equal(tFormat('card.splits', {}, 'ja'), '分割 +{n}');
  assert.equal(tFormat('hw.reason', { label: 'L', n: 8, engine: '엔진 설명' }, 'ko'), '엔진 설명');
  assert.equal(tFormat('hw.reason', { label: 'L', n: 8, engine: '엔진 설명' }, 'en'), 'Hardware Spec (L) → 8 parallel threads recommended');
  assert.equal(tFormat('insp.splitCount', { n: 3 }, 'en'), '3');
});
