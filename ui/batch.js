// The batch dialog: one address per line, numeric ranges expanded by the engine.
import { api } from './api.js';
import { $ } from './dom.js';
import { closeDialog, openDialog } from './dialogs.js';
import { showToast } from './feedback.js';
import { state } from './state.js';

export function batchLines(text) {
  return text.split(/\r?\n/).map((line) => line.trim()).filter(Boolean);
}

async function submitBatch() {
  const text = $('batch-urls-input').value.trim();
  if (!text) return;
  const urls = batchLines(text);
  const maxConnections = parseInt($('batch-connections').value, 10) || state.recommendedThreads;
  let reply;
  try {
    reply = await api.addBatch(urls, maxConnections);
  } catch {
    return;
  }
  if (!reply.ok) return;
  const added = reply.data && reply.data.added > 0 ? reply.data.added : urls.length;
  closeDialog('modal-batch');
  $('batch-urls-input').value = '';
  showToast(`Added ${added} tasks.`);
}

export function bindBatch() {
  $('btn-batch-modal').addEventListener('click', () => openDialog('modal-batch'));
  $('btn-submit-batch').addEventListener('click', submitBatch);
}
