// The page against the real launcher in browser mode, the reference
// distribution server and Debian's Chromium: what a player and an
// administrator do, end to end. Each journey leaves a screenshot in the
// output directory.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';
import { openBrowser, recordTexts, screenshot } from './lib/browser.mjs';
import { launcherPath, launcherWithTestKey, updateSigningKey } from './lib/env.mjs';
import {
  exists,
  killRecordedGame,
  latestBuild,
  makeGameZip,
  makeLauncherUpdate,
  publish,
} from './lib/fixtures.mjs';
import { readSettings, startDistServer, startLauncher, startThrottle } from './lib/processes.mjs';

const WAIT = { timeout: 60_000 };
const ADMIN_KEY = 'e2e-admin-key';
const MiB = 1024 * 1024;

// One journey: a scratch directory with a HOME and an install directory,
// a browser, and everything started along the way stopped afterwards.
function journey(name, body) {
  test(name, { timeout: 240_000 }, async () => {
    const root = await fs.mkdtemp(path.join(os.tmpdir(), `tarvine-e2e-${name}-`));
    const home = path.join(root, 'home');
    const install = path.join(root, 'install');
    await fs.mkdir(home, { recursive: true });
    const cleanups = [];
    const browser = await openBrowser();
    const world = {
      root,
      home,
      install,
      page: browser.page,
      defer: (fn) => cleanups.push(fn),
    };
    let failed = true;
    try {
      await body(world);
      assert.deepEqual(browser.problems, []);
      failed = false;
    } finally {
      if (failed) await screenshot(browser.page, `${name}-failure`).catch(() => {});
      await browser.close().catch(() => {});
      for (const fn of cleanups.reverse()) await fn().catch(() => {});
      await killRecordedGame(install);
      await fs.rm(root, { recursive: true, force: true });
    }
  });
}

async function serve(world, options) {
  const server = await startDistServer(world.root, { adminKeys: [ADMIN_KEY], ...options });
  world.defer(server.stop);
  return server;
}

async function throttle(world, server, bytesPerSecond) {
  const proxy = await startThrottle(server.origin, bytesPerSecond);
  world.defer(proxy.stop);
  return proxy;
}

async function launch(world, settings, options) {
  const launcher = await startLauncher(world.home, { install_path: world.install, ...settings }, options);
  world.defer(launcher.stop);
  await world.page.goto(launcher.url);
  return launcher;
}

const actionWord = (page) => page.locator('.btn-play .btn-word');
async function waitForAction(page, word) {
  await page.locator('.btn-play .btn-word', { hasText: new RegExp(`^${word}$`) }).waitFor(WAIT);
}

// The byte count of a "512.0 KB" / "1.5 MB" text, to the precision shown.
function bytesOf(text) {
  const m = /^([\d.]+) (B|KB|MB|GB)$/.exec(text.trim());
  assert.ok(m, `not a size text: ${text}`);
  return Number(m[1]) * { B: 1, KB: 1024, MB: MiB, GB: 1024 * MiB }[m[2]];
}
async function shownBytes(page) {
  const [done] = (await page.locator('.dl-bytes').first().textContent()).split(' / ');
  return bytesOf(done);
}

// The check at start has ended without finding a build: INSTALL is offered.
async function checkFoundNothing(page) {
  await page.locator('.status-hint', { hasText: 'Check for updates' }).waitFor(WAIT);
  await page.waitForFunction(() => document.querySelector('.btn-check:not(.btn-verify)')?.textContent.trim() === 'Check', null, WAIT);
  assert.equal(await actionWord(page).textContent(), 'INSTALL');
}

function inOrder(seen, expected) {
  let i = 0;
  for (const t of seen) if (t === expected[i]) i++;
  assert.equal(i, expected.length, `expected ${JSON.stringify(expected)} in order within ${JSON.stringify(seen)}`);
}

