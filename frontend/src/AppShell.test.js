import { beforeEach, describe, expect, test, vi } from 'vitest';
import { fireEvent, render, waitFor } from '@testing-library/svelte';
import * as bridge from './test/fakeBridge.js';
import AppShell from './AppShell.svelte';

vi.mock('./lib/bridge.js', () => import('./test/fakeBridge.js'));

beforeEach(() => bridge.reset());

async function start({ admin = false, dev = false, platform = 'windows' } = {}) {
  bridge.answer('IsAdmin', admin);
  bridge.answer('IsDev', dev);
  bridge.answer('GetPlatform', platform);
  const view = render(AppShell);
  const q = (sel) => view.container.querySelector(sel);
  // Start-up answers are applied together; the platform word is the last sign of it.
  await waitFor(() => expect(bridge.callsOf('GetPlatform')).toHaveLength(1));
  await new Promise((r) => setTimeout(r, 0));
  return { ...view, q };
}

async function openDialog(q) {
  await fireEvent.click(q('.nav-admin-btn') ?? q('.float-admin-btn'));
  return q('.key-overlay input');
}

describe('top strip', () => {
  // [admin, dev, platform, strip, classes, window buttons]
  test.each([
    [true, false, 'macos', 'titlebar', ['mac'], false],
    [false, true, 'windows', 'titlebar', ['win'], true],
    [true, true, 'linux', 'titlebar', [], true],
    [false, false, 'windows', 'float-win', [], true],
    [false, false, 'linux', 'float-win', [], true],
    [false, false, 'macos', null, [], false],
  ])('admin=%s dev=%s on %s', async (admin, dev, platform, strip, classes, winButtons) => {
    const { q } = await start({ admin, dev, platform });
    expect(q('.titlebar') !== null).toBe(strip === 'titlebar');
    expect(q('.float-win') !== null).toBe(strip === 'float-win');
    if (strip === 'titlebar') {
      for (const c of ['mac', 'win']) expect(q('.titlebar').classList.contains(c)).toBe(classes.includes(c));
      expect(q('.launcher').classList.contains('with-bar')).toBe(true);
    }
    expect(q('.win-btn') !== null).toBe(winButtons);
  });

  test('floating buttons show until the platform is known, and stay if start-up fails', async () => {
    const platform = bridge.pending('GetPlatform');
    bridge.answer('IsAdmin', true);
    bridge.answer('IsDev', true);
    const { container } = render(AppShell);
    const q = (sel) => container.querySelector(sel);
    expect(q('.float-win')).not.toBeNull();
    expect(q('.titlebar')).toBeNull();
    await waitFor(() => expect(platform.count).toBe(1));
    platform.reject('bridge down');
    await new Promise((r) => setTimeout(r, 0));
    // One failed answer: none of the three is applied, not even IsAdmin's.
    expect(q('.titlebar')).toBeNull();
    expect(q('.float-win')).not.toBeNull();
  });

  test('admin button icon and tooltip follow the stored key', async () => {
    const dev = await start({ dev: true });
    expect(dev.q('.nav-admin-btn').title).toBe('Enter admin key');
    expect(dev.q('.nav-admin-btn i').className).toBe('fa-solid fa-lock');
    dev.unmount();
    bridge.reset();
    const admin = await start({ admin: true });
    expect(admin.q('.nav-admin-btn').title).toBe('Change admin key');
    expect(admin.q('.nav-admin-btn i').className).toBe('fa-solid fa-shield-halved');
  });

  test('window buttons call their operations in order', async () => {
    const { q } = await start();
    await fireEvent.click(q('.win-min'));
    await fireEvent.click(q('.win-max'));
    await fireEvent.click(q('.win-close'));
    expect(bridge.callNames().filter((n) => n.startsWith('Window'))).toEqual([
      'WindowMinimise',
      'WindowToggleMaximise',
      'WindowClose',
    ]);
  });
});

describe('views', () => {
  test('Admin tab without a key marks the tab but keeps the play view', async () => {
    const { q, getByText } = await start({ dev: true });
    await fireEvent.click(getByText('Admin'));
    expect(getByText('Admin').classList.contains('active')).toBe(true);
    expect(getByText('Launcher').classList.contains('active')).toBe(false);
    expect(q('.launcher')).not.toBeNull();
    expect(q('.admin-view')).toBeNull();
  });

  test('tabs switch between the views when a key is held', async () => {
    const { q, getByText } = await start({ admin: true });
    expect(q('.launcher')).not.toBeNull();
    await fireEvent.click(getByText('Admin'));
    expect(q('.admin-view')).not.toBeNull();
    expect(q('.launcher')).toBeNull();
    await fireEvent.click(getByText('Launcher'));
    expect(q('.launcher')).not.toBeNull();
    expect(q('.admin-view')).toBeNull();
  });
});

