import { beforeEach, describe, expect, test, vi } from 'vitest';
import * as bridge from '../test/fakeBridge.js';
import { events, listen, op } from './api.js';

vi.mock('./bridge.js', () => import('../test/fakeBridge.js'));

beforeEach(() => bridge.reset());

describe('operations', () => {
  test('each wrapper calls the operation it is named after, with its arguments', async () => {
    for (const [name, fn] of Object.entries(op)) {
      await fn('a', 'b', 'c');
      expect(bridge.callNames().at(-1), name).toBe(name);
    }
    expect(bridge.callsOf('UploadBuild')).toEqual([['a', 'b', 'c']]);
    expect(bridge.callsOf('SetInstallPath')).toEqual([['a']]);
    expect(bridge.callsOf('GetInstallInfo')).toEqual([[]]);
    expect(bridge.callsOf('SetChannel')).toEqual([['a', 'b']]);
    expect(bridge.callsOf('GetReleases')).toEqual([['a', 'b']]);
  });
});

describe('listen', () => {
  test('subscribes each handler to its event and drops exactly these subscriptions', () => {
    const seen = [];
    bridge.on('download:progress', () => seen.push('someone else'));
    const drop = listen({
      downloadProgress: (p) => seen.push(['progress', p]),
      gameExited: () => seen.push('exited'),
    });
    bridge.emit('download:progress', 5);
    bridge.emit('game:exited');
    drop();
    bridge.emit('download:progress', 6);
    bridge.emit('game:exited');
    expect(seen).toEqual([['progress', 5], 'someone else', 'exited', 'someone else']);
  });

  test('a key that names no event throws and subscribes nothing', () => {
    expect(() => listen({ downloadProgress: () => {}, downloadProgres: () => {} })).toThrow('no event "downloadProgres"');
    for (const name of Object.values(events)) expect(bridge.subscriberCount(name), name).toBe(0);
  });
});