describe('player', () => {
  journey('install-and-play', async (world) => {
    const { page } = world;
    const server = await serve(world);
    const proxy = await throttle(world, server, 2 * MiB);
    await launch(world, { dist_server_url: proxy.distURL });

    // Nothing published yet: the check finds nothing and INSTALL is offered.
    await checkFoundNothing(page);
    assert.equal(await page.locator('.path-val').textContent(), world.install);

    const zip = await makeGameZip(world.root, { payloadBytes: 2 * MiB });
    await publish(server.distURL, ADMIN_KEY, { version: '1.0.0-e2e', platform: 'macos', file: zip });

    const stages = await recordTexts(page, '.dl-stage');
    await page.locator('.btn-play').click();
    await waitForAction(page, 'PAUSE');
    await page.locator('.completion-overlay').waitFor(WAIT);
    assert.match(await page.locator('.completion-overlay').textContent(), /READY/);
    await page.waitForTimeout(400); // into the flourish, where READY stands at full size
    await screenshot(page, 'install-ready', { settle: false });
    await page.locator('.completion-overlay').waitFor({ state: 'detached', ...WAIT });
    // The server indexes its builds, so the entries stream straight into staging:
    // no archive is downloaded whole, verified and extracted.
    inOrder(await stages(), ['Downloading update']);

    await waitForAction(page, 'PLAY');
    assert.equal(await page.locator('.btn-play .btn-version').textContent(), '1.0.0-e2e');
    assert.equal(await page.locator('.panel-idle').count(), 1);
    assert.ok(await exists(path.join(world.install, 'Tarvine.app', 'Contents', 'MacOS', 'Tarvine')));
    assert.equal(await exists(path.join(world.install, '.download')), false);
    assert.equal((await readSettings(world.home)).current_version, '1.0.0-e2e');
    // The finished download forgot the old check; a new one finds nothing newer.
    assert.equal(await page.locator('.status-ok').count(), 0);
    await page.locator('.btn-check:not(.btn-verify)').click();
    await page.locator('.status-ok', { hasText: 'Up to date' }).waitFor(WAIT);

    await page.locator('.btn-play').click();
    await waitForAction(page, 'EXIT');
    assert.equal(await page.locator('.btn-play.running').count(), 1);
    assert.equal(await page.locator('.btn-play .btn-version').count(), 0);
    await screenshot(page, 'install-and-play');
    await page.locator('.btn-play').click();
    await waitForAction(page, 'PLAY');
  });

  journey('pause-resume-discard', async (world) => {
    const { page } = world;
    const server = await serve(world);
    const proxy = await throttle(world, server, 1 * MiB);
    const entryBytes = 128 * 1024;
    const zip = await makeGameZip(world.root, { payloadBytes: 5 * MiB, payloadFiles: (5 * MiB) / entryBytes });
    await publish(server.distURL, ADMIN_KEY, { version: '2.0.0-e2e', platform: 'macos', file: zip });
    await launch(world, { dist_server_url: proxy.distURL });
    // Chunks stream into the download folder, and files assembled from them
    // into the staging folder; what has arrived stays there while paused.
    const staging = path.join(world.install, '.download');
    const assembled = path.join(world.install, '.tarvine', 'staging');
    const stagedCount = async () => {
      let n = 0;
      for (const dir of [path.join(staging, 'chunks'), assembled]) if (await exists(dir)) n += (await fs.readdir(dir)).length;
      return n;
    };

    await waitForAction(page, 'DOWNLOAD');
    assert.equal(await page.locator('.btn-play .btn-version').textContent(), '2.0.0-e2e');
    await page.locator('.update-pill').waitFor(WAIT);

    // Pause once something has arrived, then throw it away.
    await page.locator('.btn-play').click();
    await page.locator('.dl-stage', { hasText: 'Downloading update' }).waitFor(WAIT);
    await page.waitForFunction(() => parseFloat(document.querySelector('.hero-pct-num')?.textContent) >= 5, null, WAIT);
    await page.locator('.btn-play').click();
    await page.locator('.panel-paused').waitFor(WAIT);
    assert.equal(await page.locator('.hero-pct-label').textContent(), 'Paused');
    assert.equal(await actionWord(page).textContent(), 'RESUME');
    assert.ok((await stagedCount()) > 0, 'the staged chunks stay while paused');
    await page.locator('.btn-discard').click();
    await page.locator('.panel-idle').waitFor(WAIT);
    await waitForAction(page, 'DOWNLOAD');
    for (let i = 0; i < 50 && (await stagedCount()) > 0; i++) await new Promise((r) => setTimeout(r, 100));
    assert.equal(await stagedCount(), 0, 'discard removes the staged data');

    // Pause again, then resume: the transfer continues from the partial file.
    await page.locator('.btn-play').click();
    await page.waitForFunction(() => parseFloat(document.querySelector('.hero-pct-num')?.textContent) >= 20, null, WAIT);
    await page.locator('.btn-play').click();
    await page.locator('.panel-paused').waitFor(WAIT);
    const pausedAt = await shownBytes(page);
    await screenshot(page, 'paused');
    const sentBeforeResume = proxy.bytesToClient();
    await page.locator('.btn-play').click();
    await waitForAction(page, 'PLAY');
    // Only the rest of the build crossed the wire after RESUME: the chunks
    // cut in the middle by the pause (one per parallel transfer) come again.
    const size = (await fs.stat(zip)).size;
    const sentAfterResume = proxy.bytesToClient() - sentBeforeResume;
    assert.ok(
      sentAfterResume <= size - pausedAt + 4 * entryBytes + 64 * 1024,
      `${sentAfterResume} bytes sent after resuming a ${size}-byte archive paused at ${pausedAt}`,
    );
    assert.equal(await page.locator('.toast-error').count(), 0, 'the stop caused by PAUSE is not reported');
    assert.equal((await readSettings(world.home)).current_version, '2.0.0-e2e');
    await screenshot(page, 'pause-resume-discard');
  });

  journey('error-toast', async (world) => {
    const { page } = world;
    // A port that was just free: nothing answers there.
    const gone = await startDistServer(path.join(world.root, 'gone'));
    await gone.stop();
    await launch(world, { dist_server_url: gone.distURL });

    const toast = page.locator('.toast-error');
    await toast.waitFor(WAIT);
    assert.equal(await toast.getAttribute('role'), 'alert');
    assert.match(await toast.textContent(), /failed to check for updates: /);
    await screenshot(page, 'error-toast');
    await page.locator('.toast-close').click();
    await toast.waitFor({ state: 'detached', ...WAIT });

    // Check again: the same failure comes back, and INSTALL still works as a button.
    await page.locator('.btn-check:not(.btn-verify)').click();
    await toast.waitFor(WAIT);
    await page.locator('.btn-play').click();
    await page.locator('.toast-error', { hasText: 'failed to check for updates: ' }).waitFor(WAIT);
    await waitForAction(page, 'INSTALL');
  });
});