describe('admin key dialog', () => {
  test('a blank key is refused without a call', async () => {
    const { q, getByText } = await start();
    const input = await openDialog(q);
    await fireEvent.input(input, { target: { value: '   ' } });
    await fireEvent.click(getByText('Unlock'));
    expect(q('.key-error').textContent).toBe('Enter a key');
    expect(input.classList.contains('input-error')).toBe(true);
    expect(bridge.callsOf('SetAdminKey')).toEqual([]);
  });

  test('a rejected key keeps the dialog open until the next keystroke clears the error', async () => {
    bridge.answer('SetAdminKey', false);
    const { q } = await start();
    const input = await openDialog(q);
    await fireEvent.input(input, { target: { value: '  wrong key ' } });
    await fireEvent.keyDown(input, { key: 'Enter' });
    await waitFor(() => expect(q('.key-error')?.textContent).toBe('Invalid key'));
    // sent exactly as typed, spaces included
    expect(bridge.callsOf('SetAdminKey')).toEqual([['  wrong key ']]);
    expect(q('.key-overlay')).not.toBeNull();
    expect(input.value).toBe('  wrong key ');
    expect(input.classList.contains('input-error')).toBe(true);
    await fireEvent.input(input, { target: { value: '  wrong key x' } });
    expect(q('.key-error')).toBeNull();
    expect(input.classList.contains('input-error')).toBe(false);
  });

  test('an accepted key shows the bar with Admin active and the admin view', async () => {
    bridge.answer('SetAdminKey', (key) => key === 'good');
    const { q, getByText } = await start({ platform: 'linux' });
    expect(q('.titlebar')).toBeNull();
    const input = await openDialog(q);
    await fireEvent.input(input, { target: { value: 'good' } });
    await fireEvent.click(getByText('Unlock'));
    await waitFor(() => expect(q('.key-overlay')).toBeNull());
    expect(q('.titlebar')).not.toBeNull();
    expect(getByText('Admin').classList.contains('active')).toBe(true);
    expect(q('.admin-view')).not.toBeNull();
    expect(q('.nav-admin-btn').title).toBe('Change admin key');
  });

  test('only Enter submits; Escape leaves the dialog open', async () => {
    bridge.answer('SetAdminKey', false);
    const { q } = await start();
    const input = await openDialog(q);
    await fireEvent.input(input, { target: { value: 'k' } });
    await fireEvent.keyDown(input, { key: 'Escape' });
    await fireEvent.keyDown(input, { key: 'a' });
    expect(q('.key-overlay')).not.toBeNull();
    expect(bridge.callsOf('SetAdminKey')).toEqual([]);
  });

  test('Cancel closes; reopening starts empty', async () => {
    const { q, getByText } = await start();
    let input = await openDialog(q);
    await fireEvent.input(input, { target: { value: ' ' } });
    await fireEvent.click(getByText('Unlock'));
    await fireEvent.click(getByText('Cancel'));
    expect(q('.key-overlay')).toBeNull();
    input = await openDialog(q);
    expect(input.value).toBe('');
    expect(q('.key-error')).toBeNull();
  });

  test('a click on the overlay closes the dialog, a click inside the box does not', async () => {
    const { q } = await start();
    await openDialog(q);
    const box = q('.key-dialog');
    await fireEvent.pointerDown(box);
    await fireEvent.click(box);
    expect(q('.key-overlay')).not.toBeNull();
    // pressed inside the box, released over the overlay: still open
    await fireEvent.pointerDown(q('.key-dialog input'));
    await fireEvent.click(q('.key-overlay'));
    expect(q('.key-overlay')).not.toBeNull();
    await fireEvent.pointerDown(q('.key-overlay'));
    await fireEvent.click(q('.key-overlay'));
    expect(q('.key-overlay')).toBeNull();
  });

  test('a failed SetAdminKey call changes nothing', async () => {
    bridge.fail('SetAdminKey', 'bridge down');
    const { q, getByText } = await start();
    const input = await openDialog(q);
    await fireEvent.input(input, { target: { value: 'k' } });
    await fireEvent.click(getByText('Unlock'));
    await new Promise((r) => setTimeout(r, 0));
    expect(q('.key-overlay')).not.toBeNull();
    expect(q('.key-error')).toBeNull();
  });
});
