// The play view's state as plain data: what it shows follows from this record
// alone, and every change to it is one `transition`. Nothing here touches the
// DOM or the service, so each path through the view can be followed without
// rendering it.
//
// Three things move independently, each in one field:
//   phase     what the panel is busy with:
//               idle         nothing runs
//               checking     idle, with an update check in flight
//               downloading  a download runs, or is believed to (until the
//                            install state after its completion is known)
//               paused       the player paused a download; the partial file waits
//               verifying    installed files are checked and damaged ones fetched again
//   game      stopped | launching | running
//   launcher  none | available | updating | updated   (the launcher's own update)
//
// The release channel the launcher follows sits in `channel`: the public
// channels the server lists, whether a private channel's code is kept, and a
// switch under way with the reason it was last refused.
import { keptAsideText, stageLabel, verifyResultText } from './stages.js';

export const zeroProgress = () => ({
  stage: '',
  bytesDownloaded: 0,
  totalBytes: 0,
  percent: 0,
  speed: 0,
  retryIn: 0,
  eta: -1,
});
const zeroLauncherProgress = () => ({ bytesDownloaded: 0, totalBytes: 0, percent: 0 });

export function initialState() {
  return {
    phase: 'idle',
    game: 'stopped',
    launcher: 'none',
    installInfo: null,
    updateInfo: null,
    // Why the last check did not offer the newest build, when it says so.
    refused: '',
    progress: zeroProgress(),
    // While verifying: what is being fetched again, once the service knows.
    repair: null,
    // The last verify's result, until the next action.
    verified: null,
    // Files of the player's the last installation renamed to make room for
    // the build's own ({ path, keptAs }), until the next action.
    keptAside: [],
    launcherInfo: null,
    launcherProgress: zeroLauncherProgress(),
    errorText: '',
    // The READY flourish after a download; the download panel stays beneath it.
    celebrating: false,
    limitsOpen: false,
    channel: { current: 'live', channels: ['live'], hasCode: false, switching: false, error: '' },
    // Bookkeeping the view does not show. A check may still be in flight when
    // a download starts; the panel comes back to `checking` if it is.
    checkPending: false,
    // The stop that PAUSE causes ends in one "download:error" to swallow.
    pauseRequested: false,
    // The same for a verify the player cancelled: its "verify:error" is expected.
    verifyCancelRequested: false,
  };
}

const TRANSFER = new Set(['downloading', 'paused', 'verifying']);

// The phase once no transfer runs.
const atRest = (s) => (s.checkPending ? 'checking' : 'idle');
const endTransfer = (s, ...phases) => (phases.includes(s.phase) ? atRest(s) : s.phase);
const endVerify = (s) => ({ ...s, phase: endTransfer(s, 'verifying'), repair: null, progress: zeroProgress() });
// The toast stays until it is closed or an action that starts something new.
const quiet = { errorText: '' };
const launcherFailed = (s, text) => ({
  ...s,
  launcher: s.launcher === 'updating' ? (s.launcherInfo ? 'available' : 'none') : s.launcher,
  errorText: `Launcher update failed: ${text}`,
});