describe('release channels', () => {
  // A build's notes reach the hero as text only, before and after it is
  // installed; a launcher switched to beta is offered beta's build, with its notes.
  journey('channels-and-patch-notes', async (world) => {
    const { page } = world;
    const server = await serve(world, { channels: ['beta'] });
    const hostile = '# Hotfix\n- <script>window.__notesRan = true</script>\n- **faster** loading';
    const zip = await makeGameZip(world.root, { payloadBytes: 256 * 1024 });
    await publish(server.distURL, ADMIN_KEY, { version: '1.0.0-e2e', platform: 'macos', file: zip, notes: hostile });
    await launch(world, { dist_server_url: server.distURL });

    const notes = page.locator('.patch-notes');
    await notes.locator('.title', { hasText: "What's new in 1.0.0-e2e" }).waitFor(WAIT);
    assert.match(await notes.textContent(), /<script>window\.__notesRan = true<\/script>/);
    assert.equal(await notes.locator('script').count(), 0);
    assert.equal(await page.evaluate(() => window.__notesRan), undefined);
    assert.equal(await notes.locator('strong', { hasText: 'faster' }).count(), 1);
    await screenshot(page, 'patch-notes-offered');

    await page.locator('.btn-play').click();
    await waitForAction(page, 'PLAY');
    // Installed: the same notes, now read from the install.
    await notes.locator('.title', { hasText: "What's new in 1.0.0-e2e" }).waitFor(WAIT);

    const beta = await makeGameZip(world.root, { name: 'beta.zip', payloadBytes: 256 * 1024 });
    await publish(server.distURL, ADMIN_KEY, {
      version: '1.1.0-beta',
      platform: 'macos',
      file: beta,
      channel: 'beta',
      notes: 'Beta: the new bridge.',
    });
    // Live launchers are not offered the beta build.
    await page.locator('.btn-check:not(.btn-verify)').click();
    await page.locator('.status-ok', { hasText: 'Up to date' }).waitFor(WAIT);

    await page.getByLabel('Transfer settings', { exact: true }).first().click();
    await page.locator('.channel-pick option[value="beta"]').waitFor({ state: 'attached', ...WAIT });
    await page.locator('.channel-pick').selectOption('beta');
    await notes.locator('.title', { hasText: "What's new in 1.1.0-beta" }).waitFor(WAIT);
    assert.match(await notes.textContent(), /Beta: the new bridge\./);
    await waitForAction(page, 'DOWNLOAD');
    await screenshot(page, 'patch-notes-beta');
  });
});

