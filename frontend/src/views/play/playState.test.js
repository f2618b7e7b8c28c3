// The play view's phases without rendering it: each journey is a list of
// events and what the view would show after each one.
import { describe, expect, test } from 'vitest';
import { derive, initialState, transition, zeroProgress } from './playState.js';

const installed = { currentVersion: '1.0', installPath: '/games/Tarvine', gameInstalled: true, platform: 'macos' };
const notInstalled = { ...installed, currentVersion: '', gameInstalled: false };
const updateAvailable = { available: true, latestVersion: '1.1', currentVersion: '1.0', size: 1536, sha256: 'ab' };
const upToDate = { ...updateAvailable, available: false, latestVersion: '1.0' };
const progress = (stage, percent) => ({ stage, percent, bytesDownloaded: 512, totalBytes: 2048, speed: 1536 });

// 'pause' or { type: 'checked', update } alike
const event = (e) => (typeof e === 'string' ? { type: e } : e);
const run = (events, from = initialState()) => events.map(event).reduce(transition, from);

// A view at rest after creation and a first check.
const created = (installInfo = installed, update = upToDate) =>
  run([
    { type: 'created', installInfo, running: false },
    'check',
    { type: 'checked', update },
    { type: 'installInfo', installInfo },
    'checkEnded',
  ]);

// Walks the steps, checking after each what the view shows; `expected`
// holds state fields and derived values alike.
function walk(start, steps) {
  let s = start;
  for (const [e, expected] of steps) {
    s = transition(s, event(e));
    const shown = { ...s, ...derive(s) };
    const label = typeof e === 'string' ? e : e.type;
    for (const [key, value] of Object.entries(expected)) expect(shown[key], `${label}: ${key}`).toEqual(value);
  }
  return s;
}

describe('download', () => {
  test('progress, the READY flourish, then the new install state: PLAY in one step', () => {
    walk(created(notInstalled, updateAvailable), [
      ['download', { phase: 'downloading', actionForm: 'pause', panel: 'progress', showPill: false, showPercent: true }],
      [{ type: 'download:progress', progress: progress('downloading', 40) }, { stageLabel: 'Downloading update' }],
      [{ type: 'download:progress', progress: progress('verifying', 100) }, { stageLabel: 'Verifying integrity' }],
      // the download panel stays under the flourish, and while the install state is read
      [{ type: 'download:complete', celebrate: true }, { celebrating: true, phase: 'downloading', actionForm: 'pause' }],
      ['celebrated', { celebrating: false, phase: 'downloading', actionForm: 'pause' }],
      [
        { type: 'installed', installInfo: { ...installed, currentVersion: '1.1' } },
        { phase: 'idle', actionForm: 'play', updateInfo: null, progress: zeroProgress(), showPill: false, panel: 'idle' },
      ],
    ]);
  });

  test('a failed install state read still ends the download, with the reason shown', () => {
    walk(created(notInstalled, updateAvailable), [
      [{ type: 'download:progress', progress: progress('extracting', 100) }, { phase: 'downloading' }],
      [{ type: 'download:complete', celebrate: false }, { celebrating: false, phase: 'downloading' }],
      [{ type: 'installed', error: 'service gone' }, { phase: 'idle', installInfo: notInstalled, toast: 'service gone', actionForm: 'download' }],
    ]);
  });

  test('pause swallows exactly the one stop it causes; resume; discard', () => {
    const paused = walk(created(installed, updateAvailable), [
      ['download', { phase: 'downloading' }],
      [{ type: 'download:progress', progress: progress('downloading', 30) }, { actionForm: 'pause' }],
      ['pause', { phase: 'paused', actionForm: 'resume', panel: 'paused', showPercent: true }],
      // a record sent before the service saw the stop does not undo the pause
      [{ type: 'download:progress', progress: progress('downloading', 31) }, { phase: 'paused', progress: progress('downloading', 31) }],
      [{ type: 'download:error', message: 'context canceled' }, { phase: 'paused', toast: '', pauseRequested: false }],
    ]);
    walk(paused, [
      ['resume', { phase: 'downloading', actionForm: 'pause' }],
      [{ type: 'download:error', message: 'connection reset' }, { phase: 'idle', toast: 'connection reset', actionForm: 'download' }],
    ]);
    walk(paused, [['discard', { phase: 'idle', progress: zeroProgress(), updateInfo: updateAvailable, actionForm: 'download' }]]);
  });

  test('a completion after a late pause resets the view and leaves the next error swallowed', () => {
    walk(created(notInstalled, updateAvailable), [
      [{ type: 'download:progress', progress: progress('extracting', 99) }, {}],
      ['pause', { phase: 'paused' }],
      [{ type: 'installed', installInfo: installed }, { phase: 'idle', actionForm: 'play', pauseRequested: true }],
      [{ type: 'download:error', message: 'context canceled' }, { toast: '', pauseRequested: false }],
    ]);
  });
});

