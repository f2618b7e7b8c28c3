import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { fireEvent, render, waitFor } from '@testing-library/svelte';
import * as bridge from '../test/fakeBridge.js';
import PlayView from './PlayView.svelte';

vi.mock('../lib/bridge.js', () => import('../test/fakeBridge.js'));

const installed = { currentVersion: '1.0', installPath: '/games/Tarvine', gameInstalled: true, platform: 'macos' };
const notInstalled = { currentVersion: '', installPath: '/games/Tarvine', gameInstalled: false, platform: 'macos' };
const updateAvailable = { available: true, latestVersion: '1.1', currentVersion: '1.0', size: 1536, sha256: 'ab' };
const upToDate = { available: false, latestVersion: '1.0', currentVersion: '1.0', size: 1536, sha256: 'ab' };
// What a launcher that trusts release keys answers when it refuses the server's build.
const refused = {
  available: false,
  latestVersion: '',
  currentVersion: '1.0',
  size: 0,
  sha256: '',
  refused: 'this build is not signed by the studio',
};
const progress = (stage, percent, extra = {}) => ({
  stage,
  percent,
  bytesDownloaded: 512,
  totalBytes: 2048,
  speed: 1536,
  ...extra,
});

const iconOf = (el) => el && [...el.classList].filter((c) => !c.startsWith('svelte-')).join(' ');
const settle = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  bridge.reset();
  vi.spyOn(document, 'hasFocus').mockReturnValue(false);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function create({
  install = installed,
  update = upToDate,
  running = false,
  launcher = null,
  hasBar = false,
  isAdmin = false,
} = {}) {
  bridge.answer('GetInstallInfo', install);
  bridge.answer('IsGameRunning', running);
  bridge.answer('CheckForUpdate', update);
  bridge.answer('CheckLauncherUpdate', launcher);
  const view = render(PlayView, { props: { hasBar, isAdmin } });
  await waitFor(() => expect(bridge.subscriberCount('download:progress')).toBe(1));
  await settle();
  const q = (sel) => view.container.querySelector(sel);
  const text = (sel) => q(sel)?.textContent.replace(/\s+/g, ' ').trim() ?? null;
  const action = () => ({
    classes: [...q('.btn-play').classList].filter((c) => !c.startsWith('svelte-') && c !== 'glows').sort(),
    glows: q('.btn-play').classList.contains('glows'),
    word: text('.btn-play .btn-word'),
    version: text('.btn-play .btn-version'),
    icon: iconOf(q('.btn-play i')),
    disabled: q('.btn-play').disabled,
  });
  return { ...view, q, text, action };
}

describe('creation', () => {
  test('loads, checks, starts the launcher check and subscribes to every event', async () => {
    await create();
    expect(bridge.callNames().slice(0, 2).sort()).toEqual(['GetInstallInfo', 'IsGameRunning']);
    expect(bridge.callsOf('CheckForUpdate')).toHaveLength(1);
    expect(bridge.callsOf('CheckLauncherUpdate')).toHaveLength(1);
    // the check reads the install state again after its answer
    expect(bridge.callsOf('GetInstallInfo')).toHaveLength(2);
    for (const name of [
      'download:progress',
      'download:complete',
      'download:error',
      'download:keptaside',
      'game:started',
      'game:exited',
      'launcher:update:progress',
      'launcher:update:complete',
      'launcher:update:error',
      'verify:progress',
      'verify:repair',
      'verify:complete',
      'verify:error',
    ]) {
      expect(bridge.subscriberCount(name), name).toBe(1);
    }
  });

  test('a failed first call stops creation: no check, no launcher check, no subscriptions', async () => {
    bridge.fail('IsGameRunning', 'no service');
    bridge.answer('GetInstallInfo', installed);
    render(PlayView);
    await settle();
    await settle();
    expect(bridge.callsOf('CheckForUpdate')).toEqual([]);
    expect(bridge.callsOf('CheckLauncherUpdate')).toEqual([]);
    expect(bridge.subscriberCount('download:progress')).toBe(0);
  });

  test('removal drops the subscriptions', async () => {
    const { unmount } = await create();
    unmount();
    expect(bridge.subscriberCount('download:progress')).toBe(0);
    expect(bridge.subscriberCount('launcher:update:error')).toBe(0);
  });
});

