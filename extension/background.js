// Zephyn browser connector: background worker.
// Catches the browser's downloads, relays link clicks reported by the content script and serves
// the context menu; every request to the engine leaves from here (or from the popup), so the
// engine sees the extension's own origin rather than the page's.
'use strict';

const ZEPHYN_ENDPOINT = 'http://127.0.0.1:17890';
const ENGINE_ADDRESS_FILE = 'engine.json';

const INTERCEPT_EXTENSIONS = [
  '.zip', '.rar', '.7z', '.tar', '.gz', '.xz', '.tgz', '.bz2', '.zst', '.cab',
  '.exe', '.msi', '.msix', '.dmg', '.pkg', '.iso', '.img', '.vhd', '.vhdx', '.vmdk',
  '.apk', '.aab', '.ipa', '.deb', '.rpm', '.appimage', '.bin',
  '.mp4', '.mkv', '.webm', '.avi', '.mov', '.wmv', '.flv', '.ts', '.m4v',
  '.mp3', '.flac', '.wav', '.aac', '.ogg', '.m4a',
  '.pdf', '.epub', '.mobi', '.cbz', '.cbr', '.pptx', '.xlsx', '.docx', '.hwp', '.hwpx',
  '.psd', '.ai', '.blend', '.unitypackage', '.safetensors', '.gguf', '.onnx', '.pt', '.ckpt',
];

const INTERCEPT_MIMES = [
  'application/octet-stream', 'application/x-msdownload', 'application/x-msdos-program',
  'application/x-msi', 'application/zip', 'application/x-zip-compressed',
  'application/x-rar-compressed', 'application/x-7z-compressed', 'application/x-tar',
  'application/gzip', 'application/x-bzip2', 'application/x-iso9660-image',
  'application/vnd.android.package-archive',
];

const ENGINE_ADDRESS_MARKERS = ['127.0.0.1:17890', 'localhost:17890'];
const DUPLICATE_WINDOW_MS = 3000;
const RELAY_MESSAGE_TYPE = 'ZEPHYN_INTERCEPT_LINK';
const MENU_DOWNLOAD_LINK = 'zephyn-download-link';
const MENU_SNIFF_PAGE = 'zephyn-sniff-page';
const SCHEME_HANDOVER_PREFIX = 'zephyn://download?url=';

const SOURCE_DOWNLOAD = '브라우저 자동 연동';
const SOURCE_LINK_CLICK = '브라우저 링크 클릭';
const SOURCE_CONTEXT_MENU = '우클릭 컨텍스트 메뉴';
const SOURCE_PAGE_SCAN = '페이지 링크 스캔';

const DEFAULT_SETTINGS = { autoIntercept: true, minSizeMB: 0 };

const api = typeof browser !== 'undefined' ? browser : chrome;

// Calls an extension function in whichever style the browser offers: Chromium takes a callback
// (and reports failures in lastError), Gecko's "browser" namespace refuses one and returns a
// promise instead.
function callBrowser(target, method, ...args) {
  return new Promise((resolve, reject) => {
    let settled = false;
    const settle = (fn, value) => {
      if (!settled) {
        settled = true;
        fn(value);
      }
    };
    const callback = (value) => {
      const lastError = api.runtime && api.runtime.lastError;
      if (lastError) settle(reject, new Error(lastError.message || String(lastError)));
      else settle(resolve, value);
    };
    let result;
    try {
      result = target[method](...args, callback);
    } catch (callbackRefused) {
      try {
        result = target[method](...args);
      } catch (error) {
        settle(reject, error);
        return;
      }
    }
    if (result && typeof result.then === 'function') {
      result.then((value) => settle(resolve, value), (error) => settle(reject, error));
    }
  });
}

async function getStorageConfig(keys) {
  try {
    return (await callBrowser(api.storage.local, 'get', keys)) || {};
  } catch (error) {
    return {};
  }
}

