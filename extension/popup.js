// Zephyn browser connector: toolbar popup.
// Shows whether the engine answers, holds the connector's settings, takes an address to hand
// over and opens the engine's page.
'use strict';

const ENDPOINT = 'http://127.0.0.1:17890';
const ENGINE_ADDRESS_FILE = 'engine.json';
const SOURCE_POPUP = '확장프로그램 팝업';
const STATUS_ONLINE = '● 엔진 연결됨';
const STATUS_OFFLINE = '○ 오프라인';

const api = typeof browser !== 'undefined' ? browser : chrome;

// Chromium takes a callback, Gecko's "browser" namespace returns a promise and refuses one.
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

async function readSettings() {
  try {
    const keys = ['autoIntercept', 'interceptPrivate', 'minSizeMB'];
    return (await callBrowser(api.storage.local, 'get', keys)) || {};
  } catch (error) {
    return {};
  }
}

function storeSetting(key, value) {
  callBrowser(api.storage.local, 'set', { [key]: value }).catch(() => {});
}

// Where the engine answered the liveness check; the usual address until one has.
let engineEndpoint = ENDPOINT;

// An engine that could not take the usual port writes the one it took beside these files.
async function writtenEndpoint() {
  try {
    const response = await fetch(api.runtime.getURL(ENGINE_ADDRESS_FILE), { cache: 'no-store' });
    if (!response.ok) return null;
    const { port } = await response.json();
    if (!Number.isInteger(port) || port < 1 || port > 65535) return null;
    const endpoint = `http://127.0.0.1:${port}`;
    return endpoint === ENDPOINT ? null : endpoint;
  } catch (error) {
    return null;
  }
}

async function answersAt(endpoint) {
  try {
    return (await fetch(`${endpoint}/api/browser/ping`)).ok;
  } catch (error) {
    return false;
  }
}

async function engineAnswers() {
  if (await answersAt(ENDPOINT)) return true;
  const written = await writtenEndpoint();
  if (!written || !(await answersAt(written))) return false;
  engineEndpoint = written;
  return true;
}

function showStatus(online) {
  const pill = document.getElementById('conn-status');
  pill.textContent = online ? STATUS_ONLINE : STATUS_OFFLINE;
  pill.classList.toggle('offline', !online);
}

async function sendAddress(field) {
  const url = field.value.trim();
  if (!url) return;
  try {
    const response = await fetch(`${engineEndpoint}/api/browser/intercept`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ url, source: SOURCE_POPUP }),
    });
    // An engine that refuses the address has not taken it: keep it for another try.
    if (!response.ok) return;
  } catch (error) {
    return;
  }
  field.value = '';
  window.close();
}

function openEngineUi() {
  callBrowser(api.tabs, 'create', { url: engineEndpoint }).catch(() => {});
}

async function startPopup() {
  const toggle = document.getElementById('toggle-intercept');
  const privateToggle = document.getElementById('toggle-private');
  const minSize = document.getElementById('min-size');
  const field = document.getElementById('direct-url');

  const settings = await readSettings();
  toggle.checked = settings.autoIntercept !== false;
  // Private windows stay the browser's unless the user has said otherwise.
  privateToggle.checked = settings.interceptPrivate === true;
  minSize.value = String(settings.minSizeMB ?? 0);
  toggle.addEventListener('change', () => storeSetting('autoIntercept', toggle.checked));
  privateToggle.addEventListener('change', () => {
    storeSetting('interceptPrivate', privateToggle.checked);
  });
  minSize.addEventListener('change', () => {
    storeSetting('minSizeMB', Number.parseInt(minSize.value, 10) || 0);
  });

  showStatus(await engineAnswers());

  document.getElementById('btn-send').addEventListener('click', () => sendAddress(field));
  document.getElementById('btn-open-ui').addEventListener('click', openEngineUi);
}

document.addEventListener('DOMContentLoaded', startPopup);