describe('idle panel', () => {
  // [install, update, action classes, word, version line, status note]
  test.each([
    [notInstalled, null, ['btn-dl-action', 'btn-play'], 'INSTALL', null, 'Check for updates'],
    [notInstalled, updateAvailable, ['btn-dl-action', 'btn-play'], 'DOWNLOAD', '1.1', null],
    [installed, updateAvailable, ['btn-dl-action', 'btn-play'], 'DOWNLOAD', '1.1', null],
    [installed, upToDate, ['btn-play'], 'PLAY', '1.0', 'Up to date'],
    [installed, null, ['btn-play'], 'PLAY', '1.0', null],
    [{ ...installed, currentVersion: '' }, upToDate, ['btn-play'], 'PLAY', null, 'Up to date'],
    [null, null, ['btn-dl-action', 'btn-play'], 'INSTALL', null, 'Check for updates'],
    // A refused build is not "up to date": the check says why it offers nothing.
    [installed, refused, ['btn-play'], 'PLAY', '1.0', 'this build is not signed by the studio'],
    [notInstalled, refused, ['btn-dl-action', 'btn-play'], 'INSTALL', null, 'this build is not signed by the studio'],
  ])('install %o, update %o', async (install, update, classes, word, version, note) => {
    const v = await create({ install, update });
    expect(v.action()).toMatchObject({ classes, word, version, disabled: false, glows: true });
    expect(v.text('.status-ok') ?? v.text('.status-hint') ?? v.text('.status-warn')).toBe(note);
  });

  test('path chip, platform badge and update pill', async () => {
    const v = await create({ install: notInstalled, update: { ...updateAvailable, size: 1073741824 } });
    expect(v.text('.path-val')).toBe('/games/Tarvine');
    expect(v.q('.os-badge').title).toBe('macos');
    expect(iconOf(v.q('.os-badge i'))).toBe('fa-brands fa-apple');
    expect(v.q('.update-pill').textContent.trim()).toBe('1.1 \u00a0\u00b7\u00a0 1.00 GB');
  });

  // [platform, badge icon or null]
  test.each([
    ['windows', 'fa-brands fa-windows'],
    ['linux', 'fa-brands fa-linux'],
    ['amiga', 'fa-solid fa-display'],
    ['', null],
  ])('platform %j', async (platform, icon) => {
    const v = await create({ install: { ...installed, platform, installPath: '' } });
    expect(iconOf(v.q('.os-badge i')) ?? null).toBe(icon);
    expect(v.text('.path-val')).toBe('\u2014');
  });

  // [downloadSize in the answer, pill text]
  test.each([
    [undefined, '1.1 \u00a0\u00b7\u00a0 2.10 GB'],
    [2254857830, '1.1 \u00a0\u00b7\u00a0 2.10 GB'],
    [13002342, '1.1 \u00a0\u00b7\u00a0 12.4 MB of 2.10 GB'],
    [0, '1.1 \u00a0\u00b7\u00a0 0 B of 2.10 GB'],
  ])('update pill with downloadSize %j', async (downloadSize, pill) => {
    const v = await create({ update: { ...updateAvailable, size: 2254857830, downloadSize } });
    expect(v.q('.update-pill').textContent.trim()).toBe(pill);
  });

  test('the path chip rises into place once per view, not each time the idle panel returns', async () => {
    const v = await create({ install: notInstalled, update: updateAvailable });
    expect(v.q('.chip-path').classList.contains('rise')).toBe(true);
    bridge.emit('download:progress', progress('downloading', 10));
    await settle();
    expect(v.q('.chip-path')).toBeNull();
    bridge.emit('download:error', 'connection reset');
    await settle();
    expect(v.q('.chip-path').classList.contains('rise')).toBe(false);
    v.unmount();
    bridge.reset();
    const again = await create();
    expect(again.q('.chip-path').classList.contains('rise')).toBe(true);
  });

  test('bar offsets: badge below the bar, corner clear of the system buttons without one', async () => {
    const withBar = await create({ hasBar: true });
    expect(withBar.q('.launcher').classList.contains('with-bar')).toBe(true);
    expect(withBar.q('.os-badge').classList.contains('offset')).toBe(true);
    expect(withBar.q('.corner.tl').classList.contains('offset')).toBe(false);
    withBar.unmount();
    bridge.reset();
    const bare = await create();
    expect(bare.q('.os-badge').classList.contains('offset')).toBe(false);
    expect(bare.q('.corner.tl').classList.contains('offset')).toBe(true);
  });

  test('Check: spinner while in flight, failure shown in the toast with earlier values kept', async () => {
    const v = await create({ install: installed, update: updateAvailable });
    const check = bridge.pending('CheckForUpdate');
    await fireEvent.click(v.q('.btn-check'));
    expect(v.text('.btn-check')).toBe('Checking...');
    expect(v.q('.btn-check').disabled).toBe(true);
    check.reject('unexpected status 502');
    await settle();
    expect(v.text('.btn-check')).toBe('Check');
    expect(v.q('.toast-error').getAttribute('role')).toBe('alert');
    expect(v.text('.toast-error')).toBe('unexpected status 502');
    expect(v.action().word).toBe('DOWNLOAD');
    await fireEvent.click(v.q('.toast-close'));
    expect(v.q('.toast-error')).toBeNull();
  });

  test('a new install path is stored before the install state is read again', async () => {
    const v = await create();
    bridge.answer('SelectInstallPath', '/new/place');
    const set = bridge.pending('SetInstallPath');
    const reads = bridge.callsOf('GetInstallInfo').length;
    await fireEvent.click(v.q('.btn-path'));
    await settle();
    expect(bridge.callsOf('SetInstallPath')).toEqual([['/new/place']]);
    expect(bridge.callsOf('GetInstallInfo')).toHaveLength(reads);
    bridge.answer('GetInstallInfo', { ...installed, installPath: '/new/place' });
    set.resolve(null);
    await waitFor(() => expect(v.text('.path-val')).toBe('/new/place'));
  });

  test('a cancelled path dialog changes nothing', async () => {
    const v = await create();
    bridge.answer('SelectInstallPath', '');
    const before = bridge.callsOf('GetInstallInfo').length;
    await fireEvent.click(v.q('.btn-path'));
    await settle();
    expect(bridge.callsOf('SetInstallPath')).toEqual([]);
    expect(bridge.callsOf('GetInstallInfo')).toHaveLength(before);
  });
});

