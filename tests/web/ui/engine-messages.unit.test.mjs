// The engine's messages as the page shows them in English and Japanese: every entry of the engine's
// catalogue with values in its slots, nested causes translated in turn, and unknown texts left as
// the engine wrote them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ENGINE_TEXTS, translateEngineMessage } from '../../../ui/engine-messages.js';
import { ENGINE_CATALOGUE } from './engine-catalogue.mjs';

const SLOT = /\{(\d+):([dsm])\}/g;
const slotsOf = (ko) => [...ko.matchAll(SLOT)].map((m) => Number(m[1]));
// A value for each slot that no text of the catalogue contains, so that it cannot match a part of
// another entry: a number where the slot takes one.
const sample = (index, type) => (type === 'd' ? String(40 + index) : `value-${index}`);

test('every message of the engine has a text in English and Japanese with the same slots', () => {
  assert.ok(ENGINE_CATALOGUE.length > 50);
  for (const { id, ko } of ENGINE_CATALOGUE) {
    for (const lang of ['en', 'ja']) {
      const text = ENGINE_TEXTS[lang][id];
      assert.equal(typeof text, 'string', `${lang} ${id}`);
      const used = [...text.matchAll(/\{(\d+)\}/g)].map((m) => Number(m[1]));
      assert.deepEqual([...new Set(used)].sort(), [...new Set(slotsOf(ko))].sort(), `${lang} ${id}`);
    }
  }
  // Nothing is kept for a message the engine no longer has.
  const ids = new Set(ENGINE_CATALOGUE.map((e) => e.id));
  for (const lang of ['en', 'ja']) {
    for (const id of Object.keys(ENGINE_TEXTS[lang])) assert.ok(ids.has(id), `${lang} ${id}`);
  }
});

test('every message, with values in its slots, reads in English and Japanese with its values kept', () => {
  for (const { id, ko } of ENGINE_CATALOGUE) {
    const filled = ko.replace(SLOT, (_, n, type) => sample(Number(n), type));
    const types = Object.fromEntries([...ko.matchAll(SLOT)].map((m) => [m[1], m[2]]));
    for (const lang of ['en', 'ja']) {
      const want = ENGINE_TEXTS[lang][id].replace(/\{(\d+)\}/g, (_, n) => sample(Number(n), types[n]));
      assert.equal(translateEngineMessage(filled, lang), want, `${lang} ${id}`);
    }
    assert.equal(translateEngineMessage(filled, 'ko'), filled, id);
  }
});

test('causes nest: each level is translated, values inside stay', () => {
  const ko = '[오류] 세그먼트 다운로드 오류: 세그먼트 #2 최대 재시도 초과: 조기 연결 종료 (남은 바이트: 12)';
  assert.equal(translateEngineMessage(ko, 'en'),
    '[Error] Segment download error: Segment #2 ran out of retries: The connection closed early (12 bytes left)');
  assert.equal(translateEngineMessage(ko, 'ja'),
    '[エラー] セグメントのダウンロードエラー: セグメント #2 の最大再試行回数を超過: 接続が途中で終了 (残りバイト: 12)');
  assert.equal(translateEngineMessage('디스크 파일 생성 실패: 임시 파일에 쓸 수 있는 이름이 없습니다: /d/a.zip', 'en'),
    'Could not create the file on disk: No free name is left for the part file: /d/a.zip');
  assert.equal(translateEngineMessage('파일 최종 병합/이름변경 실패: 옮긴 파일이 받은 파일과 다릅니다: /d/a.zip', 'ja'),
    'ファイルの最終結合/名前変更に失敗: 移動したファイルがダウンロードしたファイルと異なります: /d/a.zip');
  // A size nobody told is a value that is itself a fixed text.
  assert.equal(translateEngineMessage('[분석완료] 크기=알 수 없음, 멀티 세그먼트(Range)=false, 서버=CDN', 'en'),
    '[Analyzed] Size=Unknown, Multi-Segment (Range)=false, Server=CDN');
});

test('unknown texts, texts around a known one and odd values stay as the engine wrote them', () => {
  const unknown = [
    '',
    'HTTP 404 (404 Not Found)',
    '새로운 엔진 메시지',
    '[SHA-256] abcdef',
    '앞말 유효한 URL을 입력해주세요.',
    '[재시도] 세그먼트 #x 재연결 시도 (1/6)...',
  ];
  for (const text of unknown) {
    assert.equal(translateEngineMessage(text, 'en'), text, text);
    assert.equal(translateEngineMessage(text, 'ja'), text, text);
  }
  assert.equal(translateEngineMessage(undefined, 'en'), undefined);
  // A cause nested deeper than any real one is left as it is rather than followed forever.
  const deep = `${'[오류] '.repeat(12)}HTTP 500`;
  assert.ok(translateEngineMessage(deep, 'en').startsWith('[Error] [Error] '));
  assert.ok(translateEngineMessage(deep, 'en').endsWith('HTTP 500'));
});
