// Everything the page asks of the launcher service and everything it hears
// from it, in one place. Operations keep the service's own names, so a name
// here is the name in the service's call table; a misspelt one fails in the
// page's own tests as "not a function" instead of as a call the service turns
// away at run time.
import { call, on } from './bridge.js';

/**
 * @typedef {{ currentVersion: string, installPath: string, gameInstalled: boolean, platform: string,
 *             notes?: string }} InstallInfo
 *   `notes`: the installed build's patch notes ("" when none were kept).
 * @typedef {{ available: boolean, latestVersion: string, currentVersion: string, size: number, sha256: string,
 *             downloadSize?: number, refused?: string, channel?: string, notes?: string }} UpdateInfo
 *   `downloadSize`: what an update fetches when it needs only part of the build;
 *   `refused`: why the newest build on the server is not offered, when it is not;
 *   `channel`: the release channel asked; `notes`: the offered build's patch notes, as plain text.
 * @typedef {{ current: string, channels: string[], hasCode: boolean }} Channels
 *   `channels`: the public channels the server lists (["live"] from a server without channels).
 * @typedef {{ version: string, size: number, uploaded_at: string, signed: boolean, current: boolean,
 *             channels: string[] }} HeldBuild
 * @typedef {{ platform: string, channel: string, builds: HeldBuild[], signsReleases: boolean }} Releases
 *   `signsReleases`: the deployment signs its releases, so moves are made with tarvine-publish.
 * @typedef {{ channel: string, platform: string, version: string, previous: string }} Move
 * @typedef {{ available: boolean, latestVersion: string, currentVersion: string }} LauncherUpdateInfo
 * @typedef {{ stage: string, bytesDownloaded: number, totalBytes: number, percent: number, speed: number,
 *             retryIn?: number, eta?: number }} DownloadProgress
 * @typedef {{ bytesDownloaded: number, totalBytes: number, percent: number }} LauncherProgress
 * @typedef {{ files: number, bytes: number }} Repair
 * @typedef {{ filesChecked: number, filesRepaired: number, bytesFetched: number }} VerifyResult
 * @typedef {{ bytesUploaded: number, totalBytes: number, percent: number, speed?: number,
 *             retryIn?: number, eta?: number }} UploadProgress
 * @typedef {{ downloadBytesPerSecond: number, uploadBytesPerSecond: number }} TransferLimits
 */

