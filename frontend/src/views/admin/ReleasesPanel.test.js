import { beforeEach, describe, expect, test, vi } from 'vitest';
import { fireEvent, render, waitFor } from '@testing-library/svelte';
import * as bridge from '../../test/fakeBridge.js';
import ReleasesPanel from './ReleasesPanel.svelte';
import { releaseAction, uploadedText } from './releases.js';

vi.mock('../../lib/bridge.js', () => import('../../test/fakeBridge.js'));

const settle = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => bridge.reset());

// The server as the admin view sees it: builds held for macos, channels that
// point at them, and moves that re-point a channel (refused when a promotion
// starts from a channel the build is not on).
function releasesService({ signs = false } = {}) {
  const builds = [
    { version: '1.2', size: 3 * 1048576, uploaded_at: '2026-01-05T14:03:00Z', signed: signs },
    { version: '1.1', size: 2 * 1048576, uploaded_at: '2026-01-04T09:00:00Z', signed: signs },
    { version: '1.0', size: 1048576, uploaded_at: '2026-01-01T08:30:00Z', signed: false },
  ];
  const on = { live: '1.1', beta: '1.2' };
  bridge.answer('GetChannels', { current: 'live', channels: ['live', 'beta'], hasCode: false });
  bridge.answer('GetReleases', (platform, channel) => ({
    platform,
    channel,
    signsReleases: signs,
    builds:
      platform === 'macos'
        ? builds.map((b) => ({
            ...b,
            current: on[channel] === b.version,
            channels: Object.keys(on).filter((c) => on[c] === b.version),
          }))
        : [],
  }));
  bridge.answer('MoveRelease', (platform, version, channel, from) => {
    if (from && on[from] !== version) throw `${version} is not on ${from}`;
    const previous = on[channel] ?? '';
    on[channel] = version;
    return { channel, platform, version, previous };
  });
  return on;
}

async function create() {
  const view = render(ReleasesPanel, { props: { platforms: ['windows', 'macos'] } });
  await waitFor(() => expect(bridge.callsOf('GetReleases')).toHaveLength(1));
  await settle();
  const q = (sel) => view.container.querySelector(sel);
  const rows = () =>
    [...view.container.querySelectorAll('.release')].map((r) =>
      [...r.querySelectorAll('td')].map((td) => td.textContent.replace(/\s+/g, ' ').trim()),
    );
  const pick = async (sel, value) => {
    await fireEvent.change(q(sel), { target: { value } });
    await settle();
  };
  return { ...view, q, rows, pick };
}

describe('listing', () => {
  test('per platform and channel: version, size, date, signed, channels, and what can be done', async () => {
    releasesService();
    const v = await create();
    expect(bridge.callsOf('GetReleases')).toEqual([['windows', 'live']]);
    expect(v.q('.releases-empty').textContent).toBe('No builds are held for windows.');

    await v.pick('.releases-platform', 'macos');
    expect(bridge.callsOf('GetReleases').at(-1)).toEqual(['macos', 'live']);
    expect(v.rows()).toEqual([
      ['1.2', '3.0 MB', '2026-01-05 14:03', 'Unsigned', 'beta', 'Roll back live to this'],
      ['1.1', '2.0 MB', '2026-01-04 09:00', 'Unsigned', 'live', 'on live'],
      ['1.0', '1.0 MB', '2026-01-01 08:30', 'Unsigned', '', 'Roll back live to this'],
    ]);

    await v.pick('.releases-channel', 'beta');
    await v.pick('.releases-target', 'live');
    expect(bridge.callsOf('GetReleases').at(-1)).toEqual(['macos', 'beta']);
    expect(v.rows().map((r) => r[5])).toEqual(['Promote to live', 'Roll back beta to this', 'Roll back beta to this']);
  });

  test("the server's refusal is shown", async () => {
    bridge.fail('GetReleases', 'failed to list the builds: the admin key was not accepted');
    const v = await create();
    expect(v.q('.releases-error').textContent).toBe('failed to list the builds: the admin key was not accepted');
  });
});

describe('moves on an unsigned deployment', () => {
  test('promote from beta to live, then roll live back; each move lists again', async () => {
    const on = releasesService();
    const v = await create();
    await v.pick('.releases-platform', 'macos');
    await v.pick('.releases-channel', 'beta');
    await v.pick('.releases-target', 'live');

    await fireEvent.click(v.q('.release-promote'));
    await settle();
    expect(bridge.callsOf('MoveRelease')).toEqual([['macos', '1.2', 'live', 'beta']]);
    expect(on.live).toBe('1.2');
    expect(v.q('.releases-done').textContent).toBe('live now points at 1.2 (was 1.1)');
    expect(v.rows()[0][4]).toBe('live, beta');

    await v.pick('.releases-channel', 'live');
    const rollback = [...v.container.querySelectorAll('.release')].find((r) => r.textContent.includes('1.0'));
    await fireEvent.click(rollback.querySelector('.release-rollback'));
    await settle();
    expect(bridge.callsOf('MoveRelease').at(-1)).toEqual(['macos', '1.0', 'live', '']);
    expect(on.live).toBe('1.0');
    expect(v.q('.releases-done').textContent).toBe('live now points at 1.0 (was 1.2)');
  });

  test('a refused move says why and changes nothing shown', async () => {
    releasesService();
    bridge.fail('MoveRelease', '1.2 is not on beta');
    const v = await create();
    await v.pick('.releases-platform', 'macos');
    await v.pick('.releases-channel', 'beta');
    await v.pick('.releases-target', 'live');
    await fireEvent.click(v.q('.release-promote'));
    await settle();
    expect(v.q('.releases-error').textContent).toBe('1.2 is not on beta');
    expect(v.q('.releases-done')).toBeNull();
  });
});

test('a signed deployment shows the command for each move instead of a button', async () => {
  releasesService({ signs: true });
  const v = await create();
  await v.pick('.releases-platform', 'macos');
  await v.pick('.releases-channel', 'beta');
  await v.pick('.releases-target', 'live');
  expect(v.q('.release-promote, .release-rollback')).toBeNull();
  expect([...v.container.querySelectorAll('.release-command')].map((c) => c.textContent)).toEqual([
    'tarvine-publish promote --platform macos --version 1.2 --from beta --to live',
    'tarvine-publish rollback --platform macos --channel beta --to 1.1',
    'tarvine-publish rollback --platform macos --channel beta --to 1.0',
  ]);
  expect(v.rows()[0][3]).toBe('Signed');
  expect(bridge.callsOf('MoveRelease')).toEqual([]);
});

describe('releaseAction', () => {
  const where = { platform: 'macos', channel: 'live', target: '' };
  test.each([
    ['the current build without a target: nothing', { version: '1', current: true }, where, null],
    ['the current build promoted to itself: nothing', { version: '1', current: true }, { ...where, target: 'live' }, null],
    ['another build: a rollback', { version: '0.9', current: false }, where, ['rollback', 'live', '']],
    ['the current build with a target: a promotion', { version: '1', current: true }, { ...where, target: 'beta' }, ['promote', 'beta', 'live']],
  ])('%s', (_, build, at, expected) => {
    const action = releaseAction(build, at);
    expect(action && [action.kind, action.channel, action.from]).toEqual(expected);
  });
  test('dates', () => {
    expect(uploadedText('2026-01-05T14:03:59Z')).toBe('2026-01-05 14:03');
    expect(uploadedText('yesterday')).toBe('yesterday');
    expect(uploadedText(undefined)).toBe('');
  });
});
