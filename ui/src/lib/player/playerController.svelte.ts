// Transport logic of the two-lane A/B player: loading, status reports, play/pause, seeking,
// skipping, looping, lane switches and throttled scrubbing. The component owns one controller,
// calls its methods from user events and reads its state fields, which are runes.

import { errorMessage } from '../engine/errors';
import type { DeviceFellBack, LoadResult, MasteredSource, PlayerStatus } from './playerBridge';
import { fallbackToast, peakScale } from './waveformPlayerModel';

export type Lane = 'A' | 'B';

/** The bridge operations the player uses (the PlayerBridge module, or a fake in tests). */
export interface PlayerPort {
  loadPlayer(originalPath: string, mastered: MasteredSource): Promise<LoadResult>;
  unloadPlayer(): Promise<void>;
  play(): Promise<void>;
  pause(): Promise<void>;
  seek(secs: number): Promise<void>;
  setLane(lane: 'a' | 'b'): Promise<void>;
  setLoop(on: boolean): Promise<void>;
  watchPosition(cb: (s: PlayerStatus) => void): Promise<void>;
  onDeviceFellBack(cb: (e: DeviceFellBack) => void): Promise<() => void>;
}

export interface PlayerSource {
  originalPath: string;
  masteredMemory?: boolean;
  masteredPath?: string | null;
}

export interface PlayerCallbacks {
  /** A lane that could not be loaded, with the reason in words. */
  onDecodeError?: (lane: Lane, why: string) => void;
  onShowToast?: (text: string) => void;
}

export const SCRUB_INTERVAL_MS = 60;

/** Lane B from the props: memory when asked, else the path when given, else memory. */
export function chooseMasteredSource(src: PlayerSource): MasteredSource {
  if (src.masteredMemory) return { type: 'memory' };
  if (src.masteredPath) return { type: 'path', path: src.masteredPath };
  return { type: 'memory' };
}

export class PlayerController {
  peaksA: number[] | null = $state.raw(null);
  peaksB: number[] | null = $state.raw(null);
  durationA = $state(0);
  durationB = $state(0);
  errorA: string | null = $state(null);
  errorB: string | null = $state(null);
  loadedRate: number | null = $state(null);
  loading = $state(true);
  lane: Lane = $state('B');
  playing = $state(false);
  position = $state(0);
  loop = $state(false);
  anchorPosition = 0;
  anchorTime = 0;
  peakScale = $state(1);
  scrubbing = false;
  lastScrubSeek = 0;
  pendingScrub: number | null = null;
  togglesInFlight = 0;
  switchesInFlight = 0;
  gone = false;
  private unsubscribers: (() => void)[] = [];

  constructor(
    private port: PlayerPort,
    private now: () => number,
    private cb: PlayerCallbacks = {},
  ) {}

  /** Duration of the lane shown. */
  get duration(): number {
    return this.lane === 'A' ? this.durationA : this.durationB;
  }

  available(lane: Lane): boolean {
    return (lane === 'A' ? this.peaksA : this.peaksB) !== null;
  }

  /** Loading steps 1-5; the caller starts the frame loop when this resolves true. */
  async load(src: PlayerSource): Promise<boolean> {
    try {
      const r = await this.port.loadPlayer(src.originalPath, chooseMasteredSource(src));
      if (this.gone) return false;
      this.durationA = r.duration_a ?? 0;
      this.durationB = r.duration_b ?? 0;
      this.peaksA = r.peaks_a ?? null;
      this.peaksB = r.peaks_b ?? null;
      this.errorA = r.error_a ?? null;
      this.errorB = r.error_b ?? null;
      this.loadedRate = r.sample_rate ?? null;
      this.peakScale = peakScale(this.peaksA, this.peaksB);
      if (this.peaksB === null && this.peaksA !== null) this.lane = 'A';
      if (this.errorA !== null) this.cb.onDecodeError?.('A', this.errorA);
      if (this.errorB !== null) this.cb.onDecodeError?.('B', this.errorB);
    } catch (e) {
      if (this.gone) return false;
      this.errorA = errorMessage(e);
      this.cb.onDecodeError?.('A', this.errorA);
    }
    this.loading = false;

    const unlisten = await this.port
      .onDeviceFellBack((e) => {
        if (!this.gone) this.cb.onShowToast?.(fallbackToast(e));
      })
      .catch(() => null);
    if (this.gone) {
      unlisten?.();
      return false;
    }
    if (unlisten) this.unsubscribers.push(unlisten);

    await this.port.watchPosition((s) => this.handleStatus(s)).catch(() => undefined);
    return !this.gone;
  }

