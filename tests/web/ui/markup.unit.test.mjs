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

// The keys of the page's fixed regions, by area. The script's own texts and later additions sit
// beside them in the same modules; texts.unit.test.mjs checks every key in every language.
const MAIN_TABLE = {
  nav: 'downloads all active completed paused categories compressed programs videos music documents',
  hw: 'recommendedTitle',
  telemetry: 'speedLimit unlimited openFolder',
  header: 'searchPlaceholder newDialog browserIntegration linkScan batchAdd benchmark',
  clip: 'detected',
  common: 'close copy browse cancel save',
  composer: 'urlPlaceholder probe probing options download applyRecommended fileName autoDetect parallelThreads saveLocation defaultFolder checksum optional referer cookie',
  probe: 'file size mode recommended',
  empty: 'title desc benchBtn browserBtn',
  insp: 'details speed eta segments splits speedHistory segProgress threadState checksum logs',
  browser: 'title desc extBadge extTitle extDesc step1 step2 step3 openExtFolder sysBadge sysTitle sysDesc openNewDialog registerProtocol bookmarkletLabel bookmarkletBtn',
  bench: 'title card1Title card1Desc card1Btn card2Title card2Desc card2Btn card3Title card3Desc card3Btn card4Title card4Desc card4Btn',
  sniffer: 'title placeholder scanBtn selectAll deselectAll emptyHint downloadSelected',
  batch: 'title desc addAll',
  settings: 'title secStorage secAppearance secAutomation pickFolder resetFolder speedLimitDesc browserInterceptTitle browserInterceptDesc quitApp hwRecTitle themeTitle themeDesc langTitle langDesc startupTitle startupDesc saveDirTitle saveDirDesc connTitle connDesc concurrentTitle concurrentDesc autoCatTitle autoCatDesc clipboardTitle clipboardDesc soundTitle soundDesc',
  theme: 'black white',
};
const mainKeys = Object.entries(MAIN_TABLE).flatMap(([area, names]) => names.split(' ').map((name) => `${area}.${name}`));

test('the three text tables hold the 130 keys of the main table, none empty', () => {
  assert.equal(new Set(mainKeys).size, 130);
  for (const lang of ['ko', 'en', 'ja']) {
    for (const key of mainKeys) assert.ok(I18N[lang][key], `${lang} ${key}`);
  }
});

const koreanText = (key) => I18N.ko[key];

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
