// Zephyn browser connector: content script, one per frame.
// Reports clicks on download links to the background worker and offers a floating button over
// video and audio elements. Requests to the engine go through the background worker, which can
// reach the loopback address whatever the page's security rules.
(() => {
  'use strict';

  if (window.__zephynContentScriptInjected) return;
  window.__zephynContentScriptInjected = true;

  const ENDPOINT = 'http://127.0.0.1:17890';
  const LOOPBACK_ENDPOINT = /^http:\/\/127\.0\.0\.1:\d{1,5}$/;

  const DL_EXTS = [
    '.zip', '.rar', '.7z', '.tar', '.gz', '.xz', '.tgz', '.bz2', '.zst', '.cab',
    '.exe', '.msi', '.msix', '.dmg', '.pkg', '.iso', '.img', '.vhd', '.vhdx', '.vmdk',
    '.apk', '.aab', '.ipa', '.deb', '.rpm', '.appimage', '.bin',
    '.mp4', '.mkv', '.webm', '.avi', '.mov', '.wmv', '.flv', '.ts', '.m4v',
    '.mp3', '.flac', '.wav', '.aac', '.ogg', '.m4a',
    '.pdf', '.epub', '.mobi', '.cbz', '.cbr', '.pptx', '.xlsx', '.docx', '.hwp', '.hwpx',
    '.psd', '.ai', '.blend', '.unitypackage', '.safetensors', '.gguf', '.onnx', '.pt', '.ckpt',
  ];

  const ENGINE_ADDRESS_MARKERS = ['127.0.0.1:17890', 'localhost:17890'];
  const RELAY_MESSAGE_TYPE = 'ZEPHYN_INTERCEPT_LINK';
  const SCHEME_HANDOVER_PREFIX = 'zephyn://download?url=';
  const SOURCE_LINK_CLICK = '다운로드 링크 클릭';
  const SOURCE_MEDIA_BUTTON = '미디어 호버 버튼';

  const BUTTON_ID = 'zephyn-floating-hover-btn';
  const LABEL_ID = 'zephyn-hover-label';
  const LABEL_DEFAULT = 'Zephyn으로 다운로드';
  const LABEL_MEDIA = 'Zephyn 미디어 다운로드';
  const LABEL_CONNECTING = 'Zephyn 연결 중...';
  const LABEL_OPENED = '다운로드 창 열림';
  const LABEL_ADDED = '다운로드 추가됨';
  const LABEL_ENGINE_NEEDED = '엔진 연결 필요';
  const HIDE_AFTER_MEDIA_MS = 600;
  const HIDE_AFTER_BUTTON_MS = 300;
  const HIDE_AFTER_OPENED_MS = 900;
  const BUTTON_OFFSET_ABOVE = 36;
  const BUTTON_MARGIN = 8;
  const BUTTON_ROOM_RIGHT = 190;

  const api =
    typeof browser !== 'undefined' ? browser : typeof chrome !== 'undefined' ? chrome : null;

  let button = null;
  let label = null;
  let offeredUrl = '';
  let hideTimer = null;

  function isHttpAddress(url) {
    return typeof url === 'string' && (url.startsWith('http://') || url.startsWith('https://'));
  }

  function isEngineAddress(url) {
    return ENGINE_ADDRESS_MARKERS.some((marker) => url.includes(marker));
  }

  function isDownloadableLink(anchor) {
    const url = anchor && anchor.href;
    if (!isHttpAddress(url) || isEngineAddress(url)) return false;
    if (anchor.hasAttribute('download')) return true;
    const address = url.toLowerCase().split('?')[0].split('#')[0];
    return DL_EXTS.some((ending) => address.endsWith(ending));
  }

  // The background worker's reply, or null without one. An extension that was reloaded or
  // removed leaves this script without messaging; that counts as not handed over.
  function relayViaBackground(payload) {
    return new Promise((resolve) => {
      const runtime = api && api.runtime;
      if (!runtime || typeof runtime.sendMessage !== 'function') {
        resolve(null);
        return;
      }
      const message = { type: RELAY_MESSAGE_TYPE, ...payload };
      const answer = (reply) => resolve(reply && typeof reply === 'object' ? reply : null);
      try {
        if (typeof browser !== 'undefined') {
          runtime.sendMessage(message).then(answer, () => resolve(null));
        } else {
          runtime.sendMessage(message, (reply) => {
            if (runtime.lastError) resolve(null);
            else answer(reply);
          });
        }
      } catch (error) {
        resolve(null);
      }
    });
  }

  // True when the background worker reports the address handed over.
  async function sendInterceptViaBackground(payload) {
    const reply = await relayViaBackground(payload);
    return Boolean(reply && reply.intercepted === true);
  }

  // The engine's address as the background worker knows it (an engine that could not take the
  // usual port notes another one), else the usual one.
  function engineEndpoint(reply) {
    const known = reply && reply.endpoint;
    return typeof known === 'string' && LOOPBACK_ENDPOINT.test(known) ? known : ENDPOINT;
  }

  // The anchor with an address nearest to the click target, looking through open shadow roots.
  function enclosingAnchor(event) {
    const path = typeof event.composedPath === 'function' ? event.composedPath() : [event.target];
    for (const node of path) {
      if (node && node.tagName === 'A' && typeof node.href === 'string' && node.href) return node;
    }
    return null;
  }

  function onClick(event) {
    if (event.defaultPrevented || event.button !== 0) return;
    if (event.ctrlKey || event.metaKey || event.shiftKey || event.altKey) return;
    const anchor = enclosingAnchor(event);
    if (!anchor || !isDownloadableLink(anchor)) return;
    // The click goes on: a download it starts is cancelled by the background worker, which
    // recognises the address it has just handed over.
    void sendInterceptViaBackground({
      url: anchor.href,
      fileName: (anchor.getAttribute('download') || '').trim(),
      referer: location.href,
      userAgent: navigator.userAgent,
      source: SOURCE_LINK_CLICK,
    });
  }

  function enclosingMedia(target) {
    return target && typeof target.closest === 'function' ? target.closest('video, audio') : null;
  }

  function mediaAddress(media) {
    if (media.currentSrc) return media.currentSrc;
    if (media.getAttribute('src')) return media.src;
    const source = media.querySelector('source[src]');
    return source ? source.src : '';
  }

  function cancelHide() {
    if (hideTimer !== null) clearTimeout(hideTimer);
    hideTimer = null;
  }

  function hideNow() {
    cancelHide();
    if (button) button.style.display = 'none';
  }

  function scheduleHide(delayMs) {
    cancelHide();
    hideTimer = setTimeout(() => {
      hideTimer = null;
      if (button) button.style.display = 'none';
    }, delayMs);
  }

  const BUTTON_STYLE = [
    'position: fixed',
    'z-index: 2147483647',
    'display: none',
    'align-items: center',
    'gap: 7px',
    'padding: 6px 12px',
    'border-radius: 9px',
    'background: rgba(20, 20, 22, 0.94)',
    'backdrop-filter: blur(16px)',
    '-webkit-backdrop-filter: blur(16px)',
    'border: 1px solid rgba(10, 132, 255, 0.5)',
    'color: #F5F5F7',
    'font-size: 12px',
    'font-weight: 600',
    'letter-spacing: -0.02em',
    'font-family: "Pretendard", system-ui, -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif',
    'cursor: pointer',
    'user-select: none',
    '-webkit-user-select: none',
    'transition: opacity 0.14s, border-color 0.14s',
    'box-sizing: border-box',
    'line-height: 1.2',
    'margin: 0',
  ].join('; ');

  const SVG_NS = 'http://www.w3.org/2000/svg';

  function downloadIcon() {
    const svg = document.createElementNS(SVG_NS, 'svg');
    for (const [name, value] of Object.entries({
      width: '14', height: '14', viewBox: '0 0 24 24', fill: 'none', stroke: '#0A84FF',
      'stroke-width': '2', 'stroke-linecap': 'round', 'stroke-linejoin': 'round',
    })) {
      svg.setAttribute(name, value);
    }
    for (const d of ['M12 3v12', 'M7 10l5 5 5-5', 'M5 21h14']) {
      const path = document.createElementNS(SVG_NS, 'path');
      path.setAttribute('d', d);
      svg.appendChild(path);
    }
    return svg;
  }

  function createButton() {
    button = document.createElement('div');
    button.id = BUTTON_ID;
    button.setAttribute('style', BUTTON_STYLE);
    label = document.createElement('span');
    label.id = LABEL_ID;
    label.textContent = LABEL_DEFAULT;
    button.append(downloadIcon(), label);
    button.addEventListener('mouseenter', () => {
      cancelHide();
      button.style.borderColor = '#409CFF';
    });
    button.addEventListener('mouseleave', () => scheduleHide(HIDE_AFTER_BUTTON_MS));
    button.addEventListener('click', onButtonClick);
    document.documentElement.appendChild(button);
  }

  function showHoverNear(rect, url, text) {
    cancelHide();
    offeredUrl = url;
    if (!button) createButton();
    label.textContent = text || LABEL_DEFAULT;
    button.style.display = 'inline-flex';
    const top = Math.max(BUTTON_MARGIN, rect.top - BUTTON_OFFSET_ABOVE);
    const left = Math.min(window.innerWidth - BUTTON_ROOM_RIGHT, Math.max(BUTTON_MARGIN, rect.left));
    button.style.top = `${top}px`;
    button.style.left = `${left}px`;
  }

  function onPointerOver(event) {
    const media = enclosingMedia(event.target);
    if (!media) return;
    const url = mediaAddress(media);
    if (isHttpAddress(url)) showHoverNear(media.getBoundingClientRect(), url, LABEL_MEDIA);
  }

  function onPointerOut(event) {
    if (enclosingMedia(event.target)) scheduleHide(HIDE_AFTER_MEDIA_MS);
  }

  // The engine either opened its add-download window or added the task without one.
  function showHandedOver(dialogOpened) {
    label.textContent = dialogOpened ? LABEL_OPENED : LABEL_ADDED;
    scheduleHide(HIDE_AFTER_OPENED_MS);
  }

  async function openedWindow(response) {
    try {
      return (await response.json()).dialogOpened === true;
    } catch (error) {
      return false;
    }
  }

  async function onButtonClick(event) {
    event.preventDefault();
    event.stopPropagation();
    if (!offeredUrl) return;
    const url = offeredUrl;
    label.textContent = LABEL_CONNECTING;
    const payload = {
      url,
      referer: location.href,
      userAgent: navigator.userAgent,
      source: SOURCE_MEDIA_BUTTON,
    };
    const reply = await relayViaBackground({ ...payload, force: true });
    if (reply && reply.intercepted === true) {
      showHandedOver(reply.dialogOpened === true);
      return;
    }
    // Without the background worker the page's own request is the last resort before the
    // operating system's URL-scheme handler.
    try {
      const response = await fetch(`${engineEndpoint(reply)}/api/browser/intercept`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(payload),
      });
      if (response.ok) showHandedOver(await openedWindow(response));
      else label.textContent = LABEL_ENGINE_NEEDED;
    } catch (error) {
      hideNow();
      window.location.href = SCHEME_HANDOVER_PREFIX + encodeURIComponent(url);
    }
  }

  document.addEventListener('click', onClick, true);
  document.addEventListener('mouseover', onPointerOver, true);
  document.addEventListener('mouseout', onPointerOut, true);
})();
