// The live stream's connection. The page asks for the change stream; an engine without one
// answers it with its plain snapshot stream (read the same way, each message whole) or with an
// error page, and then the page takes the plain stream. Any failure closes the connection and
// a new one starts 1.5 s later, always with a full message; an engine that sends nothing, not
// even a heartbeat, for a few seconds counts as lost.
import { CHANGES_STREAM_PATH, STREAM_PATH } from './api.js';

const RECONNECT_DELAY_MS = 1500;
// The change stream sends a heartbeat at least once a second.
const SILENCE_LOST_MS = 3500;
// A connection that stays silent this long is replaced: a fresh one starts with a full message.
const SILENCE_RESTART_MS = 15000;
const WATCH_INTERVAL_MS = 500;
// How long the check of what the change stream's address answers may take.
const CHECK_TIMEOUT_MS = 4000;

const isEventStream = (res) => (res.headers.get('Content-Type') || '').toLowerCase().startsWith('text/event-stream');

// `on` supplies: message(data) → false when the data could not be applied (the stream is then
// out of step and starts again), lost() when the engine is away or silent, heard() on every message.
export function createLiveStream(on) {
  let source = null;
  let path = CHANGES_STREAM_PATH;
  let heardOnThis = false;
  let lastHeard = Date.now();
  let retry = null;
  let watch = null;
  let stopped = false;

  function closeSource() {
    if (!source) return;
    source.onmessage = null;
    source.onerror = null;
    source.close();
    source = null;
  }

  function later(delay = RECONNECT_DELAY_MS) {
    if (stopped || retry) return;
    retry = setTimeout(() => {
      retry = null;
      open();
    }, delay);
  }

  function received(ev) {
    lastHeard = Date.now();
    heardOnThis = true;
    on.heard();
    let data;
    try {
      data = JSON.parse(ev.data);
    } catch {
      return;
    }
    if (on.message(data) === false) {
      closeSource();
      later(0);
    }
  }

  // The change stream failed before its first message: an engine without it answers with
  // something that is no event stream, and then the plain stream serves at once.
  async function checkChangeStream() {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), CHECK_TIMEOUT_MS);
    let plain = false;
    try {
      const res = await fetch(CHANGES_STREAM_PATH, { signal: abort.signal, headers: { Accept: 'text/event-stream' } });
      plain = !isEventStream(res);
    } catch {
      plain = false;
    } finally {
      clearTimeout(timer);
      abort.abort();
    }
    if (stopped) return;
    if (plain) {
      path = STREAM_PATH;
      open();
      return;
    }
    on.lost();
    later();
  }

  function failed() {
    const wasChanges = path === CHANGES_STREAM_PATH;
    const silentFailure = !heardOnThis;
    closeSource();
    // Each new connection tries the change stream again: the engine may have been replaced.
    path = CHANGES_STREAM_PATH;
    if (wasChanges && silentFailure) {
      checkChangeStream();
      return;
    }
    on.lost();
    later();
  }

  function open() {
    if (stopped) return;
    closeSource();
    heardOnThis = false;
    lastHeard = Date.now();
    source = new EventSource(path);
    source.onmessage = received;
    source.onerror = failed;
  }

  function checkSilence() {
    if (!source) return;
    const silent = Date.now() - lastHeard;
    if (silent >= SILENCE_RESTART_MS) {
      closeSource();
      on.lost();
      later(0);
    } else if (silent >= SILENCE_LOST_MS) {
      on.lost();
    }
  }

  return {
    start() {
      stopped = false;
      if (!watch) watch = setInterval(checkSilence, WATCH_INTERVAL_MS);
      open();
    },
    // The page stops listening (tests that give it their own messages).
    stop() {
      stopped = true;
      closeSource();
      clearTimeout(retry);
      retry = null;
      clearInterval(watch);
      watch = null;
    },
  };
}
