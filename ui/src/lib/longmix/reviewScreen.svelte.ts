// The long-mix review screen's behaviour apart from its drawing: what is selected and described,
// the event handlers of the waveform, section strip and section pane, the preview and audition
// against the player, and the render hand-over with its two dialogs.

import { formatClock, oneDecimal } from '../chain/textForms';
import { fileBaseName } from '../controls/stages';
import type { LoadResult, MasteredSource, PlayerStatus } from '../player/playerBridge';
import { addMixPoint, automationToWire, type AutomationWire, type MixPoint } from './automation';
import { errorMessage } from '../engine/errors';
import * as M from './reviewModel';
import type { LevelChangeSuggestion, MixSection, ReviewDraftState, ReviewSuggestion, SectionInfo } from './reviewModel';

export interface Measurement {
  duration_seconds: number;
  sample_rate: number;
  channels: number;
  integrated_lufs: number | null;
  true_peak: number;
  envelope: [number, number, number][];
  level_change_suggestions?: LevelChangeSuggestion[];
  [k: string]: unknown;
}

/** The measurement as the page holds it, with the fields this screen reads made safe. */
export function readMeasurement(raw: Record<string, unknown>): Measurement {
  const num = (v: unknown, d: number) => (typeof v === 'number' && Number.isFinite(v) ? v : d);
  return {
    ...raw,
    duration_seconds: num(raw.duration_seconds, 0),
    sample_rate: num(raw.sample_rate, 0),
    channels: num(raw.channels, 2),
    integrated_lufs: typeof raw.integrated_lufs === 'number' ? raw.integrated_lufs : null,
    true_peak: num(raw.true_peak, 0),
    envelope: Array.isArray(raw.envelope) ? (raw.envelope as [number, number, number][]) : [],
    level_change_suggestions: Array.isArray(raw.level_change_suggestions)
      ? (raw.level_change_suggestions as LevelChangeSuggestion[])
      : [],
  };
}

export type Report = Record<string, unknown> & { file?: string; analysis_path?: string; proposed?: unknown };

export interface PreviewAnswer {
  path: string;
  original_path?: string | null;
  sample_rate?: number;
  channels?: number;
  frames?: number;
  duration_seconds?: number;
}

export interface ReviewEngine {
  preview(
    path: string,
    startFrame: number,
    frames: number,
    report: Report,
    options: { automation: AutomationWire; measurements: Record<string, unknown> },
  ): Promise<PreviewAnswer>;
}

export interface ReviewPlayer {
  loadPlayer(originalPath: string, mastered: MasteredSource): Promise<LoadResult>;
  setLane(lane: 'a' | 'b'): Promise<void>;
  setLoop(on: boolean): Promise<void>;
  seek(secs: number): Promise<void>;
  play(): Promise<void>;
  pause(): Promise<void>;
  unloadPlayer(): Promise<void>;
  watchPosition(cb: (s: PlayerStatus) => void): Promise<void>;
}

export interface ReviewInputs {
  path: string;
  report: Report;
  measurement: Measurement;
  bitDepth: number;
  exportFormat: string;
  onRender?: (measurement: Measurement, automation: AutomationWire) => void;
  onReportUpdate?: (report: Report) => void;
  onCancel?: () => void;
}

/** 4 GiB minus 1 MiB: the size from which WAV and AIFF headers are at risk. */
export const FOUR_GB_LIMIT = 2 ** 32 - 2 ** 20;

export function exceedsFourGigabytes(
  duration: number,
  sampleRate: number,
  channels: number,
  bitDepth: number,
): boolean {
  return Math.floor(duration * sampleRate) * channels * (bitDepth / 8) >= FOUR_GB_LIMIT;
}

export function sizeDialogText(bitDepth: number, format: string): string {
  return (
    'At ' +
    bitDepth +
    '-bit ' +
    format.toUpperCase() +
    ', this master will be larger than 4 GB. Some players and DAWs cut such files short or refuse to open them. For the safest result, switch to FLAC or 16-bit in Settings, or master the mix in two parts.'
  );
}