async function getCookiesHeader(url) {
  try {
    if (!api.cookies || typeof api.cookies.getAll !== 'function') return '';
    const cookies = (await callBrowser(api.cookies, 'getAll', { url })) || [];
    return cookies.map((c) => `${c.name}=${c.value}`).join('; ');
  } catch (error) {
    return '';
  }
}

// The address of an engine that could not take the usual port, from the note it writes beside
// these files; null when there is none.
async function writtenEndpoint() {
  try {
    const response = await fetch(api.runtime.getURL(ENGINE_ADDRESS_FILE), { cache: 'no-store' });
    if (!response.ok) return null;
    const { port } = await response.json();
    if (!Number.isInteger(port) || port < 1 || port > 65535) return null;
    const endpoint = `http://127.0.0.1:${port}`;
    return endpoint === ZEPHYN_ENDPOINT ? null : endpoint;
  } catch (error) {
    return null;
  }
}

// Where the engine may answer, in the order to ask: the usual port first.
async function engineEndpoints() {
  const written = await writtenEndpoint();
  return written ? [ZEPHYN_ENDPOINT, written] : [ZEPHYN_ENDPOINT];
}

// The engine's answer to the liveness check ("reply") and where it answered ("endpoint"), or
// null when no address answers with a success.
async function pingEngine() {
  for (const endpoint of await engineEndpoints()) {
    try {
      const response = await fetch(`${endpoint}/api/browser/ping`);
      if (!response.ok) continue;
      try {
        return { endpoint, reply: (await response.json()) || {} };
      } catch (notJson) {
        return { endpoint, reply: {} };
      }
    } catch (error) {
      // Not there: ask the next address.
    }
  }
  return null;
}

// The engine's address without asking it when only the usual one is known.
async function currentEndpoint() {
  const endpoints = await engineEndpoints();
  if (endpoints.length === 1) return endpoints[0];
  const engine = await pingEngine();
  return engine ? engine.endpoint : ZEPHYN_ENDPOINT;
}

async function sendToZephyn(payload, endpoint) {
  try {
    const base = endpoint || (await currentEndpoint());
    const response = await fetch(`${base}/api/browser/intercept`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(payload),
    });
    return response.ok;
  } catch (error) {
    return false;
  }
}

// Address -> { at, outcome }: when it was last handed over and the promise of that hand-over's
// result, so that a second path for the same address can learn whether the first one succeeded.
const recentInterceptMap = new Map();

function forgetExpiredIntercepts(now) {
  for (const [url, entry] of recentInterceptMap) {
    if (now - entry.at > DUPLICATE_WINDOW_MS) recentInterceptMap.delete(url);
  }
}

function isRecentlyIntercepted(url) {
  if (!url) return false;
  const now = Date.now();
  forgetExpiredIntercepts(now);
  const entry = recentInterceptMap.get(url);
  if (entry && now - entry.at < DUPLICATE_WINDOW_MS) return true;
  recentInterceptMap.set(url, { at: now, outcome: null });
  return false;
}

// Hands `url` over unless another path has just done so. A duplicate reports the earlier
// hand-over's result; a failed hand-over is forgotten so that it does not mask a later attempt.
async function handOverOnce(url, buildPayload, endpoint) {
  if (isRecentlyIntercepted(url)) {
    const earlier = recentInterceptMap.get(url);
    return { duplicate: true, ok: earlier && earlier.outcome ? await earlier.outcome : true };
  }
  const entry = recentInterceptMap.get(url);
  const outcome = (async () => sendToZephyn(await buildPayload(), endpoint))();
  if (entry) entry.outcome = outcome;
  const ok = await outcome;
  if (!ok && entry && recentInterceptMap.get(url) === entry) recentInterceptMap.delete(url);
  return { duplicate: false, ok };
}

function isHttpAddress(url) {
  return typeof url === 'string' && (url.startsWith('http://') || url.startsWith('https://'));
}