describe('errors', () => {
  const downloading = () => run(['download', { type: 'download:progress', progress: progress('downloading', 10) }], created(notInstalled, updateAvailable));
  const paused = () => run(['pause', { type: 'download:error', message: 'context canceled' }], downloading());
  const verifying = () => run(['verify', { type: 'verify:progress', progress: progress('verifying', 10) }], created());

  // [what runs, how it ends, the action offered after]
  test.each([
    ['a download', downloading, { type: 'download:error', message: 'checksum mismatch' }, 'download'],
    ['a download', downloading, { type: 'startRefused', error: 'checksum mismatch' }, 'download'],
    ['a paused download', paused, { type: 'download:error', message: 'checksum mismatch' }, 'download'],
    ['a verify', verifying, { type: 'verify:error', message: 'checksum mismatch' }, 'play'],
    ['a verify', verifying, { type: 'verifyRefused', error: 'checksum mismatch' }, 'play'],
  ])('%s ended by %o goes back to idle with the reason in the toast', (_, from, end, form) => {
    const s = transition(from(), end);
    expect(s.phase).toBe('idle');
    expect(derive(s)).toMatchObject({ panel: 'idle', showPercent: false, toast: 'checksum mismatch', actionForm: form });
  });

  test('a transfer that ends while a check is in flight comes back to checking, with Check still busy', () => {
    const s = run(
      ['check', 'download', { type: 'download:progress', progress: progress('downloading', 5) }],
      created(notInstalled, updateAvailable),
    );
    expect(s.phase).toBe('downloading');
    const failed = transition(s, { type: 'download:error', message: 'connection reset' });
    expect(failed.phase).toBe('checking');
    expect(derive(failed).checking).toBe(true);
    expect(transition(failed, { type: 'checkEnded' }).phase).toBe('idle');
    // the check's end leaves a running download alone
    expect(transition(s, { type: 'checkEnded' }).phase).toBe('downloading');
  });

  test('the launcher update: a failure, by answer or by event, offers Update again; success is final', () => {
    const available = { available: true, latestVersion: '28', currentVersion: '27' };
    const updating = run([{ type: 'launcherChecked', info: available }, 'updateLauncher'], created());
    expect(derive(updating).launcherBar).toEqual({ updated: false, updating: true, available: false, percent: 0 });
    for (const end of [
      { type: 'launcherUpdateFailed', error: 'no space left' },
      { type: 'launcher:update:error', message: 'no space left' },
    ]) {
      const s = transition(updating, end);
      expect(s.launcher).toBe('available');
      expect(derive(s).toast).toBe('Launcher update failed: no space left');
    }
    walk(updating, [
      [{ type: 'launcher:update:progress', progress: { bytesDownloaded: 1, totalBytes: 2, percent: 49.6 } }, { launcher: 'updating' }],
      ['updateLauncher', { launcherProgress: { bytesDownloaded: 1, totalBytes: 2, percent: 49.6 } }],
      ['launcher:update:complete', { launcher: 'updated', launcherInfo: null }],
      [{ type: 'launcher:update:error', message: 'late' }, { launcher: 'updated' }],
    ]);
    // no update on offer: nothing to show
    expect(run([{ type: 'launcherChecked', info: { ...available, available: false } }], created()).launcher).toBe('none');
  });
});

