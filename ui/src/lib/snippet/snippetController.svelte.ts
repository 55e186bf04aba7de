// The snippet preview's behaviour apart from its drawing: the duration probe, the
// debounced render of the chosen window, the player lanes and the closing rules.
// At most one preview request is in flight; a change during a render raises the request
// counter, so that answer is dropped and exactly one more render follows.
import { chainForMaster } from '../chain/chainForMaster';
import type { Chain } from '../chain/chainTypes';
import type { EngineClient } from '../engine/engineClient';
import { errorMessage } from '../engine/errors';
import {
  DEBOUNCE_MS,
  type DragMode,
  type Lane,
  MIN_RENDER_S,
  type SnippetWindow,
  applyWindowRule,
  dragTo,
  hitTest,
  initialWindow,
  readableStage,
  windowFrames,
  xToTime,
} from './snippetModel';

/** The rendered window plays from its start, in a loop. */
const PREVIEW_CUE = { loop: true, secs: 0 };

export type SnippetStatus = 'idle' | 'pending' | 'generating' | 'ready' | 'error';

type MasteredSource = { type: 'path'; path: string };

/** What the dialog uses of the engine client. */
export type SnippetEngine = Pick<EngineClient, 'probeDuration' | 'preview'>;

/** What the dialog uses of the player bridge. */
export interface SnippetPlayer {
  loadPlayer(
    originalPath: string,
    mastered: MasteredSource,
  ): Promise<{ peaks_a?: number[] | null; peaks_b?: number[] | null }>;
  swapMastered(mastered: MasteredSource): Promise<{ peaks?: number[] | null }>;
  /** With `cue`, the loop setting and the position go with the lane as one change. */
  setLane(lane: 'a' | 'b', cue?: { loop: boolean; secs: number }): Promise<unknown>;
  seek(secs: number): Promise<unknown>;
  play(): Promise<unknown>;
  pause(): Promise<unknown>;
  unloadPlayer(): Promise<unknown>;
  watchPosition(callback: (status: { playing?: boolean; position_secs?: number }) => void): Promise<unknown>;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface SnippetInputs {
  client: SnippetEngine;
  player: SnippetPlayer;
  sourcePath: string;
  report: Record<string, unknown>;
  targetLufs: number;
  normalize?: boolean;
  timers?: Timers;
}

export class SnippetController {
  duration = $state(0);
  sampleRate = $state(48000);
  sourcePeaks: number[] | null = $state.raw(null);
  previewPeaks: number[] | null = $state.raw(null);
  window: SnippetWindow = $state.raw({ start: 0, end: 0 });
  position: number | null = $state(null);
  playing = $state(false);
  status: SnippetStatus = $state('idle');
  statusText = $state('Reading track...');
  lane: Lane = $state('src');
  drag: DragMode = $state(null);
  hover: DragMode = $state(null);
  dragOffset = 0;
  /** Requests made so far; answers for an older value are dropped. */
  counter = 0;

  private readonly inputs: SnippetInputs;
  private readonly timers: Timers;
  private readonly chain: Chain | null;
  private timer: unknown = null;
  private loaded = false;
  private closed = false;
  private inFlight = false;
  private wantedAgain = false;

  constructor(inputs: SnippetInputs) {
    this.inputs = inputs;
    this.timers = inputs.timers ?? {
      setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
      clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof globalThis.setTimeout>),
    };
    const proposed = inputs.report.proposed;
    this.chain = proposed && typeof proposed === 'object' ? chainForMaster(proposed as Chain, inputs.targetLufs) : null;
  }

  get isClosed(): boolean {
    return this.closed;
  }

  /** Probe the track, place the first window, load the source waveform and schedule the first render. */
  async open(): Promise<void> {
    let probe: Record<string, unknown>;
    try {
      probe = await this.inputs.client.probeDuration(this.inputs.sourcePath);
    } catch (e) {
      if (this.closed) return;
      const msg = errorMessage(e);
      this.status = 'error';
      this.statusText = msg === '' || msg === 'cancelled' ? 'Could not read file' : msg;
      return;
    }
    if (this.closed) return;
    this.duration = Number(probe.duration_seconds) || 0;
    const rate = probe.sample_rate;
    if (typeof rate === 'number' && rate > 0) this.sampleRate = rate;
    this.window = initialWindow(this.duration);
    void this.inputs.player.watchPosition((s) => this.onPosition(s)).catch(() => undefined);
    void this.loadSource();
    this.scheduleRender();
  }

  private async loadSource(): Promise<void> {
    const src = this.inputs.sourcePath;
    try {
      const res = await this.inputs.player.loadPlayer(src, { type: 'path', path: src });
      if (this.closed) return;
      this.sourcePeaks = res.peaks_a ?? null;
      this.loaded = true;
    } catch {
      // Without the waveform the bars are drawn flat.
    }
  }

