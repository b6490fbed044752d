// The two display preferences: theme and language, applied to the page and saved to the engine.
import { api } from './api.js';
import { $ } from './dom.js';
import { normalizeLanguage, tStr } from './i18n.js';
import { updateSliderRecTag } from './composer.js';
import { LANG_KEY, state, THEME_KEY, writeStorage } from './state.js';

function setSelectIfDiffers(node, value) {
  if (node && node.value !== value) node.value = value;
}

// Applying a preference hands it to the state; the page paints it when the state announces it
// (paintTheme, paintLanguage).
export function applyThemeToDOM(theme) {
  state.setTheme(theme === 'white' ? 'white' : 'black');
}

export function applyLanguageToDOM(lang) {
  state.setLanguage(normalizeLanguage(lang));
}

export function paintTheme() {
  const theme = state.theme;
  const root = document.documentElement;
  if (root.getAttribute('data-theme') !== theme) root.setAttribute('data-theme', theme);
  writeStorage(THEME_KEY, theme);
  setSelectIfDiffers($('set-theme'), theme);
}

// The cards and everything else drawn from the snapshot follow in app.js.
export function paintLanguage() {
  const language = state.language;
  document.documentElement.lang = language;
  writeStorage(LANG_KEY, language);
  setSelectIfDiffers($('header-lang-select'), language);
  setSelectIfDiffers($('set-language'), language);
  for (const node of document.querySelectorAll('[data-i18n]')) {
    const text = tStr(node.getAttribute('data-i18n'), '');
    if (text && node.textContent !== text) node.textContent = text;
  }
  for (const node of document.querySelectorAll('[data-i18n-placeholder]')) {
    const text = tStr(node.getAttribute('data-i18n-placeholder'), '');
    if (text && node.placeholder !== text) node.placeholder = text;
  }
  // Icon buttons and fields without a visible label are named in the page's language; the fixed
  // Korean tooltips stay.
  for (const node of document.querySelectorAll('[data-i18n-aria]')) {
    const text = tStr(node.getAttribute('data-i18n-aria'), '');
    if (text && node.getAttribute('aria-label') !== text) node.setAttribute('aria-label', text);
  }
  // Toolbar buttons lose their labels in narrow windows; the tooltip keeps the name.
  for (const label of document.querySelectorAll('.tb-btn .tb-label')) label.parentElement.title = label.textContent;
  updateSliderRecTag();
}

export function chooseTheme(theme) {
  state.noteSetting('theme', theme === 'white' ? 'white' : 'black');
  applyThemeToDOM(theme);
}

export function chooseLanguage(lang) {
  state.noteSetting('language', normalizeLanguage(lang));
  applyLanguageToDOM(lang);
}

// Saves part of the settings: the held record, then the page's theme and language, then the
// given values. The engine's reply is what it kept. Saves go one after another, each body taken
// when it is sent, so two quick choices cannot reach the engine in the wrong order; while one is
// on its way, snapshots the engine took before it carry the former theme and language, and the
// page does not switch back to them.
let saving = Promise.resolve();
let savesPending = 0;

export const settingsSavePending = () => savesPending > 0;

async function sendSettings(partial) {
  const held = state.heldSettings() || {};
  const body = { ...held, theme: state.theme, language: state.language, ...partial };
  try {
    const reply = await api.saveSettings(body);
    if (reply.ok && reply.data) state.replaceSettings(reply.data);
  } catch {
    // The next snapshot carries the engine's unchanged values and the page returns to them.
  } finally {
    savesPending--;
  }
}

export function persistPartialSettings(partial) {
  savesPending++;
  saving = saving.then(() => sendSettings(partial));
  return saving;
}
