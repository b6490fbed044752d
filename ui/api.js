// The client side of every engine call. All requests go to the page's own origin.

// A reply that arrived: `ok` is the HTTP verdict, `data` the parsed JSON (null when the body
// was not JSON). A request that never reached the engine rejects.
async function call(method, path, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  let data = null;
  try {
    data = await res.json();
  } catch {
    data = null;
  }
  return { ok: res.ok, status: res.status, data };
}

const post = (path, body) => call('POST', path, body);

export const api = {
  taskAction: (id, action, deleteFiles = false) => post('/api/tasks/action', { id, action, deleteFiles }),
  createTask: (request) => post('/api/tasks', request),
  addBatch: (urls, maxConnections) => post('/api/tasks/batch', { urls, maxConnections }),
  probe: (url, headers) => post('/api/probe', { url, headers }),
  sniff: (url) => post('/api/sniff', { url }),
  saveSettings: (settings) => post('/api/settings', settings),
  pickFolder: (initialDir, saveAsDefault) => post('/api/dialog/folder', { initialDir, saveAsDefault }),
  openFolder: (path) => post('/api/folder/open', { path }),
  defaultFolder: () => call('GET', '/api/folder/default'),
  dismissClipboard: () => post('/api/clipboard/dismiss'),
  quit: () => post('/api/app/quit'),
  openExtensionFolder: () => post('/api/browser/open-extension-folder'),
  registerProtocol: () => post('/api/browser/register-protocol'),
  launchHover: (url) => post('/api/hover/launch', { url }),
  taskItem: (id) => call('GET', `/api/tasks/item?id=${encodeURIComponent(id)}`),
};

export const STREAM_PATH = '/api/stream';
// The page's own stream: a full message first, then only what changed.
export const CHANGES_STREAM_PATH = '/api/stream?view=changes';
