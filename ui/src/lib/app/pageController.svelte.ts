// The main page's state and operations: the screen, the settings and history copies, the engine
// client, the dialogs, the toast and the update offer; the start-up sequence and the engine's
// supervisor events. The component (MainPage.svelte) only draws this and forwards events.
import { appVersion, invoke, listen } from '../engine/backend';
import { createEngineClient, type EngineClient } from '../engine/engineClient';
import { errorMessage } from '../engine/errors';
import { newUuid } from '../engine/uuid';
import { setDevice } from '../player/playerBridge';
import { createJobFlows, type FlowScreen, type JobFlows } from '../flows/jobFlows';
import { resolveReadableFile } from '../export/exportLogic';
import { pathExists } from '../export/shellOps';
import * as history from '../stores/history';
import {
  analysisStyleFor,
  DEFAULT_SETTINGS,
  loadSettings,
  saveSettings,
  withDestination,
  type AppSettings,
  type Destination,
} from '../stores/settings';
import {
  checkForUpdate,
  PRODUCT_WEBSITE_HOST,
  restartApp,
  type DownloadEvent,
  type UpdateHandle,
} from '../updates/updater';
import { jobRunning, type ScreenState } from './screenState';

/** Artifacts beyond this many bytes are pruned at start (5 GiB). */
export const ARTIFACT_BUDGET_BYTES = 5_368_709_120;
export const TOAST_MS = 3000;

export interface UpdateOffer {
  state: 'offer' | 'downloading' | 'ready';
  version: string;
  update: UpdateHandle;
  downloaded: number;
  total: number | null;
}

/** What the controller uses of the outside world; tests replace parts of it. */
export interface PageServices {
  createClient(): Promise<EngineClient>;
  checkForUpdate(): Promise<UpdateHandle | null>;
  restart(): Promise<void>;
  setDevice(choice: { deviceId: string | null; sampleFormat: string | null }): Promise<unknown>;
}

export const defaultServices: PageServices = {
  createClient: () => createEngineClient(),
  checkForUpdate,
  restart: restartApp,
  setDevice: (choice) => setDevice(choice),
};

/** Settings in place until the stored ones are loaded (no tour meanwhile). */
const PLACEHOLDER_SETTINGS: AppSettings = { ...DEFAULT_SETTINGS, hasOnboarded: true };

export class PageController {
  screen = $state<ScreenState>({ screen: 'boot' });
  settings = $state<AppSettings>({ ...PLACEHOLDER_SETTINGS });
  history = $state<history.HistoryRecord[]>([]);
  currentRecordId: string | null = null;
  client = $state<EngineClient | null>(null);
  engineVersion = $state('-');
  appVersion = $state('');
  unpacking = $state(false);
  toast = $state<string | null>(null);
  offer = $state<UpdateOffer | null>(null);
  settingsOpen = $state(false);
  audioOutputOpen = $state(false);
  aboutOpen = $state(false);
  snippetOpen = $state(false);
  feedbackOpen = $state(false);
  /** "Clear" was chosen and waits for the user's yes. */
  clearAsked = $state(false);

  readonly flows: JobFlows;
  private toastTimer: ReturnType<typeof setTimeout> | null = null;
  private unlisteners: (() => void)[] = [];
  private disposed = false;

  constructor(private readonly services: PageServices = defaultServices) {
    this.flows = createJobFlows({
      client: () => this.client,
      screen: () => this.screen as unknown as FlowScreen,
      setScreen: (next) => (this.screen = next as unknown as ScreenState),
      settings: () => this.settings,
      analysisStyleFor: (d) => analysisStyleFor(d as Destination | null),
      addRecord: (r) => history.addRecord(r as history.HistoryRecord),
      setRecordRenderId: (id, renderId) => history.setRecordRenderId(id, renderId),
      setRecordArtifactPath: (id, path) => history.setRecordArtifactPath(id, path),
      setHistory: (list) => (this.history = list as history.HistoryRecord[]),
      currentRecordId: () => this.currentRecordId,
      setCurrentRecordId: (id) => (this.currentRecordId = id),
      getAudioState: () => invoke('get_audio_state'),
      resolveReadableFile: (a, f) => resolveReadableFile(a, f, pathExists),
      styleFor: (o, m, drive) => history.masterStyle(o, m, { proposed: { saturation_drive: drive } }),
      formatDuration: history.formatDuration,
      newUuid,
      now: () => new Date(),
    });
  }