export class ReviewScreenController {
  model: ReviewDraftState = $state.raw(M.createReviewDraftState(0, 48000));
  auditioning = $state(false);
  playerPosition: number | null = $state(null);
  previewError: string | null = $state(null);
  selectedPoint: number | null = $state(null); // merged point index, -1 = the start section
  reviewTab: 'preview' | 'section' = $state('preview');
  compareLane: 'original' | 'preview' = $state('original');
  pointsShown = $state(true);
  rampSeconds = $state(8);
  rampOpen = $state(false);
  whyOpen = $state(false);
  outdatedOpen = $state(false);
  sizeOpen = $state(false);
  report: Report = $state.raw({});
  private gone = false;

  constructor(
    private inputs: ReviewInputs,
    private engine: ReviewEngine,
    private player: ReviewPlayer,
  ) {
    const m = inputs.measurement;
    this.report = inputs.report;
    let s = M.createReviewDraftState(m.duration_seconds, m.sample_rate);
    s = M.loadSuggestions(s, m.level_change_suggestions ?? []);
    this.model = M.acceptAllSuggestions(s);
  }

  /** Subscribes to the player's position messages. */
  start(): Promise<void> {
    return this.player
      .watchPosition((st) => {
        if (this.gone) return;
        this.playerPosition = st.position_secs;
      })
      .catch(() => undefined);
  }

  /** The screen goes away: stop the audition, failures ignored. */
  destroy(): void {
    if (this.auditioning) void this.stopAudition();
    this.gone = true;
  }

  private set(model: ReviewDraftState) {
    this.model = model;
  }

  // ---- derived ----------------------------------------------------------------------------------

  get duration(): number {
    return this.model.durationSeconds;
  }

  /** The measurement's loudness envelope, [time, min, max] per entry. */
  get envelope(): [number, number, number][] {
    return this.inputs.measurement.envelope ?? [];
  }

  get suggestions(): ReviewSuggestion[] {
    return this.model.suggestions.suggestions;
  }

  get generating(): boolean {
    return this.model.previewState === 'generating';
  }

  get fresh(): boolean {
    return this.model.previewState === 'fresh';
  }

  get outdatedBadge(): boolean {
    return !this.generating && !this.fresh && this.model.previewEverGenerated;
  }

  get selectedSuggestion(): ReviewSuggestion | null {
    const i = this.model.selectedSuggestion;
    const s = i === null ? undefined : this.suggestions[i];
    return s && !s.deleted ? s : null;
  }

  get selectedPointObj(): MixPoint | null {
    const p = this.selectedPoint;
    return p === null || p < 0 ? null : (this.model.automation.points[p] ?? null);
  }

  /** The accepted suggestion behind the selected point when no manual point has its time. */
  get automaticPointSuggestion(): ReviewSuggestion | null {
    const p = this.selectedPointObj;
    if (!p || M.manualPointAt(this.model, p.timeSeconds) >= 0) return null;
    const a = M.acceptedSuggestionAt(this.model, p.timeSeconds);
    return a >= 0 ? this.suggestions[a] : null;
  }

  get manualPoint(): MixPoint | null {
    return this.automaticPointSuggestion ? null : this.selectedPointObj;
  }

  get description(): SectionInfo | null {
    if (this.selectedPoint === -1) return M.startSectionInfo();
    const s = this.selectedSuggestion ?? this.automaticPointSuggestion;
    if (s) return M.autoSectionInfo(s);
    const m = this.manualPoint;
    return m ? M.manualSectionInfo(m.gainDb) : null;
  }

  get selectionLabel(): string {
    if (this.selectedPoint === -1) return 'Start · Starting level';
    const s = this.selectedSuggestion ?? this.automaticPointSuggestion;
    if (s) return 'Check at ' + formatClock(s.time_seconds) + ' · Auto mix point';
    const m = this.manualPoint;
    if (m) return 'Check at ' + formatClock(m.timeSeconds) + ' · Manual mix point';
    return formatClock(this.model.auditionStart) + ' · Select a mix point';
  }