describe('checks', () => {
  test('a check that answers a refused build holds the reason for the idle panel, not as a failure, until the next check', () => {
    const refused = { ...upToDate, refused: 'build 1.1 is not signed by a trusted key' };
    walk(created(), [
      ['check', { phase: 'checking', checking: true, refused: '' }],
      [{ type: 'checked', update: refused }, { refused: refused.refused, toast: '', updateInfo: refused }],
      ['checkEnded', { phase: 'idle', toast: '', actionForm: 'play' }],
      // a failure on top is a toast of its own; closing it leaves the answer
      [{ type: 'failed', error: 'cannot choose a folder' }, { toast: 'cannot choose a folder' }],
      ['closeToast', { toast: '', updateInfo: refused }],
      ['check', {}],
      [{ type: 'checked', update: refused }, { refused: refused.refused, toast: '' }],
      ['checkEnded', {}],
      ['check', { toast: '' }],
      [{ type: 'checked', update: upToDate }, { refused: '' }],
    ]);
  });

  test('a rejected check keeps the earlier answers and shows why', () => {
    walk(created(installed, updateAvailable), [
      ['check', { checking: true }],
      [{ type: 'checkEnded', error: 'unexpected status 502' }, { phase: 'idle', updateInfo: updateAvailable, toast: 'unexpected status 502', actionForm: 'download' }],
    ]);
  });

  test('a check starting or ending does not make the action button anew', () => {
    const rest = created();
    const key = derive(rest).actionKey;
    expect(derive(transition(rest, { type: 'check' })).actionKey).toBe(key);
    expect(derive(run(['check', 'checkEnded'], rest)).actionKey).toBe(key);
    expect(derive(transition(rest, { type: 'download' })).actionKey).not.toBe(key);
  });
});

describe('verify', () => {
  test('verifying, then repairing, then the result until the next action', () => {
    walk(created(), [
      ['verify', { phase: 'verifying', actionForm: 'cancel', stageLabel: 'Verifying files', progress: zeroProgress() }],
      [{ type: 'verify:progress', progress: progress('verifying', 50) }, { stageLabel: 'Verifying files' }],
      [{ type: 'verify:repair', repair: { files: 3, bytes: 13002342 } }, { stageLabel: 'Repairing 3 files \u00b7 12.4 MB' }],
      [{ type: 'verify:progress', progress: progress('downloading', 20) }, { stageLabel: 'Repairing 3 files \u00b7 12.4 MB' }],
      [
        { type: 'verify:complete', result: { filesChecked: 2013, filesRepaired: 3, bytesFetched: 13002342 } },
        { phase: 'idle', repair: null, verifyResult: 'Repaired 3 files (12.4 MB)', actionForm: 'play' },
      ],
      ['launch', { verifyResult: '' }],
    ]);
  });

  test('CANCEL swallows the records and the one error its stop causes', () => {
    walk(run(['verify', { type: 'verify:progress', progress: progress('verifying', 30) }], created()), [
      ['cancelVerify', { phase: 'idle', actionForm: 'play', progress: zeroProgress() }],
      [{ type: 'verify:progress', progress: progress('verifying', 31) }, { phase: 'idle', progress: zeroProgress() }],
      [{ type: 'verify:repair', repair: { files: 1, bytes: 1 } }, { repair: null }],
      [{ type: 'verify:error', message: 'context canceled' }, { toast: '', verifyCancelRequested: false }],
      ['verify', {}],
      [{ type: 'verify:error', message: 'disk read failed' }, { phase: 'idle', toast: 'disk read failed' }],
    ]);
  });

  // [install state, game, offered]
  test.each([
    [installed, 'stopped', true],
    [installed, 'launching', false],
    [installed, 'running', false],
    [notInstalled, 'stopped', false],
    [null, 'stopped', false],
  ])('Verify offered with %o and the game %s: %s', (installInfo, game, offered) => {
    expect(derive({ ...initialState(), installInfo, game }).canVerify).toBe(offered);
  });
});