  /** The bar's progress: downloaded / total capped at 1, null while the total is unknown or 0. */
  get offerProgress(): number | null {
    const o = this.offer;
    if (!o || !o.total) return null;
    return Math.min(o.downloaded / o.total, 1);
  }

  get jobRunning(): boolean {
    return jobRunning(this.screen);
  }

  // ---- start-up ----

  /** The start-up sequence, once, when the page is mounted. */
  async start(): Promise<void> {
    void this.listenToMenus();
    this.settings = await loadSettings();
    this.appVersion = await appVersion();
    this.history = history.loadHistory();
    const artifacts = history.storedArtifactPaths();
    invoke('prune_artifacts', { historyArtifactPaths: artifacts, maxBytes: ARTIFACT_BUDGET_BYTES }).catch(() => {});
    const client = await this.services.createClient();
    if (this.disposed) return;
    client.onReady((v) => this.onEngineReady(v));
    client.onCrash((m) => this.onEngineCrash(m));
    client.onStall((m) => this.onEngineStall(m));
    client.onBootPhase((p) => this.onBootPhase(p));
    this.client = client;
    try {
      const status = await client.bootStatus();
      if (this.screen.screen === 'boot') {
        if (status.status === 'ready') {
          this.engineVersion = status.version;
          this.enterAfterReady();
        } else if (status.status === 'crashed') {
          this.onEngineCrash(status.message);
        } else if (status.status === 'stalled') {
          this.onEngineStall(status.message);
        }
      }
    } catch {
      // The ready event will still come.
    }
    void this.checkForUpdateSilently();
  }

  private async listenToMenus(): Promise<void> {
    const offs = await Promise.all([
      listen('menu://about', () => (this.aboutOpen = true)),
      listen('menu://audio-settings', () => (this.audioOutputOpen = true)),
    ]).catch(() => [] as (() => void)[]);
    if (this.disposed) offs.forEach((f) => f());
    else this.unlisteners.push(...offs);
  }

  /** Ends the page's subscriptions and timers. */
  dispose(): void {
    this.disposed = true;
    this.unlisteners.forEach((f) => f());
    this.unlisteners = [];
    if (this.toastTimer) clearTimeout(this.toastTimer);
  }

  // ---- engine events ----

  onEngineReady(version: string): void {
    this.engineVersion = version;
    this.enterAfterReady();
  }

  onEngineCrash(message: string): void {
    if (message === 'cancelled') return;
    this.screen = {
      screen: 'error',
      message: message.includes('reinstall')
        ? `The audio engine doesn't match this app version. Download a fresh copy from ${PRODUCT_WEBSITE_HOST}.`
        : 'The audio engine crashed. Restart the app.',
      details: message,
      reportable: true,
      eventType: this.screen.screen === 'boot' ? 'startup_failed' : 'crashed',
    };
  }

  onEngineStall(message: string): void {
    this.screen = {
      screen: 'error',
      message: "The audio engine isn't responding. Restart the app.",
      details: message,
      reportable: true,
      eventType: 'stalled',
    };
  }

  onBootPhase(phase: string): void {
    if (phase === 'imports' && this.settings.engineWarmedVersion !== this.appVersion) this.unpacking = true;
  }

  enterAfterReady(): void {
    if (this.appVersion !== '' && this.appVersion !== this.settings.engineWarmedVersion) {
      this.settings = { ...this.settings, engineWarmedVersion: this.appVersion };
      saveSettings(this.settings).catch(() => {});
    }
    this.screen = this.settings.hasOnboarded ? { screen: 'dashboard' } : { screen: 'onboarding' };
  }

  // ---- page operations ----

