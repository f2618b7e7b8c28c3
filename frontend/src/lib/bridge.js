// Minimal browser-mode bridge: calls over POST, events over server-sent events.
const token = new URLSearchParams(location.search).get('token') ?? '';
const listeners = new Map();
let source = null;

export async function call(name, ...args) {
  const res = await fetch(`/bridge/call/${encodeURIComponent(name)}?token=${encodeURIComponent(token)}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const body = await res.json().catch(() => ({ error: `HTTP ${res.status}` }));
  if ('error' in body) throw body.error;
  return body.result;
}

function ensureSource() {
  if (source || typeof EventSource === 'undefined') return;
  source = new EventSource(`/bridge/events?token=${encodeURIComponent(token)}`);
}

export function on(name, fn) {
  ensureSource();
  if (!listeners.has(name)) {
    listeners.set(name, []);
    source?.addEventListener(name, (ev) => {
      const args = JSON.parse(ev.data || '[]');
      for (const f of [...(listeners.get(name) ?? [])]) f(...args);
    });
  }
  listeners.get(name).unshift(fn);
}

export function off(name) {
  listeners.get(name)?.splice(0);
}
