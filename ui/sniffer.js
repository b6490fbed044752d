// The page-scan dialog: the links a web page offers, by category, chosen with checkboxes.
import { api } from './api.js';
import { releaseControl } from './connection.js';
import { $, el, icon, setTextIfChanged } from './dom.js';
import { closeDialog, openDialog } from './dialogs.js';
import { showToast } from './feedback.js';
import { tFormat, tStr } from './i18n.js';
import { categoryIconId } from './list.js';
import { state } from './state.js';

// Scanned when the field is empty: a public page that lists downloadable files.
export const DEFAULT_SCAN_PAGE = 'https://www.7-zip.org/download.html';

function showMessage(text) {
  $('sniffer-results').replaceChildren(el('div', 'sniff-hint', text));
}

export function visibleLinks(links, chip) {
  return chip === 'all' ? links : links.filter((link) => link.category === chip);
}

// The links Download Selected adds: checked and shown by the chip, each address once.
export function linksToAdd(links, chip) {
  const urls = visibleLinks(links, chip).filter((link) => link.checked && link.url).map((link) => link.url);
  return [...new Set(urls)];
}

// Counts what the button would add: the checked links among those the chip shows.
export function refreshSniffCount() {
  const shown = visibleLinks(state.sniffedLinks, state.sniffFilter);
  const checked = shown.filter((link) => link.checked).length;
  setTextIfChanged($('sniffer-selected-count'), `${checked} / ${shown.length}`);
}

function markChip() {
  for (const chip of document.querySelectorAll('[data-sfilter]')) {
    const active = chip.getAttribute('data-sfilter') === state.sniffFilter;
    chip.classList.toggle('active', active);
    chip.setAttribute('aria-pressed', String(active));
  }
}

function renderSniffedLinks() {
  const shown = visibleLinks(state.sniffedLinks, state.sniffFilter);
  refreshSniffCount();
  if (!shown.length) {
    showMessage(tStr('sniffer.noMatch'));
    return;
  }
  $('sniffer-results').replaceChildren(...shown.map((link) => {
    const row = el('label', 'sniff-row');
    const box = el('input');
    box.type = 'checkbox';
    box.checked = link.checked;
    box.addEventListener('change', () => state.setLinkChecked(link, box.checked));
    const name = el('span', 'sniff-name', link.fileName);
    name.title = link.url || '';
    row.append(box, icon(categoryIconId(link.category), 'icon icon-sm'), name, el('span', 'sniff-ext tabular', `.${link.extension || ''}`));
    return row;
  }));
}

// Follows the state's links and chip.
export function showSniffedLinks() {
  markChip();
  renderSniffedLinks();
}

async function scanPage() {
  let url = $('sniffer-url-input').value.trim();
  if (!url) {
    url = DEFAULT_SCAN_PAGE;
    $('sniffer-url-input').value = url;
  }
  showMessage(tStr('sniffer.scanning'));
  try {
    const reply = await api.sniff(url);
    if (!reply.data) throw new Error('unreadable reply');
    const links = Array.isArray(reply.data.links) ? reply.data.links : [];
    state.setSniffedLinks(links);
  } catch {
    showMessage(tStr('sniffer.scanFailed'));
  }
}

let adding = false;

async function downloadChecked() {
  const urls = linksToAdd(state.sniffedLinks, state.sniffFilter);
  if (!urls.length || adding) return;
  const button = $('btn-sniff-download-selected');
  adding = true;
  button.disabled = true;
  try {
    await api.addBatch(urls, state.recommendedThreads);
  } catch {
    return;
  } finally {
    adding = false;
    releaseControl(button);
  }
  closeDialog('modal-sniffer');
  showToast(tFormat('sniffer.added', { n: urls.length }));
}

export function bindSniffer() {
  $('btn-sniffer-modal').addEventListener('click', () => openDialog('modal-sniffer'));
  $('btn-run-sniffer').addEventListener('click', scanPage);
  $('sniffer-url-input').addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && !ev.isComposing) scanPage();
  });
  markChip();
  for (const chip of document.querySelectorAll('[data-sfilter]')) {
    chip.addEventListener('click', () => state.setSniffFilter(chip.getAttribute('data-sfilter')));
  }
  $('btn-sniff-select-all').addEventListener('click', () => state.setAllLinksChecked(true));
  $('btn-sniff-deselect-all').addEventListener('click', () => state.setAllLinksChecked(false));
  $('btn-sniff-download-selected').addEventListener('click', downloadChecked);
}