describe('download journey', () => {
  test('INSTALL → stages → completion without focus resets at once', async () => {
    const v = await create({ install: notInstalled, update: updateAvailable });
    bridge.answer('StartDownload', null);
    await fireEvent.click(v.q('.btn-play'));
    // the download panel and PAUSE show before any progress arrives
    expect(v.action()).toMatchObject({ classes: ['btn-pause-dl', 'btn-play'], word: 'PAUSE', version: null, glows: false });
    expect(v.text('.dl-stage')).toBe('Extracting files');
    expect(v.q('.update-pill')).toBeNull();
    expect(bridge.callsOf('StartDownload')).toHaveLength(1);

    // [stage, counts, label, dot colour, dot pulse, speed text]; while extracting
    // the service counts entries in the byte fields
    const stages = [
      ['downloading', {}, 'Downloading update', '', '', '1.5 KB/s', '512 B / 2.0 KB'],
      ['verifying', {}, 'Verifying integrity', 'rgb(170, 90, 255)', '1.8s', null, '512 B / 2.0 KB'],
      ['extracting', { bytesDownloaded: 15, totalBytes: 15 }, 'Extracting files', 'rgb(70, 130, 255)', '0.65s', null, '15 / 15 files'],
      ['extracting', { bytesDownloaded: 1024, totalBytes: 2013 }, 'Extracting files', 'rgb(70, 130, 255)', '0.65s', null, '1,024 / 2,013 files'],
      ['unpacking', {}, 'Extracting files', '', '', null, '512 B / 2.0 KB'],
    ];
    for (const [stage, counts, label, colour, pulse, speed, countText] of stages) {
      bridge.emit('download:progress', progress(stage, 40, counts));
      await settle();
      expect(v.text('.dl-stage')).toBe(label);
      expect(v.text('.hero-pct-label')).toBe(label);
      expect(v.q('.dl-dot').style.backgroundColor).toBe(colour);
      expect(v.q('.dl-dot').style.animationDuration).toBe(pulse);
      expect(v.text('.dl-speed')).toBe(speed);
      expect(v.text('.dl-bytes'), stage).toBe(countText);
    }
    await waitFor(() => expect(v.text('.hero-pct-num')).toBe('40.0%'));

    bridge.answer('GetInstallInfo', { ...installed, currentVersion: '1.1' });
    bridge.emit('download:complete');
    await settle();
    expect(v.q('.completion-overlay')).toBeNull();
    expect(v.q('.panel-dl')).toBeNull();
    expect(v.q('.hero-dl-pct')).toBeNull();
    expect(v.action()).toMatchObject({ classes: ['btn-play'], word: 'PLAY', version: '1.1' });
    expect(v.q('.update-pill')).toBeNull();
  });

  // Every action button the panel gains, by its text.
  function watchActionButtons(v) {
    const made = [];
    const watch = new MutationObserver((records) => {
      for (const r of records)
        for (const n of r.addedNodes)
          if (n.classList?.contains('btn-play')) made.push(n.textContent.replace(/\s+/g, ' ').trim());
    });
    watch.observe(v.q('.panel'), { childList: true });
    return made;
  }

  // [journey, install state before, install state the service answers after]
  test.each([
    ['a fresh install', notInstalled, { ...installed, currentVersion: '1.1' }],
    ['an update', installed, { ...installed, currentVersion: '1.1' }],
  ])('right after "download:complete" of %s the view goes to PLAY in one step', async (_, before, after) => {
    const v = await create({ install: before, update: updateAvailable });
    bridge.emit('download:progress', progress('extracting', 100));
    await settle();
    const made = watchActionButtons(v);
    const info = bridge.pending('GetInstallInfo');
    bridge.emit('download:complete');
    await settle();
    // while the install state is read, nothing offers a download again
    expect(['DOWNLOAD', 'INSTALL']).not.toContain(v.action().word);
    expect(v.q('.update-pill')).toBeNull();
    info.resolve(after);
    await settle();
    await settle();
    expect(v.action()).toMatchObject({ classes: ['btn-play'], word: 'PLAY', version: '1.1' });
    expect(v.q('.update-pill')).toBeNull();
    expect(v.q('.panel-idle')).not.toBeNull();
    // one new button, so its entrance plays once
    expect(made).toEqual(['PLAY 1.1']);
  });

  // [files kept aside, the note, its list]
  test.each([
    [
      [{ path: 'Tarvine.app/Contents/Resources/keys.ini', keptAs: 'Tarvine.app/Contents/Resources/keys.ini.player-1' }],
      'Kept your keys.ini aside as keys.ini.player-1',
      'Tarvine.app/Contents/Resources/keys.ini \u2192 Tarvine.app/Contents/Resources/keys.ini.player-1',
    ],
    [
      [
        { path: 'a.txt', keptAs: 'a.txt.player-2' },
        { path: 'mods/b.dat', keptAs: 'mods/b.dat.player-1' },
      ],
      'Kept 2 of your files aside as NAME.player-N',
      'a.txt \u2192 a.txt.player-2\nmods/b.dat \u2192 mods/b.dat.player-1',
    ],
  ])('files of the player\'s kept aside by the installation are told once it is done', async (kept, note, list) => {
    const v = await create({ update: updateAvailable });
    bridge.emit('download:progress', progress('extracting', 100));
    await settle();
    bridge.emit('download:keptaside', kept);
    bridge.answer('GetInstallInfo', { ...installed, currentVersion: '1.1' });
    bridge.emit('download:complete');
    await settle();
    await settle();
    expect(v.action()).toMatchObject({ word: 'PLAY', version: '1.1' });
    expect(v.text('.kept-aside')).toBe(note);
    expect(v.q('.kept-aside').getAttribute('title')).toBe(list);

    // the next action clears the note
    await fireEvent.click(v.q('.btn-check'));
    await settle();
    expect(v.q('.kept-aside')).toBeNull();
  });

  test('a failed install state read after completion is shown, and the view still resets', async () => {
    const v = await create({ install: notInstalled, update: updateAvailable });
    bridge.emit('download:progress', progress('extracting', 100));
    await settle();
    bridge.fail('GetInstallInfo', 'service gone');
    bridge.emit('download:complete');
    await settle();
    await settle();
    expect(v.text('.toast-error')).toBe('service gone');
    expect(v.q('.panel-dl')).toBeNull();
    expect(v.q('.update-pill')).toBeNull();
    expect(v.action().word).toBe('INSTALL');
  });

  test('completion with focus plays the READY overlay for 1.8 s before resetting', async () => {
    document.hasFocus.mockReturnValue(true);
    const v = await create({ install: notInstalled, update: updateAvailable });
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
    bridge.emit('download:progress', progress('extracting', 100));
    bridge.emit('download:complete');
    await vi.advanceTimersByTimeAsync(0);
    expect(v.q('.completion-overlay').getAttribute('aria-hidden')).toBe('true');
    expect(v.text('.completion-overlay')).toContain('READY');
    expect(v.q('.panel-dl')).not.toBeNull();
    await vi.advanceTimersByTimeAsync(1799);
    expect(v.q('.completion-overlay')).not.toBeNull();
    bridge.answer('GetInstallInfo', installed);
    await vi.advanceTimersByTimeAsync(1);
    await vi.advanceTimersByTimeAsync(0);
    expect(v.q('.completion-overlay')).toBeNull();
    expect(v.q('.panel-idle')).not.toBeNull();
    expect(v.action().word).toBe('PLAY');
  });

  test('a refused StartDownload goes back to idle with the reason in the toast', async () => {
    const v = await create({ install: notInstalled, update: updateAvailable });
    bridge.fail('StartDownload', 'a download is already running');
    await fireEvent.click(v.q('.btn-play'));
    await settle();
    expect(v.text('.toast-error')).toBe('a download is already running');
    expect(v.action().word).toBe('DOWNLOAD');
  });

  test('a download error ends the download and is shown', async () => {
    const v = await create({ install: notInstalled, update: updateAvailable });
    bridge.emit('download:progress', progress('downloading', 10));
    await settle();
    bridge.emit('download:error', 'checksum mismatch');
    await settle();
    expect(v.text('.toast-error')).toBe('checksum mismatch');
    expect(v.q('.panel-idle')).not.toBeNull();
    expect(v.action().word).toBe('DOWNLOAD');
  });

  test('pause swallows exactly one stop error; resume and discard', async () => {
    const v = await create({ install: notInstalled, update: updateAvailable });
    bridge.emit('download:progress', progress('downloading', 30));
    await settle();
    await fireEvent.click(v.q('.btn-play')); // PAUSE
    expect(bridge.callsOf('CancelDownload')).toHaveLength(1);
    await settle();
    expect(v.q('.panel-paused .dl-dot').classList.contains('paused')).toBe(true);
    expect(v.text('.panel-paused .dl-stage')).toBe('Paused');
    expect(v.text('.hero-pct-label')).toBe('Paused');
    expect(v.q('.hero-pct-num').classList.contains('hero-pct-paused')).toBe(true);
    expect(v.action()).toMatchObject({ classes: ['btn-dl-action', 'btn-play'], word: 'RESUME', glows: true });

    // a record the service sent before it saw the stop does not undo the pause
    bridge.emit('download:progress', progress('downloading', 31));
    await settle();
    expect(v.q('.panel-paused')).not.toBeNull();
    expect(v.action().word).toBe('RESUME');

    bridge.emit('download:error', 'context canceled');
    await settle();
    expect(v.q('.toast-error')).toBeNull();
    expect(v.q('.panel-paused')).not.toBeNull();

    bridge.answer('StartDownload', null);
    await fireEvent.click(v.q('.btn-play')); // RESUME
    await settle();
    expect(bridge.callsOf('StartDownload')).toHaveLength(1);
    expect(v.q('.panel-dl:not(.panel-paused)')).not.toBeNull();
    expect(v.action().word).toBe('PAUSE');

    // the next error is a real one
    bridge.emit('download:error', 'connection reset');
    await settle();
    expect(v.text('.toast-error')).toBe('connection reset');
  });

  test('discard while paused returns to idle offering DOWNLOAD again', async () => {
    const v = await create({ install: notInstalled, update: updateAvailable });
    bridge.emit('download:progress', progress('downloading', 30));
    await settle();
    await fireEvent.click(v.q('.btn-play'));
    await settle();
    await fireEvent.click(v.q('.btn-discard'));
    await settle();
    expect(bridge.callsOf('DiscardDownload')).toHaveLength(1);
    expect(v.q('.panel-idle')).not.toBeNull();
    expect(v.q('.panel-dl')).toBeNull();
    expect(v.action().word).toBe('DOWNLOAD');
  });

  test('a completion after a late pause resets the view and keeps the next error swallowed', async () => {
    const v = await create({ install: notInstalled, update: updateAvailable });
    bridge.emit('download:progress', progress('extracting', 99));
    await settle();
    await fireEvent.click(v.q('.btn-play')); // PAUSE, too late
    bridge.answer('GetInstallInfo', installed);
    bridge.emit('download:complete');
    await settle();
    expect(v.action().word).toBe('PLAY');
    bridge.emit('download:error', 'context canceled');
    await settle();
    expect(v.q('.toast-error')).toBeNull();
  });
});