  private onPosition(s: { playing?: boolean; position_secs?: number }): void {
    if (this.closed) return;
    if (typeof s.playing === 'boolean') this.playing = s.playing;
    if (typeof s.position_secs === 'number') {
      this.position = s.position_secs;
      if (this.status === 'ready' && this.lane === 'src' && s.position_secs >= this.window.end) {
        void this.inputs.player.seek(this.window.start).catch(() => undefined);
      }
    }
  }

  /** Raise the counter, drop the preview and render 500 ms after the last change. */
  scheduleRender(): void {
    this.counter += 1;
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.previewPeaks = null;
    this.status = 'pending';
    this.statusText = 'Waiting for handles to settle';
    const n = this.counter;
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      void this.render(n);
    }, DEBOUNCE_MS);
  }

  private current(n: number): boolean {
    return !this.closed && this.counter === n;
  }

  /** Render the window for request `n`. */
  async render(n: number): Promise<void> {
    if (this.closed || !this.chain) return;
    if (this.inFlight) {
      this.wantedAgain = true;
      return;
    }
    const w = this.window;
    if (w.end - w.start < MIN_RENDER_S) {
      this.status = 'error';
      this.statusText = 'Window too short to render.';
      return;
    }
    this.inFlight = true;
    this.status = 'generating';
    this.statusText = 'Rendering...';
    const player = this.inputs.player;
    try {
      const { startFrame, frames } = windowFrames(w, this.sampleRate);
      const report = { ...this.inputs.report, proposed: this.chain };
      const answer = await this.inputs.client.preview(
        this.inputs.sourcePath,
        startFrame,
        frames,
        report,
        { normalize: this.inputs.normalize ?? true },
        (stage, detail) => {
          if (!this.current(n)) return;
          this.statusText = detail ? detail : readableStage(stage);
        },
      );
      if (!this.current(n)) return;
      const mastered: MasteredSource = { type: 'path', path: String(answer.path ?? '') };
      if (this.loaded) {
        const swap = await player.swapMastered(mastered);
        if (!this.current(n)) return;
        this.previewPeaks = swap.peaks ?? null;
      } else {
        const res = await player.loadPlayer(this.inputs.sourcePath, mastered);
        if (!this.current(n)) return;
        this.sourcePeaks = res.peaks_a ?? null;
        this.previewPeaks = res.peaks_b ?? null;
        this.loaded = true;
      }
      await player.setLane('b', PREVIEW_CUE);
      await player.play();
      if (!this.current(n)) return;
      this.lane = 'prev';
      this.status = 'ready';
      this.statusText = 'Preview ready';
    } catch (e) {
      const msg = errorMessage(e);
      if (this.current(n) && msg !== 'cancelled') {
        this.status = 'error';
        this.statusText = msg === '' ? 'Render failed' : msg;
      }
    } finally {
      this.inFlight = false;
      if (this.wantedAgain && !this.closed) {
        this.wantedAgain = false;
        void this.render(this.counter);
      }
    }
  }

  /** Switch between the source and the rendered window (only while ready). */
  async setLane(lane: Lane): Promise<void> {
    if (this.status !== 'ready' || lane === this.lane) return;
    this.lane = lane;
    const p = this.inputs.player;
    try {
      // One call each: sent apart, an audio block between them would play the new lane from the
      // old lane's position, or end the old lane under the new loop setting (silence).
      if (lane === 'prev') await p.setLane('b', PREVIEW_CUE);
      else await p.setLane('a', { loop: false, secs: this.window.start });
    } catch {
      // The player reports its own state through the position channel.
    }
  }

  async togglePlay(): Promise<void> {
    if (this.status !== 'ready') return;
    try {
      if (this.playing) await this.inputs.player.pause();
      else await this.inputs.player.play();
    } catch {
      // As above.
    }
  }

  /** A press at canvas x: grab a handle or the window, or seek inside the window while ready. */
  pointerDown(x: number): void {
    const mode = hitTest(x, this.window, this.duration);
    if (mode !== null) {
      this.drag = mode;
      if (mode === 'move') this.dragOffset = xToTime(x, this.duration) - this.window.start;
    } else if (this.status === 'ready') {
      const t = Math.max(this.window.start, Math.min(this.window.end, xToTime(x, this.duration)));
      const secs = this.lane === 'src' ? t : t - this.window.start;
      void this.inputs.player.seek(secs).catch(() => undefined);
    }
  }

  pointerMove(x: number): void {
    if (this.drag === null) {
      const hover = hitTest(x, this.window, this.duration);
      if (hover !== this.hover) {
        this.hover = hover;
      }
      return;
    }
    this.window = dragTo(this.window, this.drag, xToTime(x, this.duration), this.dragOffset, this.duration);
    this.scheduleRender();
  }

  pointerUp(): void {
    this.drag = null;
    this.window = applyWindowRule(this.window, this.duration, null);
  }

  pointerLeave(): void {
    if (this.hover !== null) {
      this.hover = null;
    }
  }

  /** Mark closed (later answers are dropped), cancel the timer and unload the player. */
  close(): void {
    if (this.closed) return;
    this.closed = true;
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
    void this.inputs.player.unloadPlayer().catch(() => undefined);
  }
}