// Each resolves with the operation's answer or rejects with the service's error text.
export const op = Object.freeze({
  // the shell and its window
  /** @returns {Promise<boolean>} */ IsAdmin: () => call('IsAdmin'),
  /** @returns {Promise<boolean>} */ IsDev: () => call('IsDev'),
  /** @returns {Promise<string>} */ GetPlatform: () => call('GetPlatform'),
  /** @returns {Promise<boolean>} accepted */ SetAdminKey: (/** @type {string} */ key) => call('SetAdminKey', key),
  WindowMinimise: () => call('WindowMinimise'),
  WindowToggleMaximise: () => call('WindowToggleMaximise'),
  WindowClose: () => call('WindowClose'),

  // the installed game
  /** @returns {Promise<InstallInfo>} */ GetInstallInfo: () => call('GetInstallInfo'),
  /** @returns {Promise<boolean>} */ IsGameRunning: () => call('IsGameRunning'),
  LaunchGame: () => call('LaunchGame'),
  ExitGame: () => call('ExitGame'),
  /** @returns {Promise<string>} the chosen directory, empty when cancelled */
  SelectInstallPath: () => call('SelectInstallPath'),
  SetInstallPath: (/** @type {string} */ path) => call('SetInstallPath', path),

  // game builds: check, download, verify
  /** @returns {Promise<UpdateInfo>} */ CheckForUpdate: () => call('CheckForUpdate'),
  StartDownload: () => call('StartDownload'),
  // Stops whichever transfer was started last: download, verify, upload or launcher update.
  CancelDownload: () => call('CancelDownload'),
  DiscardDownload: () => call('DiscardDownload'),
  // Cuts short the wait of a transfer that lost its connection.
  RetryNow: () => call('RetryNow'),
  VerifyGame: () => call('VerifyGame'),
  /** @returns {Promise<TransferLimits>} */ GetTransferLimits: () => call('GetTransferLimits'),
  /** @returns {Promise<TransferLimits>} the limits now in force */
  SetTransferLimits: (/** @type {Partial<TransferLimits>} */ limits) => call('SetTransferLimits', limits),

  // release channels
  /** @returns {Promise<Channels>} */ GetChannels: () => call('GetChannels'),
  /** @returns {Promise<UpdateInfo>} the update check of the channel now followed */
  SetChannel: (/** @type {string} */ name, /** @type {string} */ code) => call('SetChannel', name, code),
  /** @returns {Promise<Releases>} */
  GetReleases: (/** @type {string} */ platform, /** @type {string} */ channel) => call('GetReleases', platform, channel),
  /** @returns {Promise<Move>} `from` empty: a rollback of `channel` onto `version` */
  MoveRelease: (
    /** @type {string} */ platform,
    /** @type {string} */ version,
    /** @type {string} */ channel,
    /** @type {string} */ from,
  ) => call('MoveRelease', platform, version, channel, from),

  // the launcher itself
  /** @returns {Promise<LauncherUpdateInfo>} */ CheckLauncherUpdate: () => call('CheckLauncherUpdate'),
  ApplyLauncherUpdate: () => call('ApplyLauncherUpdate'),
  RestartApp: () => call('RestartApp'),

  // publishing builds
  /** @returns {Promise<string>} */ GetVersionFilePath: () => call('GetVersionFilePath'),
  /** @returns {Promise<string>} */ ReadBuildVersion: () => call('ReadBuildVersion'),
  /** @returns {Promise<string>} the chosen archive, empty when cancelled */ SelectFile: () => call('SelectFile'),
  /** @returns {Promise<string>} */
  DetectVersionFromZip: (/** @type {string} */ path) => call('DetectVersionFromZip', path),
  /** @returns {Promise<string>} the chosen file, empty when cancelled */
  SelectVersionFile: () => call('SelectVersionFile'),
  UploadBuild: (/** @type {string} */ platform, /** @type {string} */ path, /** @type {string} */ version) =>
    call('UploadBuild', platform, path, version),
  CancelUpload: () => call('CancelUpload'),
});

// Event names, with the payload each one carries.
export const events = Object.freeze({
  downloadProgress: 'download:progress', // DownloadProgress
  downloadComplete: 'download:complete', // none
  downloadError: 'download:error', // error text
  downloadKeptAside: 'download:keptaside', // [{ path, keptAs }]: the player's files renamed to make room, sent before the completion
  gameStarted: 'game:started', // none
  gameExited: 'game:exited', // none
  launcherUpdateProgress: 'launcher:update:progress', // LauncherProgress
  launcherUpdateComplete: 'launcher:update:complete', // none
  launcherUpdateError: 'launcher:update:error', // error text
  verifyProgress: 'verify:progress', // DownloadProgress
  verifyRepair: 'verify:repair', // Repair
  verifyComplete: 'verify:complete', // VerifyResult
  verifyError: 'verify:error', // error text
  uploadProgress: 'upload:progress', // UploadProgress
  uploadComplete: 'upload:complete', // the uploaded version text
  uploadError: 'upload:error', // error text
});

/**
 * Subscribes each handler to its event, keyed as in `events`
 * (`listen({ downloadProgress(p) {...} })`), and returns the one function
 * that drops exactly these subscriptions. A key that names no event throws
 * rather than waiting for an event that never comes.
 * @param {{ [key in keyof typeof events]?: (...args: any[]) => void }} handlers
 * @returns {() => void}
 */
export function listen(handlers) {
  for (const key of Object.keys(handlers)) if (!Object.hasOwn(events, key)) throw new Error(`no event "${key}"`);
  const drops = Object.entries(handlers).map(([key, fn]) => on(events[key], fn));
  return () => {
    for (const drop of drops) drop();
  };
}