describe('verify', () => {
  // [install state, game running, "Verify files" offered]
  test.each([
    [installed, false, true],
    [notInstalled, false, false],
    [null, false, false],
    [installed, true, false],
  ])('install %o, running %s', async (install, running, offered) => {
    const v = await create({ install, running });
    expect(v.q('.btn-verify') !== null).toBe(offered);
  });

  test('verifying, then repairing, then the result; the progress display is the download one', async () => {
    const v = await create();
    bridge.answer('VerifyGame', null);
    await fireEvent.click(v.q('.btn-verify'));
    expect(bridge.callsOf('VerifyGame')).toEqual([[]]);
    expect(v.text('.dl-stage')).toBe('Verifying files');
    expect(v.action()).toMatchObject({ classes: ['btn-pause-dl', 'btn-play'], word: 'CANCEL' });
    expect(v.q('.panel-idle')).toBeNull();

    bridge.emit('verify:progress', progress('verifying', 50));
    await settle();
    expect(v.text('.dl-stage')).toBe('Verifying files');
    expect(v.text('.hero-pct-label')).toBe('Verifying files');
    expect(v.text('.dl-bytes')).toBe('512 B / 2.0 KB');
    expect(v.q('.dl-dot').style.backgroundColor).toBe('rgb(170, 90, 255)');
    expect(v.text('.dl-speed')).toBeNull();

    bridge.emit('verify:repair', { files: 3, bytes: 13002342 });
    await settle();
    expect(v.text('.dl-stage')).toBe('Repairing 3 files \u00b7 12.4 MB');

    bridge.emit('verify:progress', progress('downloading', 20, { bytesDownloaded: 2600000, totalBytes: 13002342 }));
    await settle();
    expect(v.text('.dl-stage')).toBe('Repairing 3 files \u00b7 12.4 MB');
    expect(v.text('.dl-speed')).toBe('1.5 KB/s');
    expect(v.text('.dl-bytes')).toBe('2.5 MB / 12.4 MB');

    bridge.emit('verify:complete', { filesChecked: 2013, filesRepaired: 3, bytesFetched: 13002342 });
    await settle();
    expect(v.q('.panel-dl')).toBeNull();
    expect(v.q('.hero-dl-pct')).toBeNull();
    expect(v.text('.verify-result')).toBe('Repaired 3 files (12.4 MB)');
    expect(v.action()).toMatchObject({ word: 'PLAY', version: '1.0' });

    // the next action clears the result
    await fireEvent.click(v.q('.btn-check'));
    await settle();
    expect(v.q('.verify-result')).toBeNull();
  });

  // [result, text]
  test.each([
    [{ filesChecked: 2013, filesRepaired: 0, bytesFetched: 0 }, 'All 2,013 files verified'],
    [{ filesChecked: 1, filesRepaired: 0, bytesFetched: 0 }, 'All 1 file verified'],
    [{ filesChecked: 2013, filesRepaired: 1, bytesFetched: 512 }, 'Repaired 1 file (512 B)'],
  ])('result %o', async (result, text) => {
    const v = await create();
    bridge.emit('verify:progress', progress('verifying', 100));
    await settle();
    bridge.emit('verify:complete', result);
    await settle();
    expect(v.text('.verify-result')).toBe(text);
  });

  test.each([
    ['a refused VerifyGame', () => bridge.fail('VerifyGame', 'a download is running'), () => {}],
    ['a verify error', () => bridge.answer('VerifyGame', null), () => bridge.emit('verify:error', 'a download is running')],
  ])('%s goes back to idle with the reason in the toast', async (_, prepare, afterClick) => {
    const v = await create();
    prepare();
    await fireEvent.click(v.q('.btn-verify'));
    await settle();
    afterClick();
    await settle();
    expect(v.text('.toast-error')).toBe('a download is running');
    expect(v.q('.panel-dl')).toBeNull();
    expect(v.action().word).toBe('PLAY');
  });

  test('CANCEL stops the verify through CancelDownload and swallows the stop it causes', async () => {
    const v = await create();
    bridge.answer('VerifyGame', null);
    await fireEvent.click(v.q('.btn-verify'));
    bridge.emit('verify:progress', progress('verifying', 30));
    await settle();
    await fireEvent.click(v.q('.btn-play'));
    expect(bridge.callsOf('CancelDownload')).toHaveLength(1);
    await settle();
    expect(v.q('.panel-idle')).not.toBeNull();
    expect(v.action().word).toBe('PLAY');

    // records sent before the service saw the stop, then the stop itself
    bridge.emit('verify:progress', progress('verifying', 31));
    bridge.emit('verify:error', 'context canceled');
    await settle();
    expect(v.q('.panel-dl')).toBeNull();
    expect(v.q('.toast-error')).toBeNull();

    // a later verify reports its own failure
    await fireEvent.click(v.q('.btn-verify'));
    bridge.emit('verify:error', 'disk read failed');
    await settle();
    expect(v.text('.toast-error')).toBe('disk read failed');
  });

  test('a view created while a verify runs picks it up from the next record', async () => {
    const v = await create();
    bridge.emit('verify:progress', progress('verifying', 60));
    await settle();
    expect(v.text('.dl-stage')).toBe('Verifying files');
    expect(v.action().word).toBe('CANCEL');
  });
});

