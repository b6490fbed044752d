// The engine's fixed Korean texts as the page shows them in English and Japanese: one case per
// entry of the table, with values in the slots, nested causes translated in turn, and unknown
// texts left as the engine wrote them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ENGINE_MESSAGES, translateEngineMessage } from '../../../ui/engine-messages.js';

// [Korean text as the engine writes it, English, Japanese]
const CASES = [
  ['[프로빙] 원격 서버 메타데이터 및 Range 지원 확인 중: http://h/a b.zip',
    "[Probing] Checking the server's metadata and Range support: http://h/a b.zip",
    '[プロービング] リモートサーバーのメタデータとRange対応を確認中: http://h/a b.zip'],
  ['[분석완료] 크기=1.50 MB, 멀티 세그먼트(Range)=true, 서버=nginx, 1.2',
    '[Analyzed] Size=1.50 MB, Multi-Segment (Range)=true, Server=nginx, 1.2',
    '[解析完了] サイズ=1.50 MB, マルチセグメント(Range)=true, サーバー=nginx, 1.2'],
  ['[가속시작] 16개 병렬 세그먼트 엔진 가동 (Dynamic Work-Stealing 활성화)',
    '[Accelerating] 16 parallel segments started (Dynamic Work-Stealing on)',
    '[加速開始] 16個の並列セグメントエンジンを起動 (Dynamic Work-Stealing 有効)'],
  ['[검증] 무결성 해시(SHA-256 / MD5) 고속 스트리밍 검증 중...',
    '[Verifying] Streaming the integrity hashes (SHA-256 / MD5)...',
    '[検証] 整合性ハッシュ(SHA-256 / MD5)を高速ストリーミング検証中...'],
  ['[검증완료] 해시 일치 검증 성공! SHA-256: 0123456789abcdef...',
    '[Verified] The hash matches! SHA-256: 0123456789abcdef...',
    '[検証完了] ハッシュが一致しました! SHA-256: 0123456789abcdef...'],
  ['[경고] 해시 불일치! 계산된 SHA-256: ffee',
    '[Warning] Hash mismatch! Computed SHA-256: ffee',
    '[警告] ハッシュ不一致! 計算されたSHA-256: ffee'],
  ['[완료] 다운로드 완료! 저장 위치: /home/u/다운로드/a.zip',
    '[Done] Download complete! Saved to: /home/u/다운로드/a.zip',
    '[完了] ダウンロード完了! 保存先: /home/u/다운로드/a.zip'],
  ['[일시정지] 다운로드가 일시정지되었습니다. (세그먼트 오프셋 안전 저장됨)',
    '[Paused] The download is paused. (Segment offsets saved safely)',
    '[一時停止] ダウンロードを一時停止しました。(セグメントのオフセットを安全に保存済み)'],
  ['[재시작] 서버의 파일이 변경되어 처음부터 다시 받습니다.',
    '[Restart] The file on the server has changed; downloading again from the start.',
    '[再開始] サーバー上のファイルが変更されたため、最初からダウンロードし直します。'],
  ['[단일연결] 서버가 요청한 범위를 지키지 않아 하나의 연결로 처음부터 다시 받습니다.',
    '[Single Connection] The server ignored the requested range; downloading again from the start over one connection.',
    '[単一接続] サーバーが要求した範囲に従わないため、1つの接続で最初からダウンロードし直します。'],
  ['[재시도] 세그먼트 #3 재연결 시도 (2/6)...',
    '[Retry] Segment #3 reconnecting (2/6)...',
    '[再試行] セグメント #3 再接続を試行中 (2/6)...'],
  ['[동적분할] 세그먼트 #9 생성 (세그먼트 #2의 남은 3.00 MB 절반 분할 가속)',
    '[Dynamic Split] Segment #9 created (took half of the 3.00 MB left in segment #2)',
    '[動的分割] セグメント #9 を作成 (セグメント #2 の残り 3.00 MB を半分に分割して加速)'],
  ['[재개] 다운로드 이어받기 요청됨', '[Resume] Resume requested', '[再開] ダウンロードの再開を要求しました'],
  ['[브라우저연동] 요청 수신 (우클릭 컨텍스트 메뉴): movie (1).mp4',
    '[Browser] Request received (Right-Click Menu): movie (1).mp4',
    '[ブラウザ連携] リクエスト受信 (右クリックメニュー): movie (1).mp4'],
  ['[대기열등록] 다운로드 큐에 등록됨 (report (2).pdf)',
    '[Queued] Added to the download queue (report (2).pdf)',
    '[キュー登録] ダウンロードキューに登録しました (report (2).pdf)'],
  ['[오류] HTTP 500', '[Error] HTTP 500', '[エラー] HTTP 500'],
  ['서버 연결 실패: HTTP 404 (404 Not Found)',
    'Could not connect to the server: HTTP 404 (404 Not Found)',
    'サーバーへの接続に失敗: HTTP 404 (404 Not Found)'],
  ['디스크 파일 생성 실패: Permission denied',
    'Could not create the file on disk: Permission denied',
    'ディスク上のファイル作成に失敗: Permission denied'],
  ['세그먼트 다운로드 오류: HTTP 503', 'Segment download error: HTTP 503', 'セグメントのダウンロードエラー: HTTP 503'],
  ['파일 최종 병합/이름변경 실패: rename a b: No such file or directory',
    'Could not finish or rename the file: rename a b: No such file or directory',
    'ファイルの最終結合/名前変更に失敗: rename a b: No such file or directory'],
  ['세그먼트 #4 최대 재시도 초과: HTTP 502',
    'Segment #4 ran out of retries: HTTP 502',
    'セグメント #4 の最大再試行回数を超過: HTTP 502'],
  ['요청한 범위와 다른 응답 (HTTP 200, Content-Range: -)',
    'The reply does not match the requested range (HTTP 200, Content-Range: -)',
    '要求した範囲と異なる応答 (HTTP 200, Content-Range: -)'],
  ['조기 연결 종료 (남은 바이트: 4096)', 'The connection closed early (4096 bytes left)', '接続が途中で終了 (残りバイト: 4096)'],
  ['유효한 URL을 입력해주세요.', 'Please enter a valid URL.', '有効なURLを入力してください。'],
  ['잘못된 요청 형식입니다.', 'The request is not in the expected form.', 'リクエストの形式が正しくありません。'],
  ['스캔할 웹페이지 URL을 입력해주세요.', 'Please enter the URL of a web page to scan.', 'スキャンするWebページのURLを入力してください。'],
  ['유효하지 않은 URL입니다.', 'This is not a valid URL.', '無効なURLです。'],
  ['단일 스트림 서버이므로 1 스레드로 연결됩니다.', 'The server sends a single stream, so one thread connects.', '単一ストリームのサーバーのため、1スレッドで接続します。'],
  ['알 수 없음', 'Unknown', '不明'],
  ['브라우저 자동 연동', 'Browser Hand-over', 'ブラウザ自動連携'],
  ['북마클릿 연동', 'Bookmarklet', 'ブックマークレット連携'],
  ['브라우저 프로토콜 연동', 'Browser Protocol Link', 'ブラウザプロトコル連携'],
  ['우클릭 컨텍스트 메뉴', 'Right-Click Menu', '右クリックメニュー'],
  ['페이지 링크 스캔', 'Page Link Scan', 'ページリンクスキャン'],
  ['미디어 호버 버튼', 'Media Hover Button', 'メディアホバーボタン'],
  ['확장프로그램 팝업', 'Extension Popup', '拡張機能ポップアップ'],
];

