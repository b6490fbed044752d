// Looking up the page's texts. The texts themselves live in texts/, one module per language;
// Korean is the default and the fallback for every key.
import { translateEngineMessage } from './engine-messages.js';
import { state } from './state.js';
import { PAGE as EN } from './texts/en.js';
import { PAGE as JA } from './texts/ja.js';
import { PAGE as KO } from './texts/ko.js';

export const LANGUAGES = ['ko', 'en', 'ja'];

export const I18N = { ko: KO, en: EN, ja: JA };

export function normalizeLanguage(lang) {
  return lang === 'en' || lang === 'ja' ? lang : 'ko';
}

// The current language's text, else the Korean one, else the fallback, else the key.
export function tStr(key, fallback, lang = state.language) {
  const own = I18N[lang] && I18N[lang][key];
  if (own) return own;
  const korean = I18N.ko[key];
  if (korean) return korean;
  return fallback || key;
}

// A looked-up text with its "{name}" slots filled from `values`.
export function tFormat(key, values, lang = state.language) {
  return tStr(key, '', lang).replace(/\{(\w+)\}/g, (slot, name) => (name in values ? String(values[name]) : slot));
}

// An engine text (log line, error, refusal) in the page's language; unknown texts stay as sent.
export function engineText(text, lang = state.language) {
  return translateEngineMessage(text, lang);
}
