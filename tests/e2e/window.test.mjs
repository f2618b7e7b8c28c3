// The page in the launcher's real window: WebKitGTK on a private Xvfb whose
// framebuffer we can read, so the picture is what the window drew.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { launcherPath, outputDir } from './lib/env.mjs';
import { makeGameZip, publish } from './lib/fixtures.mjs';
import { settingsPath, startDistServer } from './lib/processes.mjs';
import { countNear, readXwd, writePng } from './lib/xwd.mjs';

const ADMIN_KEY = 'e2e-window-key';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function startXvfb(fbdir) {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-fbdir', fbdir, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    xvfb.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  return { display, stop: () => xvfb.kill('SIGTERM') };
}

async function waitForLine(file, line, launcher) {
  for (;;) {
    if (launcher.exitCode !== null) throw new Error(`launcher exited with ${launcher.exitCode}`);
    const text = await fs.readFile(file, 'utf8').catch(() => '');
    if (text.split('\n').includes(line)) return;
    await sleep(100);
  }
}

test('play view in the WebKitGTK window', { timeout: 180_000 }, async () => {
  const root = await fs.mkdtemp(path.join(os.tmpdir(), 'tarvine-e2e-window-'));
  const home = path.join(root, 'home');
  const fbdir = path.join(root, 'fb');
  await fs.mkdir(fbdir, { recursive: true });
  const stops = [];
  try {
    const server = await startDistServer(root, { adminKeys: [ADMIN_KEY] });
    stops.push(server.stop);
    const zip = await makeGameZip(root);
    await publish(server.distURL, ADMIN_KEY, { version: '1.0.0-window', platform: 'macos', file: zip });

    const xvfb = await startXvfb(fbdir);
    stops.push(async () => xvfb.stop());

    await fs.mkdir(path.dirname(settingsPath(home)), { recursive: true });
    await fs.writeFile(
      settingsPath(home),
      JSON.stringify({ dist_server_url: server.distURL, install_path: path.join(root, 'install') }),
    );
    const trace = path.join(root, 'trace');
    const launcher = spawn(launcherPath, [], {
      cwd: home,
      stdio: ['ignore', 'ignore', 'inherit'],
      env: { ...process.env, HOME: home, DISPLAY: xvfb.display, WAYLAND_DISPLAY: '', TARVINE_TEST_TRACE: trace },
    });
    const exited = new Promise((resolve) => launcher.once('exit', (code, signal) => resolve(code ?? signal)));
    stops.push(async () => {
      if (launcher.exitCode === null) launcher.kill('SIGKILL');
    });
    await waitForLine(trace, 'loaded', launcher);

    // The page has loaded; wait until its play view is drawn: the brand's pale
    // letters and the turquoise action button offering the published build.
    const framebuffer = path.join(fbdir, 'Xvfb_screen0');
    let image;
    for (;;) {
      image = await readXwd(framebuffer);
      const brand = countNear(image, [240, 245, 255], 15);
      const download = countNear(image, [0, 212, 255], 30);
      if (brand > 2000 && download > 200) break;
      assert.equal(launcher.exitCode, null, 'the launcher is still running');
      await sleep(250);
    }
    // The entrance motion lasts under a second; then the picture is the view at rest.
    await sleep(1500);
    image = await readXwd(framebuffer);
    await fs.mkdir(outputDir, { recursive: true });
    await writePng(path.join(outputDir, 'window-play-view.png'), image);

    // Behind the page: the backdrop's near-black base, not an empty white window.
    assert.ok(countNear(image, [6, 9, 16], 8) > image.width * image.height * 0.05);
    assert.equal(countNear(image, [255, 255, 255], 0) < image.width * image.height * 0.05, true);

    launcher.kill('SIGTERM');
    assert.equal(await exited, 0);
  } finally {
    for (const stop of stops.reverse()) await stop().catch(() => {});
    await fs.rm(root, { recursive: true, force: true });
  }
});