  handleStatus(s: PlayerStatus): void {
    if (this.gone) return;
    if (this.togglesInFlight === 0) this.playing = !!s.playing;
    const reported: Lane = s.lane === 'a' ? 'A' : 'B';
    if (this.switchesInFlight === 0 && reported !== this.lane && this.available(reported)) this.lane = reported;
    if (!this.scrubbing) {
      this.anchorPosition = s.position_secs;
      this.anchorTime = this.now();
    }
  }

  /** One display frame: extrapolate the position from the anchor. */
  tick(): void {
    if (this.gone || this.scrubbing) return;
    const p = this.playing ? this.anchorPosition + (this.now() - this.anchorTime) / 1000 : this.anchorPosition;
    this.position = Math.min(p, this.duration);
  }

  async togglePlay(): Promise<void> {
    if (this.togglesInFlight > 0) return;
    this.togglesInFlight++;
    try {
      if (this.playing) {
        await this.port.pause();
        if (this.gone) return;
        this.anchorPosition = this.position;
        this.anchorTime = this.now();
        this.playing = false;
      } else {
        await this.port.play();
        if (this.gone) return;
        this.anchorTime = this.now();
        this.playing = true;
      }
    } catch (e) {
      if (!this.gone) this.cb.onShowToast?.('Playback failed: ' + errorMessage(e));
    } finally {
      this.togglesInFlight--;
    }
  }

  seekTo(t: number): void {
    this.position = this.anchorPosition = t;
    this.anchorTime = this.now();
    this.port.seek(t).catch(() => undefined);
  }

  /** "Back 10 seconds" (-10) and "Forward 10 seconds" (+10). */
  skip(delta: number): void {
    const d = this.duration;
    if (d <= 0) return;
    this.seekTo(Math.min(Math.max(this.position + delta, 0), d));
  }

  toggleLoop(): void {
    this.loop = !this.loop;
    this.port.setLoop(this.loop).catch(() => undefined);
  }

  switchLane(x: Lane): void {
    if (x === this.lane || !this.available(x)) return;
    this.lane = x;
    this.switchesInFlight++;
    this.port
      .setLane(x === 'A' ? 'a' : 'b')
      .catch(() => undefined)
      .finally(() => {
        this.switchesInFlight--;
      });
  }

  scrubStart(t: number): boolean {
    if (this.duration <= 0) return false;
    this.scrubbing = true;
    this.seekTo(t);
    this.lastScrubSeek = this.now();
    return true;
  }

  /** A pointer move while scrubbing; `primaryDown` false ends the scrub as a release would. */
  scrubMove(t: number, primaryDown: boolean): void {
    if (!this.scrubbing) return;
    if (!primaryDown) return this.scrubEnd();
    this.position = t;
    const now = this.now();
    if (now - this.lastScrubSeek >= SCRUB_INTERVAL_MS) {
      this.port.seek(t).catch(() => undefined);
      this.lastScrubSeek = now;
      this.pendingScrub = null;
    } else {
      this.pendingScrub = t;
    }
  }

  scrubEnd(): void {
    if (!this.scrubbing) return;
    this.scrubbing = false;
    if (this.pendingScrub !== null) {
      this.port.seek(this.pendingScrub).catch(() => undefined);
      this.pendingScrub = null;
    }
  }

  /** Removal: stop everything, end subscriptions, unload without waiting. */
  destroy(): void {
    if (this.gone) return;
    this.gone = true;
    for (const u of this.unsubscribers) u();
    this.unsubscribers = [];
    this.port.unloadPlayer().catch(() => undefined);
  }
}
