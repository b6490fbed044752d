// The page-scan dialog: the links a web page offers, by category, chosen with checkboxes.
import { api } from './api.js';
import { releaseControl } from './connection.js';
import { $, el, icon, setTextIfChanged } from './dom.js';
import { closeDialog, openDialog } from './dialogs.js';
import { showToast } from './feedback.js';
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
function refreshCount() {
  const shown = visibleLinks(state.sniffedLinks, state.sniffFilter);
  const checked = shown.filter((link) => link.checked).length;
  setTextIfChanged($('sniffer-selected-count'), `${checked} / ${shown.length}`);
}

export function renderSniffedLinks() {
  const shown = visibleLinks(state.sniffedLinks, state.sniffFilter);
  refreshCount();
  if (!shown.length) {
    showMessage('No matching files.');
    return;
  }
  $('sniffer-results').replaceChildren(...shown.map((link) => {
    const row = el('label', 'sniff-row');
    const box = el('input');
    box.type = 'checkbox';
    box.checked = link.checked;
    box.addEventListener('change', () => {
      link.checked = box.checked;
      refreshCount();
    });
    const name = el('span', 'sniff-name', link.fileName);
    name.title = link.url || '';
    row.append(box, icon(categoryIconId(link.category), 'icon icon-sm'), name, el('span', 'sniff-ext tabular', `.${link.extension || ''}`));
    return row;
  }));
}

async function scanPage() {
  let url = $('sniffer-url-input').value.trim();
  if (!url) {
    url = DEFAULT_SCAN_PAGE;
    $('sniffer-url-input').value = url;
  }
  showMessage('Scanning links...');
  try {
    const reply = await api.sniff(url);
    if (!reply.data) throw new Error('unreadable reply');
    const links = Array.isArray(reply.data.links) ? reply.data.links : [];
    state.sniffedLinks = links.map((link) => ({ ...link, checked: true }));
    renderSniffedLinks();
  } catch {
    showMessage('Failed to scan URL.');
  }
}

function setAllChecked(checked) {
  for (const link of state.sniffedLinks) link.checked = checked;
  renderSniffedLinks();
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
  showToast(`Added ${urls.length} files.`);
}

export function bindSniffer() {
  $('btn-sniffer-modal').addEventListener('click', () => openDialog('modal-sniffer'));
  $('btn-run-sniffer').addEventListener('click', scanPage);
  $('sniffer-url-input').addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && !ev.isComposing) scanPage();
  });
  for (const chip of document.querySelectorAll('[data-sfilter]')) {
    chip.setAttribute('aria-pressed', String(chip.classList.contains('active')));
    chip.addEventListener('click', () => {
      for (const other of document.querySelectorAll('[data-sfilter]')) {
        other.classList.toggle('active', other === chip);
        other.setAttribute('aria-pressed', String(other === chip));
      }
      state.sniffFilter = chip.getAttribute('data-sfilter');
      renderSniffedLinks();
    });
  }
  $('btn-sniff-select-all').addEventListener('click', () => setAllChecked(true));
  $('btn-sniff-deselect-all').addEventListener('click', () => setAllChecked(false));
  $('btn-sniff-download-selected').addEventListener('click', downloadChecked);
}