  async pickDestination(destination: Destination): Promise<void> {
    const next = { ...withDestination(this.settings, destination), hasOnboarded: true };
    await saveSettings(next);
    this.settings = next;
    this.screen = { screen: 'dashboard' };
  }

  leaveToDashboard(): void {
    if (this.client && this.jobRunning) this.client.cancel().catch(() => {});
    this.history = history.loadHistory();
    this.screen = { screen: 'dashboard' };
  }

  applySettings(s: AppSettings): void {
    this.settings = s;
    saveSettings(s).catch(() => {});
  }

  async applyOutputDevice(choice: { deviceId: string | null; sampleFormat: string | null }): Promise<void> {
    try {
      await this.services.setDevice(choice);
      const next = { ...this.settings, outputDeviceId: choice.deviceId, outputSampleFormat: choice.sampleFormat };
      await saveSettings(next);
      this.settings = next;
    } catch (e) {
      this.showToast(`Could not switch output device: ${errorMessage(e)}`);
    }
  }

  showToast(text: string): void {
    if (this.toastTimer) clearTimeout(this.toastTimer);
    this.toast = text;
    this.toastTimer = setTimeout(() => {
      this.toast = null;
      this.toastTimer = null;
    }, TOAST_MS);
  }

  /** "Clear" in the menu: asks first (clearHistory follows the yes). */
  askClearHistory(): void {
    this.clearAsked = true;
  }

  clearHistory(): void {
    this.clearAsked = false;
    history.clearHistory();
    this.history = [];
  }

  /** The result screen exported its file: the current record remembers the path. */
  recordExport(path: string): void {
    if (this.currentRecordId) this.history = history.setRecordOutPath(this.currentRecordId, path);
  }

  recordArtifactCleared(): void {
    if (this.currentRecordId) this.history = history.setRecordArtifactPath(this.currentRecordId, null);
  }

  /** In-screen update of the analysed screen, only while it is still shown. */
  patchAnalyzed(change: { targetLufs?: number; proposed?: unknown }): void {
    const s = this.screen;
    if (s.screen !== 'analyzed') return;
    this.screen = {
      ...s,
      ...(change.targetLufs !== undefined ? { targetLufs: change.targetLufs } : {}),
      ...(change.proposed !== undefined ? { report: { ...s.report, proposed: change.proposed } } : {}),
    };
  }

  patchReviewReport(report: Record<string, unknown>): void {
    const s = this.screen;
    if (s.screen === 'review_draft') this.screen = { ...s, report };
  }

  watchTour(): void {
    this.settingsOpen = false;
    this.applySettings({ ...this.settings, hasOnboarded: false });
    this.screen = { screen: 'onboarding' };
  }

  // ---- updates ----

  offerUpdate(update: UpdateHandle): void {
    this.offer = { state: 'offer', version: update.version, update, downloaded: 0, total: null };
  }

  async checkForUpdateSilently(): Promise<void> {
    try {
      const u = await this.services.checkForUpdate();
      if (u) this.offerUpdate(u);
    } catch {
      // Silent by design.
    }
  }

  async downloadUpdate(): Promise<void> {
    const offer = this.offer;
    if (!offer || offer.state !== 'offer' || this.jobRunning) return;
    offer.state = 'downloading';
    const onEvent = (e: DownloadEvent) => {
      if (this.offer !== offer) return;
      if (e.event === 'Started') offer.total = e.data?.contentLength ?? null;
      else if (e.event === 'Progress') offer.downloaded += e.data.chunkLength;
    };
    try {
      await offer.update.downloadAndInstall(onEvent);
      if (this.offer === offer) offer.state = 'ready';
    } catch (e) {
      this.showToast(`Update failed: ${errorMessage(e)}`);
      console.error('[update] downloadAndInstall failed:', e);
      if (this.offer === offer) this.offer = null;
    }
  }

  async restartForUpdate(): Promise<void> {
    if (!this.offer || this.jobRunning) return;
    try {
      await this.services.restart();
    } catch {
      // Ignored: the banner stays in "ready".
    }
  }
}