// Each handler takes the state and the event and answers the next state.
const handlers = {
  // creation: the first install state and whether the game already runs
  created: (s, { installInfo, running }) => ({ ...s, installInfo, game: running ? 'running' : 'stopped' }),
  installInfo: (s, { installInfo }) => ({ ...s, installInfo }),
  failed: (s, { error }) => ({ ...s, errorText: error }),
  closeToast: (s) => ({ ...s, ...quiet }),
  toggleLimits: (s) => ({ ...s, limitsOpen: !s.limitsOpen }),
  closeLimits: (s) => ({ ...s, limitsOpen: false }),

  // update check: the answer, then the install state, then the end
  check: (s) => ({
    ...s,
    phase: TRANSFER.has(s.phase) ? s.phase : 'checking',
    checkPending: true,
    ...quiet,
    verified: null,
    keptAside: [],
  }),
  checked: (s, { update }) => ({ ...s, updateInfo: update, refused: update?.refused ?? '' }),
  checkEnded: (s, { error }) => {
    const next = { ...s, checkPending: false, errorText: error ?? s.errorText };
    return { ...next, phase: s.phase === 'checking' ? 'idle' : s.phase };
  },

  // release channel: the listing, then a switch that offers that channel's build
  channels: (s, { channels }) => ({
    ...s,
    channel: {
      ...s.channel,
      current: channels?.current || s.channel.current,
      channels: Array.isArray(channels?.channels) && channels.channels.length ? channels.channels : ['live'],
      hasCode: Boolean(channels?.hasCode),
    },
  }),
  switchChannel: (s) => ({ ...s, channel: { ...s.channel, switching: true, error: '' } }),
  // The answer is the new channel's update check: it replaces the old offer.
  channelSwitched: (s, { name, code, update }) => ({
    ...s,
    channel: { ...s.channel, current: name, hasCode: Boolean(code), switching: false, error: '' },
    updateInfo: update,
    refused: update?.refused ?? '',
  }),
  // Refused by the server (or unreachable): the old channel stays.
  channelRefused: (s, { error }) => ({ ...s, channel: { ...s.channel, switching: false, error } }),

  // download: DOWNLOAD or INSTALL, PAUSE, RESUME, Discard
  download: (s) => ({ ...s, phase: 'downloading', ...quiet, verified: null, keptAside: [] }),
  resume: (s) => ({ ...s, phase: 'downloading', ...quiet }),
  // StartDownload turned the download or the resume away
  startRefused: (s, { error }) => ({ ...s, phase: endTransfer(s, 'downloading'), errorText: error }),
  pause: (s) => ({ ...s, phase: 'paused', pauseRequested: true }),
  discard: (s) => ({ ...s, phase: endTransfer(s, 'paused'), progress: zeroProgress() }),
  'download:progress': (s, { progress }) => ({
    ...s,
    // A record sent just before a PAUSE took effect must not bring the
    // download panel back for a transfer that has already stopped.
    phase: s.phase === 'paused' ? 'paused' : 'downloading',
    progress,
  }),
  'download:keptaside': (s, { kept }) => ({ ...s, keptAside: Array.isArray(kept) ? kept : [] }),
  'download:complete': (s, { celebrate }) => ({ ...s, celebrating: Boolean(celebrate) }),
  celebrated: (s) => ({ ...s, celebrating: false }),
  // The install state after a completed download is known (or could not be
  // read): the panel, the pill and the action button change together.
  installed: (s, { installInfo, error }) => ({
    ...s,
    phase: endTransfer(s, 'downloading', 'paused'),
    progress: zeroProgress(),
    updateInfo: null,
    installInfo: error === undefined ? installInfo : s.installInfo,
    errorText: error ?? s.errorText,
  }),
  'download:error': (s, { message }) => {
    if (s.pauseRequested) return { ...s, pauseRequested: false };
    return { ...s, phase: endTransfer(s, 'downloading', 'paused'), errorText: message };
  },

  // verify and repair
  verify: (s) => ({
    ...s,
    phase: 'verifying',
    ...quiet,
    verified: null,
    keptAside: [],
    repair: null,
    progress: zeroProgress(),
    verifyCancelRequested: false,
  }),
  verifyRefused: (s, { error }) => ({ ...s, phase: endTransfer(s, 'verifying'), errorText: error }),
  cancelVerify: (s) => endVerify({ ...s, verifyCancelRequested: true }),
  'verify:progress': (s, { progress }) =>
    // Records sent before a cancel took effect must not bring the panel back.
    s.verifyCancelRequested ? s : { ...s, phase: 'verifying', progress },
  'verify:repair': (s, { repair }) => (s.verifyCancelRequested ? s : { ...s, repair }),
  'verify:complete': (s, { result }) => ({ ...endVerify(s), verifyCancelRequested: false, verified: result }),
  'verify:error': (s, { message }) => {
    if (s.verifyCancelRequested) return { ...s, verifyCancelRequested: false };
    return { ...endVerify(s), errorText: message };
  },

  // the game
  launch: (s) => ({ ...s, game: 'launching', ...quiet, verified: null, keptAside: [] }),
  launchFailed: (s, { error }) => ({ ...s, game: s.game === 'launching' ? 'stopped' : s.game, errorText: error }),
  'game:started': (s) => ({ ...s, game: 'running' }),
  // A launch under way waits for its own "game:started".
  'game:exited': (s) => ({ ...s, game: s.game === 'running' ? 'stopped' : s.game }),

  // the launcher's own update
  launcherChecked: (s, { info }) => {
    if (!info?.available) return s;
    return { ...s, launcherInfo: info, launcher: s.launcher === 'none' ? 'available' : s.launcher };
  },
  updateLauncher: (s) =>
    s.launcher === 'updating' ? s : { ...s, launcher: 'updating', launcherProgress: zeroLauncherProgress() },
  launcherUpdateFailed: (s, { error }) => launcherFailed(s, error),
  'launcher:update:progress': (s, { progress }) => ({ ...s, launcherProgress: progress }),
  'launcher:update:complete': (s) => ({ ...s, launcher: 'updated', launcherInfo: null }),
  'launcher:update:error': (s, { message }) => launcherFailed(s, message),
};