describe('game', () => {
  test('PLAY → LAUNCHING → EXIT → PLAY', async () => {
    const v = await create();
    bridge.answer('LaunchGame', null);
    await fireEvent.click(v.q('.btn-play'));
    expect(v.action()).toMatchObject({ word: 'LAUNCHING', version: null, disabled: true, icon: 'fa-solid fa-spinner fa-spin', glows: false });
    bridge.emit('game:started');
    await settle();
    expect(v.action()).toMatchObject({ classes: ['btn-play', 'running'], word: 'EXIT', version: null, disabled: false, glows: false });
    await fireEvent.click(v.q('.btn-play'));
    expect(bridge.callsOf('ExitGame')).toHaveLength(1);
    expect(bridge.callsOf('LaunchGame')).toHaveLength(1);
    bridge.emit('game:exited');
    await settle();
    expect(v.action()).toMatchObject({ classes: ['btn-play'], word: 'PLAY', version: '1.0' });
  });

  test('a running game found at creation offers EXIT', async () => {
    const v = await create({ running: true });
    expect(v.action().word).toBe('EXIT');
  });

  test('a failed launch ends LAUNCHING and shows the reason', async () => {
    const v = await create();
    bridge.fail('LaunchGame', 'game executable not found');
    await fireEvent.click(v.q('.btn-play'));
    await settle();
    expect(v.text('.toast-error')).toBe('game executable not found');
    expect(v.action()).toMatchObject({ word: 'PLAY', disabled: false });
  });
});

