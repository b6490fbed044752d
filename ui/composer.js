// The composer card: address, probe preview, options sheet and the Download button; also the
// clipboard banner and the request for a separate add-download window.
import { api } from './api.js';
import { $, hide, isShown, setTextIfChanged, show, swapClass } from './dom.js';
import { showToast } from './feedback.js';
import { formatBytes, threadUnit } from './format.js';
import { engineText, tFormat, tStr } from './i18n.js';
import { DEFAULT_THREADS, state } from './state.js';

const PASTE_PROBE_DELAY_MS = 80;

function fieldValue(id) {
  return ($(id).value || '').trim();
}

// The Referer field and the cookie field; a cookie field that starts with an auth scheme is an
// Authorization header instead.
export function collectCustomHeaders(referer = fieldValue('adv-referer'), cookie = fieldValue('adv-cookie')) {
  const headers = {};
  if (referer) headers.Referer = referer;
  if (cookie) {
    const lower = cookie.toLowerCase();
    if (lower.startsWith('bearer ') || lower.startsWith('basic ')) headers.Authorization = cookie;
    else headers.Cookie = cookie;
  }
  return headers;
}

export function updateSliderRecTag() {
  const tag = $('adv-conn-rec-tag');
  const value = parseInt($('adv-connections').value, 10);
  const rec = state.recommendedThreads;
  if (value === rec) {
    setTextIfChanged(tag, tStr('composer.recOptimal'));
    swapClass(tag, ['optimal', 'suggest'], 'optimal');
  } else {
    setTextIfChanged(tag, tFormat('composer.recThreads', { n: rec }));
    swapClass(tag, ['optimal', 'suggest'], 'suggest');
  }
}

export function setSlider(count) {
  $('adv-connections').value = String(count);
  setTextIfChanged($('adv-conn-val'), String(count));
  updateSliderRecTag();
}

export function applyRecommendedThreads(count, note) {
  const target = count || state.recommendedThreads || DEFAULT_THREADS;
  setSlider(target);
  showToast(note || tFormat('composer.recApplied', { n: target }));
}

export function setAdvancedOpen(open) {
  if (open) show($('composer-advanced'));
  else hide($('composer-advanced'));
  setTextIfChanged($('adv-chevron'), open ? '▴' : '▾');
}

export async function probeCurrentUrl() {
  const url = fieldValue('url-input');
  if (!url || !state.engineReachable) return;
  const button = $('btn-probe-url');
  button.textContent = tStr('composer.probing');
  try {
    const reply = await api.probe(url, collectCustomHeaders());
    const data = reply.data;
    if (!data) throw new Error('unreadable reply');
    if (!reply.ok) {
      showToast(tFormat('probe.refused', { reason: data.error ? engineText(data.error) : tStr('probe.refusedNoReason') }));
      return;
    }
    show($('probe-preview-bar'));
    setTextIfChanged($('probe-filename'), data.fileName);
    $('probe-filename').title = data.fileName || '';
    setTextIfChanged($('probe-size'), formatBytes(data.totalSize));
    setTextIfChanged($('probe-range'), data.acceptRanges
      ? tStr('probe.multiSegment')
      : tStr('probe.singleStream'));
    const hardware = state.snapshot && state.snapshot.hardware;
    const rec = (hardware && hardware.recommendedConnections) || data.recommendedThreads || state.recommendedThreads || DEFAULT_THREADS;
    state.setRecommendedThreads(rec);
    setTextIfChanged($('probe-rec-threads'), `${rec} ${threadUnit()}`);
    setTextIfChanged($('btn-rec-count-label'), String(rec));
    setSlider(rec);
    if (!fieldValue('adv-filename')) $('adv-filename').placeholder = data.fileName || tStr('composer.autoDetect');
  } catch {
    showToast(tStr('probe.failed'));
  } finally {
    button.textContent = tStr('composer.probe');
  }
}