  get statusText(): string {
    if (this.generating) return 'Generating preview';
    if (this.fresh) return 'Preview ready - render is available';
    return 'Make a preview before rendering';
  }

  get pillText(): string {
    return this.generating ? 'Generating preview' : this.fresh ? 'Preview fresh' : 'Preview out of date';
  }

  get playbackPosition(): number | null {
    return this.auditioning && this.playerPosition !== null ? this.model.auditionStart + this.playerPosition : null;
  }

  get sections(): MixSection[] {
    return M.buildSections(
      this.duration,
      this.model.automation.points,
      this.suggestions,
      this.model.manualAutomation.points,
    );
  }

  /** Index of the highlighted section. */
  get highlightedSection(): number {
    const secs = this.sections;
    const at = (t: number | undefined) => (t === undefined ? -1 : secs.findIndex((s) => s.startSeconds === t));
    const bySuggestion = at(this.selectedSuggestion?.time_seconds);
    if (bySuggestion >= 0) return bySuggestion;
    const byPoint = at(this.selectedPointObj?.timeSeconds);
    return byPoint >= 0 ? byPoint : 0;
  }

  get figures(): { integrated: string; estimate: string; truePeak: string } {
    const m = this.inputs.measurement;
    const i = m.integrated_lufs;
    const finite = typeof i === 'number' && Number.isFinite(i);
    return {
      integrated: finite ? oneDecimal(i as number) : '--',
      estimate: finite ? oneDecimal((i as number) + (this.description?.gainDb ?? 0)) : '--',
      truePeak: m.true_peak > 0 ? oneDecimal(20 * Math.log10(m.true_peak)) + ' dBTP' : '-- dBTP',
    };
  }

  /** The lock state of the current selection, for the section pane's toggle. */
  get selectionLocked(): boolean {
    const s = this.selectedSuggestion;
    if (s) return s.locked;
    return this.selectedPointObj?.locked ?? false;
  }

  // ---- waveform events --------------------------------------------------------------------------

  seek(t: number): void {
    if (this.auditioning) void this.stopAudition();
    this.set(M.setAuditionStart(this.model, t));
  }

  private pointIndexAt(t: number, tolerance = 0): number {
    return this.model.automation.points.findIndex((p) => Math.abs(p.timeSeconds - t) <= tolerance);
  }

  private focusSection() {
    this.reviewTab = 'section';
  }

  addPoint(t: number, gain: number): void {
    let manual;
    try {
      manual = addMixPoint(this.model.manualAutomation, { timeSeconds: t, gainDb: gain });
    } catch {
      return; // a time at 0 or at the end is refused
    }
    this.model = M.setManualAutomation(this.model, manual);
    const at = this.pointIndexAt(t);
    this.selectedPoint = at >= 0 ? at : this.selectedPoint;
    this.model = M.selectSuggestion(this.model, null);
    this.whyOpen = false;
    this.focusSection();
  }

  movePoint(p: number, t: number, gain: number): void {
    this.model = M.movePoint(this.model, p, t, gain);
    const at = this.pointIndexAt(t, 0.01);
    if (at >= 0) this.selectedPoint = at;
  }

  selectPoint(p: number): void {
    this.selectedPoint = p;
    this.model = M.selectSuggestion(this.model, null);
    this.whyOpen = false;
    this.focusSection();
  }

  deletePoint(p: number): void {
    this.model = M.deletePoint(this.model, p);
    const n = this.model.automation.points.length;
    if (this.selectedPoint !== null && this.selectedPoint > n - 1) this.selectedPoint = n > 0 ? n - 1 : 0;
    this.whyOpen = false;
  }

  selectSuggestion(i: number): void {
    this.model = M.selectSuggestion(this.model, i);
    this.selectedPoint = null;
    this.whyOpen = false;
    this.focusSection();
  }

  // ---- section strip ----------------------------------------------------------------------------

