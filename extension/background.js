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
// Long enough for an engine that opens a window or adds a task, short enough that a paused
// browser download is not left waiting on an engine that hangs.
const ENGINE_TIMEOUT_MS = 5000;
// A download that wakes the worker was created a moment before the worker ran; the browser's
// own clock and the worker's may also disagree by a little.
const FRESH_ALLOWANCE_MS = 10000;
const LISTENING_SINCE_KEY = 'listeningSince';
const HANDED_OVER_PREFIX = 'handedOver:';
// Chromium keeps the cookies of every incognito window in one store of this id.
const CHROMIUM_INCOGNITO_STORE = '1';
const RELAY_MESSAGE_TYPE = 'ZEPHYN_INTERCEPT_LINK';
const MENU_DOWNLOAD_LINK = 'zephyn-download-link';
const MENU_SNIFF_PAGE = 'zephyn-sniff-page';
const SCHEME_HANDOVER_PREFIX = 'zephyn://download?url=';

const SOURCE_DOWNLOAD = '브라우저 자동 연동';
const SOURCE_LINK_CLICK = '브라우저 링크 클릭';
const SOURCE_CONTEXT_MENU = '우클릭 컨텍스트 메뉴';
const SOURCE_PAGE_SCAN = '페이지 링크 스캔';

const DEFAULT_SETTINGS = { autoIntercept: true, minSizeMB: 0, interceptPrivate: false };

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

// The browser's session area: it outlives a restart of this worker but not of the browser, and
// Gecko before 115 has none.
function sessionArea() {
  return api.storage && api.storage.session ? api.storage.session : null;
}

async function sessionGet(key) {
  const area = sessionArea();
  if (!area) return undefined;
  try {
    const values = (await callBrowser(area, 'get', key)) || {};
    return key === null ? values : values[key];
  } catch (error) {
    return undefined;
  }
}

async function sessionSet(values) {
  const area = sessionArea();
  if (!area) return;
  try {
    await callBrowser(area, 'set', values);
  } catch (error) {
    // The guard then lasts as long as this worker.
  }
}

async function sessionRemove(keys) {
  const area = sessionArea();
  if (!area || keys.length === 0) return;
  try {
    await callBrowser(area, 'remove', keys);
  } catch (error) {
    // Stale entries expire by their time anyway.
  }
}

// Since when this browser session has had the connector listening: kept across restarts of the
// worker, so that a download that wakes a stopped worker still counts as new.
const workerStartedAt = Date.now();
const listeningSince = (async () => {
  const stored = await sessionGet(LISTENING_SINCE_KEY);
  if (Number.isFinite(stored)) return Math.min(stored, workerStartedAt);
  await sessionSet({ [LISTENING_SINCE_KEY]: workerStartedAt });
  return workerStartedAt;
})();

// A download the user has just started: restored, interrupted and finished items that the
// browser lists (at its start, for instance) are not new clicks.
async function isFreshDownload(item) {
  if (item.state !== 'in_progress') return false;
  const started = Date.parse(item.startTime);
  if (!Number.isFinite(started)) return false;
  return started >= (await listeningSince) - FRESH_ALLOWANCE_MS;
}

// Where the cookies of a download or a tab live. A private window's are never read from the
// regular store: Gecko names the store on the item or the tab, Chromium has one for incognito.
function cookieScope({ incognito, cookieStoreId, topLevelUrl }) {
  const privateWindow = incognito === true;
  const storeId = cookieStoreId || (privateWindow ? CHROMIUM_INCOGNITO_STORE : undefined);
  return { storeId, topLevelUrl: topLevelUrl || '' };
}

// Whether a partitioned cookie's top-level site is the one of the page at `topLevelUrl`: a site
// is a scheme and a registrable domain, so the page's host is that domain or below it.
function partitionMatches(partitionKey, topLevelUrl) {
  if (!topLevelUrl) return false;
  try {
    const site = new URL(partitionKey.topLevelSite);
    const page = new URL(topLevelUrl);
    if (site.protocol !== page.protocol) return false;
    return page.hostname === site.hostname || page.hostname.endsWith(`.${site.hostname}`);
  } catch (error) {
    return false;
  }
}

function isPartitioned(cookie) {
  return Boolean(cookie.partitionKey && cookie.partitionKey.topLevelSite);
}

// The cookies the browser holds for `url` in the scope's store: the unpartitioned ones and those
// partitioned for the scope's top-level page. A browser that knows no partitions is asked for
// the plain ones.
async function readCookies(url, scope) {
  const query = scope.storeId ? { url, storeId: scope.storeId } : { url };
  let cookies;
  try {
    cookies = await callBrowser(api.cookies, 'getAll', { ...query, partitionKey: {} });
  } catch (partitionsUnknown) {
    cookies = await callBrowser(api.cookies, 'getAll', query);
  }
  return (cookies || []).filter(
    (c) => !isPartitioned(c) || partitionMatches(c.partitionKey, scope.topLevelUrl),
  );
}

