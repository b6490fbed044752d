// Unit tests of the page's pure helpers, imported straight from the served modules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { formatBytes, formatETA, formatSpeed, segmentFillPercent } from '../../../ui/format.js';
import { countTasks, filterTasks } from '../../../ui/filter.js';
import { ribbonSegments, statusBadgeInfo } from '../../../ui/list.js';
import { tStr, I18N } from '../../../ui/i18n.js';
import { collectCustomHeaders } from '../../../ui/composer.js';
import { batchLines } from '../../../ui/batch.js';
import { chartPoints } from '../../../ui/chart.js';

test('formatting of sizes, speeds and remaining times', () => {
  const cases = [
    [formatBytes(0), '0 B'],
    [formatBytes(1023), '1023 B'],
    [formatBytes(1536), '1.50 KB'],
    [formatBytes(1048576), '1.00 MB'],
    [formatBytes(-1, 'en'), 'Unknown'],
    [formatBytes(undefined, 'ja'), '不明'],
    [formatBytes(-1, 'ko'), '알 수 없음'],
    [formatBytes(2 * 1024 ** 5), '2048.00 TB'],
    [formatSpeed(1048575), '1024.0 KB/s'],
    [formatSpeed(1048576), '1.00 MB/s'],
    [formatSpeed(0), '0.00 MB/s'],
    [formatSpeed(-5), '0.00 MB/s'],
    [formatSpeed(undefined), '0.00 MB/s'],
    [formatETA(59), '00:59'],
    [formatETA(61), '01:01'],
    [formatETA(3600), '1h 00m'],
    [formatETA(86400), '24h 00m'],
    [formatETA(86401), '> 1d'],
    [formatETA(0, 'en'), 'Done'],
    [formatETA(0, 'ko'), '완료됨'],
    [formatETA(-1), '--:--'],
    [formatETA(undefined), '--:--'],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});

const tasks = [
  { id: '1', status: 'running', category: 'compressed', fileName: 'Alpha.ZIP', url: 'http://h/a' },
  { id: '2', status: 'queued', category: 'videos', fileName: 'b.mp4', url: 'http://h/mirror/b' },
  { id: '3', status: 'error', category: 'images', fileName: 'c.png', url: 'http://h/c' },
  { id: '4', status: 'completed', category: 'music', fileName: 'd.flac', url: 'http://h/d', checksum: { sha256: 'abcdef0123' } },
  { id: '5', status: 'verifying', category: 'programs', fileName: 'e.exe', url: 'http://h/e' },
  { id: '6', status: 'paused', category: 'documents', fileName: 'f.pdf', url: 'http://h/f' },
];
const ids = (list) => list.map((t) => t.id).join(',');

test('filters, search and counts', () => {
  const cases = [
    ['all', '', '1,2,3,4,5,6'],
    ['active', '', '1,5'],
    ['completed', '', '4'],
    ['paused', '', '2,3,6'],
    ['failed', '', '3'],
    ['cat:compressed', '', '1'],
    ['videos', '', '2'],
    ['cat:images', '', '3'],
    ['all', 'alpha', '1'],
    ['all', 'MIRROR', '2'],
    ['all', 'EF012', '4'],
    ['completed', 'alpha', ''],
  ];
  for (const [filter, query, want] of cases) assert.equal(ids(filterTasks(tasks, filter, query)), want, `${filter} / ${query}`);
  assert.deepEqual(countTasks(tasks), {
    all: 6, active: 2, completed: 1, paused: 3, failed: 1, compressed: 1, programs: 1, videos: 1, music: 1, documents: 1,
  });
});

test('ribbon segments and fill shares', () => {
  const many = Array.from({ length: 40 }, (_, i) => ({ id: i + 1, start: i * 10, current: i * 10, end: i * 10 + 9, status: 'streaming', generation: 0 }));
  assert.equal(ribbonSegments({ segments: many }).length, 32);

  const unknown = ribbonSegments({ segments: [], totalSize: -1, downloaded: 5000, status: 'running' });
  assert.equal(unknown.length, 1);
  assert.equal(segmentFillPercent(unknown[0], 'running'), 50);
  assert.equal(segmentFillPercent(unknown[0], 'completed'), 100);

  const unprobed = ribbonSegments({ segments: [], totalSize: 0, downloaded: 101, status: 'running' })[0];
  assert.equal(unprobed.end, 100);
  assert.equal(segmentFillPercent(unprobed, 'running'), 100);

  assert.equal(segmentFillPercent({ start: 100, current: 150, end: 199 }, 'running'), 50);
  assert.equal(segmentFillPercent({ start: 100, current: 90, end: 199 }, 'running'), 0);
  assert.equal(segmentFillPercent({ start: 100, current: 260, end: 199 }, 'running'), 100);
});

test('status pills by language, unknown statuses as themselves', () => {
  assert.deepEqual(statusBadgeInfo('running', 'en'), { text: 'Downloading', cls: 'pill-running' });
  assert.deepEqual(statusBadgeInfo('verifying', 'ja'), { text: '検証中', cls: 'pill-split' });
  assert.deepEqual(statusBadgeInfo('queued', 'ko'), { text: '대기 중', cls: 'pill-paused' });
  assert.deepEqual(statusBadgeInfo('weird', 'en'), { text: 'weird', cls: 'pill-paused' });
});

test('text lookup falls back to Korean, then the fallback, then the key', () => {
  const saved = I18N.en['nav.all'];
  I18N.en['nav.all'] = '';
  try {
    assert.equal(tStr('nav.all', 'x', 'en'), '전체 항목');
  } finally {
    I18N.en['nav.all'] = saved;
  }
  assert.equal(tStr('nav.all', 'x', 'en'), 'All Items');
  assert.equal(tStr('no.such', 'Fallback', 'ja'), 'Fallback');
  assert.equal(tStr('no.such', '', 'ja'), 'no.such');
});

test('custom headers from the Referer and cookie fields', () => {
  const cases = [
    ['', '', {}],
    ['  https://ref/  ', '', { Referer: 'https://ref/' }],
    ['', 'session=1; a=b', { Cookie: 'session=1; a=b' }],
    ['', 'BeArEr tok.en', { Authorization: 'BeArEr tok.en' }],
    ['', 'basic dXNlcg==', { Authorization: 'basic dXNlcg==' }],
    ['', 'bearertoken', { Cookie: 'bearertoken' }],
  ];
  for (const [referer, cookie, want] of cases) assert.deepEqual(collectCustomHeaders(referer.trim(), cookie.trim()), want);
});

test('batch lines and chart points', () => {
  assert.deepEqual(batchLines(' a \r\n\r\n b\n  \nc '), ['a', 'b', 'c']);
  assert.deepEqual(chartPoints([5]), [0, 0, 0, 0]);
  assert.deepEqual(chartPoints(undefined), [0, 0, 0, 0]);
  assert.deepEqual(chartPoints([1, 2]), [1, 2]);
});
