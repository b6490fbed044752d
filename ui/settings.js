// The hardware texts and the settings dialog.
import { api } from './api.js';
import { $, setTextIfChanged } from './dom.js';
import { closeDialog, openDialog } from './dialogs.js';
import { showToast } from './feedback.js';
import { threadUnit } from './format.js';
import { tFormat, tStr } from './i18n.js';
import { setSlider } from './composer.js';
import { chooseLanguage, chooseTheme, persistPartialSettings } from './prefs.js';
import { DEFAULT_THREADS, state } from './state.js';

const DEFAULT_CONCURRENT = 4;
const SWITCHES = [
  ['set-autocat', 'autoCategorize'],
  ['set-clipboard', 'clipboardMonitor'],
  ['set-sound', 'soundEffects'],
  ['set-startup', 'runOnStartup'],
  ['set-browser-intercept', 'browserIntercept'],
];

export function coreLabel(hw, lang = state.language) {
  return tFormat('hw.coreLabel', { cores: hw.logicalCores || 0, ram: Math.round(Number(hw.totalRamGB) || 0) }, lang);
}

// Step of applying a snapshot: the sidebar card, the composer's reason, the settings summary
// and, the first time only, the composer's slider.
export function renderHardware(snapshot) {
  const hw = snapshot.hardware;
  if (!hw) return;
  const n = hw.recommendedConnections || DEFAULT_THREADS;
  state.setRecommendedThreads(n);
  const lang = state.language;
  const label = coreLabel(hw, lang);
  setTextIfChanged($('hw-rec-badge'), `${n} ${threadUnit(lang)}`);
  setTextIfChanged($('hw-specs-text'), label);
  setTextIfChanged($('adv-hw-reason'), tFormat('hw.reason', { label, n, engine: hw.recommendationReason || '' }, lang));
  setTextIfChanged($('btn-rec-count-label'), String(n));
  setTextIfChanged($('set-hw-summary'), `${hw.cpuName || ''} (${label}) → ${n} ${threadUnit(lang)}`);
  if (!state.hardwareInitialized) {
    setSlider(n);
    state.markHardwareInitialized();
  }
}

function fillSettingsDialog() {
  const s = state.heldSettings();
  if (!s) return;
  $('set-savedir').value = s.defaultSaveDir || '';
  $('set-connections').value = String(s.defaultConnections || state.recommendedThreads);
  $('set-concurrent').value = String(s.maxConcurrentTasks || DEFAULT_CONCURRENT);
  $('set-speed-limit').value = String(s.globalSpeedLimitBps || 0);
  for (const [id, key] of SWITCHES) {
    $(id).checked = key === 'browserIntercept' ? s[key] !== false : Boolean(s[key]);
  }
  $('set-theme').value = s.theme === 'white' ? 'white' : 'black';
  $('set-language').value = ['ko', 'en', 'ja'].includes(s.language) ? s.language : state.language;
}

function setComposerFolderPlaceholder(path) {
  $('adv-savedir').placeholder = path;
}

async function pickDefaultFolder() {
  try {
    const reply = await api.pickFolder($('set-savedir').value.trim(), true);
    const path = reply.data && reply.data.path;
    if (!path) return;
    $('set-savedir').value = path;
    setComposerFolderPlaceholder(path);
    state.noteSetting('defaultSaveDir', path);
    showToast(tFormat('settings.folderChanged', { path }));
  } catch {
    // No engine: nothing changes.
  }
}

async function resetDefaultFolder() {
  try {
    const reply = await api.defaultFolder();
    const path = reply.data && reply.data.path;
    if (!path) return;
    $('set-savedir').value = path;
    setComposerFolderPlaceholder(path);
    persistPartialSettings({ defaultSaveDir: path });
    showToast(tFormat('settings.folderReset', { path }));
  } catch {
    // No engine: nothing changes.
  }
}

function applyHardwareToFields() {
  const hw = state.snapshot && state.snapshot.hardware;
  if (!hw) return;
  $('set-connections').value = String(hw.recommendedConnections);
  $('set-concurrent').value = String(hw.recommendedConcurrent);
  showToast(`${hw.recommendedConnections} ${threadUnit()}`);
}

async function saveSettingsDialog() {
  const theme = $('set-theme').value === 'white' ? 'white' : 'black';
  const language = $('set-language').value || 'ko';
  const limit = parseInt($('set-speed-limit').value, 10) || 0;
  const folder = $('set-savedir').value.trim();
  chooseTheme(theme);
  chooseLanguage(language);
  $('quick-speed-limit').value = String(limit);
  if (folder) setComposerFolderPlaceholder(folder);

  const held = state.heldSettings() || {};
  const body = {
    ...held,
    defaultSaveDir: folder,
    defaultConnections: parseInt($('set-connections').value, 10) || state.recommendedThreads,
    maxConcurrentTasks: parseInt($('set-concurrent').value, 10) || DEFAULT_CONCURRENT,
    globalSpeedLimitBps: limit,
    theme,
    language,
  };
  for (const [id, key] of SWITCHES) body[key] = $(id).checked;

  let reply;
  try {
    reply = await api.saveSettings(body);
  } catch {
    return;
  }
  if (reply.ok && reply.data) state.replaceSettings(reply.data);
  closeDialog('modal-settings');
  showToast(tStr('settings.saved'));
}

async function quitApp() {
  try {
    await api.quit();
  } catch {
    // The window closes all the same.
  }
  window.close();
}

export function bindSettings() {
  $('btn-settings-modal').addEventListener('click', () => {
    fillSettingsDialog();
    openDialog('modal-settings');
  });
  $('btn-set-pick-folder').addEventListener('click', pickDefaultFolder);
  $('btn-set-open-folder').addEventListener('click', () => {
    api.openFolder($('set-savedir').value.trim()).catch(() => {});
  });
  $('btn-set-reset-folder').addEventListener('click', resetDefaultFolder);
  $('btn-set-apply-hw').addEventListener('click', applyHardwareToFields);
  $('set-theme').addEventListener('change', () => {
    chooseTheme($('set-theme').value);
    persistPartialSettings({});
  });
  $('set-language').addEventListener('change', () => {
    chooseLanguage($('set-language').value || 'ko');
    persistPartialSettings({});
  });
  $('btn-save-settings').addEventListener('click', saveSettingsDialog);
  $('btn-quit-app').addEventListener('click', quitApp);
}
