// The page's bridge in the window's transport: WebKit's message handler
// stands in as the shell, answering the way the native side does.
import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { call, off, on } from './bridge.js';

let sent;

beforeEach(() => {
  sent = [];
  window.webkit = {
    messageHandlers: {
      tarvine: {
        postMessage(text) {
          const message = JSON.parse(text);
          sent.push(message);
          if (message.call === 'Fail') return Promise.resolve(JSON.stringify({ error: 'it failed: badly' }));
          if (message.call === 'Gone') return Promise.reject(new Error('page is closing'));
          if (message.call === 'Nothing') return Promise.resolve(JSON.stringify({ result: null }));
          if (message.call === 'False') return Promise.resolve(JSON.stringify({ result: false }));
          return Promise.resolve(JSON.stringify({ result: { echoed: message.args } }));
        },
      },
    },
  };
});

afterEach(() => {
  delete window.webkit;
  for (const name of ['a', 'b']) off(name);
});

describe('calls', () => {
  test('send the name and the arguments, and resolve with the result', async () => {
    await expect(call('Echo', 'x', 2, true)).resolves.toEqual({ echoed: ['x', 2, true] });
    expect(sent).toEqual([{ call: 'Echo', args: ['x', 2, true] }]);
    await expect(call('Nothing')).resolves.toBeNull();
    await expect(call('False')).resolves.toBe(false);
  });

  test('reject with the error text as a plain string', async () => {
    await expect(call('Fail')).rejects.toBe('it failed: badly');
    await expect(call('Gone')).rejects.toBe('page is closing');
  });
});

describe('events', () => {
  test('reach subscribers latest first, arguments spread', () => {
    const seen = [];
    on('a', (...args) => seen.push(['first', ...args]));
    on('a', (...args) => seen.push(['second', ...args]));
    on('b', () => seen.push(['other']));
    window.__tarvineDispatch('a', [{ percent: 5 }, 'x']);
    window.__tarvineDispatch('a', []);
    expect(seen).toEqual([
      ['second', { percent: 5 }, 'x'],
      ['first', { percent: 5 }, 'x'],
      ['second'],
      ['first'],
    ]);
  });

  test('off removes every subscriber of that name only', () => {
    const seen = [];
    on('a', () => seen.push('a1'));
    on('a', () => seen.push('a2'));
    on('b', () => seen.push('b'));
    off('a');
    window.__tarvineDispatch('a', []);
    window.__tarvineDispatch('b', []);
    on('a', () => seen.push('a3'));
    window.__tarvineDispatch('a', []);
    expect(seen).toEqual(['b', 'a3']);
  });

  test('the unsubscribe that on() returns removes that subscriber only, once', () => {
    const seen = [];
    const twice = () => seen.push('twice');
    const dropFirst = on('a', () => seen.push('first'));
    on('a', () => seen.push('second'));
    on('a', twice);
    const dropTwice = on('a', twice);
    dropFirst();
    dropFirst();
    dropTwice();
    window.__tarvineDispatch('a', []);
    // the same function subscribed twice stays subscribed once
    expect(seen).toEqual(['twice', 'second']);
  });

  test('a subscriber may unsubscribe itself while the event is delivered', () => {
    const seen = [];
    on('a', () => seen.push('later'));
    const drop = on('a', () => {
      seen.push('once');
      drop();
    });
    window.__tarvineDispatch('a', []);
    window.__tarvineDispatch('a', []);
    expect(seen).toEqual(['once', 'later', 'later']);
  });

  test('a failing subscriber does not keep the others from the event', () => {
    const seen = [];
    const quiet = console.error;
    console.error = () => {};
    on('a', () => seen.push('still called'));
    on('a', () => {
      throw new Error('subscriber bug');
    });
    window.__tarvineDispatch('a', []);
    console.error = quiet;
    expect(seen).toEqual(['still called']);
  });
});