// Starts a download; the given address, count and name take precedence over the fields.
export async function startDownloadFromInput(givenUrl, givenConnections, givenName) {
  // Keys and menus reach here too while the engine is away; its buttons are disabled meanwhile.
  if (!state.engineReachable) return;
  const url = givenUrl || fieldValue('url-input');
  if (!url) {
    showToast(tStr('composer.urlMissing'));
    $('url-input').focus();
    return;
  }
  const maxConnections = givenConnections || parseInt($('adv-connections').value, 10) || state.recommendedThreads || DEFAULT_THREADS;
  const request = {
    url,
    fileName: givenName || fieldValue('adv-filename'),
    saveDir: fieldValue('adv-savedir'),
    maxConnections,
    expectedHash: fieldValue('adv-hash'),
    headers: collectCustomHeaders(),
  };
  let reply;
  try {
    reply = await api.createTask(request);
  } catch {
    return;
  }
  const data = reply.data || {};
  if (reply.ok && data.id) {
    $('url-input').value = '';
    $('adv-filename').value = '';
    $('adv-hash').value = '';
    $('adv-filename').placeholder = tStr('composer.autoDetect');
    hide($('probe-preview-bar'));
    showToast(`${data.fileName} (${data.maxConnections} ${threadUnit()})`);
  } else {
    showToast(data.error ? engineText(data.error) : tStr('common.error'));
  }
}

async function pickFolderForDownload() {
  const settings = state.heldSettings();
  const initialDir = fieldValue('adv-savedir') || (settings && settings.defaultSaveDir) || '';
  try {
    const reply = await api.pickFolder(initialDir, false);
    const path = reply.data && reply.data.path;
    if (path) {
      $('adv-savedir').value = path;
      showToast(tFormat('composer.folderSelected', { path }));
    }
  } catch {
    // No engine, no chooser: nothing changes.
  }
}

export async function launchHoverWidget() {
  if (!state.engineReachable) return;
  try {
    const reply = await api.launchHover(fieldValue('url-input'));
    if (reply.ok) {
      showToast(tStr('composer.windowOpened'));
    }
  } catch {
    // The engine is gone; the next snapshot says so.
  }
}

// An offer the user dismissed stays hidden while snapshots taken before the engine heard of it
// still carry it.
let dismissedOffer = '';

export function renderClipboardBanner(snapshot) {
  const url = snapshot.detectedClipboard || '';
  if (url !== dismissedOffer) dismissedOffer = '';
  if (url && url !== dismissedOffer) {
    setTextIfChanged($('clipboard-detected-url'), url);
    $('clipboard-detected-url').title = url;
    show($('clipboard-banner'));
  } else {
    hide($('clipboard-banner'));
  }
}

// Puts an address into the composer and probes it, as a paste does (a dropped link).
export function putAddressAndProbe(url) {
  $('url-input').value = url;
  probeCurrentUrl();
}

// Puts an address handed over in the page's query into the composer and probes it.
export function readAddressParameter(search = window.location.search) {
  const params = new URLSearchParams(search);
  const url = params.get('url') || params.get('new_url');
  if (!url) return;
  $('url-input').value = url;
  setTimeout(probeCurrentUrl, 120);
}

export function bindComposer() {
  const input = $('url-input');
  input.addEventListener('paste', () => setTimeout(probeCurrentUrl, PASTE_PROBE_DELAY_MS));
  input.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && !ev.isComposing) {
      ev.preventDefault();
      startDownloadFromInput();
    }
  });
  $('btn-probe-url').addEventListener('click', probeCurrentUrl);
  $('btn-add-download').addEventListener('click', () => startDownloadFromInput());
  $('btn-toggle-advanced').addEventListener('click', () => setAdvancedOpen(!isShown($('composer-advanced'))));
  $('adv-connections').addEventListener('input', () => {
    setTextIfChanged($('adv-conn-val'), $('adv-connections').value);
    updateSliderRecTag();
  });
  $('btn-apply-rec-threads').addEventListener('click', () => applyRecommendedThreads());
  $('sidebar-hw-card').addEventListener('click', () => {
    setAdvancedOpen(true);
    applyRecommendedThreads();
  });
  $('btn-pick-adv-folder').addEventListener('click', pickFolderForDownload);
  $('btn-clip-download').addEventListener('click', () => {
    const url = ($('clipboard-detected-url').textContent || '').trim();
    if (url) startDownloadFromInput(url);
  });
  $('btn-clip-dismiss').addEventListener('click', async () => {
    dismissedOffer = ($('clipboard-detected-url').textContent || '').trim();
    hide($('clipboard-banner'));
    try {
      await api.dismissClipboard();
    } catch {
      // The engine keeps its offer; it shows again once the page hears from the engine anew.
      dismissedOffer = '';
    }
  });
  $('btn-launch-hover-widget').addEventListener('click', launchHoverWidget);
  updateSliderRecTag();
}
