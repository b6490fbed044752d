// The integration dialog: connector install steps, the URL scheme and the bookmarklet.
import { api } from './api.js';
import { $, setTextIfChanged, toggleClass } from './dom.js';
import { openDialog } from './dialogs.js';
import { showToast } from './feedback.js';
import { engineText, pick } from './i18n.js';
import { launchHoverWidget } from './composer.js';

// The bookmarklet runs on other sites, so it carries this page's origin: the engine's address,
// whichever port it took.
export function bookmarkletFor(origin) {
  const endpoint = `${origin}/api/browser/add`;
  return 'javascript:(function(){'
    + 'var s=String(window.getSelection?window.getSelection():"").trim();'
    + 'var u=s||location.href;'
    + `window.open(${JSON.stringify(`${endpoint}?url=`)}+encodeURIComponent(u)+"&referer="+encodeURIComponent(location.href),`
    + '"zephyn_add","width=420,height=220");'
    + '})();';
}

export function renderIntegrationStatus(snapshot) {
  const count = snapshot.browserInterceptCount || 0;
  setTextIfChanged($('ext-intercept-count'), pick({ en: `Intercepted: ${count}`, ja: `連携受信 ${count}件`, ko: `연동 수신 ${count}건` }));
  setTextIfChanged($('proto-status-text'), snapshot.protocolRegistered
    ? pick({ en: 'Registered', ja: '登録済み', ko: '레지스트리 등록됨' })
    : pick({ en: 'Not Registered', ja: '未登録', ko: '미등록' }));
  toggleClass($('proto-status-text'), 'badge-green', Boolean(snapshot.protocolRegistered));
}

function copyText(text, toast) {
  navigator.clipboard.writeText(text).then(() => showToast(toast), () => {});
}

function copyExtensionAddress(address) {
  copyText(address, pick({
    en: `Copied ${address} — paste it in your browser address bar!`,
    ja: `${address} をコピーしました。ブラウザのアドレスバーに貼り付けてください。`,
    ko: `${address} 주소가 복사되었습니다. 브라우저 주소창에 붙여넣으세요!`,
  }));
}

async function openExtensionFolder() {
  try {
    const reply = await api.openExtensionFolder();
    showToast((reply.data && reply.data.path) || 'browser-extension');
  } catch {
    // Nothing to show without an engine.
  }
}

async function registerProtocol() {
  try {
    const reply = await api.registerProtocol();
    const data = reply.data || {};
    if (data.ok === true) {
      setTextIfChanged($('proto-status-text'), 'Registered');
      showToast('zephyn:// protocol registered.');
    } else {
      showToast(data.error ? engineText(data.error) : 'Error');
    }
  } catch {
    // Nothing to show without an engine.
  }
}

export function bindIntegration() {
  const bookmarklet = bookmarkletFor(window.location.origin);
  const anchor = $('bookmarklet-anchor');
  anchor.setAttribute('href', bookmarklet);
  anchor.addEventListener('click', (ev) => {
    ev.preventDefault();
    showToast('이 버튼을 브라우저 북마크바로 드래그하세요.');
  });
  $('btn-copy-bookmarklet').addEventListener('click', () => copyText(bookmarklet, 'Bookmarklet copied.'));
  $('btn-browser-modal').addEventListener('click', () => openDialog('modal-browser'));
  $('btn-empty-open-browser').addEventListener('click', () => openDialog('modal-browser'));
  for (const btn of document.querySelectorAll('[data-ext-url]')) {
    btn.addEventListener('click', () => copyExtensionAddress(btn.getAttribute('data-ext-url')));
  }
  $('btn-open-ext-folder').addEventListener('click', openExtensionFolder);
  $('btn-register-protocol').addEventListener('click', registerProtocol);
  $('btn-modal-launch-hover').addEventListener('click', launchHoverWidget);
}
