import { beforeEach, describe, expect, test, vi } from 'vitest';
import { fireEvent, render, waitFor } from '@testing-library/svelte';
import * as bridge from '../test/fakeBridge.js';
import AdminView from './AdminView.svelte';

vi.mock('../lib/bridge.js', () => import('../test/fakeBridge.js'));

const settle = () => new Promise((r) => setTimeout(r, 0));
const iconOf = (el) => [...el.classList].filter((c) => !c.startsWith('svelte-')).join(' ');

beforeEach(() => bridge.reset());

async function create({ linked = '', linkedVersion = '' } = {}) {
  bridge.answer('GetVersionFilePath', linked);
  bridge.answer('ReadBuildVersion', linkedVersion);
  const view = render(AdminView);
  await waitFor(() => expect(bridge.subscriberCount('upload:progress')).toBe(1));
  const q = (sel) => view.container.querySelector(sel);
  const text = (sel) => q(sel)?.textContent.replace(/\s+/g, ' ').trim() ?? null;
  const version = () => q('#version-input');
  const platformButtons = () => [...view.container.querySelectorAll('.platform-option')];
  const platformButton = (label) => platformButtons().find((b) => b.textContent.trim() === label);
  return { ...view, q, text, version, platformButtons, platformButton };
}

async function ready(v, { file = '/builds/game.zip', version = '1.2' } = {}) {
  bridge.answer('SelectFile', file);
  bridge.answer('DetectVersionFromZip', '');
  await fireEvent.input(v.version(), { target: { value: version } });
  await fireEvent.click(v.getByText('Browse'));
  await settle();
}

describe('creation and version sources', () => {
  test('no linked file: link-slash icon, no refresh, no source line, no read', async () => {
    const v = await create();
    expect(bridge.callsOf('ReadBuildVersion')).toEqual([]);
    expect(iconOf(v.q('.version-link-btn i'))).toBe('fa-solid fa-link-slash');
    expect(v.q('.version-link-btn').title).toBe('Link Version.txt from Unity project');
    expect(v.q('.version-refresh')).toBeNull();
    expect(v.q('.version-source')).toBeNull();
    expect(v.platformButtons().map((b) => b.textContent.trim())).toEqual(['Windows', 'macOS', 'Linux', 'WebGL']);
    expect(v.platformButton('Windows').classList.contains('selected')).toBe(true);
    expect(v.q('.upload-btn').disabled).toBe(true);
  });

  test('a linked file fills the version and names its last three path components', async () => {
    const v = await create({ linked: '/Users/ann/Projects/Tarvine/Assets/Version.txt', linkedVersion: '1.4.0-7' });
    await waitFor(() => expect(v.version().value).toBe('1.4.0-7'));
    expect(v.text('.version-source')).toBe('from Tarvine/Assets/Version.txt');
    expect(iconOf(v.q('.version-link-btn i'))).toBe('fa-solid fa-link');
    expect(v.q('.version-link-btn').title).toBe('/Users/ann/Projects/Tarvine/Assets/Version.txt');
    expect(v.q('.version-refresh').title).toBe('Refresh from Version.txt');
  });

  test('a short linked path shows what there is', async () => {
    const v = await create({ linked: '/Version.txt' });
    expect(v.text('.version-source')).toBe('from Version.txt');
  });

  test('an empty linked file leaves the typed version on refresh', async () => {
    const v = await create({ linked: '/p/Version.txt', linkedVersion: '' });
    await fireEvent.input(v.version(), { target: { value: 'typed' } });
    await fireEvent.click(v.q('.version-refresh'));
    await settle();
    expect(bridge.callsOf('ReadBuildVersion')).toHaveLength(2);
    expect(v.version().value).toBe('typed');
    bridge.answer('ReadBuildVersion', '2.0');
    await fireEvent.click(v.q('.version-refresh'));
    await settle();
    expect(v.version().value).toBe('2.0');
  });

  test.each([
    ['GetVersionFilePath', () => bridge.fail('GetVersionFilePath', 'settings unreadable')],
    [
      'ReadBuildVersion',
      () => {
        bridge.answer('GetVersionFilePath', '/p/Version.txt');
        bridge.fail('ReadBuildVersion', 'settings unreadable');
      },
    ],
  ])('a failed %s at creation shows the banner and subscribes to nothing', async (_, arrange) => {
    arrange();
    const { container } = render(AdminView);
    await waitFor(() => expect(container.querySelector('.banner.error')).not.toBeNull());
    expect(container.querySelector('.banner.error').textContent.trim()).toBe('settings unreadable');
    expect(bridge.subscriberCount('upload:progress')).toBe(0);
    expect(bridge.subscriberCount('upload:complete')).toBe(0);
    expect(bridge.subscriberCount('upload:error')).toBe(0);
  });

  test('linking a file reads it; a cancelled dialog changes nothing', async () => {
    const v = await create();
    bridge.answer('SelectVersionFile', '');
    await fireEvent.click(v.q('.version-link-btn'));
    await settle();
    expect(bridge.callsOf('ReadBuildVersion')).toEqual([]);
    expect(v.q('.version-source')).toBeNull();

    bridge.answer('SelectVersionFile', '/a/b/c/d/Version.txt');
    bridge.answer('ReadBuildVersion', '3.1');
    await fireEvent.click(v.q('.version-link-btn'));
    await settle();
    expect(v.version().value).toBe('3.1');
    expect(v.text('.version-source')).toBe('from c/d/Version.txt');
  });

  test('Browse: the archive version replaces the typed one, none leaves it, cancel does nothing', async () => {
    const v = await create();
    await fireEvent.input(v.version(), { target: { value: 'typed' } });

    bridge.answer('SelectFile', '');
    await fireEvent.click(v.getByText('Browse'));
    await settle();
    expect(bridge.callsOf('DetectVersionFromZip')).toEqual([]);
    expect(v.q('#file-input').value).toBe('');

    bridge.answer('SelectFile', '/builds/plain.zip');
    bridge.answer('DetectVersionFromZip', '');
    await fireEvent.click(v.getByText('Browse'));
    await settle();
    expect(v.q('#file-input').value).toBe('/builds/plain.zip');
    expect(v.version().value).toBe('typed');

    bridge.answer('SelectFile', '/builds/tagged.zip');
    bridge.answer('DetectVersionFromZip', '5.0-rc1');
    await fireEvent.click(v.getByText('Browse'));
    await settle();
    expect(bridge.callsOf('DetectVersionFromZip')).toEqual([['/builds/plain.zip'], ['/builds/tagged.zip']]);
    expect(v.version().value).toBe('5.0-rc1');
    expect(v.q('.upload-btn').disabled).toBe(false);
  });

  test('a failed file dialog goes to the error banner', async () => {
    const v = await create();
    bridge.fail('SelectFile', 'a dialog is already open');
    await fireEvent.click(v.getByText('Browse'));
    await settle();
    expect(v.text('.banner.error')).toBe('a dialog is already open');
  });
});