  clickSection(section: MixSection): void {
    if (section.source === 'start') {
      this.seek(0);
      this.selectedPoint = -1;
      this.model = M.selectSuggestion(this.model, null);
      this.focusSection();
      return;
    }
    if (section.source === 'auto') {
      const i = this.suggestions.findIndex((s) => !s.deleted && s.time_seconds === section.startSeconds);
      if (i >= 0 && !this.suggestions[i].accepted) {
        this.model = M.selectSuggestion(this.model, i);
        this.selectedPoint = null;
        this.focusSection();
        return;
      }
    }
    const at = this.pointIndexAt(section.startSeconds);
    if (at >= 0) this.selectedPoint = at;
    this.model = M.selectSuggestion(this.model, null);
    this.focusSection();
  }

  // ---- section pane -----------------------------------------------------------------------------

  setLevel(value: number): void {
    const p = this.selectedPointObj;
    if (p && this.selectedPoint !== null && this.selectedPoint >= 0) {
      this.movePoint(this.selectedPoint, p.timeSeconds, value);
      return;
    }
    const i = this.model.selectedSuggestion;
    if (this.selectedSuggestion && i !== null) this.set(M.setSuggestionGain(this.model, i, value));
  }

  toggleLock(): void {
    const i = this.model.selectedSuggestion;
    if (this.selectedSuggestion && i !== null) return this.set(M.toggleSuggestionLock(this.model, i));
    if (this.selectedPoint !== null && this.selectedPoint >= 0)
      this.set(M.togglePointLock(this.model, this.selectedPoint));
  }

  promote(): void {
    const i = this.model.selectedSuggestion;
    if (i !== null) this.set(M.promoteSuggestion(this.model, i));
  }

  split(): void {
    const i = this.model.selectedSuggestion;
    const s = this.selectedSuggestion;
    if (s && i !== null) {
      if (s.locked) return;
      let prev = 0;
      for (let k = i - 1; k >= 0; k--) {
        if (!this.suggestions[k].deleted) {
          prev = this.suggestions[k].time_seconds;
          break;
        }
      }
      const t = Math.floor((prev + s.time_seconds) / 2);
      if (t === 0) return;
      try {
        const manual = addMixPoint(this.model.manualAutomation, {
          timeSeconds: t,
          gainDb: s.recommended_adjustment_db ?? 0,
        });
        this.model = M.setManualAutomation(this.model, manual);
      } catch {
        return;
      }
      this.whyOpen = false;
      return;
    }
    const p = this.selectedPoint;
    if (p === null || p < 0) return;
    const next = M.splitBeforePoint(this.model, p);
    if (next === this.model) return;
    this.model = next;
    this.selectedPoint = Math.min(p + 1, next.automation.points.length - 1);
    this.whyOpen = false;
  }

  deleteSelection(): void {
    const i = this.model.selectedSuggestion;
    if (this.selectedSuggestion && i !== null) {
      this.model = M.selectSuggestion(M.deleteSuggestion(this.model, i), null);
      this.whyOpen = false;
      return;
    }
    if (this.selectedPoint !== null && this.selectedPoint >= 0) this.deletePoint(this.selectedPoint);
  }

  toggleWhy(): void {
    this.whyOpen = !this.whyOpen;
  }

  /** A manual 0 dB point at the audition start, kept at least min(1, d/2) from either end. */
  addPointAtSelectedTime(): void {
    const d = this.duration;
    if (!(d > 0)) return;
    const m = Math.min(1, d / 2);
    const t = Math.min(d - m, Math.max(m, this.model.auditionStart));
    try {
      this.set(
        M.setManualAutomation(this.model, addMixPoint(this.model.manualAutomation, { timeSeconds: t, gainDb: 0 })),
      );
    } catch {
      /* a mix too short to hold a point */
    }
  }

  // ---- status row -------------------------------------------------------------------------------

  togglePoints(): void {
    this.pointsShown = !this.pointsShown;
  }

  showTab(tab: 'preview' | 'section'): void {
    this.reviewTab = tab;
  }

  toggleRamp(): void {
    this.rampOpen = !this.rampOpen;
  }

  closeRamp(): void {
    this.rampOpen = false;
  }