// The engine's own files (the speed-test source), on the usual port or the one it wrote.
async function isEngineAddress(url) {
  if (ENGINE_ADDRESS_MARKERS.some((marker) => url.includes(marker))) return true;
  const written = await writtenEndpoint();
  if (!written) return false;
  try {
    const { hostname, port } = new URL(url);
    return ['127.0.0.1', 'localhost'].includes(hostname) && port === new URL(written).port;
  } catch (error) {
    return false;
  }
}

function addressWithoutQuery(url) {
  return url.toLowerCase().split('?')[0].split('#')[0];
}

function hasInterceptEnding(url, fileName) {
  const address = addressWithoutQuery(url);
  const name = (fileName || '').toLowerCase();
  return INTERCEPT_EXTENSIONS.some((ending) => address.endsWith(ending) || name.endsWith(ending));
}

function hasInterceptType(mime) {
  const type = (mime || '').toLowerCase();
  return (
    INTERCEPT_MIMES.some((t) => type.includes(t)) ||
    type.startsWith('video/') ||
    type.startsWith('audio/')
  );
}

// A download of known size is caught whatever its type, unless it is below the minimum and its
// name says nothing; one of unknown size only when its name or type looks like a file.
function shouldCatchDownload({ url, fileName, mime, totalBytes }, minBytes) {
  const endingMatches = hasInterceptEnding(url, fileName);
  if (totalBytes > 0) return !(minBytes > 0 && totalBytes < minBytes && !endingMatches);
  return endingMatches || hasInterceptType(mime);
}

function lastPathElement(path) {
  const name = path || '';
  return name.slice(Math.max(name.lastIndexOf('/'), name.lastIndexOf('\\')) + 1);
}

// Downloads the connector started itself to give an address back to the browser; the next
// download-created event for such an address is left alone.
const returnedToBrowser = new Set();

function takeReturnedToBrowser(item) {
  for (const url of [item.url, item.finalUrl]) {
    if (url && returnedToBrowser.delete(url)) return true;
  }
  return false;
}

// The browser's download was cancelled but the engine did not take the address: start it again
// in the browser so that the user's download is not lost.
async function returnToBrowser(url) {
  if (!api.downloads || typeof api.downloads.download !== 'function') return;
  returnedToBrowser.add(url);
  try {
    await callBrowser(api.downloads, 'download', { url });
  } catch (error) {
    returnedToBrowser.delete(url);
  }
}

async function handleDownloadCreated(item) {
  try {
    const url = (item && (item.finalUrl || item.url)) || '';
    if (!isHttpAddress(url) || (await isEngineAddress(url))) return;
    if (takeReturnedToBrowser(item)) return;

    const config = await getStorageConfig(['autoIntercept', 'minSizeMB']);
    if (config.autoIntercept === false) return;
    const minBytes = (Number(config.minSizeMB) || 0) * 1024 * 1024;
    const download = {
      url,
      fileName: item.filename || '',
      mime: item.mime || '',
      totalBytes: Number(item.totalBytes) || 0,
    };
    if (!shouldCatchDownload(download, minBytes)) return;

    const engine = await pingEngine();
    if (!engine || engine.reply.browserIntercept === false) return;

    await callBrowser(api.downloads, 'cancel', item.id);
    if (typeof api.downloads.erase === 'function') {
      await callBrowser(api.downloads, 'erase', { id: item.id });
    }

    const { ok } = await handOverOnce(url, async () => ({
      url,
      fileName: lastPathElement(item.filename),
      referer: item.referrer || '',
      cookie: await getCookiesHeader(url),
      userAgent: navigator.userAgent,
      totalSize: download.totalBytes > 0 ? download.totalBytes : 0,
      mime: item.mime || '',
      source: SOURCE_DOWNLOAD,
    }), engine.endpoint);
    if (!ok) await returnToBrowser(url);
  } catch (error) {
    // A download that cannot be handled stays with the browser.
  }
}

const NOT_INTERCEPTED = { ok: false, intercepted: false };

