// The engine speaks Korean in its logs, error messages and API errors; the page shows them in its
// own language. Each entry is one fixed text of the engine, where {0:d} stands for a whole number,
// {0:s} for a value shown as it is and {0:m} for a value that may itself be an engine message (a
// nested cause, a size that reads "unknown"). A text that no entry matches shows unchanged.

export const ENGINE_MESSAGES = [
  // Task log lines.
  {
    ko: '[프로빙] 원격 서버 메타데이터 및 Range 지원 확인 중: {0:s}',
    en: '[Probing] Checking the server\'s metadata and Range support: {0}',
    ja: '[プロービング] リモートサーバーのメタデータとRange対応を確認中: {0}',
  },
  {
    ko: '[분석완료] 크기={0:m}, 멀티 세그먼트(Range)={1:s}, 서버={2:s}',
    en: '[Analyzed] Size={0}, Multi-Segment (Range)={1}, Server={2}',
    ja: '[解析完了] サイズ={0}, マルチセグメント(Range)={1}, サーバー={2}',
  },
  {
    ko: '[가속시작] {0:d}개 병렬 세그먼트 엔진 가동 (Dynamic Work-Stealing 활성화)',
    en: '[Accelerating] {0} parallel segments started (Dynamic Work-Stealing on)',
    ja: '[加速開始] {0}個の並列セグメントエンジンを起動 (Dynamic Work-Stealing 有効)',
  },
  {
    ko: '[검증] 무결성 해시(SHA-256 / MD5) 고속 스트리밍 검증 중...',
    en: '[Verifying] Streaming the integrity hashes (SHA-256 / MD5)...',
    ja: '[検証] 整合性ハッシュ(SHA-256 / MD5)を高速ストリーミング検証中...',
  },
  {
    ko: '[검증완료] 해시 일치 검증 성공! SHA-256: {0:s}...',
    en: '[Verified] The hash matches! SHA-256: {0}...',
    ja: '[検証完了] ハッシュが一致しました! SHA-256: {0}...',
  },
  {
    ko: '[경고] 해시 불일치! 계산된 SHA-256: {0:s}',
    en: '[Warning] Hash mismatch! Computed SHA-256: {0}',
    ja: '[警告] ハッシュ不一致! 計算されたSHA-256: {0}',
  },
  {
    ko: '[완료] 다운로드 완료! 저장 위치: {0:s}',
    en: '[Done] Download complete! Saved to: {0}',
    ja: '[完了] ダウンロード完了! 保存先: {0}',
  },
  {
    ko: '[일시정지] 다운로드가 일시정지되었습니다. (세그먼트 오프셋 안전 저장됨)',
    en: '[Paused] The download is paused. (Segment offsets saved safely)',
    ja: '[一時停止] ダウンロードを一時停止しました。(セグメントのオフセットを安全に保存済み)',
  },
  {
    ko: '[재시작] 서버의 파일이 변경되어 처음부터 다시 받습니다.',
    en: '[Restart] The file on the server has changed; downloading again from the start.',
    ja: '[再開始] サーバー上のファイルが変更されたため、最初からダウンロードし直します。',
  },
  {
    ko: '[단일연결] 서버가 요청한 범위를 지키지 않아 하나의 연결로 처음부터 다시 받습니다.',
    en: '[Single Connection] The server ignored the requested range; downloading again from the start over one connection.',
    ja: '[単一接続] サーバーが要求した範囲に従わないため、1つの接続で最初からダウンロードし直します。',
  },
  {
    ko: '[일시정지] 다운로드가 일시정지되었습니다. (이 서버는 이어받기를 지원하지 않아 다시 시작하면 처음부터 받습니다)',
    en: '[Paused] The download is paused. (This server does not support resuming; the next start downloads from the beginning)',
    ja: '[一時停止] ダウンロードを一時停止しました。(このサーバーは再開に対応していないため、再開すると最初から受信します)',
  },
  {
    ko: '[연결제한] 서버가 동시 연결 수를 제한합니다. 허용된 연결로 나머지 구간을 이어서 받습니다.',
    en: '[Connection Limit] The server limits simultaneous connections; the rest comes over the connections it allows.',
    ja: '[接続制限] サーバーが同時接続数を制限しています。許可された接続で残りの区間を続けて受信します。',
  },
  {
    ko: '[인코딩] 서버가 요청하지 않은 인코딩(Content-Encoding: {0:s})으로 보냈습니다. 받은 그대로 저장합니다.',
    en: '[Encoding] The server sent an encoding that was not asked for (Content-Encoding: {0}); it is saved as received.',
    ja: '[エンコーディング] サーバーが要求していないエンコーディング(Content-Encoding: {0})で送信しました。受信したまま保存します。',
  },
  {
    ko: '[겹침검사] {0:d} 바이트 위치 앞의 {1:d} 바이트가 이미 받은 내용과 다릅니다. 서버가 다른 위치의 바이트를 보냈거나 파일이 바뀌었습니다.',
    en: '[Overlap Check] The {1} bytes before offset {0} differ from those already received: the server sent bytes from another place, or the file changed.',
    ja: '[重複チェック] {0} バイト位置の手前 {1} バイトが受信済みの内容と異なります。サーバーが別の位置のバイトを送ったか、ファイルが変更されました。',
  },
  {
    ko: '[주소갱신] 최종 주소의 응답이 HTTP {0:d}입니다. 원래 주소에서 다시 찾습니다: {1:s}',
    en: '[Address Renewed] The final address answered HTTP {0}; looking it up again from the original address: {1}',
    ja: '[アドレス更新] 最終アドレスが HTTP {0} で応答したため、元のアドレスから探し直します: {1}',
  },
  {
    ko: '[재시도] 세그먼트 #{0:d} 재연결 시도 ({1:d}/{2:d})...',
    en: '[Retry] Segment #{0} reconnecting ({1}/{2})...',
    ja: '[再試行] セグメント #{0} 再接続を試行中 ({1}/{2})...',
  },
  {
    ko: '[동적분할] 세그먼트 #{0:d} 생성 (세그먼트 #{1:d}의 남은 {2:m} 절반 분할 가속)',
    en: '[Dynamic Split] Segment #{0} created (took half of the {2} left in segment #{1})',
    ja: '[動的分割] セグメント #{0} を作成 (セグメント #{1} の残り {2} を半分に分割して加速)',
  },
  {
    ko: '[재개] 다운로드 이어받기 요청됨',
    en: '[Resume] Resume requested',
    ja: '[再開] ダウンロードの再開を要求しました',
  },
  {
    ko: '[브라우저연동] 요청 수신 ({0:m}): {1:s}',
    en: '[Browser] Request received ({0}): {1}',
    ja: '[ブラウザ連携] リクエスト受信 ({0}): {1}',
  },
  {
    ko: '[대기열등록] 다운로드 큐에 등록됨 ({0:s})',
    en: '[Queued] Added to the download queue ({0})',
    ja: '[キュー登録] ダウンロードキューに登録しました ({0})',
  },
  {
    ko: '[이름변경] 임시 파일 자리에 다른 파일이 있어 다른 이름으로 받습니다: {0:s}',
    en: '[Renamed] Another file sits where the part file goes; downloading under another name: {0}',
    ja: '[名前変更] 一時ファイルの場所に別のファイルがあるため、別の名前でダウンロードします: {0}',
  },
  {
    ko: '[이름변경] 같은 이름의 파일이 이미 있어 다른 이름으로 저장합니다: {0:s}',
    en: '[Renamed] A file of the same name already exists; saving under another name: {0}',
    ja: '[名前変更] 同じ名前のファイルが既にあるため、別の名前で保存します: {0}',
  },
  {
    ko: '[임시파일] 임시 파일이 삭제되었거나 다른 파일로 바뀌어 처음부터 다시 받습니다: {0:s}',
    en: '[Part File] The part file was deleted or replaced; downloading again from the start: {0}',
    ja: '[一時ファイル] 一時ファイルが削除されたか別のファイルに置き換わったため、最初からダウンロードし直します: {0}',
  },
  {
    ko: '[임시파일] 임시 파일이 잘려 {0:m} 이후를 다시 받습니다: {1:s}',
    en: '[Part File] The part file was cut short; fetching again from {0} on: {1}',
    ja: '[一時ファイル] 一時ファイルが切り詰められたため、{0} 以降を再取得します: {1}',
  },
  // The state file: these also come as the snapshot's "stateError".
  {
    ko: '[상태파일] 상태 파일을 해석할 수 없어 {0:s} 에 보관하고 빈 목록으로 시작했습니다: {1:m}',
    en: '[State File] The state file could not be read; it was kept as {0} and the list started empty: {1}',
    ja: '[状態ファイル] 状態ファイルを解析できないため {0} に保管し、空の一覧で開始しました: {1}',
  },
  {
    ko: '[상태파일] 상태 파일을 해석할 수 없고 옮기지도 못해 저장을 멈췄습니다. 파일은 그대로 둡니다: {0:m}',
    en: '[State File] The state file can neither be read nor moved aside, so saving has stopped. The file is left as it is: {0}',
    ja: '[状態ファイル] 状態ファイルを解析も移動もできないため、保存を停止しました。ファイルはそのまま残します: {0}',
  },
  {
    ko: '[상태파일] 상태 파일을 열 수 없어 저장을 멈췄습니다. 파일은 그대로 둡니다: {0:m}',
    en: '[State File] The state file cannot be opened, so saving has stopped. The file is left as it is: {0}',
    ja: '[状態ファイル] 状態ファイルを開けないため、保存を停止しました。ファイルはそのまま残します: {0}',
  },
  {
    ko: '[상태파일] 상태를 저장하지 못했습니다. 다음 변경 때 다시 시도합니다: {0:m}',
    en: '[State File] The state could not be saved; the next change tries again: {0}',
    ja: '[状態ファイル] 状態を保存できませんでした。次の変更時に再試行します: {0}',
  },
  {
    ko: '[오류] {0:m}',
    en: '[Error] {0}',
    ja: '[エラー] {0}',
  },
  // Task error messages; their causes are messages of their own.
  {
    ko: '서버 연결 실패: {0:m}',
    en: 'Could not connect to the server: {0}',
    ja: 'サーバーへの接続に失敗: {0}',
  },
  // Why an address could not be probed (the probe's errors and a task's connection failure).
  {
    ko: '서버가 제한 시간 안에 응답하지 않았습니다.',
    en: 'The server did not answer in time.',
    ja: 'サーバーが制限時間内に応答しませんでした。',
  },
  {
    ko: '서버에 연결할 수 없습니다.',
    en: 'The server cannot be reached.',
    ja: 'サーバーに接続できません。',
  },
  {
    ko: '서버 주소를 찾을 수 없습니다.',
    en: 'The server\'s address cannot be found.',
    ja: 'サーバーのアドレスが見つかりません。',
  },
  {
    ko: '서버와 보안 연결(TLS)을 맺을 수 없습니다.',
    en: 'No secure connection (TLS) could be made with the server.',
    ja: 'サーバーとセキュア接続(TLS)を確立できません。',
  },
  {
    ko: '리디렉션이 너무 많습니다.',
    en: 'Too many redirects.',
    ja: 'リダイレクトが多すぎます。',
  },
  {
    ko: '서버가 따라갈 수 없는 리디렉션으로 응답했습니다.',
    en: 'The server answered with a redirect that cannot be followed.',
    ja: 'サーバーが追跡できないリダイレクトで応答しました。',
  },
  {
    ko: 'Zephyn 엔진 자신의 주소는 받을 수 없습니다.',
    en: 'The Zephyn engine\'s own address cannot be downloaded.',
    ja: 'Zephynエンジン自身のアドレスはダウンロードできません。',
  },
  {
    ko: '서버의 응답을 읽을 수 없습니다.',
    en: 'The server\'s answer cannot be read.',
    ja: 'サーバーの応答を読み取れません。',
  },
  {
    ko: '서버 정보를 확인할 수 없습니다.',
    en: 'The server\'s details could not be checked.',
    ja: 'サーバーの情報を確認できません。',
  },
  {
    ko: '서버에 파일이 없습니다 (HTTP {0:s}).',
    en: 'The file is not on the server (HTTP {0}).',
    ja: 'サーバーにファイルがありません (HTTP {0})。',
  },
  {
    ko: '서버가 접근을 허용하지 않습니다 (HTTP {0:s}).',
    en: 'The server does not allow access (HTTP {0}).',
    ja: 'サーバーがアクセスを許可していません (HTTP {0})。',
  },
  {
    ko: '서버에 오류가 발생했습니다 (HTTP {0:s}).',
    en: 'The server ran into an error (HTTP {0}).',
    ja: 'サーバーでエラーが発生しました (HTTP {0})。',
  },
  {
    ko: '서버가 요청을 거부했습니다 (HTTP {0:s}).',
    en: 'The server refused the request (HTTP {0}).',
    ja: 'サーバーがリクエストを拒否しました (HTTP {0})。',
  },
  {
    ko: '서버 인증서를 신뢰할 수 없습니다: {0:s}',
    en: 'The server\'s certificate is not trusted: {0}',
    ja: 'サーバー証明書を信頼できません: {0}',
  },
  {
    ko: '디스크 파일 생성 실패: {0:m}',
    en: 'Could not create the file on disk: {0}',
    ja: 'ディスク上のファイル作成に失敗: {0}',
  },
  {
    ko: '세그먼트 다운로드 오류: {0:m}',
    en: 'Segment download error: {0}',
    ja: 'セグメントのダウンロードエラー: {0}',
  },
  {
    ko: '파일 최종 병합/이름변경 실패: {0:m}',
    en: 'Could not finish or rename the file: {0}',
    ja: 'ファイルの最終結合/名前変更に失敗: {0}',
  },
  {
    ko: '세그먼트 #{0:d} 최대 재시도 초과: {1:m}',
    en: 'Segment #{0} ran out of retries: {1}',
    ja: 'セグメント #{0} の最大再試行回数を超過: {1}',
  },
  {
    ko: '요청한 범위와 다른 응답 (HTTP {0:d}, Content-Range: {1:s})',
    en: 'The reply does not match the requested range (HTTP {0}, Content-Range: {1})',
    ja: '要求した範囲と異なる応答 (HTTP {0}, Content-Range: {1})',
  },
  {
    ko: '응답 크기({0:d} 바이트)가 파일 크기({1:d} 바이트)보다 큽니다',
    en: 'The reply ({0} bytes) is larger than the file ({1} bytes)',
    ja: '応答のサイズ({0} バイト)がファイルサイズ({1} バイト)を超えています',
  },
  {
    ko: '임시 파일이 다운로드 중에 계속 잘리거나 바뀌어 중단합니다: {0:s}',
    en: 'The part file kept being cut short or replaced during the download; stopping: {0}',
    ja: 'ダウンロード中に一時ファイルが繰り返し切り詰められたり置き換えられたりしたため中断します: {0}',
  },
  {
    ko: '임시 파일에 쓸 수 있는 이름이 없습니다: {0:s}',
    en: 'No free name is left for the part file: {0}',
    ja: '一時ファイルに使える名前がありません: {0}',
  },
  {
    ko: '디스크 공간 부족: {0:s} 폴더에 {1:d} 바이트({2:m})가 필요하지만 남은 공간은 {3:d} 바이트({4:m})입니다',
    en: 'Not enough disk space: {0} needs {1} bytes ({2}) but has {3} bytes ({4}) free',
    ja: 'ディスク容量不足: {0} フォルダに {1} バイト({2})が必要ですが、空きは {3} バイト({4})です',
  },
  {
    ko: '사용할 수 있는 이름이 없습니다: {0:s}',
    en: 'No free name is left: {0}',
    ja: '使える名前がありません: {0}',
  },
  {
    ko: '옮긴 파일이 받은 파일과 다릅니다: {0:s}',
    en: 'The moved file differs from the downloaded one: {0}',
    ja: '移動したファイルがダウンロードしたファイルと異なります: {0}',
  },
  {
    ko: '조기 연결 종료 (남은 바이트: {0:d})',
    en: 'The connection closed early ({0} bytes left)',
    ja: '接続が途中で終了 (残りバイト: {0})',
  },
  {
    ko: '디스크 쓰기 실패: {0:m}',
    en: 'Could not write to the disk: {0}',
    ja: 'ディスクへの書き込みに失敗: {0}',
  },
  {
    ko: '해시 불일치: 기대한 해시 {0:s}, 계산된 {1:s} {2:s}',
    en: 'Hash mismatch: expected {0}, computed {1} {2}',
    ja: 'ハッシュ不一致: 期待したハッシュ {0}、計算された {1} {2}',
  },
  {
    ko: '서버의 파일이 받는 동안 계속 바뀌어 중단합니다.',
    en: 'The file on the server kept changing during the download; stopping.',
    ja: 'ダウンロード中にサーバー上のファイルが変わり続けたため中断します。',
  },
  {
    ko: '서버가 모든 연결을 받아 주지 않습니다',
    en: 'The server accepts none of the connections',
    ja: 'サーバーがどの接続も受け付けません',
  },
  {
    ko: '응답 정지: {0:s}초 동안 받은 데이터가 없습니다',
    en: 'Stalled: no data arrived for {0} seconds',
    ja: '応答停止: {0}秒間データを受信していません',
  },
  {
    ko: '응답 크기({0:d} 바이트)가 파일 크기({1:d} 바이트)보다 작습니다',
    en: 'The reply ({0} bytes) is smaller than the file ({1} bytes)',
    ja: '応答のサイズ({0} バイト)がファイルサイズ({1} バイト)より小さいです',
  },
  {
    ko: '겹침 검사 불일치 ({0:d} 바이트 위치)',
    en: 'Overlap check mismatch (at offset {0})',
    ja: '重複チェックの不一致 ({0} バイト位置)',
  },
  // Refusals of the API.
  {
    ko: '유효한 URL을 입력해주세요.',
    en: 'Please enter a valid URL.',
    ja: '有効なURLを入力してください。',
  },
  {
    ko: '잘못된 요청 형식입니다.',
    en: 'The request is not in the expected form.',
    ja: 'リクエストの形式が正しくありません。',
  },
  {
    ko: '스캔할 웹페이지 URL을 입력해주세요.',
    en: 'Please enter the URL of a web page to scan.',
    ja: 'スキャンするWebページのURLを入力してください。',
  },
  {
    ko: '유효하지 않은 URL입니다.',
    en: 'This is not a valid URL.',
    ja: '無効なURLです。',
  },
  {
    ko: '단일 스트림 서버이므로 1 스레드로 연결됩니다.',
    en: 'The server sends a single stream, so one thread connects.',
    ja: '単一ストリームのサーバーのため、1スレッドで接続します。',
  },
  // Values that appear inside other messages: a size nobody told, and where a hand-over came from.
  { ko: '알 수 없음', en: 'Unknown', ja: '不明' },
  { ko: '브라우저 자동 연동', en: 'Browser Hand-over', ja: 'ブラウザ自動連携' },
  { ko: '북마클릿 연동', en: 'Bookmarklet', ja: 'ブックマークレット連携' },
  { ko: '브라우저 프로토콜 연동', en: 'Browser Protocol Link', ja: 'ブラウザプロトコル連携' },
  { ko: '우클릭 컨텍스트 메뉴', en: 'Right-Click Menu', ja: '右クリックメニュー' },
  { ko: '페이지 링크 스캔', en: 'Page Link Scan', ja: 'ページリンクスキャン' },
  { ko: '미디어 호버 버튼', en: 'Media Hover Button', ja: 'メディアホバーボタン' },
  { ko: '확장프로그램 팝업', en: 'Extension Popup', ja: '拡張機能ポップアップ' },
];

const PLACEHOLDER = /\{(\d+):([dsm])\}/g;
const CAPTURE = { d: '(-?\\d+)', s: '([\\s\\S]*?)', m: '([\\s\\S]*?)' };
const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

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
for (const entry of ENGINE_MESSAGES) {
  if (entry.ko.includes('{0:')) patterns.push(compile(entry));
  else fixedTexts.set(entry.ko, entry);
}

// Causes nest a few levels at most; the bound keeps a hostile text from recursing without end.
const MAX_DEPTH = 6;

function translate(text, lang, depth) {
  const fixed = fixedTexts.get(text);
  if (fixed) return fixed[lang] || text;
  if (depth >= MAX_DEPTH) return text;
  for (const { entry, slots, pattern } of patterns) {
    const m = pattern.exec(text);
    if (!m) continue;
    const target = entry[lang];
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

// Results are kept per language: the same few messages come back five times a second.
const CACHE_LIMIT = 2000;
const cache = new Map();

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
