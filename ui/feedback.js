// Toasts and the completion chime.
import { $, el } from './dom.js';
import { state } from './state.js';

const TOAST_LIFETIME_MS = 2600;
const TOAST_FADE_MS = 200;
// More would climb over the buttons of the list; the oldest gives way to a new one.
export const MAX_TOASTS = 3;

export function showToast(text) {
  const container = $('toast-container');
  if (!container) return;
  const toast = el('div', 'toast', text);
  while (container.children.length >= MAX_TOASTS) container.firstElementChild.remove();
  container.appendChild(toast);
  setTimeout(() => {
    toast.classList.add('leaving');
    setTimeout(() => toast.remove(), TOAST_FADE_MS);
  }, TOAST_LIFETIME_MS);
}

const CHIME_TONES_HZ = [523.25, 659.25, 783.99, 1046.5];

export function playCompletionChime() {
  const settings = state.heldSettings();
  if (settings && settings.soundEffects === false) return;
  try {
    const Ctx = window.AudioContext || window.webkitAudioContext;
    if (!Ctx) return;
    const ctx = new Ctx();
    const now = ctx.currentTime;
    CHIME_TONES_HZ.forEach((freq, i) => {
      const start = now + i * 0.065;
      const osc = ctx.createOscillator();
      const gain = ctx.createGain();
      osc.type = 'sine';
      osc.frequency.value = freq;
      gain.gain.setValueAtTime(0.001, start);
      gain.gain.exponentialRampToValueAtTime(0.06, start + 0.03);
      gain.gain.exponentialRampToValueAtTime(0.0001, start + 0.6);
      osc.connect(gain).connect(ctx.destination);
      osc.start(start);
      osc.stop(start + 0.65);
    });
    // Lets the browser release the context once the last tone has ended.
    setTimeout(() => ctx.close().catch(() => {}), 1200);
  } catch {
    // Sound is a courtesy; a browser without audio still gets the toast.
  }
}
