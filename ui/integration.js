// The integration dialog: connector install steps, the URL scheme and the bookmarklet.
import { api } from './api.js';
import { $, setTextIfChanged, toggleClass } from './dom.js';
import { openDialog } from './dialogs.js';
import { showToast } from './feedback.js';
import { engineText, tFormat, tStr } from './i18n.js';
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
  setTextIfChanged($('ext-intercept-count'), tFormat('browser.interceptCount', { n: count }));
  setTextIfChanged($('proto-status-text'), snapshot.protocolRegistered
    ? tStr('browser.protoRegistered')
    : tStr('browser.protoNotRegistered'));
  toggleClass($('proto-status-text'), 'badge-green', Boolean(snapshot.protocolRegistered));
}

function copyText(text, toast) {
  navigator.clipboard.writeText(text).then(() => showToast(toast), () => {});
}

function copyExtensionAddress(address) {
  copyText(address, tFormat('browser.extAddressCopied', { address }));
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
      setTextIfChanged($('proto-status-text'), tStr('browser.protoJustRegistered'));
      showToast(tStr('browser.protoRegisteredToast'));
    } else {
      showToast(data.error ? engineText(data.error) : tStr('common.error'));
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
    showToast(tStr('browser.bookmarkletDragHint'));
  });
  $('btn-copy-bookmarklet').addEventListener('click', () => copyText(bookmarklet, tStr('browser.bookmarkletCopied')));
  $('btn-browser-modal').addEventListener('click', () => openDialog('modal-browser'));
  $('btn-empty-open-browser').addEventListener('click', () => openDialog('modal-browser'));
  for (const btn of document.querySelectorAll('[data-ext-url]')) {
    btn.addEventListener('click', () => copyExtensionAddress(btn.getAttribute('data-ext-url')));
  }
  $('btn-open-ext-folder').addEventListener('click', openExtensionFolder);
  $('btn-register-protocol').addEventListener('click', registerProtocol);
  $('btn-modal-launch-hover').addEventListener('click', launchHoverWidget);
}