describe('launcher update bar', () => {
  const available = { available: true, latestVersion: '28', currentVersion: '27' };

  test('available → updating with whole percent → updated → Restart', async () => {
    const v = await create({ launcher: available });
    await waitFor(() => expect(v.text('.launcher-update-bar')).toBe('Launcher update available Update'));
    const apply = bridge.pending('ApplyLauncherUpdate');
    await fireEvent.click(v.q('.btn-lu-action'));
    expect(v.text('.launcher-update-bar')).toBe('Updating launcher... 0%');
    bridge.emit('launcher:update:progress', { bytesDownloaded: 10, totalBytes: 20, percent: 49.6 });
    await settle();
    expect(v.text('.lu-pct')).toBe('50%');
    apply.resolve(null);
    bridge.emit('launcher:update:complete');
    await settle();
    expect(v.text('.launcher-update-bar')).toBe('Launcher updated Restart');
    await fireEvent.click(v.q('.btn-lu-action'));
    expect(bridge.callsOf('RestartApp')).toHaveLength(1);
    expect(bridge.callsOf('ApplyLauncherUpdate')).toHaveLength(1);
  });

  test.each([
    ['the call fails', (apply) => apply.reject('no space left')],
    ['the update reports an error', () => bridge.emit('launcher:update:error', 'no space left')],
  ])('%s: the toast says why and the bar offers Update again', async (_, failIt) => {
    const v = await create({ launcher: available });
    await waitFor(() => expect(v.q('.btn-lu-action')).not.toBeNull());
    const apply = bridge.pending('ApplyLauncherUpdate');
    await fireEvent.click(v.q('.btn-lu-action'));
    failIt(apply);
    await settle();
    expect(v.text('.toast-error')).toBe('Launcher update failed: no space left');
    expect(v.text('.launcher-update-bar')).toBe('Launcher update available Update');
  });

  test.each([
    ['no update', { available: false, latestVersion: '27', currentVersion: '27' }],
    ['a failed check', 'fail'],
  ])('%s shows no bar and no toast', async (_, answer) => {
    if (answer === 'fail') bridge.fail('CheckLauncherUpdate', 'offline');
    bridge.answer('GetInstallInfo', installed);
    bridge.answer('IsGameRunning', false);
    bridge.answer('CheckForUpdate', upToDate);
    if (answer !== 'fail') bridge.answer('CheckLauncherUpdate', answer);
    const { container } = render(PlayView);
    await waitFor(() => expect(bridge.subscriberCount('game:exited')).toBe(1));
    await settle();
    expect(container.querySelector('.launcher-update-bar')).toBeNull();
    expect(container.querySelector('.toast-error')).toBeNull();
  });
});

describe('install state refresh', () => {
  test('every 3 s while shown; paused while hidden, at once when shown again; stops on removal', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
    bridge.answer('GetInstallInfo', installed);
    bridge.answer('IsGameRunning', false);
    bridge.answer('CheckForUpdate', upToDate);
    const { unmount } = render(PlayView);
    await vi.advanceTimersByTimeAsync(0);
    const count = () => bridge.callsOf('GetInstallInfo').length;
    const afterCreation = count();
    await vi.advanceTimersByTimeAsync(3000);
    expect(count()).toBe(afterCreation + 1);
    await vi.advanceTimersByTimeAsync(6000);
    expect(count()).toBe(afterCreation + 3);

    let hidden = true;
    vi.spyOn(document, 'hidden', 'get').mockImplementation(() => hidden);
    document.dispatchEvent(new Event('visibilitychange'));
    await vi.advanceTimersByTimeAsync(9000);
    expect(count()).toBe(afterCreation + 3);

    hidden = false;
    document.dispatchEvent(new Event('visibilitychange'));
    await vi.advanceTimersByTimeAsync(0);
    expect(count()).toBe(afterCreation + 4);
    await vi.advanceTimersByTimeAsync(3000);
    expect(count()).toBe(afterCreation + 5);

    unmount();
    await vi.advanceTimersByTimeAsync(9000);
    document.dispatchEvent(new Event('visibilitychange'));
    expect(count()).toBe(afterCreation + 5);
  });

  test('the refresh picks up a game installed elsewhere', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
    bridge.answer('GetInstallInfo', notInstalled);
    bridge.answer('IsGameRunning', false);
    bridge.answer('CheckForUpdate', null);
    const { container } = render(PlayView);
    await vi.advanceTimersByTimeAsync(0);
    expect(container.querySelector('.btn-play .btn-word').textContent).toBe('INSTALL');
    bridge.answer('GetInstallInfo', installed);
    await vi.advanceTimersByTimeAsync(3000);
    expect(container.querySelector('.btn-play .btn-word').textContent).toBe('PLAY');
  });
});