/**
 * The state after `event` ({ type, ...fields }); the state given is not changed.
 * An unknown type throws: a misspelt event would otherwise change nothing, silently.
 */
export function transition(state, event) {
  const handler = handlers[event.type];
  if (!handler) throw new Error(`play state: no event "${event.type}"`);
  return handler(state, event);
}

function notesShown(s, updateAvailable, gameInstalled) {
  if (updateAvailable) return s.updateInfo.notes ? { version: s.updateInfo.latestVersion, text: s.updateInfo.notes } : null;
  if (gameInstalled && s.installInfo.notes) return { version: s.installInfo.currentVersion, text: s.installInfo.notes };
  return null;
}

/** What the view shows, derived from the state alone. */
export function derive(s) {
  const transferring = TRANSFER.has(s.phase);
  const gameInstalled = Boolean(s.installInfo?.gameInstalled);
  const updateAvailable = Boolean(s.updateInfo?.available);
  return {
    gameInstalled,
    // which panel body: the idle panel, a running transfer's, or the paused one
    panel: s.phase === 'paused' ? 'paused' : transferring ? 'progress' : 'idle',
    checking: s.phase === 'checking',
    showPill: updateAvailable && !transferring,
    showPercent: transferring,
    stageLabel: s.phase === 'verifying' ? stageLabel(s.progress, { verify: true, repair: s.repair }) : stageLabel(s.progress),
    actionForm:
      s.phase === 'downloading'
        ? 'pause'
        : s.phase === 'verifying'
          ? 'cancel'
          : s.phase === 'paused'
            ? 'resume'
            : updateAvailable || !gameInstalled
              ? 'download'
              : 'play',
    // The action button is made anew, with its entrance, only when this
    // changes: a check starting or ending must not replay it.
    actionKey: `${transferring ? s.phase : 'rest'}|${updateAvailable}`,
    canVerify: gameInstalled && s.game === 'stopped',
    launching: s.game === 'launching',
    gameRunning: s.game === 'running',
    // A refused build is told by the idle panel, in place of "Up to date";
    // the toast is for failures.
    toast: s.errorText,
    verifyResult: s.verified ? verifyResultText(s.verified) : '',
    keptAside: s.keptAside.length ? keptAsideText(s.keptAside) : '',
    keptAsideList: s.keptAside.map((k) => `${k.path} \u2192 ${k.keptAs}`).join('\n'),
    // "What's new": the offered build's notes while an update waits, else
    // the installed build's; the percent takes the hero during a transfer.
    notes: transferring ? null : notesShown(s, updateAvailable, gameInstalled),
    // The channel the server does not list is a private one the player joined.
    channelOptions: s.channel.channels.includes(s.channel.current)
      ? s.channel.channels
      : [...s.channel.channels, s.channel.current],
    launcherBar: {
      updated: s.launcher === 'updated',
      updating: s.launcher === 'updating',
      available: s.launcher === 'available',
      percent: s.launcherProgress.percent,
    },
  };
}