describe('upload', () => {
  test('sends platform, file and untrimmed version; preparing until progress arrives', async () => {
    const v = await create();
    await ready(v, { version: ' 1.2 ' });
    await fireEvent.click(v.platformButton('macOS'));
    bridge.answer('UploadBuild', null);
    await fireEvent.click(v.q('.upload-btn'));
    expect(bridge.callsOf('UploadBuild')).toEqual([['macos', '/builds/game.zip', ' 1.2 ']]);
    expect(v.text('.preparing')).toBe('Preparing upload... Cancel');
    // options stay usable until progress arrives
    expect(v.platformButton('Linux').disabled).toBe(false);

    bridge.emit('upload:progress', { bytesUploaded: 512, totalBytes: 2 * 1048576, percent: 12.34, speed: 1536 });
    await settle();
    expect(v.q('.preparing')).toBeNull();
    expect(v.text('.upload-progress .label')).toBe('Uploading');
    expect(v.text('.upload-progress .detail')).toBe('0.5 KB / 2.0 MB \u2014 1.5 KB/s');
    expect(v.text('.upload-progress .pct')).toBe('12.3%');
    expect(v.version().disabled).toBe(true);
    expect(v.platformButtons().every((b) => b.disabled)).toBe(true);
    expect(v.getByText('Browse').closest('button').disabled).toBe(true);

    bridge.emit('upload:progress', { bytesUploaded: 1048576, totalBytes: 2 * 1048576, percent: 50 });
    await settle();
    expect(v.text('.upload-progress .detail')).toBe('1.0 MB / 2.0 MB \u2014 0.0 KB/s');
  });

  test('a lost connection shows its countdown and Retry now; the time left joins the detail', async () => {
    const v = await create();
    await ready(v);
    bridge.answer('UploadBuild', null);
    await fireEvent.click(v.q('.upload-btn'));
    const record = (extra) => ({ bytesUploaded: 1048576, totalBytes: 2 * 1048576, percent: 50, speed: 1024, ...extra });

    bridge.emit('upload:progress', record({ retryIn: 0, eta: 300 }));
    await settle();
    expect(v.text('.upload-progress .label')).toBe('Uploading');
    expect(v.text('.upload-progress .detail')).toBe('1.0 MB / 2.0 MB \u2014 1.0 KB/s \u2014 5 min left');
    expect(v.q('.btn-retry-upload')).toBeNull();

    bridge.emit('upload:progress', record({ speed: 0, retryIn: 4, eta: -1 }));
    await settle();
    expect(v.text('.upload-progress .label')).toBe('Connection lost \u2014 retrying in 4 s');
    expect(v.text('.upload-progress .detail')).toBe('1.0 MB / 2.0 MB \u2014 0.0 KB/s');
    await fireEvent.click(v.q('.btn-retry-upload'));
    expect(bridge.callsOf('RetryNow')).toEqual([[]]);
    expect(bridge.callsOf('CancelUpload')).toEqual([]);
  });

  test('completion names the platform selected when it arrives and clears only the file', async () => {
    const v = await create();
    await ready(v);
    bridge.answer('UploadBuild', null);
    await fireEvent.click(v.q('.upload-btn'));
    await fireEvent.click(v.platformButton('WebGL'));
    bridge.emit('upload:progress', { bytesUploaded: 1, totalBytes: 2, percent: 50, speed: 1 });
    bridge.emit('upload:complete', '1.2');
    await settle();
    expect(v.text('.banner.success')).toBe('Build 1.2 (webgl) uploaded');
    expect(v.q('.banner.error')).toBeNull();
    expect(v.q('#file-input').value).toBe('');
    expect(v.version().value).toBe('1.2');
    expect(v.platformButton('WebGL').classList.contains('selected')).toBe(true);
    expect(v.q('.upload-progress')).toBeNull();
    expect(v.q('.upload-btn').disabled).toBe(true);
  });

  test('a refused upload shows why and keeps the form for a retry', async () => {
    const v = await create();
    await ready(v);
    bridge.fail('UploadBuild', 'admin key not set');
    await fireEvent.click(v.q('.upload-btn'));
    await settle();
    expect(v.text('.banner.error')).toBe('admin key not set');
    expect(v.q('.preparing')).toBeNull();
    expect(v.q('#file-input').value).toBe('/builds/game.zip');
    expect(v.q('.upload-btn').disabled).toBe(false);
  });

  test('Cancel while preparing hides the spinner at once; the failure that follows is shown', async () => {
    const v = await create();
    await ready(v);
    bridge.pending('UploadBuild');
    await fireEvent.click(v.q('.upload-btn'));
    await fireEvent.click(v.q('.btn-cancel-upload'));
    expect(bridge.callsOf('CancelUpload')).toHaveLength(1);
    expect(v.q('.preparing')).toBeNull();
    expect(v.q('.upload-btn')).not.toBeNull();
    bridge.emit('upload:error', 'upload: context canceled');
    await settle();
    expect(v.text('.banner.error')).toBe('upload: context canceled');
  });

  test('Cancel while uploading drops the progress; the failure that follows is shown', async () => {
    const v = await create();
    await ready(v);
    bridge.answer('UploadBuild', null);
    await fireEvent.click(v.q('.upload-btn'));
    bridge.emit('upload:progress', { bytesUploaded: 1, totalBytes: 2, percent: 50, speed: 1 });
    await settle();
    await fireEvent.click(v.q('.btn-cancel-upload'));
    expect(bridge.callsOf('CancelUpload')).toHaveLength(1);
    expect(bridge.callsOf('CancelDownload')).toEqual([]);
    expect(v.q('.upload-progress')).toBeNull();
    expect(v.version().disabled).toBe(false);
    bridge.emit('upload:error', 'context canceled');
    await settle();
    expect(v.text('.banner.error')).toBe('context canceled');
  });

  test('a new upload clears both banners; an error clears the success banner', async () => {
    const v = await create();
    await ready(v);
    bridge.answer('UploadBuild', null);
    await fireEvent.click(v.q('.upload-btn'));
    bridge.emit('upload:complete', '1.2');
    await settle();
    await ready(v, { file: '/builds/next.zip' });
    await fireEvent.click(v.q('.upload-btn'));
    expect(v.q('.banner.success')).toBeNull();
    bridge.emit('upload:error', 'unexpected status 500');
    await settle();
    expect(v.text('.banner.error')).toBe('unexpected status 500');
    expect(v.q('.banner.success')).toBeNull();
  });

  test('removal drops the three subscriptions', async () => {
    const v = await create();
    v.unmount();
    for (const name of ['upload:progress', 'upload:complete', 'upload:error']) {
      expect(bridge.subscriberCount(name)).toBe(0);
    }
  });
});
