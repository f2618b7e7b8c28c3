// Child processes of the journeys: the reference distribution server, a
// throttling proxy in front of it, and the launcher in browser mode.
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import { distServerPath, launcherPath } from './env.mjs';

// Resolves with the first stdout line matching `pattern`; rejects if the
// process exits first.
function firstLine(child, pattern, what) {
  return new Promise((resolve, reject) => {
    let stderr = '';
    child.stderr.on('data', (d) => {
      stderr += d;
    });
    const lines = readline.createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      const m = pattern.exec(line);
      if (m) resolve(m);
    });
    child.once('exit', (code, signal) =>
      reject(new Error(`${what} exited (${code ?? signal}) before it was ready:\n${stderr}`)),
    );
    child.once('error', reject);
  });
}

function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.exitCode ?? child.signalCode);
  return new Promise((resolve) => child.once('exit', (code, signal) => resolve(code ?? signal)));
}

async function stopChild(child) {
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  return exited(child);
}

export async function hashAdminKey(key) {
  const child = spawn(distServerPath, ['hash-key'], { stdio: ['pipe', 'pipe', 'inherit'] });
  child.stdin.end(key);
  let out = '';
  child.stdout.on('data', (d) => {
    out += d;
  });
  const code = await exited(child);
  if (code !== 0) throw new Error(`hash-key failed with ${code}`);
  return out.trim();
}

// The reference server on a free loopback port. Game builds live under
// /dist, the launcher's own update under /launcher.
// `channels`: lines of the server's channel file ("beta", "staff private HASH").
export async function startDistServer(dir, { adminKeys = [], launcherDir, channels } = {}) {
  const dataDir = path.join(dir, 'data');
  const args = ['--data', dataDir, '--listen', '127.0.0.1:0', '--quiet'];
  if (adminKeys.length) {
    const keysFile = path.join(dir, 'admin-keys');
    const lines = await Promise.all(adminKeys.map(hashAdminKey));
    await fs.writeFile(keysFile, lines.join('\n') + '\n');
    args.push('--admin-keys', keysFile);
  }
  if (launcherDir) args.push('--launcher-dir', launcherDir);
  if (channels) {
    const channelsFile = path.join(dir, 'channels');
    await fs.writeFile(channelsFile, channels.join('\n') + '\n');
    args.push('--channels', channelsFile);
  }
  const child = spawn(distServerPath, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const [, origin] = await firstLine(child, /^listening on (http:\/\/\S+)/, 'tarvine-dist-server');
  return {
    origin,
    distURL: `${origin}/dist`,
    launcherURL: `${origin}/launcher`,
    stop: () => stopChild(child),
  };
}

// A TCP proxy that forwards both directions at about `bytesPerSecond`, so a
// transfer over loopback lasts long enough to be paused or cancelled.
export async function startThrottle(targetOrigin, bytesPerSecond) {
  const target = new URL(targetOrigin);
  const sockets = new Set();
  const slice = 16 * 1024;
  let toClient = 0;
  // Moves bytes from one socket to the other at the set rate. An orderly end
  // is passed on once the queue is empty; a side that goes away takes the
  // other with it, as a transfer cut off at either end would.
  const pump = (from, to, count = () => {}) => {
    const queue = [];
    let timer = null;
    let ended = false;
    const drain = () => {
      timer = null;
      const chunk = queue.shift();
      if (!chunk) {
        if (ended) to.end();
        else from.resume();
        return;
      }
      if (to.destroyed) return;
      to.write(chunk);
      count(chunk.length);
      timer = setTimeout(drain, (chunk.length / bytesPerSecond) * 1000);
    };
    const stop = () => {
      queue.length = 0;
      if (timer) clearTimeout(timer);
      timer = null;
    };
    from.on('data', (data) => {
      for (let i = 0; i < data.length; i += slice) queue.push(data.subarray(i, i + slice));
      from.pause();
      if (!timer) drain();
    });
    from.on('end', () => {
      ended = true;
      if (!timer) drain();
    });
    from.on('error', () => {
      stop();
      to.destroy();
    });
    to.on('close', () => {
      stop();
      from.destroy();
    });
  };
  const server = net.createServer((client) => {
    const upstream = net.connect(Number(target.port), target.hostname);
    sockets.add(client).add(upstream);
    client.on('close', () => sockets.delete(client));
    upstream.on('close', () => sockets.delete(upstream));
    pump(client, upstream);
    pump(upstream, client, (n) => {
      toClient += n;
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    distURL: `${origin}/dist`,
    // bytes forwarded from the server to the launcher so far
    bytesToClient: () => toClient,
    stop: async () => {
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

export function settingsPath(home) {
  return path.join(home, 'Library', 'Application Support', 'Tarvine', 'launcher.json');
}

export async function readSettings(home) {
  return JSON.parse(await fs.readFile(settingsPath(home), 'utf8'));
}

// The launcher in browser mode with its own HOME and settings. `executable`
// lets a journey run a copy (the launcher update replaces its executable).
export async function startLauncher(home, settings, { env = {}, executable = launcherPath, account } = {}) {
  await fs.mkdir(path.dirname(settingsPath(home)), { recursive: true });
  await fs.writeFile(settingsPath(home), JSON.stringify(settings, null, 2));
  const child = spawn(executable, ['--serve'], {
    cwd: home,
    stdio: ['ignore', 'pipe', 'pipe'],
    env: {
      ...process.env,
      HOME: home,
      // each launcher keeps its admin key in an entry of its own
      TARVINE_CREDENTIAL_ACCOUNT: account ?? `e2e-${path.basename(home)}-${process.pid}`,
      ...env,
    },
  });
  const [url] = await firstLine(child, /^http:\/\/127\.0\.0\.1:\d+\/\?token=\w+$/, 'tarvine-launcher');
  return {
    url,
    child,
    exited: () => exited(child),
    stop: () => stopChild(child),
  };
}