describe('game', () => {
  // [event, game before, game after]
  test.each([
    ['launch', 'stopped', 'launching'],
    ['game:started', 'launching', 'running'],
    ['game:started', 'stopped', 'running'],
    ['game:exited', 'running', 'stopped'],
    // a launch under way waits for its own start
    ['game:exited', 'launching', 'launching'],
    [{ type: 'launchFailed', error: 'not found' }, 'launching', 'stopped'],
    [{ type: 'launchFailed', error: 'not found' }, 'running', 'running'],
  ])('%o: %s → %s', (e, before, after) => {
    expect(transition({ ...created(), game: before }, event(e)).game).toBe(after);
  });
});

describe('transition', () => {
  test('leaves the state it is given as it was', () => {
    const before = created(notInstalled, updateAvailable);
    const copy = structuredClone(before);
    run(['download', { type: 'download:progress', progress: progress('downloading', 1) }, 'pause', 'discard', 'toggleLimits'], before);
    expect(before).toEqual(copy);
  });

  test('refuses an event it does not know', () => {
    expect(() => transition(initialState(), { type: 'download:progres' })).toThrow('no event "download:progres"');
  });
});

describe('release channel', () => {
  const listing = { current: 'live', channels: ['live', 'beta'], hasCode: false };
  const betaOffer = { ...updateAvailable, latestVersion: '1.2-beta', channel: 'beta', notes: '- faster' };

  test('a switch brings the new channel offer; a refusal keeps the old channel and says why', () => {
    walk(created(), [
      [{ type: 'channels', channels: listing }, { channelOptions: ['live', 'beta'], channel: { ...listing, switching: false, error: '' } }],
      ['switchChannel', { channel: { ...listing, switching: true, error: '' } }],
      [
        { type: 'channelRefused', error: 'no such channel' },
        { channel: { ...listing, switching: false, error: 'no such channel' }, updateInfo: upToDate, toast: '' },
      ],
      ['switchChannel', { channel: { ...listing, switching: true, error: '' } }],
      [
        { type: 'channelSwitched', name: 'beta', code: '', update: betaOffer },
        {
          channel: { ...listing, current: 'beta', switching: false, error: '' },
          updateInfo: betaOffer,
          showPill: true,
          actionForm: 'download',
        },
      ],
    ]);
  });

  test('a private channel joined with a code is offered beside the public ones', () => {
    walk(created(), [
      [{ type: 'channels', channels: listing }, {}],
      ['switchChannel', {}],
      [
        { type: 'channelSwitched', name: 'staff', code: 'sesame', update: { ...upToDate, refused: 'this build was released on beta, not staff' } },
        {
          channel: { current: 'staff', channels: ['live', 'beta'], hasCode: true, switching: false, error: '' },
          channelOptions: ['live', 'beta', 'staff'],
          refused: 'this build was released on beta, not staff',
        },
      ],
    ]);
  });

  test('a server without a listing leaves live', () => {
    const s = run([{ type: 'channels', channels: null }]);
    expect(s.channel).toEqual(initialState().channel);
    expect(derive(s).channelOptions).toEqual(['live']);
  });
});

describe('patch notes', () => {
  const withNotes = (update, notes) => ({ ...update, notes });
  const cases = [
    ['an offered update with notes shows them', created(installed, withNotes(updateAvailable, '- new')), { version: '1.1', text: '- new' }],
    ['an offered update without notes shows none, not the installed ones',
      created({ ...installed, notes: 'old' }, withNotes(updateAvailable, '')), null],
    ['up to date: the installed build\'s notes', created({ ...installed, notes: '# One' }, upToDate), { version: '1.0', text: '# One' }],
    ['nothing installed, nothing offered', created(notInstalled, { ...upToDate, available: false }), null],
  ];
  test.each(cases)('%s', (_, state, notes) => {
    expect(derive(state).notes).toEqual(notes);
  });

  test('the percent takes the hero during a transfer; after installing, the new build\'s notes', () => {
    walk(created(installed, withNotes(updateAvailable, '- new')), [
      ['download', { notes: null }],
      [{ type: 'download:complete', celebrate: false }, { notes: null }],
      [{ type: 'installed', installInfo: { ...installed, currentVersion: '1.1', notes: '- new' } }, { notes: { version: '1.1', text: '- new' } }],
    ]);
  });
});