describe('administrator', () => {
  journey('admin-key-dialog', async (world) => {
    const { page } = world;
    const server = await startDistServer(world.root, { adminKeys: ['first-key', 'second-key'] });
    world.defer(server.stop);
    // A key from an earlier release's settings file: the bar offers to change it.
    await launch(world, { dist_server_url: server.distURL, admin_key: 'first-key' });

    const titlebar = page.locator('.titlebar.mac');
    await titlebar.waitFor(WAIT);
    assert.equal(await page.locator('.win-controls').count(), 0);
    assert.equal(await page.locator('.nav-tab.active').textContent().then((t) => t.trim()), 'Launcher');
    const keyButton = page.locator('.nav-admin-btn');
    assert.equal(await keyButton.getAttribute('title'), 'Change admin key');
    const drag = (sel) =>
      page.locator(sel).first().evaluate((el) => getComputedStyle(el).getPropertyValue('--tarvine-drag').trim());
    assert.equal(await drag('.titlebar'), 'drag');
    assert.equal(await drag('.launcher'), 'drag');
    assert.equal(await drag('.nav-tab'), 'nodrag');
    assert.equal(await drag('.nav-admin-btn'), 'nodrag');
    assert.equal(await drag('.btn-play'), 'nodrag');

    await keyButton.click();
    const field = page.locator('.key-dialog input[type=password]');
    await field.fill('wrong-key');
    await field.press('Enter');
    await page.locator('.key-error', { hasText: 'Invalid key' }).waitFor(WAIT);
    assert.equal(await field.evaluate((el) => el.classList.contains('input-error')), true);
    await screenshot(page, 'admin-key-rejected');

    await field.fill('second-key');
    assert.equal(await page.locator('.key-error').count(), 0);
    await page.locator('.key-actions button', { hasText: 'Unlock' }).click();
    await page.locator('.key-overlay').waitFor({ state: 'detached', ...WAIT });
    await page.locator('.admin-view').waitFor(WAIT);
    assert.equal(await page.locator('.nav-tab.active').textContent().then((t) => t.trim()), 'Admin');
    await screenshot(page, 'admin-key-dialog');
  });

  async function adminSetup(world, { throttleRate, archive, answers }) {
    const server = await serve(world);
    const proxy = await throttle(world, server, throttleRate);
    const answerFile = path.join(world.root, 'dialog-answers');
    await fs.writeFile(answerFile, answers.join('\n') + '\n');
    const launcher = await launch(
      world,
      { dist_server_url: proxy.distURL, admin_key: ADMIN_KEY },
      { env: { TARVINE_TEST_DIALOG_ANSWERS: answerFile } },
    );
    return { server, proxy, launcher, archive };
  }

  async function openAdminView(page) {
    await page.locator('.nav-tab', { hasText: 'Admin' }).click();
    await page.locator('.admin-view').waitFor(WAIT);
  }

  journey('upload-with-progress', async (world) => {
    const { page } = world;
    const archive = await makeGameZip(world.root, { payloadBytes: 6 * MiB, versionTxt: '3.1.0-e2e\n' });
    const { server } = await adminSetup(world, { throttleRate: 2 * MiB, answers: [archive] });
    await openAdminView(page);

    await page.locator('#version-input').fill('typed-version');
    await page.locator('.file-select button', { hasText: 'Browse' }).click();
    await page.waitForFunction((p) => document.querySelector('#file-input').value === p, archive, WAIT);
    // the archive's Version.txt replaces the typed text, trimmed
    await page.waitForFunction(() => document.querySelector('#version-input').value === '3.1.0-e2e', null, WAIT);
    await page.locator('.platform-option', { hasText: 'Linux' }).click();

    const percents = await recordTexts(page, '.upload-progress .pct');
    await page.locator('.upload-btn').click();
    await page.locator('.upload-progress').waitFor(WAIT);
    assert.equal(await page.locator('.upload-progress .label').textContent(), 'Uploading');
    assert.match(await page.locator('.upload-progress .detail').textContent(), /^[\d.]+ (KB|MB) \/ [\d.]+ MB — [\d.]+ (KB|MB|GB)\/s$/);
    assert.equal(await page.locator('#version-input').isDisabled(), true);
    await page.waitForFunction(() => parseFloat(document.querySelector('.upload-progress .pct')?.textContent) >= 10, null, WAIT);
    await screenshot(page, 'uploading');

    await page.locator('.banner.success', { hasText: 'Build 3.1.0-e2e (linux) uploaded' }).waitFor(WAIT);
    assert.ok((await percents()).length >= 2, 'progress was shown along the way');
    assert.equal(await page.locator('#file-input').inputValue(), '');
    assert.equal(await page.locator('#version-input').inputValue(), '3.1.0-e2e');
    const published = await latestBuild(server.distURL, 'linux');
    assert.equal(published.version, '3.1.0-e2e');
    assert.equal(published.size, (await fs.stat(archive)).size);
    await screenshot(page, 'upload-with-progress');
  });

  journey('cancelled-upload', async (world) => {
    const { page } = world;
    const archive = await makeGameZip(world.root, { name: 'big.zip', payloadBytes: 12 * MiB, versionTxt: '4.0.0-e2e' });
    const game = await makeGameZip(world.root, { payloadBytes: 3 * MiB });
    const { server } = await adminSetup(world, { throttleRate: 1 * MiB, answers: [archive] });
    // The check at start has found nothing before the game is published, so
    // the Check below is the one that finds it.
    await checkFoundNothing(page);
    await publish(server.distURL, ADMIN_KEY, { version: '1.5.0-e2e', platform: 'macos', file: game });

    // A game download is under way when the upload is cancelled.
    await page.locator('.btn-check:not(.btn-verify)').click();
    await waitForAction(page, 'DOWNLOAD');
    await page.locator('.btn-play').click();
    await page.locator('.dl-stage', { hasText: 'Downloading update' }).waitFor(WAIT);

    await openAdminView(page);
    await page.locator('.file-select button', { hasText: 'Browse' }).click();
    await page.waitForFunction(() => document.querySelector('#version-input').value === '4.0.0-e2e', null, WAIT);
    await page.locator('.upload-btn').click();
    await page.waitForFunction(() => parseFloat(document.querySelector('.upload-progress .pct')?.textContent) > 0, null, WAIT);
    await page.locator('.btn-cancel-upload').click();
    await page.locator('.upload-btn').waitFor(WAIT);
    await page.locator('.banner.error').waitFor(WAIT);
    assert.notEqual((await page.locator('.banner.error').textContent()).trim(), '');
    await screenshot(page, 'cancelled-upload');
    assert.equal(await latestBuild(server.distURL, 'windows'), null);

    // "Cancel" stopped the upload only: the download goes on (or has gone on) and installs.
    await page.locator('.nav-tab', { hasText: 'Launcher' }).click();
    await waitForAction(page, 'PLAY');
    assert.equal((await readSettings(world.home)).current_version, '1.5.0-e2e');
  });
});

