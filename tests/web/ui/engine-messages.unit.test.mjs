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
  ['[이름변경] 임시 파일 자리에 다른 파일이 있어 다른 이름으로 받습니다: /d/a (1).zip',
    '[Renamed] Another file sits where the part file goes; downloading under another name: /d/a (1).zip',
    '[名前変更] 一時ファイルの場所に別のファイルがあるため、別の名前でダウンロードします: /d/a (1).zip'],
  ['[이름변경] 같은 이름의 파일이 이미 있어 다른 이름으로 저장합니다: /d/a (2).zip',
    '[Renamed] A file of the same name already exists; saving under another name: /d/a (2).zip',
    '[名前変更] 同じ名前のファイルが既にあるため、別の名前で保存します: /d/a (2).zip'],
  ['[임시파일] 임시 파일이 삭제되었거나 다른 파일로 바뀌어 처음부터 다시 받습니다: /d/a.zip.korvan.part',
    '[Part File] The part file was deleted or replaced; downloading again from the start: /d/a.zip.korvan.part',
    '[一時ファイル] 一時ファイルが削除されたか別のファイルに置き換わったため、最初からダウンロードし直します: /d/a.zip.korvan.part'],
  ['[임시파일] 임시 파일이 잘려 2.00 MB 이후를 다시 받습니다: /d/a.part',
    '[Part File] The part file was cut short; fetching again from 2.00 MB on: /d/a.part',
    '[一時ファイル] 一時ファイルが切り詰められたため、2.00 MB 以降を再取得します: /d/a.part'],
  ['[상태파일] 상태 파일을 해석할 수 없어 /c/zephyn_state.json.corrupt 에 보관하고 빈 목록으로 시작했습니다: unexpected end',
    '[State File] The state file could not be read; it was kept as /c/zephyn_state.json.corrupt and the list started empty: unexpected end',
    '[状態ファイル] 状態ファイルを解析できないため /c/zephyn_state.json.corrupt に保管し、空の一覧で開始しました: unexpected end'],
  ['[상태파일] 상태 파일을 해석할 수 없고 옮기지도 못해 저장을 멈췄습니다. 파일은 그대로 둡니다: Read-only file system',
    '[State File] The state file can neither be read nor moved aside, so saving has stopped. The file is left as it is: Read-only file system',
    '[状態ファイル] 状態ファイルを解析も移動もできないため、保存を停止しました。ファイルはそのまま残します: Read-only file system'],
  ['[상태파일] 상태 파일을 열 수 없어 저장을 멈췄습니다. 파일은 그대로 둡니다: Permission denied',
    '[State File] The state file cannot be opened, so saving has stopped. The file is left as it is: Permission denied',
    '[状態ファイル] 状態ファイルを開けないため、保存を停止しました。ファイルはそのまま残します: Permission denied'],
  ['[상태파일] 상태를 저장하지 못했습니다. 다음 변경 때 다시 시도합니다: No space left on device',
    '[State File] The state could not be saved; the next change tries again: No space left on device',
    '[状態ファイル] 状態を保存できませんでした。次の変更時に再試行します: No space left on device'],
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
  ['응답 크기(2048 바이트)가 파일 크기(1024 바이트)보다 큽니다',
    'The reply (2048 bytes) is larger than the file (1024 bytes)',
    '応答のサイズ(2048 バイト)がファイルサイズ(1024 バイト)を超えています'],
  ['임시 파일이 다운로드 중에 계속 잘리거나 바뀌어 중단합니다: /d/a.part',
    'The part file kept being cut short or replaced during the download; stopping: /d/a.part',
    'ダウンロード中に一時ファイルが繰り返し切り詰められたり置き換えられたりしたため中断します: /d/a.part'],
  ['임시 파일에 쓸 수 있는 이름이 없습니다: /d/a.zip', 'No free name is left for the part file: /d/a.zip', '一時ファイルに使える名前がありません: /d/a.zip'],
  ['디스크 공간 부족: /d/Videos 폴더에 3221225472 바이트(3.00 GB)가 필요하지만 남은 공간은 1024 바이트(1.00 KB)입니다',
    'Not enough disk space: /d/Videos needs 3221225472 bytes (3.00 GB) but has 1024 bytes (1.00 KB) free',
    'ディスク容量不足: /d/Videos フォルダに 3221225472 バイト(3.00 GB)が必要ですが、空きは 1024 バイト(1.00 KB)です'],
  ['사용할 수 있는 이름이 없습니다: /d/a.zip', 'No free name is left: /d/a.zip', '使える名前がありません: /d/a.zip'],
  ['옮긴 파일이 받은 파일과 다릅니다: /d/a.zip', 'The moved file differs from the downloaded one: /d/a.zip', '移動したファイルがダウンロードしたファイルと異なります: /d/a.zip'],
  ['조기 연결 종료 (남은 바이트: 4096)', 'The connection closed early (4096 bytes left)', '接続が途中で終了 (残りバイト: 4096)'],
  ['서버가 제한 시간 안에 응답하지 않았습니다.', 'The server did not answer in time.', 'サーバーが制限時間内に応答しませんでした。'],
  ['서버에 연결할 수 없습니다.', 'The server cannot be reached.', 'サーバーに接続できません。'],
  ['서버 주소를 찾을 수 없습니다.', "The server's address cannot be found.", 'サーバーのアドレスが見つかりません。'],
  ['서버와 보안 연결(TLS)을 맺을 수 없습니다.', 'No secure connection (TLS) could be made with the server.', 'サーバーとセキュア接続(TLS)を確立できません。'],
  ['리디렉션이 너무 많습니다.', 'Too many redirects.', 'リダイレクトが多すぎます。'],
  ['서버가 따라갈 수 없는 리디렉션으로 응답했습니다.', 'The server answered with a redirect that cannot be followed.', 'サーバーが追跡できないリダイレクトで応答しました。'],
  ['Zephyn 엔진 자신의 주소는 받을 수 없습니다.', "The Zephyn engine's own address cannot be downloaded.", 'Zephynエンジン自身のアドレスはダウンロードできません。'],
  ['서버의 응답을 읽을 수 없습니다.', "The server's answer cannot be read.", 'サーバーの応答を読み取れません。'],
  ['서버 정보를 확인할 수 없습니다.', "The server's details could not be checked.", 'サーバーの情報を確認できません。'],
  ['서버에 파일이 없습니다 (HTTP 404 Not Found).', 'The file is not on the server (HTTP 404 Not Found).', 'サーバーにファイルがありません (HTTP 404 Not Found)。'],
  ['서버가 접근을 허용하지 않습니다 (HTTP 403 Forbidden).', 'The server does not allow access (HTTP 403 Forbidden).', 'サーバーがアクセスを許可していません (HTTP 403 Forbidden)。'],
  ['서버에 오류가 발생했습니다 (HTTP 503 Service Unavailable).', 'The server ran into an error (HTTP 503 Service Unavailable).', 'サーバーでエラーが発生しました (HTTP 503 Service Unavailable)。'],
  ['서버가 요청을 거부했습니다 (HTTP 416 Range Not Satisfiable).', 'The server refused the request (HTTP 416 Range Not Satisfiable).', 'サーバーがリクエストを拒否しました (HTTP 416 Range Not Satisfiable)。'],
  ['서버 연결 실패: 서버에 연결할 수 없습니다.', 'Could not connect to the server: The server cannot be reached.', 'サーバーへの接続に失敗: サーバーに接続できません。'],
  ['유효한 URL을 입력해주세요.', 'Please enter a valid URL.', '有効なURLを入力してください。'],
  ['잘못된 요청 형식입니다.', 'The request is not in the expected form.', 'リクエストの形式が正しくありません。'],
  ['스캔할 웹페이지 URL을 입력해주세요.', 'Please enter the URL of a web page to scan.', 'スキャンするWebページのURLを入力してください。'],
  ['유효하지 않은 URL입니다.', 'This is not a valid URL.', '無効なURLです。'],
  ['단일 스트림 서버이므로 1 스레드로 연결됩니다.', 'The server sends a single stream, so one thread connects.', '単一ストリームのサーバーのため、1スレッドで接続します。'],
  ['[일시정지] 다운로드가 일시정지되었습니다. (이 서버는 이어받기를 지원하지 않아 다시 시작하면 처음부터 받습니다)',
    '[Paused] The download is paused. (This server does not support resuming; the next start downloads from the beginning)',
    '[一時停止] ダウンロードを一時停止しました。(このサーバーは再開に対応していないため、再開すると最初から受信します)'],
  ['[연결제한] 서버가 동시 연결 수를 제한합니다. 허용된 연결로 나머지 구간을 이어서 받습니다.',
    '[Connection Limit] The server limits simultaneous connections; the rest comes over the connections it allows.',
    '[接続制限] サーバーが同時接続数を制限しています。許可された接続で残りの区間を続けて受信します。'],
  ['[인코딩] 서버가 요청하지 않은 인코딩(Content-Encoding: gzip)으로 보냈습니다. 받은 그대로 저장합니다.',
    '[Encoding] The server sent an encoding that was not asked for (Content-Encoding: gzip); it is saved as received.',
    '[エンコーディング] サーバーが要求していないエンコーディング(Content-Encoding: gzip)で送信しました。受信したまま保存します。'],
  ['[겹침검사] 1048576 바이트 위치 앞의 4096 바이트가 이미 받은 내용과 다릅니다. 서버가 다른 위치의 바이트를 보냈거나 파일이 바뀌었습니다.',
    '[Overlap Check] The 4096 bytes before offset 1048576 differ from those already received: the server sent bytes from another place, or the file changed.',
    '[重複チェック] 1048576 バイト位置の手前 4096 バイトが受信済みの内容と異なります。サーバーが別の位置のバイトを送ったか、ファイルが変更されました。'],
  ['[주소갱신] 최종 주소의 응답이 HTTP 403입니다. 원래 주소에서 다시 찾습니다: https://h/a.zip',
    '[Address Renewed] The final address answered HTTP 403; looking it up again from the original address: https://h/a.zip',
    '[アドレス更新] 最終アドレスが HTTP 403 で応答したため、元のアドレスから探し直します: https://h/a.zip'],
  ['디스크 쓰기 실패: write /d/a.zip.korvan.part: No space left on device',
    'Could not write to the disk: write /d/a.zip.korvan.part: No space left on device',
    'ディスクへの書き込みに失敗: write /d/a.zip.korvan.part: No space left on device'],
  ['해시 불일치: 기대한 해시 00ff, 계산된 SHA-256 abcd',
    'Hash mismatch: expected 00ff, computed SHA-256 abcd',
    'ハッシュ不一致: 期待したハッシュ 00ff、計算された SHA-256 abcd'],
  ['서버의 파일이 받는 동안 계속 바뀌어 중단합니다.',
    'The file on the server kept changing during the download; stopping.',
    'ダウンロード中にサーバー上のファイルが変わり続けたため中断します。'],
  ['서버가 모든 연결을 받아 주지 않습니다',
    'The server accepts none of the connections',
    'サーバーがどの接続も受け付けません'],
  ['응답 정지: 30초 동안 받은 데이터가 없습니다',
    'Stalled: no data arrived for 30 seconds',
    '応答停止: 30秒間データを受信していません'],
  ['응답 크기(300 바이트)가 파일 크기(1000 바이트)보다 작습니다',
    'The reply (300 bytes) is smaller than the file (1000 bytes)',
    '応答のサイズ(300 バイト)がファイルサイズ(1000 バイト)より小さいです'],
  ['겹침 검사 불일치 (8192 바이트 위치)',
    'Overlap check mismatch (at offset 8192)',
    '重複チェックの不一致 (8192 バイト位置)'],
  ['서버 인증서를 신뢰할 수 없습니다: SSL certificate problem: self-signed certificate',
    'The server\'s certificate is not trusted: SSL certificate problem: self-signed certificate',
    'サーバー証明書を信頼できません: SSL certificate problem: self-signed certificate'],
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