async function handleRelayedLink(message, sender) {
  const force = message.force === true;
  const config = await getStorageConfig(['autoIntercept']);
  if (config.autoIntercept === false && !force) return { ok: true, intercepted: false };

  const url = message.url;
  // The engine's own page and files are never handed back to it.
  if (typeof url === 'string' && (await isEngineAddress(url))) return { ok: true, intercepted: false };

  const engine = await pingEngine();
  if (!engine) return NOT_INTERCEPTED;
  if (engine.reply.browserIntercept === false && !force) return { ok: true, intercepted: false };

  const tabUrl = (sender && sender.tab && sender.tab.url) || '';
  const { ok } = await handOverOnce(url, async () => ({
    url,
    fileName: message.fileName || '',
    referer: message.referer || tabUrl,
    cookie: await getCookiesHeader(url),
    userAgent: message.userAgent || navigator.userAgent,
    source: message.source || SOURCE_LINK_CLICK,
  }), engine.endpoint);
  return { ok, intercepted: ok };
}

function onRuntimeMessage(message, sender, sendResponse) {
  if (!message || message.type !== RELAY_MESSAGE_TYPE) return false;
  handleRelayedLink(message, sender).then(sendResponse, () => sendResponse(NOT_INTERCEPTED));
  return true;
}

async function handleMenuClick(info, tab) {
  try {
    const tabUrl = (tab && tab.url) || '';
    if (info.menuItemId === MENU_DOWNLOAD_LINK) {
      const url = info.linkUrl || info.srcUrl;
      if (!url) return;
      await sendToZephyn({
        url,
        referer: info.pageUrl || tabUrl,
        cookie: await getCookiesHeader(url),
        userAgent: navigator.userAgent,
        source: SOURCE_CONTEXT_MENU,
      });
    } else if (info.menuItemId === MENU_SNIFF_PAGE) {
      const pageUrl = info.pageUrl || tabUrl;
      if (!pageUrl) return;
      const ok = await sendToZephyn({ url: pageUrl, referer: pageUrl, source: SOURCE_PAGE_SCAN });
      if (!ok) {
        await callBrowser(api.tabs, 'create', {
          url: SCHEME_HANDOVER_PREFIX + encodeURIComponent(pageUrl),
        });
      }
    }
  } catch (error) {
    // Nothing to fall back on for a menu click.
  }
}

function createMenuEntry(properties) {
  return new Promise((resolve) => {
    try {
      api.contextMenus.create(properties, () => {
        void (api.runtime && api.runtime.lastError);
        resolve();
      });
    } catch (error) {
      resolve();
    }
  });
}

async function buildContextMenus() {
  try {
    await callBrowser(api.contextMenus, 'removeAll');
  } catch (error) {
    // Stale entries only make the creation below report duplicates.
  }
  await createMenuEntry({
    id: MENU_DOWNLOAD_LINK,
    title: 'Zephyn으로 고속 다운로드',
    contexts: ['link', 'video', 'audio', 'image'],
  });
  await createMenuEntry({
    id: MENU_SNIFF_PAGE,
    title: '이 페이지의 모든 파일 Zephyn으로 스캔',
    contexts: ['page'],
  });
}

async function handleInstalled(details) {
  const reason = details && details.reason;
  if (reason === 'install' || reason === 'update') {
    try {
      await callBrowser(api.storage.local, 'set', { ...DEFAULT_SETTINGS });
    } catch (error) {
      // Defaults apply when nothing is stored.
    }
  }
  await buildContextMenus();
}

// Listeners are registered at the top level so that a worker restarted for an event gets it.
api.runtime.onInstalled.addListener(handleInstalled);
api.runtime.onStartup.addListener(buildContextMenus);
api.runtime.onMessage.addListener(onRuntimeMessage);
api.contextMenus.onClicked.addListener(handleMenuClick);
api.downloads.onCreated.addListener(handleDownloadCreated);