describe('lost connection', () => {
  test('counts down with Retry now, then returns to the stage with the time left; PAUSE still pauses', async () => {
    const v = await create({ update: updateAvailable });
    bridge.emit('download:progress', progress('downloading', 20, { eta: 250 }));
    await settle();
    expect(v.text('.dl-stage')).toBe('Downloading update');
    expect(v.text('.dl-speed')).toBe('1.5 KB/s');
    expect(v.text('.dl-eta')).toBe('4 min left');
    expect(v.q('.btn-retry')).toBeNull();

    bridge.emit('download:progress', progress('downloading', 20, { retryIn: 8, eta: -1, speed: 0 }));
    await settle();
    expect(v.text('.dl-stage')).toBe('Connection lost \u2014 retrying in 8 s');
    expect(v.q('.dl-speed')).toBeNull();
    expect(v.q('.dl-eta')).toBeNull();
    await fireEvent.click(v.q('.btn-retry'));
    expect(bridge.callsOf('RetryNow')).toEqual([[]]);
    // the click only asks; the banner stays until a record says otherwise
    expect(v.text('.dl-stage')).toBe('Connection lost \u2014 retrying in 8 s');

    bridge.emit('download:progress', progress('downloading', 21, { retryIn: 0, eta: 12 }));
    await settle();
    expect(v.text('.dl-stage')).toBe('Downloading update');
    expect(v.q('.btn-retry')).toBeNull();
    expect(v.text('.dl-eta')).toBe('12 s left');

    bridge.emit('download:progress', progress('downloading', 21, { retryIn: 5 }));
    await settle();
    await fireEvent.click(v.q('.btn-play'));
    expect(bridge.callsOf('CancelDownload')).toHaveLength(1);
    expect(v.text('.panel-paused .dl-stage')).toBe('Paused');
    expect(v.q('.btn-retry')).toBeNull();
    expect(v.q('.dl-eta')).toBeNull();
    expect(v.action().word).toBe('RESUME');
  });
});

describe('bandwidth limits', () => {
  const MiB = 1048576;

  // The service as the page sees it: keeps what it is given, refuses what it
  // would refuse, and answers with the limits now in force.
  function limitsService(initial) {
    let limits = { ...initial };
    bridge.answer('GetTransferLimits', () => ({ ...limits }));
    bridge.answer('SetTransferLimits', (requested) => {
      for (const v of Object.values(requested))
        if (!Number.isInteger(v) || v < 0) throw 'transfer limits: not a whole number of at least 0';
      limits = { ...limits, ...requested };
      return { ...limits };
    });
    return () => limits;
  }

  async function open(options) {
    const v = await create(options);
    await fireEvent.click(v.getByLabelText('Transfer settings', { selector: 'button' }));
    await settle();
    const field = (id) => v.q(`.limit-${id}`);
    const type = async (id, text) => {
      await fireEvent.input(field(id), { target: { value: text } });
      await fireEvent.change(field(id));
      await settle();
    };
    return { ...v, field, type };
  }

  test('opens on the values in force and applies each change at once', async () => {
    const stored = limitsService({ downloadBytesPerSecond: 2 * MiB, uploadBytesPerSecond: 0 });
    const v = await open({ isAdmin: true });
    expect(bridge.callsOf('GetTransferLimits')).toEqual([[]]);
    expect(v.field('download').value).toBe('2');
    expect(v.field('upload').value).toBe('');
    expect(v.field('upload').placeholder).toBe('Unlimited');

    await v.type('download', '2.5');
    expect(bridge.callsOf('SetTransferLimits')).toEqual([[{ downloadBytesPerSecond: 2.5 * MiB }]]);
    await v.type('upload', '0,75');
    await v.type('download', '');
    expect(stored()).toEqual({ downloadBytesPerSecond: 0, uploadBytesPerSecond: 0.75 * MiB });
    expect(v.field('download').value).toBe('');
    expect(v.field('upload').value).toBe('0.75');
    expect(v.q('.limits-error')).toBeNull();

    // an unchanged value asks nothing of the service
    await v.type('upload', '0.75');
    expect(bridge.callsOf('SetTransferLimits')).toHaveLength(3);

    // reopening reads the limits again
    await fireEvent.click(v.getByLabelText('Close'));
    await fireEvent.click(v.getByLabelText('Transfer settings', { selector: 'button' }));
    await settle();
    expect(bridge.callsOf('GetTransferLimits')).toHaveLength(2);
    expect(v.q('.limit-upload').value).toBe('0.75');
  });

  test('players see only the download limit and change only it', async () => {
    const stored = limitsService({ downloadBytesPerSecond: 0, uploadBytesPerSecond: 3 * MiB });
    const v = await open({ isAdmin: false });
    expect(v.field('upload')).toBeNull();
    await v.type('download', '1');
    expect(bridge.callsOf('SetTransferLimits')).toEqual([[{ downloadBytesPerSecond: MiB }]]);
    expect(stored()).toEqual({ downloadBytesPerSecond: MiB, uploadBytesPerSecond: 3 * MiB });
  });

  test.each(['-1', 'abc', '1e3', '1.2.3', '2 MB'])('%s is refused by the page and the field shows the limit in force again', async (typed) => {
    limitsService({ downloadBytesPerSecond: 2 * MiB, uploadBytesPerSecond: 0 });
    const v = await open();
    await v.type('download', typed);
    expect(bridge.callsOf('SetTransferLimits')).toEqual([]);
    expect(v.text('.limits-error')).toBe('Enter a speed in MB/s, or leave the field empty for unlimited');
    expect(v.field('download').value).toBe('2');
  });

  test('a value the service refuses shows its text and keeps the limit in force', async () => {
    limitsService({ downloadBytesPerSecond: 2 * MiB, uploadBytesPerSecond: 0 });
    bridge.fail('SetTransferLimits', 'transfer limits: cannot be saved');
    const v = await open();
    await v.type('download', '5');
    expect(bridge.callsOf('SetTransferLimits')).toEqual([[{ downloadBytesPerSecond: 5 * MiB }]]);
    expect(v.text('.limits-error')).toBe('transfer limits: cannot be saved');
    expect(v.field('download').value).toBe('2');
  });

  test('stays open while a download starts', async () => {
    limitsService({ downloadBytesPerSecond: 0, uploadBytesPerSecond: 0 });
    const v = await open({ update: updateAvailable });
    bridge.emit('download:progress', progress('downloading', 3));
    await settle();
    expect(v.q('.panel-idle')).toBeNull();
    expect(v.field('download')).not.toBeNull();
  });
});