describe('launcher update', () => {
  journey('launcher-update', async (world) => {
    const { page } = world;
    if (!(await exists(launcherWithTestKey)) || !(await exists(updateSigningKey))) {
      // Without a launcher that trusts a key we hold, the signed path cannot
      // run; what must hold then is that an update is refused and said so.
      const dir = path.join(world.root, 'launcher-files');
      await fs.mkdir(dir);
      await fs.writeFile(path.join(dir, 'launcher-version.json'), '{"version": 999999}');
      await fs.writeFile(path.join(dir, 'Tarvine-Launcher-macos-update'), '#!/bin/sh\n');
      await fs.writeFile(path.join(dir, 'Tarvine-Launcher-macos-update.sig'), 'AAAA\n');
      const server = await serve(world, { launcherDir: dir });
      const bin = path.join(world.root, 'bin', 'tarvine-launcher');
      await fs.mkdir(path.dirname(bin));
      await fs.copyFile(launcherPath, bin);
      await launch(
        world,
        { dist_server_url: server.distURL },
        { executable: bin, env: { TARVINE_LAUNCHER_UPDATE_URL: server.launcherURL } },
      );
      await page.locator('.btn-lu-action', { hasText: 'Update' }).click();
      await page.locator('.toast-error', { hasText: 'Launcher update failed: ' }).waitFor(WAIT);
      await page.locator('.launcher-update-bar', { hasText: 'Launcher update available' }).waitFor(WAIT);
      assert.deepEqual(await fs.readFile(bin), await fs.readFile(launcherPath));
      await screenshot(page, 'launcher-update');
      console.log('# launcher update: no launcher with a test key; only the refusal was exercised');
      return;
    }

    // The launcher runs from a copy, since the update replaces its executable.
    const bin = path.join(world.root, 'bin', 'tarvine-launcher');
    await fs.mkdir(path.dirname(bin));
    await fs.copyFile(launcherWithTestKey, bin);
    const marker = path.join(world.root, 'restarted');
    const newExecutable = Buffer.from(`#!/bin/sh\necho restarted > '${marker}'\n`);
    const dir = path.join(world.root, 'launcher-files');
    await makeLauncherUpdate(dir, { version: 999999, executable: newExecutable, signingKeyFile: updateSigningKey });
    const server = await serve(world, { launcherDir: dir });
    const launcher = await launch(
      world,
      { dist_server_url: server.distURL },
      { executable: bin, env: { TARVINE_LAUNCHER_UPDATE_URL: server.launcherURL } },
    );

    const texts = await recordTexts(page, '.launcher-update-bar .lu-text');
    await page.locator('.launcher-update-bar', { hasText: 'Launcher update available' }).waitFor(WAIT);
    await page.locator('.btn-lu-action', { hasText: 'Update' }).click();
    await page.locator('.launcher-update-bar', { hasText: 'Launcher updated' }).waitFor(WAIT);
    inOrder(await texts(), ['Launcher update available', 'Updating launcher...', 'Launcher updated']);
    assert.deepEqual(await fs.readFile(bin), newExecutable);
    await screenshot(page, 'launcher-update');

    await page.locator('.btn-lu-action', { hasText: 'Restart' }).click();
    assert.equal(await launcher.exited(), 0);
    for (let i = 0; i < 100 && !(await exists(marker)); i++) await new Promise((r) => setTimeout(r, 100));
    assert.equal(await fs.readFile(marker, 'utf8'), 'restarted\n');
  });
});