test('every fixed engine text reads in English and Japanese, with its values kept', () => {
  for (const [ko, en, ja] of CASES) {
    assert.equal(translateEngineMessage(ko, 'en'), en, ko);
    assert.equal(translateEngineMessage(ko, 'ja'), ja, ko);
    assert.equal(translateEngineMessage(ko, 'ko'), ko, ko);
  }
});

// Whether the Korean text has the entry's shape: its fixed parts in order, anything in the slots.
function matchesEntry(entry, text) {
  const parts = entry.ko.split(/\{\d+:[dsm]\}/);
  const source = parts.map((p) => p.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('[\\s\\S]*?');
  return new RegExp(`^${source}$`).test(text);
}

test('every entry of the table has a case above', () => {
  for (const entry of ENGINE_MESSAGES) {
    assert.ok(CASES.some(([ko]) => matchesEntry(entry, ko)), entry.ko);
  }
});

test('causes nest: each level is translated, values inside stay', () => {
  const ko = '[오류] 세그먼트 다운로드 오류: 세그먼트 #2 최대 재시도 초과: 조기 연결 종료 (남은 바이트: 12)';
  assert.equal(translateEngineMessage(ko, 'en'),
    '[Error] Segment download error: Segment #2 ran out of retries: The connection closed early (12 bytes left)');
  assert.equal(translateEngineMessage(ko, 'ja'),
    '[エラー] セグメントのダウンロードエラー: セグメント #2 の最大再試行回数を超過: 接続が途中で終了 (残りバイト: 12)');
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