describe('release channel and patch notes', () => {
  const listing = { current: 'live', channels: ['live', 'beta'], hasCode: false };
  const betaOffer = {
    ...updateAvailable,
    latestVersion: '1.3-beta',
    channel: 'beta',
    notes: '# Beta\n- faster loading\n- **new** bridge',
  };

  async function openSettings(options) {
    bridge.answer('GetTransferLimits', { downloadBytesPerSecond: 0, uploadBytesPerSecond: 0 });
    const v = await create(options);
    await fireEvent.click(v.getByLabelText('Transfer settings', { selector: 'button' }));
    await settle();
    return v;
  }
  const options = (v) => [...v.container.querySelectorAll('.channel-pick option')].map((o) => o.value);

  test('the picker lists the public channels; switching shows that channel\'s offer and its notes', async () => {
    bridge.answer('GetChannels', listing);
    bridge.answer('SetChannel', betaOffer);
    const v = await openSettings();
    expect(options(v)).toEqual(['live', 'beta']);
    expect(v.q('.channel-pick').value).toBe('live');
    expect(v.q('.patch-notes')).toBeNull();

    await fireEvent.change(v.q('.channel-pick'), { target: { value: 'beta' } });
    await settle();
    expect(bridge.callsOf('SetChannel')).toEqual([['beta', '']]);
    expect(v.q('.channel-pick').value).toBe('beta');
    expect(v.q('.update-pill')).not.toBeNull();
    expect(v.text('.patch-notes .title')).toBe("What's new in 1.3-beta");
    expect([...v.container.querySelectorAll('.patch-notes li')].map((li) => li.textContent)).toEqual([
      'faster loading',
      'new bridge',
    ]);
  });

  test('a private channel is joined with its code; a refusal keeps the old channel and says why', async () => {
    bridge.answer('GetChannels', listing);
    bridge.fail('SetChannel', 'the access code is not valid for this channel');
    const v = await openSettings();
    await fireEvent.input(v.q('.channel-private'), { target: { value: 'staff' } });
    await fireEvent.input(v.q('.channel-code'), { target: { value: 'wrong' } });
    await fireEvent.submit(v.q('.channel-join'));
    await settle();
    expect(bridge.callsOf('SetChannel')).toEqual([['staff', 'wrong']]);
    expect(v.text('.channel-error')).toBe('the access code is not valid for this channel');
    expect(v.q('.channel-pick').value).toBe('live');
    expect(options(v)).toEqual(['live', 'beta']);
    // picked from the list and refused: the picker goes back to the channel in force
    await fireEvent.change(v.q('.channel-pick'), { target: { value: 'beta' } });
    await settle();
    expect(bridge.callsOf('SetChannel').at(-1)).toEqual(['beta', '']);
    expect(v.q('.channel-pick').value).toBe('live');

    bridge.answer('SetChannel', { ...upToDate, channel: 'staff' });
    await fireEvent.input(v.q('.channel-code'), { target: { value: 'sesame' } });
    await fireEvent.submit(v.q('.channel-join'));
    await settle();
    expect(bridge.callsOf('SetChannel').at(-1)).toEqual(['staff', 'sesame']);
    expect(v.q('.channel-error')).toBeNull();
    expect(options(v)).toEqual(['live', 'beta', 'staff']);
    expect(v.q('.channel-pick').value).toBe('staff');
    expect(v.text('.channel-hint')).toBe('Joined with an access code.');
    expect(v.q('.channel-code').value).toBe('');
  });

  test("the installed build's notes show after installing; a note holding <script> is only text", async () => {
    const hostile = '<script>window.__notesRan = true</script>\n- <img src=x onerror="window.__notesRan = true">';
    bridge.answer('GetChannels', listing);
    const v = await create({ install: { ...installed, notes: hostile } });
    const notes = v.q('.patch-notes');
    expect(v.text('.patch-notes .title')).toBe("What's new in 1.0");
    expect(notes.textContent).toContain('<script>window.__notesRan = true</script>');
    expect(notes.querySelector('script, img')).toBeNull();
    expect(window.__notesRan).toBeUndefined();
  });
});