async function getCookiesHeader(url, scope = cookieScope({})) {
  try {
    if (!api.cookies || typeof api.cookies.getAll !== 'function') return '';
    const cookies = await readCookies(url, scope);
    return cookies.map((c) => `${c.name}=${c.value}`).join('; ');
  } catch (error) {
    return '';
  }
}

// A fetch that gives up after ENGINE_TIMEOUT_MS, as if the engine were not there.
async function fetchEngine(url, init = {}) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), ENGINE_TIMEOUT_MS);
  try {
    return await fetch(url, { ...init, signal: controller.signal });
  } finally {
    clearTimeout(timer);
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
      const response = await fetchEngine(`${endpoint}/api/browser/ping`);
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

// Where a page should look for the engine when this worker could not hand an address over.
async function knownEndpoint(engine) {
  if (engine) return engine.endpoint;
  return (await writtenEndpoint()) || ZEPHYN_ENDPOINT;
}

// "ok": the engine took the address; "dialogOpened": it opened its add-download window for it
// rather than adding the task at once.
async function sendToZephyn(payload, endpoint) {
  try {
    const base = endpoint || (await currentEndpoint());
    const response = await fetchEngine(`${base}/api/browser/intercept`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(payload),
    });
    if (!response.ok) return { ok: false, dialogOpened: false };
    let reply = {};
    try {
      reply = (await response.json()) || {};
    } catch (notJson) {
      // Taken all the same; how is not known.
    }
    return { ok: true, dialogOpened: reply.dialogOpened === true };
  } catch (error) {
    return { ok: false, dialogOpened: false };
  }
}

// Address -> { at, outcome }: when this worker last handed it over and the promise of that
// hand-over's result, so that a second path for the same address can learn whether the first
// one succeeded. Successful hand-overs are also noted in the session area, where a restarted
// worker finds them.
const recentInterceptMap = new Map();

function forgetExpiredIntercepts(now) {
  for (const [url, entry] of recentInterceptMap) {
    if (now - entry.at > DUPLICATE_WINDOW_MS) recentInterceptMap.delete(url);
  }
}

// The entry of a hand-over of `url` in the last three seconds, or null after recording a new
// one; synchronous, so that two events of this worker cannot both pass.
function isRecentlyIntercepted(url) {
  const now = Date.now();
  forgetExpiredIntercepts(now);
  const entry = recentInterceptMap.get(url);
  if (entry && now - entry.at < DUPLICATE_WINDOW_MS) return entry;
  recentInterceptMap.set(url, { at: now, outcome: null });
  return null;
}

// A hand-over of `url` that an earlier run of this worker noted less than three seconds ago.
async function handedOverBefore(url, now) {
  const noted = await sessionGet(HANDED_OVER_PREFIX + url);
  if (!noted || !Number.isFinite(noted.at)) return null;
  return now - noted.at < DUPLICATE_WINDOW_MS && noted.at <= now ? noted : null;
}

async function noteHandOver(url, at, dialogOpened) {
  const all = (await sessionGet(null)) || {};
  const stale = (note) => !note || !(at - note.at < DUPLICATE_WINDOW_MS);
  const expired = Object.keys(all).filter(
    (key) => key.startsWith(HANDED_OVER_PREFIX) && stale(all[key]),
  );
  await sessionRemove(expired);
  await sessionSet({ [HANDED_OVER_PREFIX + url]: { at, dialogOpened } });
}

