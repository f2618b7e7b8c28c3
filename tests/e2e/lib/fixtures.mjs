// Files the journeys publish and install: real zip archives made with zip(1),
// and the launcher update with its Ed25519 signature.
import { execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

// A game build: Tarvine.app with an executable that records its pid beside the
// bundle (so the journey can make sure it is gone) and then waits, plus
// `payloadBytes` of incompressible filler so a throttled transfer takes a while.
// `payloadFiles` splits the payload into that many files, as real builds are.
export async function makeGameZip(dir, { name = 'game.zip', payloadBytes = 0, payloadFiles = 1, versionTxt } = {}) {
  const root = path.join(dir, `${name}.d`);
  const macos = path.join(root, 'Tarvine.app', 'Contents', 'MacOS');
  await fs.mkdir(macos, { recursive: true });
  const exe = path.join(macos, 'Tarvine');
  await fs.writeFile(exe, '#!/bin/sh\necho $$ > "$(dirname "$0")/../../../game.pid"\nexec sleep 600\n');
  await fs.chmod(exe, 0o755);
  const entries = ['Tarvine.app'];
  if (payloadBytes && payloadFiles === 1) {
    await fs.writeFile(path.join(root, 'payload.bin'), crypto.randomBytes(payloadBytes));
    entries.push('payload.bin');
  } else if (payloadBytes) {
    await fs.mkdir(path.join(root, 'payload'), { recursive: true });
    for (let i = 0; i < payloadFiles; i++)
      await fs.writeFile(path.join(root, 'payload', `part-${i}.bin`), crypto.randomBytes(Math.ceil(payloadBytes / payloadFiles)));
    entries.push('payload');
  }
  if (versionTxt !== undefined) {
    await fs.writeFile(path.join(root, 'Version.txt'), versionTxt);
    entries.push('Version.txt');
  }
  const zip = path.join(dir, name);
  await run('zip', ['-q', '-r', '-0', zip, ...entries], { cwd: root });
  return zip;
}

// Publishes a build through the server's upload endpoint, as an administrator would.
// `channel` and `notes` go only when given: absent, the build goes on live without notes.
export async function publish(distURL, adminKey, { version, platform, file, channel, notes }) {
  const form = new FormData();
  form.append('version', version);
  form.append('platform', platform);
  if (channel) form.append('channel', channel);
  if (notes) form.append('notes', notes);
  form.append('file', new Blob([await fs.readFile(file)]), path.basename(file));
  const res = await fetch(`${distURL}/api/v1/builds/upload`, {
    method: 'POST',
    headers: { 'X-Admin-Key': adminKey },
    body: form,
  });
  if (!res.ok) throw new Error(`publishing ${version} failed: ${res.status} ${await res.text()}`);
}

export async function latestBuild(distURL, platform) {
  const res = await fetch(`${distURL}/api/v1/builds/latest?platform=${platform}`);
  if (res.status === 404) return null;
  return (await res.json()).data;
}

// The launcher update server's three files: version document, new executable,
// and the executable's signature by `signingKeyFile` (PEM, Ed25519).
export async function makeLauncherUpdate(dir, { version, executable, signingKeyFile }) {
  await fs.mkdir(dir, { recursive: true });
  await fs.writeFile(path.join(dir, 'launcher-version.json'), JSON.stringify({ version }));
  await fs.writeFile(path.join(dir, 'Tarvine-Launcher-macos-update'), executable);
  const key = crypto.createPrivateKey(await fs.readFile(signingKeyFile));
  const signature = crypto.sign(null, executable, key).toString('base64');
  await fs.writeFile(path.join(dir, 'Tarvine-Launcher-macos-update.sig'), signature + '\n');
  // The statement the launcher checks first: which version these bytes are.
  const sha = crypto.createHash('sha256').update(executable).digest('hex');
  const statement = Buffer.from(
    `tarvine-launcher-update 1\nplatform macos\nversion ${version}\nsha256 ${sha}\nsize ${executable.length}\n`,
  );
  await fs.writeFile(path.join(dir, 'Tarvine-Launcher-macos-update.statement'), statement);
  await fs.writeFile(
    path.join(dir, 'Tarvine-Launcher-macos-update.statement.sig'),
    crypto.sign(null, statement, key).toString('base64'),
  );
}

export async function exists(p) {
  try {
    await fs.lstat(p);
    return true;
  } catch {
    return false;
  }
}

// Ends the game a journey left running, by the pid it recorded.
export async function killRecordedGame(installDir) {
  try {
    const pid = Number((await fs.readFile(path.join(installDir, 'game.pid'), 'utf8')).trim());
    if (pid > 1) process.kill(pid, 'SIGKILL');
  } catch {
    // not started, or already gone
  }
}
