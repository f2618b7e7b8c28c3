// The play view's dealings with the service: the calls its buttons make, the
// events it listens to, the 3 s refresh of the install state and the READY
// flourish's timer. Each outcome becomes one event of `transition`, so the
// state changes only there.
import { op, listen } from '../../lib/api.js';
import { errorText as textOf } from '../../lib/errors.js';
import { derive, initialState, transition } from './playState.js';

export const REFRESH_MS = 3000;
export const COMPLETION_MS = 1800;
const ignore = () => {};

export class PlayController {
  state = $state.raw(initialState());
  view = $derived(derive(this.state));

  #alive = true;
  #refreshTimer = null;
  #refreshing = false; // the repeating refresh has been started by creation
  #completionTimer = null;

  send(event) {
    this.state = transition(this.state, event);
  }

  async #loadInstallInfo() {
    this.send({ type: 'installInfo', installInfo: await op.GetInstallInfo() });
  }

  #startRefresh() {
    this.#stopRefresh();
    this.#refreshTimer = setInterval(() => this.#loadInstallInfo().catch(ignore), REFRESH_MS);
  }

  #stopRefresh() {
    if (this.#refreshTimer !== null) clearInterval(this.#refreshTimer);
    this.#refreshTimer = null;
  }

  // A hidden window has nobody to show the install state to; when it is shown
  // again the state is refreshed at once rather than up to 3 s later.
  #onVisibilityChange = () => {
    if (!this.#refreshing) return;
    if (document.hidden) {
      this.#stopRefresh();
    } else {
      this.#loadInstallInfo().catch(ignore);
      this.#startRefresh();
    }
  };

  /**
   * Creation: the first install state, then the check, the refresh, the
   * launcher check and the subscriptions. `onNews` is called before each event
   * is applied. Returns the function that undoes all of it; nothing is
   * cancelled on the service side.
   */
  start({ onNews = ignore } = {}) {
    let unsubscribe = null;
    (async () => {
      try {
        const [installInfo, running] = await Promise.all([op.GetInstallInfo(), op.IsGameRunning()]);
        if (!this.#alive) return;
        this.send({ type: 'created', installInfo, running });
      } catch {
        return;
      }
      this.check();
      this.loadChannels();
      this.#refreshing = true;
      if (!document.hidden) this.#startRefresh();
      op.CheckLauncherUpdate().then((info) => {
        if (this.#alive) this.send({ type: 'launcherChecked', info });
      }, ignore);
      const apply = (type, field) => (payload) => {
        onNews();
        this.send(field ? { type, [field]: payload } : { type });
      };
      unsubscribe = listen({
        downloadProgress: apply('download:progress', 'progress'),
        downloadComplete: () => {
          onNews();
          this.#downloadComplete();
        },
        downloadError: apply('download:error', 'message'),
        downloadKeptAside: apply('download:keptaside', 'kept'),
        gameStarted: apply('game:started'),
        gameExited: apply('game:exited'),
        launcherUpdateProgress: apply('launcher:update:progress', 'progress'),
        launcherUpdateComplete: apply('launcher:update:complete'),
        launcherUpdateError: apply('launcher:update:error', 'message'),
        verifyProgress: apply('verify:progress', 'progress'),
        verifyRepair: apply('verify:repair', 'repair'),
        verifyComplete: apply('verify:complete', 'result'),
        verifyError: apply('verify:error', 'message'),
      });
    })();
    document.addEventListener('visibilitychange', this.#onVisibilityChange);

    return () => {
      this.#alive = false;
      this.#refreshing = false;
      this.#stopRefresh();
      if (this.#completionTimer !== null) clearTimeout(this.#completionTimer);
      document.removeEventListener('visibilitychange', this.#onVisibilityChange);
      unsubscribe?.();
    };
  }

  async check() {
    this.send({ type: 'check' });
    try {
      this.send({ type: 'checked', update: await op.CheckForUpdate() });
      await this.#loadInstallInfo();
      this.send({ type: 'checkEnded' });
    } catch (e) {
      this.send({ type: 'checkEnded', error: textOf(e) });
    }
  }

  // The channels the server lists; without an answer the picker keeps live.
  async loadChannels() {
    try {
      const channels = await op.GetChannels();
      if (this.#alive) this.send({ type: 'channels', channels });
    } catch {
      // the picker offers what it has
    }
  }

  // Switching is checked by the service with the server first: a refusal
  // leaves the old channel, and a success brings that channel's offer.
  async switchChannel(name, code = '') {
    if (this.state.channel.switching) return;
    this.send({ type: 'switchChannel' });
    try {
      const update = await op.SetChannel(name, code);
      if (!this.#alive) return;
      this.send({ type: 'channelSwitched', name, code, update });
      await this.#loadInstallInfo();
    } catch (e) {
      if (this.#alive) this.send({ type: 'channelRefused', error: textOf(e) });
    }
  }

  async #startDownload() {
    try {
      await op.StartDownload();
    } catch (e) {
      this.send({ type: 'startRefused', error: textOf(e) });
    }
  }

  download() {
    this.send({ type: 'download' });
    return this.#startDownload();
  }

  resume() {
    this.send({ type: 'resume' });
    return this.#startDownload();
  }

  pause() {
    this.send({ type: 'pause' });
    op.CancelDownload().catch(ignore);
  }

  // Cuts short the wait after a lost connection; the next record says how it went.
  retryNow() {
    op.RetryNow().catch(ignore);
  }

  discard() {
    op.DiscardDownload().catch(ignore);
    this.send({ type: 'discard' });
  }

  async playOrExit() {
    if (this.view.gameRunning) {
      op.ExitGame().catch(ignore);
      return;
    }
    this.send({ type: 'launch' });
    try {
      await op.LaunchGame();
    } catch (e) {
      this.send({ type: 'launchFailed', error: textOf(e) });
    }
  }

  async verify() {
    this.send({ type: 'verify' });
    try {
      await op.VerifyGame();
    } catch (e) {
      this.send({ type: 'verifyRefused', error: textOf(e) });
    }
  }

  cancelVerify() {
    this.send({ type: 'cancelVerify' });
    op.CancelDownload().catch(ignore);
  }

  // The large button: what it does follows from the form it shows.
  act() {
    const form = this.view.actionForm;
    if (form === 'pause') this.pause();
    else if (form === 'cancel') this.cancelVerify();
    else if (form === 'resume') this.resume();
    else if (form === 'download') this.download();
    else this.playOrExit();
  }

  async changeInstallPath() {
    try {
      const path = await op.SelectInstallPath();
      if (!path) return;
      // Read the install state only once the new path is stored, so the chip
      // never shows the old path for a refresh period.
      await op.SetInstallPath(path).catch(ignore);
      await this.#loadInstallInfo();
    } catch (e) {
      this.send({ type: 'failed', error: textOf(e) });
    }
  }

  async applyLauncherUpdate() {
    if (this.state.launcher === 'updating') return;
    this.send({ type: 'updateLauncher' });
    try {
      await op.ApplyLauncherUpdate();
    } catch (e) {
      this.send({ type: 'launcherUpdateFailed', error: textOf(e) });
    }
  }

  restart() {
    op.RestartApp().catch(ignore);
  }

  // The READY flourish plays only for someone looking at the window.
  #downloadComplete() {
    const celebrate = document.hasFocus();
    this.send({ type: 'download:complete', celebrate });
    if (!celebrate) {
      this.#finishDownload();
      return;
    }
    this.#completionTimer = setTimeout(() => {
      this.#completionTimer = null;
      this.send({ type: 'celebrated' });
      this.#finishDownload();
    }, COMPLETION_MS);
  }

  // The download panel stays until the new install state is known: ending it
  // before the state says the game is installed would offer DOWNLOAD or
  // INSTALL for a moment and replay the action button's entrance.
  async #finishDownload() {
    let event;
    try {
      event = { type: 'installed', installInfo: await op.GetInstallInfo() };
    } catch (e) {
      event = { type: 'installed', error: textOf(e) };
    }
    if (this.#alive) this.send(event);
  }
}
