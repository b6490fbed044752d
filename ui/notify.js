// Beyond the page: the overall progress in the window's title, and a desktop notification when a
// download finishes while the user looks elsewhere.
import { $, setTextIfChanged, swapClass, toggleClass } from './dom.js';
import { ACTIVE_STATUSES } from './filter.js';
import { tStr } from './i18n.js';

const BASE_TITLE = 'Zephyn';

// The whole percentage of the bytes of the running downloads whose size is known, or null when
// none runs or no running one has a known size.
export function overallProgress(tasks) {
  let done = 0;
  let total = 0;
  for (const t of tasks) {
    if (!ACTIVE_STATUSES.has(t.status) || !(t.totalSize > 0)) continue;
    total += t.totalSize;
    done += Math.min(t.totalSize, Math.max(0, t.downloaded || 0));
  }
  // Floor: the title never claims 100 % before the last byte.
  return total > 0 ? Math.floor((done / total) * 100) : null;
}

export function titleFor(tasks) {
  const progress = overallProgress(tasks);
  return progress === null ? BASE_TITLE : `${progress}% · ${BASE_TITLE}`;
}

export function renderTitle(tasks) {
  const title = titleFor(tasks);
  if (document.title !== title) document.title = title;
}

const supported = () => typeof window.Notification === 'function';

export function notifyCompletion(task) {
  if (!supported() || window.Notification.permission !== 'granted' || document.hasFocus()) return;
  try {
    const note = new window.Notification(tStr('notify.title'), { body: task.fileName || '', tag: task.id, icon: '/favicon.ico' });
    note.onclick = () => {
      window.focus();
      note.close();
    };
  } catch {
    // Some browsers allow notifications only from a service worker; the chime and toast remain.
  }
}

const STATUS_STYLES = ['badge-green', 'badge-red', 'badge-muted'];

export function renderNotificationStatus() {
  const status = $('notify-status');
  const button = $('btn-allow-notifications');
  if (!status || !button) return;
  const permission = supported() ? window.Notification.permission : 'unsupported';
  const key = { granted: 'notify.granted', denied: 'notify.denied', unsupported: 'notify.unsupported' }[permission] || 'notify.default';
  setTextIfChanged(status, tStr(key));
  swapClass(status, STATUS_STYLES, permission === 'granted' ? 'badge-green' : permission === 'denied' ? 'badge-red' : 'badge-muted');
  // Only an undecided permission can be asked for; the browser remembers the user's answer.
  toggleClass(button, 'hidden', permission !== 'default');
}

export function bindNotifications() {
  $('btn-allow-notifications').addEventListener('click', async () => {
    if (!supported()) return;
    try {
      await window.Notification.requestPermission();
    } catch {
      // An old callback-only API or a refusal: the status shows what the browser decided.
    }
    renderNotificationStatus();
  });
  renderNotificationStatus();
}