  setRampSeconds(v: number): void {
    this.rampSeconds = v;
  }

  // ---- chain edits ------------------------------------------------------------------------------

  chainEdited(chain: unknown): void {
    if (JSON.stringify(chain) === JSON.stringify(this.report.proposed)) return;
    this.report = { ...this.report, proposed: chain };
    this.inputs.onReportUpdate?.(this.report);
    this.model = M.markStale({ ...this.model, revision: this.model.revision + 1 });
    this.previewError = null;
  }

  // ---- preview and audition ---------------------------------------------------------------------

  async recommended(): Promise<void> {
    if (this.generating) return;
    this.set(M.acceptAllSuggestions(this.model));
    await this.generatePreview();
  }

  async generatePreview(): Promise<void> {
    if (this.generating) return;
    if (this.auditioning) await this.stopAudition();
    this.model = M.beginPreview(this.model);
    const revision = this.model.revision;
    this.previewError = null;
    const sr = this.model.sampleRate;
    try {
      const answer = await this.engine.preview(
        this.inputs.path,
        Math.round(this.model.auditionStart * sr),
        Math.round(this.model.previewWindowSeconds * sr),
        this.report,
        // The whole mix's measurements: the window sounds as loud as in the render.
        { automation: automationToWire(this.model.automation), measurements: this.inputs.measurement },
      );
      this.model = M.finishPreview(this.model, answer.path, revision, answer.original_path ?? null);
      this.compareLane = 'preview';
    } catch (e) {
      this.model = M.markStale(this.model);
      const text = errorMessage(e);
      this.previewError = text === 'cancelled' ? null : text || 'Preview failed';
    }
  }

  async toggleAudition(): Promise<void> {
    if (this.auditioning) return this.stopAudition();
    if (!this.fresh || !this.model.previewPath) return;
    if (!this.model.originalPreviewPath) {
      this.previewError = 'Generate a fresh preview to enable Preview / Original audition.';
      return;
    }
    try {
      await this.player.loadPlayer(this.model.originalPreviewPath, { type: 'path', path: this.model.previewPath });
      await this.player.setLane(this.compareLane === 'original' ? 'a' : 'b');
      await this.player.setLoop(true);
      await this.player.seek(0);
      await this.player.play();
      this.auditioning = true;
      this.previewError = null;
    } catch (e) {
      this.auditioning = false;
      this.previewError = errorMessage(e) || 'Could not start audition.';
    }
  }

  async stopAudition(): Promise<void> {
    await this.player.pause().catch(() => undefined);
    await this.player.unloadPlayer().catch(() => undefined);
    this.auditioning = false;
  }

  setCompare(lane: 'original' | 'preview'): void {
    this.compareLane = lane;
    if (this.auditioning) this.player.setLane(lane === 'original' ? 'a' : 'b').catch(() => undefined);
  }

  // ---- render hand-over -------------------------------------------------------------------------

  renderClick(): void {
    if (this.generating) return;
    const m = this.inputs.measurement;
    const fmt = this.inputs.exportFormat;
    if (
      (fmt === 'wav' || fmt === 'aiff') &&
      exceedsFourGigabytes(m.duration_seconds, m.sample_rate, m.channels, this.inputs.bitDepth)
    ) {
      this.sizeOpen = true;
      return;
    }
    this.renderUnlessOutdated();
  }

  private renderUnlessOutdated(): void {
    if (!M.canRender(this.model)) {
      this.outdatedOpen = true;
      return;
    }
    this.handOver();
  }

  private handOver(): void {
    this.inputs.onRender?.(this.inputs.measurement, automationToWire(this.model.automation));
  }

  sizeRenderAnyway(): void {
    this.sizeOpen = false;
    this.renderUnlessOutdated();
  }

  closeDialogs(): void {
    this.sizeOpen = false;
    this.outdatedOpen = false;
  }

  outdatedPreview(): Promise<void> {
    this.outdatedOpen = false;
    return this.generatePreview();
  }

  outdatedRenderAnyway(): void {
    this.outdatedOpen = false;
    this.handOver();
  }
}
