// The page's side of the bridge to the launcher service. The same module works
// in the launcher window (WebKit script message handler "tarvine") and in
// browser mode (HTTP calls and a server-sent event stream, authorised by the
// token in the page's address).
//
//   call(name, ...args)  -> Promise of the operation's result; rejected with the error text
//   on(name, fn)         subscribe to an event; the latest subscriber is called first.
//                        Returns the function that removes this subscription alone.
//   off(name)            remove every subscriber of that event (kept for older callers;
//                        it also drops subscriptions that belong to someone else)

const subscribers = new Map();
let events = null;

function nativeHandler() {
  return globalThis.window?.webkit?.messageHandlers?.tarvine ?? null;
}

function pageToken() {
  return new URLSearchParams(globalThis.location?.search ?? '').get('token') ?? '';
}

// Both transports answer {"result": ...} or {"error": "..."}.
function settle(answer) {
  if (answer && typeof answer === 'object' && 'error' in answer) throw String(answer.error);
  return answer?.result ?? null;
}

async function callNative(handler, name, args) {
  let text;
  try {
    text = await handler.postMessage(JSON.stringify({ call: name, args }));
  } catch (error) {
    throw String(error?.message ?? error);
  }
  return settle(JSON.parse(text));
}

async function callHttp(name, args) {
  let response;
  try {
    response = await fetch(`/bridge/call/${encodeURIComponent(name)}?token=${encodeURIComponent(pageToken())}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    });
  } catch (error) {
    throw `cannot reach the launcher: ${error?.message ?? error}`;
  }
  if (!response.ok) throw `the launcher refused the call (HTTP ${response.status})`;
  return settle(await response.json());
}

export function call(name, ...args) {
  const handler = nativeHandler();
  return handler ? callNative(handler, name, args) : callHttp(name, args);
}

function dispatch(name, args) {
  // A copy: a subscriber may subscribe or unsubscribe while it runs.
  for (const fn of [...(subscribers.get(name) ?? [])]) {
    try {
      fn(...args);
    } catch (error) {
      console.error(`subscriber of "${name}" failed:`, error);
    }
  }
}

// The window's shell evaluates this for every event.
if (globalThis.window) globalThis.window.__tarvineDispatch = dispatch;

function listenOverHttp(name) {
  if (nativeHandler() || typeof EventSource === 'undefined') return;
  if (!events) events = new EventSource(`/bridge/events?token=${encodeURIComponent(pageToken())}`);
  events.addEventListener(name, (event) => {
    let args;
    try {
      args = JSON.parse(event.data);
    } catch {
      return;
    }
    dispatch(name, Array.isArray(args) ? args : []);
  });
}

export function on(name, fn) {
  if (!subscribers.has(name)) {
    subscribers.set(name, []);
    listenOverHttp(name);
  }
  // An entry of its own, so that the same function subscribed twice is
  // removed once per unsubscribe and never takes another's place.
  const entry = (...args) => fn(...args);
  subscribers.get(name).unshift(entry);
  return () => {
    const list = subscribers.get(name);
    const at = list.indexOf(entry);
    if (at >= 0) list.splice(at, 1);
  };
}

export function off(name) {
  subscribers.get(name)?.splice(0);
}
