// Whether the engine answers: while the live stream is down a banner says so and every control
// that would send a request is disabled, so no click fails without a word.
import { $, hide, show } from './dom.js';
import { state } from './state.js';

// Controls that act through the engine. Filters, search, sorting, selection and the buttons that
// only close or fold something keep working.
const ENGINE_CONTROLS = [
  '#tasks-list button',
  '#bulk-bar button[data-bulk]',
  '#toolbar-actions button',
  '#toolbar-actions select',
  '#quick-speed-limit',
  '#btn-open-save-dir',
  '#btn-probe-url',
  '#btn-add-download',
  '#btn-clip-download',
  '#btn-clip-dismiss',
  '#btn-pick-adv-folder',
  '#btn-submit-batch',
  '#btn-run-sniffer',
  '#btn-sniff-download-selected',
  '#btn-empty-start-bench',
  '[data-bench]',
  '#btn-open-ext-folder',
  '#btn-register-protocol',
  '#btn-modal-launch-hover',
  '#btn-set-pick-folder',
  '#btn-set-open-folder',
  '#btn-set-reset-folder',
  '#set-theme',
  '#set-language',
  '#btn-save-settings',
  '#btn-quit-app',
].join(', ');

// Marks what this module disabled, so coming back does not enable a control that is disabled
// for a reason of its own (a batch still being added).
const MARK = 'offline';

function disableEngineControls() {
  for (const node of document.querySelectorAll(ENGINE_CONTROLS)) {
    if (node.disabled) continue;
    node.disabled = true;
    node.dataset[MARK] = '1';
  }
}

function enableEngineControls() {
  for (const node of document.querySelectorAll(`[data-${MARK}]`)) {
    node.disabled = false;
    delete node.dataset[MARK];
  }
}

// Follows the state's word on the engine.
export function showConnection() {
  const reachable = state.engineReachable;
  document.documentElement.classList.toggle('engine-lost', !reachable);
  if (reachable) {
    hide($('engine-lost-banner'));
    enableEngineControls();
  } else {
    show($('engine-lost-banner'));
    disableEngineControls();
  }
}

// A card used again for another task starts with its buttons free; the next refresh disables
// them again while the engine is away.
export function releaseOfflineMarks(root) {
  for (const node of root.querySelectorAll(`[data-${MARK}]`)) {
    node.disabled = false;
    delete node.dataset[MARK];
  }
}

// Controls built while the engine is away (card buttons after a language change) start disabled.
export function refreshOfflineControls() {
  if (!state.engineReachable) disableEngineControls();
}

// Gives back a control that its own request held disabled: enabled, or, while the engine is
// away, left to come back with the others.
export function releaseControl(node) {
  if (!node) return;
  node.disabled = !state.engineReachable;
  if (!state.engineReachable) node.dataset[MARK] = '1';
}