// Hands `url` over unless another path has just done so. A duplicate reports the earlier
// hand-over's result; a failed hand-over is forgotten so that it does not mask a later attempt.
async function handOverOnce(url, buildPayload, endpoint) {
  if (!url) return { ...(await sendToZephyn(await buildPayload(), endpoint)), duplicate: false };
  const earlier = isRecentlyIntercepted(url);
  if (earlier) {
    return { ...(await earlier.outcome), duplicate: true };
  }
  const entry = recentInterceptMap.get(url);
  entry.outcome = (async () => {
    const noted = await handedOverBefore(url, entry.at);
    if (noted) {
      entry.at = noted.at;
      return { ok: true, dialogOpened: noted.dialogOpened === true, duplicate: true };
    }
    const result = await sendToZephyn(await buildPayload(), endpoint);
    if (result.ok) await noteHandOver(url, entry.at, result.dialogOpened);
    else if (recentInterceptMap.get(url) === entry) recentInterceptMap.delete(url);
    return { ...result, duplicate: false };
  })();
  return entry.outcome;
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

// True when the browser holds the download paused, so that it can finish it with the request it
// already made should the engine not take it.
async function holdDownload(id) {
  if (typeof api.downloads.pause !== 'function') return false;
  try {
    await callBrowser(api.downloads, 'pause', id);
    return true;
  } catch (refused) {
    return false;
  }
}

async function removeDownload(id) {
  await callBrowser(api.downloads, 'cancel', id);
  if (typeof api.downloads.erase === 'function') {
    await callBrowser(api.downloads, 'erase', { id });
  }
}

async function releaseDownload(id) {
  try {
    await callBrowser(api.downloads, 'resume', id);
  } catch (error) {
    // Cancelled or finished meanwhile: it is where the user left it.
  }
}

async function handleDownloadCreated(item) {
  try {
    const url = (item && (item.finalUrl || item.url)) || '';
    if (!isHttpAddress(url) || (await isEngineAddress(url))) return;
    if (takeReturnedToBrowser(item)) return;
    if (!(await isFreshDownload(item))) return;

    const config = await getStorageConfig(['autoIntercept', 'minSizeMB', 'interceptPrivate']);
    if (config.autoIntercept === false) return;
    if (item.incognito === true && config.interceptPrivate !== true) return;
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

    const held = await holdDownload(item.id);
    // A private download given back would start again in a regular window.
    if (!held && item.incognito === true) return;
    if (!held) await removeDownload(item.id);

    const scope = cookieScope({
      incognito: item.incognito,
      cookieStoreId: item.cookieStoreId,
      topLevelUrl: item.referrer,
    });
    const { ok } = await handOverOnce(url, async () => ({
      url,
      fileName: lastPathElement(item.filename),
      referer: item.referrer || '',
      cookie: await getCookiesHeader(url, scope),
      userAgent: navigator.userAgent,
      totalSize: download.totalBytes > 0 ? download.totalBytes : 0,
      mime: item.mime || '',
      source: SOURCE_DOWNLOAD,
    }), engine.endpoint);

    if (held) {
      if (ok) await removeDownload(item.id);
      else await releaseDownload(item.id);
    } else if (!ok) {
      await returnToBrowser(url);
    }
  } catch (error) {
    // A download that cannot be handled stays with the browser.
  }
}

function scopeOfTab(tab) {
  return cookieScope({
    incognito: tab && tab.incognito,
    cookieStoreId: tab && tab.cookieStoreId,
    topLevelUrl: tab && tab.url,
  });
}

async function handleRelayedLink(message, sender) {
  const force = message.force === true;
  const tab = (sender && sender.tab) || null;
  const notTaken = async (engine) => ({
    ok: true,
    intercepted: false,
    endpoint: await knownEndpoint(engine),
  });
  const config = await getStorageConfig(['autoIntercept', 'interceptPrivate']);
  if (config.autoIntercept === false && !force) return notTaken(null);
  // A click in a private window is the browser's unless the user lets the connector take them;
  // the media button is an explicit request for this one address.
  if (tab && tab.incognito === true && config.interceptPrivate !== true && !force) {
    return notTaken(null);
  }

  const url = message.url;
  // The engine's own page and files are never handed back to it.
  if (typeof url === 'string' && (await isEngineAddress(url))) return notTaken(null);

  const engine = await pingEngine();
  if (!engine) return { ...(await notTaken(null)), ok: false };
  if (engine.reply.browserIntercept === false && !force) return notTaken(engine);

  const tabUrl = (tab && tab.url) || '';
  const { ok, dialogOpened } = await handOverOnce(url, async () => ({
    url,
    fileName: message.fileName || '',
    referer: message.referer || tabUrl,
    cookie: await getCookiesHeader(url, scopeOfTab(tab)),
    userAgent: message.userAgent || navigator.userAgent,
    source: message.source || SOURCE_LINK_CLICK,
  }), engine.endpoint);
  if (ok) return { ok: true, intercepted: true, dialogOpened };
  return { ok: false, intercepted: false, endpoint: engine.endpoint };
}

const NOT_INTERCEPTED = { ok: false, intercepted: false };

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
        cookie: await getCookiesHeader(url, scopeOfTab(tab)),
        userAgent: navigator.userAgent,
        source: SOURCE_CONTEXT_MENU,
      });
    } else if (info.menuItemId === MENU_SNIFF_PAGE) {
      const pageUrl = info.pageUrl || tabUrl;
      if (!pageUrl) return;
      const page = { url: pageUrl, referer: pageUrl, source: SOURCE_PAGE_SCAN };
      const { ok } = await sendToZephyn(page);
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
