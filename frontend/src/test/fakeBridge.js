// Stand-in for lib/bridge.js in unit tests: the test decides what each call
// answers, sees every call made, and pushes events in as the service would.
// Test files install it with
//   vi.mock('../lib/bridge.js', () => import('../test/fakeBridge.js'));
let answers = new Map();
let calls = [];
let subscribers = new Map();

// answer(name, value) — every call of that name resolves with value; a
// function is called with the arguments and may return a value, a promise, or
// throw (the text thrown becomes the rejection, as the real bridge does).
export function answer(name, value) {
  answers.set(name, value);
}

// pending(name) — the next calls of name stay open until the test settles them.
export function pending(name) {
  const open = [];
  answers.set(name, () => new Promise((resolve, reject) => open.push({ resolve, reject })));
  return {
    resolve: (value) => open.shift().resolve(value),
    reject: (text) => open.shift().reject(text),
    get count() {
      return open.length;
    },
  };
}

export function fail(name, text) {
  answers.set(name, () => {
    throw text;
  });
}

export function callsOf(name) {
  return calls.filter((c) => c.name === name).map((c) => c.args);
}

export function callNames() {
  return calls.map((c) => c.name);
}

export function subscriberCount(name) {
  return subscribers.get(name)?.length ?? 0;
}

export function emit(name, ...args) {
  for (const fn of [...(subscribers.get(name) ?? [])]) fn(...args);
}

export function reset() {
  answers = new Map();
  calls = [];
  subscribers = new Map();
}

export async function call(name, ...args) {
  calls.push({ name, args });
  if (!answers.has(name)) return null;
  const value = answers.get(name);
  return typeof value === 'function' ? value(...args) : value;
}

export function on(name, fn) {
  if (!subscribers.has(name)) subscribers.set(name, []);
  const entry = (...args) => fn(...args);
  subscribers.get(name).unshift(entry);
  return () => {
    const list = subscribers.get(name) ?? [];
    const at = list.indexOf(entry);
    if (at >= 0) list.splice(at, 1);
  };
}

export function off(name) {
  subscribers.delete(name);
}
