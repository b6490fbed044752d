// The batch dialog: one address per line, numeric ranges expanded by the engine.
import { api } from './api.js';
import { releaseControl } from './connection.js';
import { $, hide, show } from './dom.js';
import { closeDialog, openDialog } from './dialogs.js';
import { showToast } from './feedback.js';
import { engineText, tFormat, tStr } from './i18n.js';
import { state } from './state.js';

export function batchLines(text) {
  return text.split(/\r?\n/).map((line) => line.trim()).filter(Boolean);
}

// Each line once, in its first place.
export function uniqueBatchLines(text) {
  return [...new Set(batchLines(text))];
}

function showProgress(done, total) {
  $('batch-progress').max = total;
  $('batch-progress').value = done;
  $('batch-progress-text').textContent = tFormat('batch.progress', { done, total });
  show($('batch-progress-row'));
}

let running = false;

// The lines go one request each, so the dialog can show how far it is. Lines the engine refuses,
// and those left when it cannot be reached, stay in the field: sending again adds none twice.
async function submitBatch() {
  if (running) return;
  const text = $('batch-urls-input').value.trim();
  if (!text) return;
  const lines = uniqueBatchLines(text);
  const maxConnections = parseInt($('batch-connections').value, 10) || state.recommendedThreads;
  const button = $('btn-submit-batch');
  const field = $('batch-urls-input');
  running = true;
  button.disabled = true;
  field.readOnly = true;
  let added = 0;
  let refusal = '';
  const left = [];
  try {
    showProgress(0, lines.length);
    for (let i = 0; i < lines.length; i++) {
      let reply;
      try {
        reply = await api.addBatch([lines[i]], maxConnections);
      } catch {
        left.push(...lines.slice(i));
        break;
      }
      if (reply.ok) {
        added += reply.data && reply.data.added > 0 ? reply.data.added : 1;
      } else {
        left.push(lines[i]);
        refusal = refusal || (reply.data && reply.data.error) || tStr('common.error');
      }
      showProgress(i + 1, lines.length);
    }
  } finally {
    running = false;
    field.readOnly = false;
    releaseControl(button);
    hide($('batch-progress-row'));
  }
  if (!left.length) {
    closeDialog('modal-batch');
    field.value = '';
  } else {
    field.value = left.join('\n');
  }
  if (added || !left.length) showToast(tFormat('batch.added', { n: added }));
  if (refusal) showToast(engineText(refusal));
}

export function bindBatch() {
  $('btn-batch-modal').addEventListener('click', () => openDialog('modal-batch'));
  $('btn-submit-batch').addEventListener('click', submitBatch);
}
